// The engine client of customer databases and the helpers built on it.
//
// Every query and statement goes to the `mysql` client run as root with
// `--protocol=socket` first and no user, password or host option; the
// engine's root login authenticates over the local socket, and its session
// waits seconds at most for a lock (dbserver::rootClientArgs). Three ways:
//   mysqlRows / mysqlQuery  `mysql --protocol=socket -N -B -e <sql>`
//   mysqlExec               `mysql --protocol=socket -e <sql>` (no secret in <sql>)
//   mysqlExecInput          `mysql --protocol=socket`, the SQL on standard input
// Statements that carry a password always go through mysqlExecInput, so no
// password is ever part of an argument list or of an error text.
//
// Names: every customer database and login is `<account>_<name>`; the
// account part is everything before the first underscore. Values go into
// SQL as literals (dbserver::sqlStr), databases as quoted identifiers
// (dbserver::sqlIdent). Nothing here keeps state or a lock; each function
// reads the node record anew where it needs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "db/listtype.hpp"
#include "state/account.hpp"
#include "state/node.hpp"

namespace kelvra::sys {
struct Command;
}

namespace kelvra::db {

// ---- records ------------------------------------------------------------------

// What a client needs to connect with a login an operation has just made.
struct DBCredentials {
  std::string Database;    // empty for a login created alone
  std::string User;
  std::string Password;    // only when this operation generated or changed it
  std::string Host = "localhost";
  std::string RemoteHost;  // the node's host name when it serves database peers
  bool renewed = false;    // a new password for an existing login (db.passwd): its own text form
  std::string Text() const;
};
KV_RECORD(DBCredentials, KV_FIELD(Database, R"~(json:"database")~"), KV_FIELD(User, R"~(json:"user")~"),
          KV_FIELD(Password, R"~(json:"password")~"), KV_FIELD(Host, R"~(json:"host")~"),
          KV_FIELD(RemoteHost, R"~(json:"remote_host,omitempty")~"));

// One database.
struct DBView {
  std::string Name;
  std::string Account;  // the part before the first underscore; empty without one
  int64_t SizeMB = 0;
};
KV_RECORD(DBView, KV_FIELD(Name, R"~(json:"name")~"), KV_FIELD(Account, R"~(json:"account,omitempty")~"),
          KV_FIELD(SizeMB, R"~(json:"size_mb,omitempty")~"));

struct DBList : std::vector<DBView> {
  std::string Text() const;
};

// One login's rights on one database: "all", "readonly" (or "none" in the
// answer of a revocation).
struct DBGrant {
  std::string Database;
  std::string User;
  std::string Privileges;
  friend bool operator==(const DBGrant&, const DBGrant&) = default;
};
KV_RECORD(DBGrant, KV_FIELD(Database, R"~(json:"database")~"), KV_FIELD(User, R"~(json:"user")~"),
          KV_FIELD(Privileges, R"~(json:"privileges")~"));

}  // namespace kelvra::db

KV_LIST(kelvra::db::DBList, "DBList")

