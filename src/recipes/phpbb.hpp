// The phpBB recipe: how the engine recognises, installs, measures, updates,
// checks and pauses a phpBB board.
//
// phpBB's own work is done by its command-line installer
// (install/phpbbcli.php, fed with a YAML file the recipe writes into the
// runner's private work directory) and its console (bin/phpbbcli.php),
// started through the engine's PHP runner as the account, in the
// installation directory, with the site's PHP and a time limit; each
// operation makes its own runner and closes it on every way out. The
// board's maintenance mode is its own board_disable setting, so what the
// panel shows is always read back from the board.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/recipe.hpp"
#include "base/error.hpp"
#include "recipes/recipe_base.hpp"

namespace kelvra::recipes {

class phpbbRecipe : public recipeBase, public apps::appMaintainer {
 public:
  phpbbRecipe();

  base::Result<bool> readMaintenance(opreg::Ctx& ctx, apps::appInstance& inst) const override;
  base::Error setMaintenance(opreg::Ctx& ctx, apps::appInstance& inst, bool on,
                             const apps::appMaintenanceNote& note) const override;
};

// phpBB's installer and console, relative to the installation.
inline constexpr std::string_view kPhpbbInstaller = "install/phpbbcli.php";
inline constexpr std::string_view kPhpbbConsole = "bin/phpbbcli.php";

// The version includes/constants.php defines as PHPBB_VERSION (empty when
// it defines none), and whether that file could be read.
std::pair<std::string, bool> phpbbDetect(const std::string& dir);
// The board's path on its website: the URL without "https://<domain>" and
// "/" at both ends, behind one "/"; "/" at the document root.
std::string phpbbBasePath(std::string_view url, std::string_view domain);
// The installer's YAML file: every text a single-quoted scalar (its single
// quotes doubled), four spaces a level.
std::string phpbbInstallConfig(std::string_view basePath, const apps::AppInstallRequest& req);
// The file that has the installer update the database alone.
inline constexpr std::string_view kPhpbbUpdateConfig = "updater:\n    type: 'db_only'\n";
// board_disable in the answer of `config:get board_disable`: its last line
// that is not blank, "1"/"true" on, "0"/"false" off; app_tool_failed for
// any other answer or none.
base::Result<bool> phpbbDisabledFromOutput(std::string_view output);

}  // namespace kelvra::recipes
