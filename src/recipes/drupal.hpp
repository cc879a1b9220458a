// The Drupal recipe: how the engine recognises, installs, measures, updates,
// checks and pauses a Drupal site.
//
// Drupal's own work is done by the drush the site carries
// (vendor/drush/drush/drush.php), started through the engine's PHP runner as
// the account, in the installation directory, with the site's PHP and a time
// limit; each operation makes its own runner and closes it on every way out.
// Root itself only sets the mode of sites/default before the installer,
// appends the trusted-host line to settings.php after it, and gives the tree
// back to the account after an upgrade. Both settings edits reach
// sites/default from the installation directory without following a link at
// any step, so a tree the account rearranges cannot point them elsewhere.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/recipe.hpp"
#include "base/error.hpp"
#include "recipes/recipe_base.hpp"
#include "base/node.hpp"

namespace kelvra::recipes {

class drupalRecipe : public recipeBase, public apps::appMaintainer {
 public:
  drupalRecipe();

  base::Result<bool> readMaintenance(opreg::Ctx& ctx, apps::appInstance& inst) const override;
  base::Error setMaintenance(opreg::Ctx& ctx, apps::appInstance& inst, bool on,
                             const apps::appMaintenanceNote& note) const override;
};

// The script drush is started as, relative to the installation.
inline constexpr std::string_view kDrushScript = "vendor/drush/drush/drush.php";

// The version in core/lib/Drupal.php, and whether that file is there (a
// tree carrying it is Drupal even when its version cannot be read).
std::pair<std::string, bool> drupalDetect(const std::string& dir);
// The installer's language code: "en" for an empty locale, else the part
// before the first "_" or "-" that follows the first character, lower-cased.
std::string drupalLocale(std::string_view locale);
// Percent-encoding with only RFC 3986's unreserved characters left as they
// are (letters, digits, "-", ".", "_", "~"), upper-case hexadecimal.
std::string urlEscape(std::string_view text);
// The trusted-host pattern of a host name: "^", the name with every
// regular-expression metacharacter escaped and "/" as "\/", "$".
std::string drupalHostPattern(std::string_view host);
// Appends the trusted-host lines for `host` to the settings.php of the site
// directory open at siteDir: opened for appending without creating it or
// following a link, it must be a regular file with no other name (a hard
// link could stand for any file the account may link to); its permission
// bits are set to 0644 for the write and put back afterwards, also when the
// write failed.
base::Error drupalTrustHost(int siteDir, std::string_view host);
// Whether settings.php of the site directory open at siteDir exists (links
// followed) and none of its write bits is set.
bool drupalSettingsLocked(int siteDir);
// Opens <dir>/sites/default as root may in a tree the account owns: the
// installation directory reached from the home as the engine's merge
// reaches it (through links only while they stay inside the home), then
// "sites" and "default" each opened without following a link, so a link at
// either is refused ("<dir>/sites: is a symbolic link; ...").
base::Result<int> drupalOpenSiteDir(const std::string& dir);
// Whether a state value read back from drush means "on": a boolean itself,
// a number unless zero, a string (trimmed) unless "", "0", "false" or
// "null"; null, lists and objects are off.
bool drupalMaintenanceOn(const base::Node& value);

}  // namespace kelvra::recipes
