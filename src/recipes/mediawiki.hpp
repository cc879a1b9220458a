// The MediaWiki recipe: how the engine recognises, installs, measures,
// updates and checks a MediaWiki wiki.
//
// MediaWiki's own work is done by its maintenance scripts
// (maintenance/install.php, maintenance/run.php), started through the
// engine's PHP runner as the account, in the installation directory, with
// the site's PHP and a time limit, their arguments always through the
// runner's argument file; each operation makes its own runner and closes it
// on every way out. Root itself only locks LocalSettings.php to the account,
// removes the web installer (mw-config) without following a link, merges a
// release over the wiki and gives the tree back to the account. The card and
// the checks read files and run no PHP. MediaWiki's read-only mode is a line
// of LocalSettings.php, so the recipe has no maintenance switch.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/recipe.hpp"
#include "base/error.hpp"
#include "recipes/recipe_base.hpp"

namespace kelvra::recipes {

class mediawikiRecipe : public recipeBase {
 public:
  mediawikiRecipe();
};

// MediaWiki's maintenance scripts, relative to the installation.
inline constexpr std::string_view kMediawikiInstaller = "maintenance/install.php";
inline constexpr std::string_view kMediawikiRunner = "maintenance/run.php";

// The version includes/Defines.php defines as MW_VERSION (empty when it
// defines none), and whether that file could be read.
std::pair<std::string, bool> mediawikiDetect(const std::string& dir);
// The wiki login of the requested administrator name: trimmed, its first
// character an ASCII capital when it is a lower-case ASCII letter;
// invalid_parameter on "admin_user" for an empty name or one carrying a
// character a wiki user name may not hold.
base::Result<std::string> mediawikiLogin(std::string_view name);
// The wiki's script path: the URL without "https://", the domain and "/" at
// both ends, behind one "/"; "" at the top of the site.
std::string mediawikiScriptPath(std::string_view url, std::string_view domain);
// The installer's arguments for the request, the login and the script path,
// in the order install.php takes them.
std::vector<std::string> mediawikiInstallArgs(const apps::AppInstallRequest& req, const std::string& login,
                                              const std::string& scriptPath);
// Locks the request's LocalSettings.php to the account: the installation
// directory reached from the account's home (openInstallationDir: no link
// out of the home on the way), the file opened in it without following a
// link, then mode 0600 and the account's owner set through the open file.
// install_incomplete on "app" when there is no readable file (or a link out
// of the home on its way, or a link in its place), unsafe_path on "app"
// when it is not a regular file (nothing changed).
base::Error mediawikiOwnSettings(const apps::AppInstallRequest& req);

}  // namespace kelvra::recipes
