// Configuring the installed web applications from built-in templates on every
// convergence: Roundcube (with its store in SQLite or the customer engine),
// SnappyMail (through its own setup script) and phpMyAdmin, and the secrets
// they keep under /etc/kelvra/secrets/webapps.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "dbserver/sqlite.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::webapps {

inline constexpr std::string_view kWebappsSecrets = "/etc/kelvra/secrets/webapps";
inline constexpr std::string_view kRoundcubeDB = "kelvra_roundcube";
inline constexpr std::string_view kRoundcubeSQLite = dbserver::kWebmailStore;
inline constexpr std::string_view kSnappyMailMarker = "/var/lib/kelvra/webapps/snappymail.configured";
inline constexpr std::string_view kSnappyMailData = "/var/lib/kelvra/webapps/snappymail";

// Roundcube for "roundcube", SnappyMail otherwise, in that release directory.
base::Error configureWebmail(opreg::Ctx& ctx, const state::NodeState& node, std::string_view webmail);
base::Error configureRoundcube(opreg::Ctx& ctx, const state::NodeState& node, const std::string& dir);
base::Error configureSnappyMail(opreg::Ctx& ctx, const state::NodeState& node, const std::string& dir);
base::Error configurePMA(opreg::Ctx& ctx, const state::NodeState& node);

// Roundcube's store: SQLite when the node store is PostgreSQL, else the
// database kelvra_roundcube in the customer engine. `dir` is the release
// directory holding SQL/<engine>.initial.sql; a schema is loaded only into
// an empty store.
base::Error roundcubeDBEnsure(opreg::Ctx& ctx, const std::string& dir);
base::Error roundcubeStoreEnsure(opreg::Ctx& ctx, const std::string& dir);
// The store file with its "-wal" and "-shm" (those that exist) given to
// kelvra-webapps with mode 0600, and its directory to the same owner.
base::Error roundcubeStoreOwn(const opreg::Ctx& ctx, const std::string& file);
// `sqlite3 -bail <file>` with the SQL on standard input: its output, or the
// error of the first statement that failed (a transaction left open by it
// is rolled back).
base::Result<std::string> sqliteRun(const std::string& file, std::string_view sql);
base::Error roundcubeDBEnsureMySQL(const std::string& dir);
std::string roundcubeDSN(std::string_view password);

// The stored secret of a file, or a new one written first-writer-wins (0600):
// a 24-character password for n below 1, else n/2 random bytes in lowercase
// hex. A non-empty value is never replaced.
base::Result<std::string> secretFileN(const std::string& path, int n);

// Whether SnappyMail's saved configuration lists the client-address plugin
// (an unreadable file counts as listed).
bool snappyMailPluginEnabled();

}  // namespace kelvra::webapps