namespace kelvra::db {

using Rows = std::vector<std::vector<std::string>>;

// ---- the engine client ----------------------------------------------------------

// Rows of a query (splitRows of the output); the runner's error with the
// client's standard error on failure.
base::Result<Rows> mysqlRows(const std::string& sql);
// A single value: the output trimmed of white space, or the bare exit error.
base::Result<std::string> mysqlQuery(const std::string& sql);
// A statement without secret; its error names the SQL and the client's output.
base::Error mysqlExec(const std::string& sql);
// Statements that carry a password: the SQL and one newline on standard
// input; the error holds the client's standard error, never the SQL.
base::Error mysqlExecInput(const std::string& sql);
// The process environment, plus MYSQL_PWD=<password> as the last entry when
// the password is not empty (an inherited MYSQL_PWD is replaced), for running
// the client under another login.
std::vector<std::string> mysqlEnv(std::string_view password);
// The client run as an account's user under a login of ours: it reads no
// option file (--no-defaults, its first argument), so nothing the account
// wrote decides where the password goes, and it gets sys::ToolEnv with
// MYSQL_PWD alone. The caller adds the login and its options, and starts it
// as every program of the account's starts (sys::runAsAccountUser, or
// Child::Start with her name): in her slice, and in her cage on a node that
// isolates accounts.
sys::Command accountClient(const std::string& client, std::string_view password, int uid, int gid);

// ---- checks and names -----------------------------------------------------------

// The node record's read error; role_required without the db role; else nil.
base::Error requireDBRole();
// requireDBRole, then root: the start of every mutating operation.
base::Error requireDBRoot();
// "mysql" when the node record reads and names that engine; else "mariadb".
std::string currentDBEngine();
// The owning account of `<account>_<name>`; invalid_parameter on `field`
// for a name without an account part; the store's not-found error.
base::Result<state::Account> dbPrefixAccount(std::string_view field, std::string_view full);
// dbPrefixAccount, then account_mismatch when `account` is given and is not
// the owner.
base::Result<state::Account> dbOwned(std::string_view field, std::string_view full, std::string_view account);
// The account part of a full name, or empty when it has no underscore.
std::string accountPart(std::string_view full);
// The LIKE pattern `<account>_%` with the underscore escaped, as a literal
// with its ESCAPE clause: everything of one account and nothing of an account
// whose name merely starts the same way, whatever the server's sql_mode.
std::string accountPattern(std::string_view account);
// The node's own logins: kelvra_mail, kvr_sso_*, *_pma.
bool reservedDBUser(std::string_view user);
// The refusal of an operation on one of those.
base::Error ownLoginRefused(std::string_view user);
// information_schema, performance_schema, mysql, sys and the node's own
// kelvra_mail, kelvra_dns, kelvra_roundcube.
bool systemSchema(std::string_view name);

// ---- passwords -----------------------------------------------------------------

// 24 characters drawn uniformly from [A-Za-z0-9] with the cryptographic
// random source; an error only when that source fails.
base::Result<std::string> randPassword();
struct GivenPassword {
  std::string password;
  bool generated = false;
};
// The trimmed given password when it has at least 10 characters (counted as
// characters); password_too_short when shorter; a generated one when empty.
base::Result<GivenPassword> dbPasswordOrGenerated(std::string_view given);
// "IDENTIFIED WITH mysql_native_password BY '<pw>'" for native on MySQL;
// "IDENTIFIED BY '<pw>'" otherwise. No semicolon.
std::string dbIdentified(std::string_view password, bool native);

// ---- engine reads and removals --------------------------------------------------

base::Result<bool> dbExists(std::string_view name);
// Whether the login has a row for the host localhost.
base::Result<bool> dbUserExists(std::string_view login);
// The LIKE condition value for every login with an underscore in its name.
inline constexpr std::string_view kAnyAccountPattern = "'%!_%' ESCAPE '!'";
// A database name of a grant as the client prints it from mysql.db, with
// the client's escapes undone and every escaped underscore ("\_") read back
// as "_".
std::string unescapeUnderscores(std::string_view s);
// The localhost grant rows of mysql.db, with " AND <condition>" when one is
// given, ordered by database and login.
base::Result<std::vector<DBGrant>> dbGrantsFor(std::string_view condition = {});
// The mysql.db condition for the grants on one database: its exact pattern
// (the name with "_" and "%" escaped, as every grant is written now) or the
// bare name (a grant written before, which also matched other databases).
std::string grantsOnDB(std::string_view database);
// REVOKE ALL on the database from the login at every host it holds a grant
// there, in whichever of the two forms the grant is stored; nothing when it
// holds none. No FLUSH.
base::Error revokeIfGranted(std::string_view database, std::string_view login);
// The customer databases with their sizes (role checked first), read
// without waiting for any table's lock: a table a session holds against the
// read (one being made) counts nothing.
base::Result<DBList> dbList();
// The hosts of a login's rows as the engine stores them (the client's output
// escapes undone), in the engine's order.
base::Result<std::vector<std::string>> dbUserHostNames(std::string_view login);
// DROP USER IF EXISTS at every host of the login, then FLUSH PRIVILEGES.
base::Error dropDBUserEverywhere(std::string_view login);

// Removes everything one account owns on the engine: every database matching
// `<account>\_%` with its same-named login and cached detail, then every
// remaining login of the account, then FLUSH PRIVILEGES. The first failure
// ends it and is returned; running it again finishes the work. The account
// removal calls it on a node with the db role and turns an error into the
// warning "warning: databases not removed: %v".
base::Error dbDropAllFor(std::string_view account);

// /var/cache/kelvra/db-detail/<name>.json; nothing for a name holding "/"
// (or NUL), which has no cache file.
std::optional<std::string> dbDetailPath(std::string_view name);
// Removes the cached detail; a missing file or a failure is ignored.
void forgetDBDetail(std::string_view name);

}  // namespace kelvra::db
