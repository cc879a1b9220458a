/*
 * Creates one shared object per application recipe and registers them in a fixed sequence, and
 * separately points a WordPress hook at wpInstallVia. Neither function calls the other.
 */
#include "recipes/register.hpp"

#include <memory>

#include "apps/recipe.hpp"
#include "recipes/drupal.hpp"
#include "recipes/joomla.hpp"
#include "recipes/laravel.hpp"
#include "recipes/matomo.hpp"
#include "recipes/mediawiki.hpp"
#include "recipes/nextcloud.hpp"
#include "recipes/opencart.hpp"
#include "recipes/phpbb.hpp"
#include "recipes/prestashop.hpp"
#include "recipes/wordpress.hpp"
#include "wp/hooks.hpp"

namespace kelvra::recipes {

// The sequence of calls is the engine's order, so moving a line changes which recipe is asked
// first when an installation is detected.
void registerRecipes() {
  // Each recipe adds its line in its place of the engine's order.
  apps::registerAppRecipe(std::make_shared<wordPressRecipe>());
  apps::registerAppRecipe(std::make_shared<phpbbRecipe>());
  apps::registerAppRecipe(std::make_shared<drupalRecipe>());
  apps::registerAppRecipe(std::make_shared<joomlaRecipe>());
  apps::registerAppRecipe(std::make_shared<laravelRecipe>());
  apps::registerAppRecipe(std::make_shared<mediawikiRecipe>());
  apps::registerAppRecipe(std::make_shared<matomoRecipe>());
  apps::registerAppRecipe(std::make_shared<nextcloudRecipe>());
  apps::registerAppRecipe(std::make_shared<opencartRecipe>());
  apps::registerAppRecipe(std::make_shared<prestashopRecipe>());
}

// Only stores the function in the hook; nothing is installed here.
void registerRecipeHooks() { wp::kHooks().InstallVia = wpInstallVia; }

}  // namespace kelvra::recipes
