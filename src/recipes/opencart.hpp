// The OpenCart recipe: how the engine recognises, installs, measures,
// checks and updates an OpenCart shop. A release carries the shop below
// `upload/`; updates replace the shop's files within its minor series only,
// since OpenCart moves a shop across series with its own upgrade wizard.
//
// The shop is installed by OpenCart's command-line installer, started
// through the engine's PHP runner as the account with its arguments in the
// runner's argument file. Root prepares the two configuration files, writes
// the rewrite rules and the storage denial file (all the account's, reached
// without following a link), removes the installer without following one,
// and proves over HTTP that the storage OpenCart keeps in the document root
// is refused.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/recipe.hpp"
#include "base/error.hpp"
#include "recipes/recipe_base.hpp"

namespace kelvra::recipes {

class opencartRecipe : public recipeBase, public apps::appReleaseUnwrapper, public apps::appReleaseGate {
 public:
  opencartRecipe();

  // The release's upload/ directory; invalid_release without one (a link
  // of that name is none).
  base::Result<std::string> unwrapRelease(const std::string& unpacked) const override;
  // opencartCrossSeries of the installed and the offered version.
  std::string refuseRelease(const apps::appInstance& inst, const appengine::AppRelease& release) const override;
};

// OpenCart's command-line installer, relative to the installation.
inline constexpr std::string_view kOpencartInstaller = "install/cli_install.php";

// OpenCart: catalog/ and system/engine/ directories and a readable
// index.php, whose VERSION define gives the version (empty without one).
std::pair<std::string, bool> opencartDetect(const std::string& dir);
// The administrator login from the requested name: trimmed, "-admin"
// behind one shorter than 3 bytes, cut to 20 bytes; invalid_parameter on
// admin_user for an empty name.
base::Result<std::string> opencartLogin(std::string_view name);
// An empty configuration file rel of the installation (the directory as the
// file system has it), mode 0600, the account's, reached without a link.
base::Error opencartTouchOwned(const std::string& dir, std::string_view rel, int uid, int gid);
// .htaccess from the release's .htaccess.txt (RewriteBase set to the base
// path, the FollowSymlinks line left to the server) and the denial file of
// system/storage/; both mode 0644, the account's.
base::Error opencartWriteRules(int uid, int gid, const apps::AppInstallRequest& req);
// Empties system/storage/cache except its index.html, following no link.
base::Error opencartClearCache(const std::string& dir);
// The minor series of a version with a third part ("4.0" of "4.0.2.3"), or "".
std::string opencartSeries(std::string_view version);
// The refusal of a move across minor series, or "" when both are in one
// series or either has none.
std::string opencartCrossSeries(std::string_view installed, std::string_view target);
// .htaccess.txt's text with the RewriteBase and FollowSymlinks lines rewritten.
std::string opencartRewriteRules(std::string_view shipped, std::string_view basePath);

}  // namespace kelvra::recipes
