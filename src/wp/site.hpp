// What every WordPress and application install rests on: the checks of an
// install target (its subdirectory, an empty document root, the node's own
// placeholder page), the database server's socket, and a fresh database
// with its own login for one installation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/client.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"

namespace kelvra::wp {

// The cleaned subdirectory below a document root (blanks and "/" trimmed at
// both ends, inner "/" kept), empty for the document root itself; every part
// a plain directory name, else invalid_parameter on `path`.
base::Result<std::string> wpSubdir(std::string_view path);

// Nothing when the directory is missing or holds only a ".well-known"
// directory and the node's placeholder index.html; else docroot_not_empty
// naming at most four of its entries.
base::Error wpRefuseNonEmpty(const std::string& dir);
// Whether the file holds one of the node's own placeholder pages.
bool isOurPlaceholder(const std::string& file);
// Removes <dir>/index.html when it is the node's placeholder; logs what it
// did, never fails.
void wpDropOurPlaceholder(const opreg::Ctx& ctx, const std::string& dir);

// The database server's socket, "/run/mysqld/mysqld.sock" when the server
// cannot tell.
std::string wpDBSocket();

// The hint as it goes into a database name: A-Z lowered, a-z and digits
// kept, everything else dropped, at most 16 characters, "app" when empty.
std::string appDBHint(std::string_view hint);
// The first of <user>_<hint>, <user>_<hint>2 ... <user>_<hint>100 that is
// neither a database nor a localhost login; conflict on `domain` when all are.
base::Result<std::string> appFreeDBName(std::string_view user, std::string_view hint);
// The connection and query limits of a new login: the account's own, else
// the node's; 0 means none.
std::pair<int64_t, int64_t> appDBLimits(const state::Account& acc, const state::NodeState& node);
// A new database and same-named login for one installation of the account;
// the login gets the database whole. A login that cannot be made takes its
// new database with it.
base::Result<db::DBCredentials> appCreateDatabase(const state::Account& acc, std::string_view hint);

// The parts of a comma list: the plugin slugs (trimmed, lowered) and, as
// typed, the parts that are none.
struct wpPluginSlugs {
  std::vector<std::string> valid;
  std::vector<std::string> bad;
};
wpPluginSlugs wpSplitPlugins(std::string_view list);
// The plugin slugs of a comma list (trimmed, lowered, invalid ones dropped),
// or the defaults when the list is empty.
std::vector<std::string> wpPluginList(std::string_view list, const std::vector<std::string>& defaults);
// invalid_parameter on "plugins" for a list that is not empty and holds no
// plugin slug: such a list never falls back to the defaults.
base::Error wpRefusePluginList(std::string_view list);

}  // namespace kelvra::wp
