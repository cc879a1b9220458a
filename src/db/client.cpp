/*
 * Builds the SQL for databases, logins and grants, runs it through dbserver's engine functions and
 * turns the rows into the types of this namespace. Ownership rests on names: what stands before
 * the first underscore is the account, which accountPart reads and accountPattern turns into a
 * LIKE pattern. Values enter a statement through sqlStr or sqlIdent, and a name read from the
 * engine passes through unescapeField before it goes into another statement. Work of several steps
 * stops at its first error and leaves the earlier steps done.
 */
#include "db/client.hpp"

#include <unistd.h>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "base/utf8.hpp"
#include "dbserver/logins.hpp"
#include "opreg/failure.hpp"
#include "state/reserved.hpp"
#include "sys/secret.hpp"
#include "dbserver/socket.hpp"
#include "dbserver/sqlquote.hpp"
#include "opreg/failure.hpp"
#include "state/errors.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "sys/secret.hpp"

namespace kelvra::db {

using dbserver::sqlIdent;
using dbserver::sqlStr;

namespace {
constexpr std::string_view kStoreIt = "  (store this password — it is not saved anywhere)";
}  // namespace

// ---- text forms ----------------------------------------------------------------

std::string DBCredentials::Text() const {
  std::string s;
  // A renewed password takes precedence over Database, so a changed password never reads as a new
  // database. In the two forms below, an empty Password means none was made, and the password line
  // and the reminder to store it are both left out.
  if (renewed)
    return base::Sprintf("[kelvra] database user password changed\n  user:     %s\n  password: %s\n  host:     %s\n%s", User,
                         Password, Host, kStoreIt);
  if (!Database.empty()) {
    s = base::Sprintf("[kelvra] database created\n  database: %s\n  user:     %s\n", Database, User);
    if (!Password.empty()) s += base::Sprintf("  password: %s\n", Password);
    s += base::Sprintf("  host:     %s\n", Host);
    if (!RemoteHost.empty()) s += base::Sprintf("  host from another server: %s\n", RemoteHost);
    if (!Password.empty()) return s + std::string(kStoreIt);
    return s + base::Sprintf("  (no password was made here; %s has one already)", User);
  }
  s = base::Sprintf("[kelvra] database user created\n  user:     %s\n", User);
  if (!Password.empty()) s += base::Sprintf("  password: %s\n", Password);
  s += base::Sprintf("  host:     %s\n", Host);
  if (!Password.empty()) s += std::string(kStoreIt) + "\n";
  return s + base::Sprintf("  grant it access with: kelvctl db grant <database> %s --account <account>", User);
}

std::string DBList::Text() const {
  std::string s = "DATABASES";
  for (const DBView& v : *this) s += "\n  " + v.Name;
  return s;
}

// ---- the engine client ----------------------------------------------------------

base::Result<Rows> mysqlRows(const std::string& sql) { return dbserver::engineRows(sql); }

base::Result<std::string> mysqlQuery(const std::string& sql) { return dbserver::engineQuery(sql); }

base::Error mysqlExec(const std::string& sql) { return dbserver::engineExec(sql); }

base::Error mysqlExecInput(const std::string& sql) { return dbserver::engineExecInput(sql); }

std::vector<std::string> mysqlEnv(std::string_view password) {
  std::vector<std::string> env = sys::Environ();
  // With no password the environment passes through as it is, including a MYSQL_PWD already in it.
  if (password.empty()) return env;
  return sys::MergeEnv(std::move(env), {"MYSQL_PWD=" + std::string(password)});
}

// Builds a client command that runs under the given uid and gid. The password travels in the
// environment, so it does not show among the process's arguments. The client accepts --no-defaults
// only as its first argument, so further arguments must be appended after it; it keeps option
// files from changing the login or the host.
sys::Command accountClient(const std::string& client, std::string_view password, int uid, int gid) {
  return sys::Command{.program = client,
                      .args = {"--no-defaults"},
                      .env = sys::ToolEnv({"MYSQL_PWD=" + std::string(password)}),
                      .uid = uid,
                      .gid = gid};
}

// ---- checks and names -----------------------------------------------------------

base::Error requireDBRole() {
  auto node = state::LoadNode();
  if (!node) return node.error();
  if (!node->HasRole("db"))
    return opreg::Fail("role_required", "", "this node does not have the db role (kelvctl role add db)");
  return {};
}

base::Error requireDBRoot() {
  // The role comes first: on a node without it the caller hears about the role, not about missing
  // root rights.
  if (base::Error err = requireDBRole()) return err;
  return sys::RequireRoot();
}

std::string currentDBEngine() {
  auto node = state::LoadNode();
  // Anything but a readable node state that says "mysql" counts as mariadb, a failed load
  // included.
  return node && node->Database.Engine == "mysql" ? "mysql" : "mariadb";
}

std::string accountPart(std::string_view full) {
  size_t u = full.find('_');
  // "shop_blog_1" gives "shop"; a name without an underscore gives an empty string, as does one
  // that starts with it.
  return u == std::string_view::npos ? "" : std::string(full.substr(0, u));
}

base::Result<state::Account> dbPrefixAccount(std::string_view field, std::string_view full) {
  return dbserver::dbPrefixAccount(field, full);
}

base::Result<state::Account> dbOwned(std::string_view field, std::string_view full, std::string_view account) {
  auto owner = dbPrefixAccount(field, full);
  if (!owner) return owner;
  // An empty account means the caller claims no owner: the name's account is then returned without
  // a comparison.
  if (!account.empty() && owner->Username != account)
    return base::Fail(opreg::Fail("account_mismatch", std::string(field),
                                  base::Sprintf("%s belongs to %s, not to %s", full, owner->Username, account)));
  return owner;
}

std::string accountPattern(std::string_view account) {
  // "!" rather than the default backslash as the escape: under
  // NO_BACKSLASH_ESCAPES a backslash in the literal stays two characters and
  // the pattern would match nothing of the account.
  std::string p;
  for (char c : account) {
    if (c == '!' || c == '%' || c == '_') p += '!';
    p += c;
  }
  // For "shop" the pattern is shop!_% : the underscore is literal and the % is the wildcard, so
  // shop_blog matches and shopper_blog does not. The ESCAPE clause belongs to the result, so it
  // must directly follow LIKE in the statement.
  return sqlStr(p + "!_%") + " ESCAPE '!'";
}

bool reservedDBUser(std::string_view user) { return dbserver::panelLogin(user); }

base::Error ownLoginRefused(std::string_view user) {
  return opreg::Fail("invalid_parameter", "name",
                     base::Sprintf("%s is one of this node's own logins, not a customer's", user));
}

bool systemSchema(std::string_view name) { return state::NodeSchema(name); }

// ---- passwords -----------------------------------------------------------------

base::Result<std::string> randPassword() { return sys::RandPassword(); }

base::Result<GivenPassword> dbPasswordOrGenerated(std::string_view given) {
  std::string_view p = base::ascii::TrimSpace(given);
  // White space alone counts as no password given, and one is generated; the flag in the result
  // tells the two cases apart.
  if (p.empty()) {
    auto gen = randPassword();
    if (!gen) return base::Fail(gen.error());
    return GivenPassword{std::move(*gen), true};
  }
  // The length is taken after trimming and in runes, so ten two-byte letters pass while nine
  // letters with a space on either side do not. The trimmed text is what becomes the password.
  if (base::utf8::RuneCount(p) < 10)
    return base::Fail(opreg::Fail("password_too_short", "password",
                                  "a database password must be at least 10 characters; leave it out and one is generated"));
  return GivenPassword{std::string(p), false};
}

std::string dbIdentified(std::string_view password, bool native) {
  // The plugin is named only for MySQL, because MariaDB does not take this form of the clause. As
  // currentDBEngine falls back to mariadb, an unreadable node state gives the plain form.
  if (native && currentDBEngine() == "mysql") return "IDENTIFIED WITH mysql_native_password BY " + sqlStr(password);
  return "IDENTIFIED BY " + sqlStr(password);
}

// ---- engine reads and removals --------------------------------------------------

namespace {
// Expects a query that returns a single count: the output is compared as text, and whatever is not
// "0" after trimming reads as true.
base::Result<bool> countNonZero(const std::string& sql) {
  auto n = mysqlQuery(sql);
  if (!n) return base::Fail(n.error());
  return base::ascii::TrimSpace(*n) != "0";
}
}  // namespace

base::Result<bool> dbExists(std::string_view name) {
  return countNonZero(
      base::Sprintf("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name=%s;", sqlStr(name)));
}

base::Result<bool> dbUserExists(std::string_view login) {
  // Looks at the localhost entry alone; a login that exists just for other hosts reads as absent.
  return countNonZero(
      base::Sprintf("SELECT COUNT(*) FROM mysql.user WHERE user=%s AND host='localhost';", sqlStr(login)));
}

std::string unescapeUnderscores(std::string_view field) {
  // The client prints the stored backslash doubled; read the stored name
  // first, then drop the backslash of every escaped underscore.
  std::string stored = dbserver::unescapeField(field), out;
  for (size_t i = 0; i < stored.size(); i++) {
    // Printed as shop\\_blog, the name is stored as shop\_blog and comes out as shop_blog. A
    // backslash before any other character stays.
    if (stored[i] == '\\' && i + 1 < stored.size() && stored[i + 1] == '_') continue;
    out += stored[i];
  }
  return out;
}

// Lists the localhost grants, narrowed by `condition`, which goes into the statement as raw SQL:
// the caller must have quoted every value in it, as grantsOnDB does.
base::Result<std::vector<DBGrant>> dbGrantsFor(std::string_view condition) {
  std::string sql =
      "SELECT db, user, select_priv, insert_priv, update_priv, delete_priv, create_priv, drop_priv, alter_priv, "
      "index_priv FROM mysql.db WHERE host='localhost'";
  if (!condition.empty()) sql += " AND " + std::string(condition);
  sql += " ORDER BY db, user;";
  auto rows = mysqlRows(sql);
  if (!rows) return base::Fail(rows.error());
  std::vector<DBGrant> out;
  for (const auto& r : *rows) {
    if (r.size() < 10) continue;
    std::string db = unescapeUnderscores(r[0]);
    bool all = true;
    // Columns 2 to 9 are the eight privileges. One that is not "Y" is enough to make the grant
    // "readonly", even if the login may still write.
    for (size_t i = 2; i < 10; i++) all = all && r[i] == "Y";
    out.push_back(DBGrant{std::move(db), r[1], all ? "all" : "readonly"});
  }
  return out;
}

std::string grantsOnDB(std::string_view database) {
  // A grant's database name is a pattern, in which a bare underscore matches any character. The
  // same database may therefore stand in mysql.db with its underscores escaped or plain, and both
  // texts are looked for.
  return base::Sprintf("db IN (%s, %s)", dbserver::sqlGrantStored(database), sqlStr(database));
}

base::Error revokeIfGranted(std::string_view database, std::string_view login) {
  // The grants are read first because REVOKE fails on a grant that does not exist. The host is not
  // restricted, so the login loses the database from every host it was granted on, and finding
  // nothing is a success.
  auto rows = mysqlRows(base::Sprintf("SELECT host, db FROM mysql.db WHERE user=%s AND %s;", sqlStr(login),
                                      grantsOnDB(database)));
  if (!rows) return rows.error();
  std::string sql;
  for (const auto& r : *rows)
    if (r.size() >= 2 && !r[0].empty())
      // The stored pattern as it stands: REVOKE matches it by its text.
      sql += base::Sprintf("REVOKE ALL PRIVILEGES ON %s.* FROM %s@%s;", sqlIdent(dbserver::unescapeField(r[1])),
                           sqlStr(login), sqlStr(dbserver::unescapeField(r[0])));
  if (sql.empty()) return {};
  return mysqlExec(sql);
}

base::Result<DBList> dbList() {
  if (base::Error err = requireDBRole()) return base::Fail(err);
  // Read inside a transaction that holds a lock already (a read of
  // mysql.db): there the server takes no table's lock for the list that it
  // would have to wait for, and leaves out, with a warning, a table a session
  // holds against it (one being made, say), so no lock of an account's
  // holds up the list.
  auto rows = mysqlRows(
      "START TRANSACTION; SELECT 1 FROM mysql.db LIMIT 0; SELECT s.schema_name, COALESCE(ROUND(SUM(t.data_length + "
      "t.index_length)/1048576), 0) FROM information_schema.schemata s LEFT JOIN information_schema.tables t ON "
      "t.table_schema = s.schema_name GROUP BY s.schema_name ORDER BY s.schema_name; COMMIT;");
  if (!rows) return base::Fail(rows.error());
  DBList out;
  for (const auto& r : *rows) {
    // The LIMIT 0 read returns no rows, so the rows here are those of the schema list.
    if (r[0].empty() || systemSchema(r[0])) continue;
    DBView v{r[0], accountPart(r[0]), 0};
    // The size is in units of 1048576 bytes, rounded. A schema without tables has 0 from COALESCE,
    // and a size that does not parse stays 0 too.
    if (r.size() > 1)
      if (auto n = base::ParseInt(base::ascii::TrimSpace(r[1]))) v.SizeMB = *n;
    out.push_back(std::move(v));
  }
  return out;
}

base::Result<std::vector<std::string>> dbUserHostNames(std::string_view login) {
  auto rows = mysqlRows(base::Sprintf("SELECT host FROM mysql.user WHERE user=%s ORDER BY host;", sqlStr(login)));
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> hosts;
  for (const auto& r : *rows)
    if (!r[0].empty()) hosts.push_back(dbserver::unescapeField(r[0]));
  return hosts;
}

base::Error dropDBUserEverywhere(std::string_view login) {
  auto hosts = dbUserHostNames(login);
  if (!hosts) return hosts.error();
  // To the engine each user and host pair is an account of its own, hence one DROP per host. A
  // login without any is already gone, which is not an error.
  if (hosts->empty()) return {};
  std::string sql;
  for (const std::string& h : *hosts) sql += base::Sprintf("DROP USER IF EXISTS %s@%s;", sqlStr(login), sqlStr(h));
  return mysqlExec(sql + "FLUSH PRIVILEGES;");
}

base::Error dbDropAllFor(std::string_view account) {
  // An empty name or one holding a LIKE wildcard would reach other accounts.
  if (account.empty() || account.find_first_of("%_\\") != std::string_view::npos)
    return base::Errorf("databases of %q not removed: not an account name", account);
  // `<name>_%` of a name the node keeps holds the node's own schemas and
  // logins: an account of such a name left from before loses nothing of
  // the node's with it; its own databases go one by one (kelvctl db remove).
  if (!state::ReservedAccountName(account).empty())
    return base::Errorf("databases of %q not removed: the node keeps that name for its own databases and logins "
                        "(remove the account's own with kelvctl db remove)",
                        account);
  // Two passes follow. The first drops each database with the login of the same name and its
  // cached detail; the second drops the logins still matching, such as extra users of the account
  // or one whose database went in an earlier, interrupted run.
  std::string pattern = accountPattern(account);
  auto listed = mysqlQuery("SELECT schema_name FROM information_schema.schemata WHERE schema_name LIKE " + pattern);
  if (!listed) return listed.error();
  for (const auto& row : dbserver::splitRows(*listed)) {
    std::string name = dbserver::unescapeField(row[0]);
    if (base::Error err = dbserver::dropDatabase(name)) return err;
    if (base::Error err = dropDBUserEverywhere(name)) return err;
    forgetDBDetail(name);
  }
  auto logins = mysqlRows("SELECT DISTINCT user FROM mysql.user WHERE user LIKE " + pattern + ";");
  if (!logins) return logins.error();
  for (const auto& r : *logins)
    if (!r[0].empty())
      if (base::Error err = dropDBUserEverywhere(dbserver::unescapeField(r[0]))) return err;
  return mysqlExec("FLUSH PRIVILEGES;");
}

std::optional<std::string> dbDetailPath(std::string_view name) {
  // The name becomes a file name: a slash would lead into another directory, and a NUL would cut
  // the path short where unlink reads it as a C string.
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return std::nullopt;
  return paths::At("/var/cache/kelvra/db-detail/" + std::string(name) + ".json");
}

void forgetDBDetail(std::string_view name) {
  // The result of unlink is ignored, as a database whose detail was never cached has no file to
  // remove.
  if (auto p = dbDetailPath(name)) ::unlink(p->c_str());
}

}  // namespace kelvra::db
