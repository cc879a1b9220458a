#include "recipes/register.hpp"

#include <memory>

#include "apps/recipe.hpp"
#include "recipes/joomla.hpp"
#include "recipes/phpbb.hpp"

namespace kelvra::recipes {

void registerRecipes() {
  // Each recipe adds its line in its place of the engine's order.
  // wordpress
  apps::registerAppRecipe(std::make_shared<phpbbRecipe>());
  // drupal
  apps::registerAppRecipe(std::make_shared<joomlaRecipe>());
  // laravel
  // mediawiki
  // matomo
  // nextcloud
  // opencart
  // prestashop
}

}  // namespace kelvra::recipes
