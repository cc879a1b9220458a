#include "recipes/register.hpp"

#include "apps/recipe.hpp"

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
  // nextcloud
  // opencart
  // prestashop
}

}  // namespace kelvra::recipes
