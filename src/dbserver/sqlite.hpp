// SQLite files handled through libsqlite3 itself, so that no path ever goes
// into a command line: the online copy of a database (the webmail's store
// into the node backup and back again) and statements run on one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::dbserver {

// The webmail's live store; "-wal" and "-shm" lie beside it while it is in
// use.
inline constexpr std::string_view kWebmailStore = "/var/lib/kelvra/webapps/roundcube.db";

// The database `from` copied into `to` by SQLite's online backup: a
// consistent snapshot while others keep writing, with what the write-ahead
// log holds. `to` (created with mode 0600 when missing) ends with the
// content of `from` and nothing else. Errors name the file and SQLite's
// reason.
base::Error sqliteCopy(const std::string& from, const std::string& to);

// The statements run one after another on the database (created when
// missing); the first error stops them.
base::Error sqliteExec(const std::string& file, std::string_view sql);

}  // namespace kelvra::dbserver
