// The Joomla recipe: how the engine recognises, installs, measures, updates,
// checks and pauses a Joomla site, and how it switches Joomla's own
// unattended updater off while the platform's policy updates the site.
//
// Joomla's own work is done by its installer (installation/joomla.php) and
// its console (cli/joomla.php), started through the engine's PHP runner as
// the account, in the installation directory, with the site's PHP and a time
// limit; each operation makes its own runner and closes it on every way out.
// Root itself only merges a release over the site, removes the installer
// directory without following a link, and gives the tree back to the
// account.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/recipe.hpp"
#include "base/error.hpp"
#include "recipes/recipe_base.hpp"

namespace kelvra::recipes {

class joomlaRecipe : public recipeBase, public apps::appMaintainer, public apps::appUpdaterSync {
 public:
  joomlaRecipe();

  base::Result<bool> readMaintenance(opreg::Ctx& ctx, apps::appInstance& inst) const override;
  base::Error setMaintenance(opreg::Ctx& ctx, apps::appInstance& inst, bool on,
                             const apps::appMaintenanceNote& note) const override;

  // Switches Joomla's own updater off unless the policy is "none"; a
  // warning text when that was not done whole (own_updater.cpp).
  std::string syncOwnUpdater(opreg::Ctx& ctx, apps::appInstance& inst, const apps::AppPolicy& policy) const override;
};

// Joomla's installer and console, relative to the installation.
inline constexpr std::string_view kJoomlaInstaller = "installation/joomla.php";
inline constexpr std::string_view kJoomlaConsole = "cli/joomla.php";

// The version libraries/src/Version.php declares (MAJOR, MINOR and PATCH,
// each taken from its last declaration; empty without MAJOR), and whether
// that file could be read.
std::pair<std::string, bool> joomlaDetect(const std::string& dir);
// The table prefix of a new site: "j", the first four ASCII letters or
// digits of the lower-cased domain name, "_".
std::string joomlaPrefix(std::string_view domain);
// The rows of the console's extension:list table: each line trimmed, empty
// lines and rules ("-", "=") passed over, columns split at runs of two or
// more white-space characters; only rows of more than four columns whose
// second column is a whole number.
std::vector<std::vector<std::string>> joomlaExtensionRows(std::string_view output);
// The extensions of those rows as components (name, version, type and the
// enabled flag of columns one, three, four and five).
std::vector<apps::AppComponent> joomlaComponents(std::string_view output);
// Extension name to id from the same rows; a later row of a name wins.
std::map<std::string, int64_t> joomlaExtensionIDs(std::string_view output);
// The offline flag in the answer of `config:get offline`, plain or drawn as
// a table with "|"; app_tool_failed when no line says.
base::Result<bool> joomlaOfflineFromTable(std::string_view output);

}  // namespace kelvra::recipes
