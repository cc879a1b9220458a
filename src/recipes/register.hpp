#pragma once

// The application recipes this build carries. The engine keeps them in the
// order they are registered in, which is the order it lists, detects and
// offers them: wordpress, phpbb, drupal, joomla, laravel, mediawiki, matomo,
// nextcloud, opencart, prestashop. Registers no operation of its own.

namespace kelvra::recipes {

// Registers every recipe with apps::registerAppRecipe, in the order above.
void registerRecipes();
// Hands wp.install the WordPress install of the application installer.
void registerRecipeHooks();

}  // namespace kelvra::recipes
