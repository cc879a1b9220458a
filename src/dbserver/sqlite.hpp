// SQLite files handled through libsqlite3 itself, so that no path ever goes
// into a command line: statements run on a database of root's own. The
// webmail's live store is its user's and is never opened here (SQLite opens
// its -wal and -shm by name): webapps/roundcube_store.hpp copies it as
// that user.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::dbserver {

// The webmail's live store; "-wal" and "-shm" lie beside it while it is in
// use.
inline constexpr std::string_view kWebmailStore = "/var/lib/kelvra/webapps/roundcube.db";

// The statements run one after another on the database (created when
// missing); the first error stops them.
base::Error sqliteExec(const std::string& file, std::string_view sql);

}  // namespace kelvra::dbserver
