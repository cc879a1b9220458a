#include "recipes/register.hpp"

#include <memory>

#include "apps/recipe.hpp"
#include "recipes/drupal.hpp"
#include "recipes/joomla.hpp"
#include "recipes/nextcloud.hpp"
#include "recipes/phpbb.hpp"

namespace kelvra::recipes {

void registerRecipes() {
  // Each recipe adds its line in its place of the engine's order.
  // wordpress
  apps::registerAppRecipe(std::make_shared<phpbbRecipe>());
  apps::registerAppRecipe(std::make_shared<drupalRecipe>());
  apps::registerAppRecipe(std::make_shared<joomlaRecipe>());
  // laravel
  // mediawiki
  // matomo
  apps::registerAppRecipe(std::make_shared<nextcloudRecipe>());
  // opencart
  // prestashop
}

}  // namespace kelvra::recipes
