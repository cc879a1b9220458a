// The Matomo recipe: how the engine recognises, places, measures, updates
// and checks a Matomo installation.
//
// Matomo has no command-line installer: the engine places the release and
// makes the database, and a person finishes Matomo's own web wizard. Until
// config/config.ini.php names a user (matomoConfigured) the installation is
// setup-pending: its card says how to finish, updates are refused and its
// check has nothing to verify. Once set up, an update merges the release
// over it and runs Matomo's console (`console core:update --yes`) through
// the engine's PHP runner as the account; each operation makes its own
// runner and closes it on every way out. Matomo's maintenance mode is a line
// of its configuration file, so the recipe has no maintenance switch.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/recipe.hpp"
#include "base/error.hpp"
#include "recipes/recipe_base.hpp"

namespace kelvra::recipes {

class matomoRecipe : public recipeBase, public apps::appReleaseUnwrapper, public apps::appUpdateBlocker {
 public:
  matomoRecipe();

  // The "matomo" directory of the unpacked archive; invalid_release on
  // "app" when there is none (a link of that name is none).
  base::Result<std::string> unwrapRelease(const std::string& unpacked) const override;
  // Why the installation cannot be updated yet: "" once it is set up.
  std::string notUpdatable(const apps::appInstance& inst) const override;
};

// Matomo's console, relative to the installation.
inline constexpr std::string_view kMatomoConsole = "console";
// Where Matomo's own setup wizard starts, behind the installation's URL.
inline constexpr std::string_view kMatomoSetupPath = "/index.php?module=Installation&action=welcome";

// The VERSION core/Version.php declares (empty when it declares none), and
// whether that file could be read.
std::pair<std::string, bool> matomoDetect(const std::string& dir);
// Whether Matomo's own setup has been finished: config/config.ini.php can
// be read and has a line "username =" (white space allowed around).
bool matomoConfigured(const std::string& dir);

}  // namespace kelvra::recipes
