#include "recipes/register.hpp"

#include <memory>

#include "apps/recipe.hpp"
#include "recipes/drupal.hpp"
#include "recipes/nextcloud.hpp"

namespace kelvra::recipes {

void registerRecipes() {
  // Each recipe adds its line in its place of the engine's order.
  // wordpress
  // phpbb
  apps::registerAppRecipe(std::make_shared<drupalRecipe>());
  // joomla
  // laravel
  // mediawiki
  // matomo
  apps::registerAppRecipe(std::make_shared<nextcloudRecipe>());
  // opencart
  // prestashop
}

}  // namespace kelvra::recipes
