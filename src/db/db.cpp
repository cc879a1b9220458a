/*
 * Runs the customer database operations: those that change something check their parameters and
 * the node first, then build SQL, run it and return a result or the first error met. A database
 * and the login made with it share one full name, <account>_<name>, which dbAdd puts together and
 * dbRemove and dbPasswd take whole. The server cannot roll these statements back, so dbAdd undoes
 * a half-done creation itself. SQL written here that carries a password goes through
 * mysqlExecInput, the rest through mysqlExec.
 */
#include "db/db.hpp"

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "state/db.hpp"
#include "dbserver/peers.hpp"
#include "dbserver/socket.hpp"
#include "dbserver/sqlquote.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/errors.hpp"

namespace kelvra::db {

using dbserver::sqlIdent;
using dbserver::sqlStr;

namespace {

// Drops a database that db.add created, after a later step failed; its own
// error is of no use to the caller, who gets the step's error.
void dropAgain(const std::string& database) {
  (void)mysqlExec(base::Sprintf("DROP DATABASE IF EXISTS %s;", sqlIdent(database)));
}

// Empty when the node's database does not serve peers, so the credentials then carry no remote
// host.
std::string remoteHost(const state::NodeState& node) { return state::DBServesPeers(node) ? node.Hostname : ""; }

}  // namespace

// Options that follow the IDENTIFIED part of a CREATE USER. Limits of 20 connections and 5000
// queries on MariaDB give "WITH MAX_USER_CONNECTIONS 20 MAX_QUERIES_PER_HOUR 5000
// MAX_STATEMENT_TIME 300".
std::string dbLoginLimits(const state::DBLimits& lim) {
  std::string out = base::Sprintf("WITH MAX_USER_CONNECTIONS %d MAX_QUERIES_PER_HOUR %d", lim.MaxUserConnections,
                                  lim.MaxQueriesPerHour);
  // MySQL has no such account option and would reject the CREATE USER that held it.
  if (currentDBEngine() != "mysql") out += base::Sprintf(" MAX_STATEMENT_TIME %d", kLoginStatementSeconds);
  return out;
}

base::Result<DBList> dbListOp(opreg::Ctx&, const DBListParams&) { return dbList(); }

// With User empty the database gets a new login of its own name; otherwise an existing login of
// the same account is granted on it. Account "shop" and Name "blog" make "shop_blog". The
// parameter and ownership checks come before CREATE DATABASE, so what they refuse leaves nothing
// to undo.
base::Result<DBCredentials> dbAdd(opreg::Ctx& ctx, const DBAddParams& p) {
  if (base::Error err = requireDBRoot()) return base::Fail(err);
  std::string full = p.Account + "_" + p.Name;
  auto acct = dbPrefixAccount("account", full);
  if (!acct) return base::Fail(acct.error());
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (!node->RolePlaceable("db"))
    return base::Fail(opreg::Fail(
        "role_internal", "",
        "the database on this server is internal (it holds this machine's own tables) and takes no customer databases "
        "— create the database on a database server, or `kelvctl role placement db --placeable on` if this machine "
        "should offer it"));
  std::string user(base::ascii::TrimSpace(p.User));
  GivenPassword pw;
  if (!user.empty()) {
    if (!base::ascii::TrimSpace(p.Password).empty())
      return base::Fail(opreg::Fail("invalid_parameter", "password",
                                    base::Sprintf("%s already has a password; a password belongs to a login being created", user)));
    if (auto owner = dbOwned("user", user, acct->Username); !owner) return base::Fail(owner.error());
    auto exists = dbUserExists(user);
    if (!exists) return base::Fail(exists.error());
    if (!*exists) return base::Fail(state::NotFound("database user %q does not exist", user));
  } else {
    auto given = dbPasswordOrGenerated(p.Password);
    if (!given) return base::Fail(given.error());
    pw = std::move(*given);
  }

  // Has no IF NOT EXISTS on purpose: a name already taken must fail here, because the failures
  // below call dropAgain, which would then drop a database this call did not create.
  if (base::Error err = mysqlExec(base::Sprintf("CREATE DATABASE %s CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;",
                                                sqlIdent(full))))
    return base::Fail(err);

  DBCredentials out{.Database = full, .User = full, .RemoteHost = remoteHost(*node)};
  if (user.empty()) {
    state::DBLimits lim = state::EffectiveDBLimits(*node, &*acct);
    std::string sql = base::Sprintf(
        "CREATE USER %s@'localhost' %s %s;GRANT ALL PRIVILEGES ON %s.* TO %s@'localhost'; FLUSH PRIVILEGES;",
        sqlStr(full), dbIdentified(pw.password, state::DBAuthPlugin(*node) == "native"), dbLoginLimits(lim),
        dbserver::sqlGrantDB(full), sqlStr(full));
    if (base::Error err = mysqlExecInput(sql)) {
      dropAgain(full);
      return base::Fail(err);
    }
    dbserver::dbGrantPeersFor(ctx, *node, &*acct, full);
    // A password the caller chose is not sent back; a generated one has to be, as she has not seen
    // it.
    if (pw.generated) out.Password = pw.password;
    return out;
  }

  // A grant belongs to one user@host pair, so the login needs a GRANT for each host it exists at.
  auto hosts = dbUserHostNames(user);
  if (!hosts) {
    dropAgain(full);
    return base::Fail(hosts.error());
  }
  std::string sql;
  for (const std::string& h : *hosts)
    sql += base::Sprintf("GRANT ALL PRIVILEGES ON %s.* TO %s@%s;", dbserver::sqlGrantDB(full), sqlStr(user), sqlStr(h));
  // A batch that stops midway may have granted some hosts already. Grants outlive the database
  // they name, so they are revoked before it is dropped.
  if (base::Error err = mysqlExec(sql + "FLUSH PRIVILEGES;")) {
    (void)revokeIfGranted(full, user);
    dropAgain(full);
    return base::Fail(err);
  }
  ctx.Logf("database %s created and granted to %s", full, user);
  out.User = user;
  return out;
}

base::Result<DBView> dbRemove(opreg::Ctx& ctx, const DBRemoveParams& p) {
  if (base::Error err = requireDBRoot()) return base::Fail(err);
  if (p.Name.find('_') == std::string::npos)
    return base::Fail(opreg::Fail("invalid_parameter", "name", "database name must have the form <account>_<name>"));
  if (systemSchema(p.Name))
    return base::Fail(opreg::Fail("forbidden", "name", base::Sprintf("%s is one of the node's own databases", p.Name)));
  // The server keeps the grants on a dropped database and would apply them to a new one of the
  // same name, so other logins lose theirs first. The login named like the database is skipped
  // here, as it is dropped whole below.
  auto grants = dbGrantsFor(grantsOnDB(p.Name));
  if (!grants) return base::Fail(grants.error());
  for (const DBGrant& g : *grants)
    if (g.User != p.Name)
      if (base::Error err = revokeIfGranted(p.Name, g.User)) return base::Fail(err);
  if (base::Error err = dbserver::dropDatabase(p.Name)) return base::Fail(err);
  if (base::Error err = dropDBUserEverywhere(p.Name)) return base::Fail(err);
  forgetDBDetail(p.Name);
  ctx.Logf("database %s removed", p.Name);
  return DBView{p.Name, accountPart(p.Name), 0};
}

base::Result<DBCredentials> dbPasswd(opreg::Ctx&, const DBPasswdParams& p) {
  if (base::Error err = requireDBRoot()) return base::Fail(err);
  if (p.Name.find('_') == std::string::npos)
    return base::Fail(opreg::Fail("invalid_parameter", "name", "database user must have the form <account>_<name>"));
  // A new password for one of the node's own logins would cut off the
  // service that holds the old one.
  if (reservedDBUser(p.Name)) return base::Fail(ownLoginRefused(p.Name));
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto exists = dbUserExists(p.Name);
  if (!exists) return base::Fail(exists.error());
  if (!*exists) return base::Fail(state::NotFound("database user %q does not exist", p.Name));
  auto pw = randPassword();
  if (!pw) return base::Fail(pw.error());
  auto hosts = dbUserHostNames(p.Name);
  if (!hosts) return base::Fail(hosts.error());
  bool native = state::DBAuthPlugin(*node) == "native";
  std::string sql;
  // Each host entry has a password of its own on the server; setting them all alike makes the new
  // one work from every host.
  for (const std::string& h : *hosts)
    sql += base::Sprintf("ALTER USER %s@%s %s;", sqlStr(p.Name), sqlStr(h), dbIdentified(*pw, native));
  if (base::Error err = mysqlExecInput(sql + "FLUSH PRIVILEGES;")) return base::Fail(err);
  DBCredentials out{.Database = p.Name, .User = p.Name, .Password = *pw};
  out.renewed = true;
  return out;
}

// None of the four sets Roles, unlike the six in registerDBUsers. A {name} in a path matches the
// json name of a parameter field.
void registerDB() {
  opreg::Register<DBListParams, DBList>(
      {.Name = "db.list", .Summary = "List databases", .Method = "GET", .Path = "/v1/databases", .CLI = "db list"},
      dbListOp);
  opreg::Register<DBAddParams, DBCredentials>(
      {.Name = "db.add", .Summary = "Create a database and its user", .Method = "POST", .Path = "/v1/databases",
       .CLI = "db add", .Mutates = true, .Billable = true, .ReturnsSecret = true},
      dbAdd);
  opreg::Register<DBRemoveParams, DBView>(
      {.Name = "db.remove", .Summary = "Remove a database and its user", .Method = "DELETE",
       .Path = "/v1/databases/{name}", .CLI = "db remove", .Mutates = true, .Destructive = true},
      dbRemove);
  opreg::Register<DBPasswdParams, DBCredentials>(
      {.Name = "db.passwd", .Summary = "Give a database user a new password", .Method = "PUT",
       .Path = "/v1/databases/{name}/password", .CLI = "db passwd", .Mutates = true, .ReturnsSecret = true},
      dbPasswd);
}

}  // namespace kelvra::db
