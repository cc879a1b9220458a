#include "recipes/register.hpp"

#include <memory>

#include "apps/recipe.hpp"
#include "recipes/wordpress.hpp"
#include "wp/hooks.hpp"

namespace kelvra::recipes {

void registerRecipes() {
  // Each recipe adds its line in its place of the engine's order.
  apps::registerAppRecipe(std::make_shared<wordPressRecipe>());
  // phpbb
  // drupal
  // joomla
  // laravel
  // mediawiki
  // matomo
  // nextcloud
  // opencart
  // prestashop
}

void registerRecipeHooks() { wp::kHooks().InstallVia = wpInstallVia; }

}  // namespace kelvra::recipes
