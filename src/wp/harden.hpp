// The sixteen hardening measures of a WordPress site: ten managed .htaccess
// blocks, two wp-config.php constants, the file modes of the site's tree,
// and three changes that cannot be taken back (the administrator called
// "admin", the salts, the table prefix). Each measure applies itself to an
// opened site, detects whether it is in place, and where it can, takes
// itself back. The catalogue is built afresh on every call and kept
// nowhere; the operations over it are in hardenops.hpp.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "wp/runner.hpp"

namespace kelvra::wp {

struct wpHardenSpec {
  std::string ID;  // the block name of an .htaccess measure
  std::string Title;
  std::string Class;  // "critical" or "recommended"
  std::string Why;
  bool Reversible = false;
  bool Snapshot = false;  // a restore point is taken before applying it
  std::function<base::Result<bool>(wpSite&)> apply;
  std::function<base::Result<bool>(wpSite&)> revert;  // empty for irreversible measures
  // applied, known; known is false when the site cannot tell.
  std::function<std::pair<bool, bool>(wpSite&)> detect;
};

// The catalogue, in the order of every list and set.
std::vector<wpHardenSpec> wpHardenSpecs();
// The ids of the critical measures, in catalogue order.
std::vector<std::string> wpCriticalIDs();

// The block body of an .htaccess measure and the directory it goes in,
// relative to the site's; empty body for other ids.
struct wpHardenBlock {
  std::string dir, body;
};
wpHardenBlock wpHardenBlockOf(std::string_view id);

// present, known: known is false when wp-config.php is not in the site's
// directory; otherwise `wp config has <name> --type=constant`.
std::pair<bool, bool> wpConfigHas(wpSite& site, std::string_view name);
// Whether WordPress is installed and loads (`wp core is-installed`).
bool wpBoots(wpSite& site);
// The table prefix from `wp db prefix`, or conflict on `site` when it is
// not 1 to 32 letters, digits and underscores.
base::Result<std::string> wpTablePrefix(wpSite& site);

// Directories 0755, files 0644 and the site's own wp-config.php 0600, over
// the whole tree, following no link; entries the account does not own are
// left alone. True when a mode changed; never fails.
bool wpFixPermissions(const std::string& home, const std::string& dir, int uid);
std::pair<bool, bool> wpDetectPermissions(const std::string& home, const std::string& dir);

base::Result<bool> wpRenameAdmin(wpSite& site);
std::pair<bool, bool> wpDetectAdminUser(wpSite& site);
base::Result<bool> wpShuffleSalts(wpSite& site);
base::Result<bool> wpRandomiseTablePrefix(wpSite& site);
std::pair<bool, bool> wpDetectTablePrefix(wpSite& site);

// An SQL identifier in backticks, a backtick inside doubled.
std::string wpQuoteIdent(std::string_view name);
// The RENAME TABLE statement of the tables carrying the old prefix, and
// how many; 0 and empty when none does.
std::pair<std::string, size_t> wpRenameStatement(const std::string& tables, std::string_view oldPrefix,
                                                 std::string_view newPrefix);

}  // namespace kelvra::wp
