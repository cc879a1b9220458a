/*
 * Manages an account's database logins and their grants apart from the creation of databases.
 * Names are checked for ownership first, then for existence where the operation needs it, and only
 * then is SQL run. The two lists ask for requireDBRole, while the four operations that change
 * something ask for requireDBRoot. Grants are written per host of a login, and a new grant
 * replaces the old one through revokeIfGranted, which dbGrant and dbRevoke share. The Text methods
 * render the lists as tables for people.
 */
#include "db/db_users.hpp"

#include <algorithm>
#include <map>

#include "base/fmt.hpp"
#include "db/db.hpp"
#include "state/db.hpp"
#include "dbserver/peers.hpp"
#include "dbserver/sqlquote.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/errors.hpp"
#include "state/reserved.hpp"

namespace kelvra::db {

using dbserver::sqlIdent;
using dbserver::sqlStr;

namespace {

// The database's and the login's owners, both checked against the account.
struct Owners {
  state::Account database, login;
};
// Each name is checked against `account` by itself, then the two owners against each other, so a
// login and a database of two accounts never pass together. The suffix only ends the mismatch
// message: dbGrant adds its rule there, dbRevoke passes "". Both callers look at the error alone.
base::Result<Owners> grantOwners(const std::string& database, const std::string& login, const std::string& account,
                                 std::string_view suffix) {
  auto d = dbOwned("name", database, account);
  if (!d) return base::Fail(d.error());
  auto u = dbOwned("user", login, account);
  if (!u) return base::Fail(u.error());
  if (d->Username != u->Username)
    return base::Fail(opreg::Fail("account_mismatch", "user",
                                  base::Sprintf("database %s belongs to %s and user %s to %s", database, d->Username,
                                                login, u->Username) +
                                      std::string(suffix)));
  return Owners{std::move(*d), std::move(*u)};
}

base::Error userNotFound(const std::string& login) { return state::NotFound("database user %q does not exist", login); }

}  // namespace

// One line for each login, "-" where it has no grants. Grants of "all" on shop_a and "readonly" on
// shop_b read "shop_a (all), shop_b (readonly)". The widths are minimums, so a longer name shifts
// its line but is not cut.
std::string DBUserList::Text() const {
  if (empty()) return "no database users";
  std::string s = base::Sprintf("%-34s %-12s %s\n", "USER", "ACCOUNT", "DATABASES");
  for (const DBUserView& u : *this) {
    std::string dbs;
    for (const DBGrant& g : u.Grants) dbs += (dbs.empty() ? "" : ", ") + base::Sprintf("%s (%s)", g.Database, g.Privileges);
    s += base::Sprintf("%-34s %-12s %s\n", u.User, u.Account, dbs.empty() ? "-" : dbs);
  }
  // Takes off the last newline; the header line makes sure there is one.
  s.pop_back();
  return s;
}

std::string DBGrantList::Text() const {
  if (empty()) return "no grants";
  std::string s = base::Sprintf("%-34s %-34s %s\n", "DATABASE", "USER", "PRIVILEGES");
  for (const DBGrant& g : *this) s += base::Sprintf("%-34s %-34s %s\n", g.Database, g.User, g.Privileges);
  s.pop_back();
  return s;
}

// The result goes into the GRANT statement unquoted, so only these fixed texts may leave here,
// never the caller's own words.
base::Result<std::string> dbPrivilegeSQL(std::string_view set) {
  if (set.empty() || set == "all") return std::string("ALL PRIVILEGES");
  if (set == "readonly") return std::string("SELECT, SHOW VIEW");
  return base::Fail(opreg::Fail("invalid_parameter", "privileges", base::Sprintf("privileges are %q or %q", "all", "readonly")));
}

// Logins come from the server's user table, at localhost only, and their grants from a second
// query; the two are joined by login name in memory. A login without grants is still listed, with
// an empty Grants.
base::Result<DBUserList> dbUserList(opreg::Ctx&, const DBUserListParams& p) {
  if (base::Error err = requireDBRole()) return base::Fail(err);
  std::string filter = p.Account.empty() ? "user LIKE " + std::string(kAnyAccountPattern) : "user LIKE " + accountPattern(p.Account);
  auto rows = mysqlRows(base::Sprintf("SELECT user FROM mysql.user WHERE host='localhost' AND %s ORDER BY user;", filter));
  if (!rows) return base::Fail(rows.error());
  // Uses the same account pattern as the login query, so no other account's grants are fetched
  // just to be thrown away.
  auto grants = p.Account.empty() ? dbGrantsFor() : dbGrantsFor("user LIKE " + accountPattern(p.Account));
  if (!grants) return base::Fail(grants.error());
  std::map<std::string, std::vector<DBGrant>> byLogin;
  for (DBGrant& g : *grants) byLogin[g.User].push_back(std::move(g));
  DBUserList out;
  for (const auto& r : *rows) {
    const std::string& user = r[0];
    // The node's own logins, and whatever bears an account part the node
    // keeps, belong to no account.
    if (reservedDBUser(user) || !state::ReservedAccountName(accountPart(user)).empty()) continue;
    DBUserView v{.User = user, .Account = accountPart(user)};
    if (auto it = byLogin.find(user); it != byLogin.end()) v.Grants = it->second;
    // Entries for the same database keep the order in which dbGrantsFor gave them.
    std::stable_sort(v.Grants.begin(), v.Grants.end(),
                     [](const DBGrant& a, const DBGrant& b) { return a.Database < b.Database; });
    out.push_back(std::move(v));
  }
  return out;
}

base::Result<DBCredentials> dbUserAdd(opreg::Ctx& ctx, const DBUserAddParams& p) {
  if (base::Error err = requireDBRoot()) return base::Fail(err);
  // The test below looks at the joined name because the split can fall anywhere: "kvr" with
  // "sso_x" and "kvr_sso" with "x" both make "kvr_sso_x".
  std::string full = p.Account + "_" + p.Name;
  // The single sign-on logins' names are the node's, whatever account
  // records exist.
  if (full.starts_with("kvr_sso_"))
    return base::Fail(opreg::Fail("invalid_parameter", "name",
                                  base::Sprintf("%q is reserved for this node's single sign-on logins", full)));
  auto acct = dbPrefixAccount("account", full);
  if (!acct) return base::Fail(acct.error());
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (p.Name == "pma")
    return base::Fail(opreg::Fail("invalid_parameter", "name",
                                  base::Sprintf("%q is reserved for this node's phpMyAdmin login", p.Name)));
  // Looked up beforehand so that a taken name gets its own error, db_user_exists, and not the
  // server's message.
  auto exists = dbUserExists(full);
  if (!exists) return base::Fail(exists.error());
  if (*exists)
    return base::Fail(opreg::Fail("db_user_exists", "name", base::Sprintf("database user %s already exists", full)));
  auto pw = dbPasswordOrGenerated(p.Password);
  if (!pw) return base::Fail(pw.error());
  state::DBLimits lim = state::EffectiveDBLimits(*node, &*acct);
  std::string sql = base::Sprintf(
      "CREATE USER %s@'localhost' %s %s;FLUSH PRIVILEGES;", sqlStr(full),
      dbIdentified(pw->password, state::DBAuthPlugin(*node) == "native"), dbLoginLimits(lim));
  if (base::Error err = mysqlExecInput(sql)) return base::Fail(err);
  ctx.Logf("database user %s created", full);
  // Comes after the CREATE USER above, which makes the login at localhost only.
  dbserver::dbGrantPeersFor(ctx, *node, &*acct, full);
  // Database stays empty, since this login is granted on none yet; dbGrant does that later.
  DBCredentials out{.User = full, .RemoteHost = state::DBServesPeers(*node) ? node->Hostname : ""};
  if (pw->generated) out.Password = pw->password;
  return out;
}

// Ownership and the node's own logins are settled before the server is asked whether the login
// exists. The databases it was granted on stay; only the login goes, at every host.
base::Result<DBUserView> dbUserRemove(opreg::Ctx& ctx, const DBUserRemoveParams& p) {
  if (base::Error err = requireDBRoot()) return base::Fail(err);
  auto owner = dbOwned("name", p.Name, p.Account);
  if (!owner) return base::Fail(owner.error());
  if (reservedDBUser(p.Name)) return base::Fail(ownLoginRefused(p.Name));
  auto exists = dbUserExists(p.Name);
  if (!exists) return base::Fail(exists.error());
  if (!*exists) return base::Fail(userNotFound(p.Name));
  if (base::Error err = dropDBUserEverywhere(p.Name)) return base::Fail(err);
  ctx.Logf("database user %s removed", p.Name);
  return DBUserView{.User = p.Name, .Account = owner->Username};
}

base::Result<DBGrantList> dbGrantList(opreg::Ctx&, const DBGrantListParams& p) {
  if (base::Error err = requireDBRole()) return base::Fail(err);
  if (auto owner = dbOwned("name", p.Name, p.Account); !owner) return base::Fail(owner.error());
  auto grants = dbGrantsFor(grantsOnDB(p.Name));
  if (!grants) return base::Fail(grants.error());
  DBGrantList out;
  // DBGrantList is a type of its own, for its Text, so the entries are moved over one by one.
  for (DBGrant& g : *grants) out.push_back(std::move(g));
  return out;
}

// Gives a login one privilege set on a database, in place of whatever it held there. Privileges is
// checked before anything is changed.
base::Result<DBGrant> dbGrant(opreg::Ctx& ctx, const DBGrantParams& p) {
  if (base::Error err = requireDBRoot()) return base::Fail(err);
  if (auto owners = grantOwners(p.Name, p.User, p.Account, "; a grant does not cross accounts"); !owners)
    return base::Fail(owners.error());
  auto set = dbPrivilegeSQL(p.Privileges);
  if (!set) return base::Fail(set.error());
  // The server accepts a grant on a database that does not exist, so a mistyped name would succeed
  // without this check.
  auto dbThere = dbExists(p.Name);
  if (!dbThere) return base::Fail(dbThere.error());
  if (!*dbThere) return base::Fail(state::NotFound("database %q does not exist", p.Name));
  auto userThere = dbUserExists(p.User);
  if (!userThere) return base::Fail(userThere.error());
  if (!*userThere) return base::Fail(userNotFound(p.User));
  // GRANT only adds privileges: going from "all" to "readonly" without this revoke would leave
  // "all" in force. The owners, the privilege set, the database and the login are checked before
  // it, so a request refused there keeps its old grant.
  if (base::Error err = revokeIfGranted(p.Name, p.User)) return base::Fail(err);
  auto hosts = dbUserHostNames(p.User);
  if (!hosts) return base::Fail(hosts.error());
  std::string sql;
  // For a login at localhost and web1, two GRANT statements go out in one batch.
  for (const std::string& h : *hosts)
    sql += base::Sprintf("GRANT %s ON %s.* TO %s@%s;", *set, dbserver::sqlGrantDB(p.Name), sqlStr(p.User), sqlStr(h));
  if (base::Error err = mysqlExec(sql + "FLUSH PRIVILEGES;")) return base::Fail(err);
  // An empty set was granted as "all" above, so it is reported by that name.
  std::string name = p.Privileges.empty() ? "all" : p.Privileges;
  ctx.Logf("granted %s on %s to %s", name, p.Name, p.User);
  return DBGrant{p.Name, p.User, name};
}

// Does not ask whether the database or the login exists. dbGrant calls revokeIfGranted for first
// grants too, so it must succeed where there is nothing to revoke. The "none" in the result is no
// set that dbGrant accepts.
base::Result<DBGrant> dbRevoke(opreg::Ctx& ctx, const DBRevokeParams& p) {
  if (base::Error err = requireDBRoot()) return base::Fail(err);
  if (auto owners = grantOwners(p.Name, p.User, p.Account, ""); !owners) return base::Fail(owners.error());
  if (base::Error err = revokeIfGranted(p.Name, p.User)) return base::Fail(err);
  if (base::Error err = mysqlExec("FLUSH PRIVILEGES;")) return base::Fail(err);
  ctx.Logf("revoked %s from %s", p.Name, p.User);
  return DBGrant{p.Name, p.User, "none"};
}

void registerDBUsers() {
  // Shared by all six, which opens them to account users; an operation added here without it would
  // not name that role.
  const std::vector<std::string> user{"user"};
  opreg::Register<DBUserListParams, DBUserList>(
      {.Name = "db.user.list", .Summary = "List database users and their grants", .Method = "GET",
       .Path = "/v1/database-users", .CLI = "db user list", .Roles = user},
      dbUserList);
  opreg::Register<DBUserAddParams, DBCredentials>(
      {.Name = "db.user.add", .Summary = "Create a database user without a database", .Method = "POST",
       .Path = "/v1/database-users", .CLI = "db user add", .Mutates = true, .Roles = user, .ReturnsSecret = true},
      dbUserAdd);
  opreg::Register<DBUserRemoveParams, DBUserView>(
      {.Name = "db.user.remove", .Summary = "Remove a database user", .Method = "DELETE",
       .Path = "/v1/database-users/{name}", .CLI = "db user remove", .Aliases = {"db user delete"}, .Mutates = true,
       .Roles = user, .Destructive = true},
      dbUserRemove);
  opreg::Register<DBGrantListParams, DBGrantList>(
      {.Name = "db.grant.list", .Summary = "List the users granted on a database", .Method = "GET",
       .Path = "/v1/databases/{name}/grants", .CLI = "db grant list", .Roles = user},
      dbGrantList);
  opreg::Register<DBGrantParams, DBGrant>(
      {.Name = "db.grant", .Summary = "Grant a database user access to a database", .Method = "PUT",
       .Path = "/v1/databases/{name}/grants", .CLI = "db grant", .Mutates = true, .Roles = user},
      dbGrant);
  opreg::Register<DBRevokeParams, DBGrant>(
      {.Name = "db.revoke", .Summary = "Take a database user's access to a database away", .Method = "DELETE",
       .Path = "/v1/databases/{name}/grants/{user}", .CLI = "db revoke", .Mutates = true, .Roles = user},
      dbRevoke);
}

}  // namespace kelvra::db
