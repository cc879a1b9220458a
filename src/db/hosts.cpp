/*
 * Manages the hosts a database login may connect from, where each host is a separate login row in
 * mysql.user. The list, add and remove operations first check the node's role or root access and
 * then that the account owns the login, and they answer with the login's list read afresh or just
 * read. Adding a host copies the localhost row's authentication and grants to the new host, so the
 * localhost row must exist. Removing one drops that row. Host input passes through one normaliser,
 * so that later comparisons with localhost, peers and stored rows can be plain string equality.
 */
#include "db/hosts.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "db/client.hpp"
#include "state/db.hpp"
#include "dbserver/sqlquote.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/errors.hpp"

namespace kelvra::db {

using dbserver::sqlStr;

namespace {

// The owner of a login, refusing the node's own logins where asked.
base::Result<state::Account> customerLogin(const std::string& login, const std::string& account, bool refuseOwn) {
  auto owner = dbOwned("name", login, account);
  if (!owner) return owner;
  // Ownership is settled first, so a login of another account is answered with the ownership error
  // even if it is also one of the node's own.
  if (refuseOwn && reservedDBUser(login)) return base::Fail(ownLoginRefused(login));
  return owner;
}

base::Result<DBAccessHostList> listFor(const std::string& login, const state::Account& owner) {
  // Reads the rows from the server at each call, so a list built after a change shows what is
  // stored and not what was asked for. Max keeps its default.
  auto hosts = dbAccessHosts(login, owner.Username);
  if (!hosts) return base::Fail(hosts.error());
  return DBAccessHostList{login, owner.Username, std::move(*hosts)};
}

}  // namespace

std::string DBAccessHostList::Text() const {
  std::string s = base::Sprintf("ACCESS HOSTS for %s (%d of %d)", User, static_cast<int64_t>(Hosts.size()), Max);
  for (const DBAccessHostView& h : Hosts) {
    std::string dbs;
    for (const std::string& d : h.Databases) dbs += (dbs.empty() ? "" : ", ") + d;
    // Only one note is shown, and the order decides which: a peer whose address holds a wildcard
    // is noted as a peer.
    std::string note = h.Default    ? "  (default — the account's own server)"
                       : h.Peer     ? "  (a Kelvra machine this server answers for)"
                       : h.Wildcard ? "  (wildcard — matches more than one address)"
                                    : "";
    s += base::Sprintf("\n  %-40s %s%s", h.Host, dbs, note);
  }
  return s;
}

base::Result<std::string> normaliseAccessHost(std::string_view field, std::string_view host) {
  static const re2::RE2 kHost("^[A-Za-z0-9%_.:/-]{1,255}$");
  // Trimming and lower-casing come before every check, so " LocalHost " is recognised as localhost
  // by the callers. The refusal below quotes the input as it was given, blanks included, to show
  // the user what was actually sent.
  std::string h = base::ascii::ToLower(base::ascii::TrimSpace(host));
  if (h.empty()) return base::Fail(opreg::Fail("invalid_parameter", std::string(field), "name the address to allow"));
  if (!re2::RE2::FullMatch(h, kHost))
    return base::Fail(opreg::Fail(
        "invalid_parameter", std::string(field),
        base::Sprintf("%q is not a usable address: use a hostname, an IP address, or a wildcard such as 203.0.113.%%", host)));
  return h;
}

base::Result<std::map<std::string, std::vector<std::string>>> dbGrantsAllHostsFor(std::string_view login) {
  auto rows = mysqlRows(base::Sprintf("SELECT host, db FROM mysql.db WHERE user=%s ORDER BY host, db;", sqlStr(login)));
  if (!rows) return base::Fail(rows.error());
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& r : *rows)
    if (r.size() >= 2) out[r[0]].push_back(unescapeUnderscores(r[1]));
  return out;
}

base::Result<std::vector<DBAccessHostView>> dbAccessHosts(std::string_view login, std::string_view account) {
  auto rows = mysqlRows(base::Sprintf("SELECT host FROM mysql.user WHERE user=%s ORDER BY host;", sqlStr(login)));
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> peers;
  // If the node's settings cannot be loaded, the list is still given and no row is marked as a
  // peer.
  if (auto node = state::LoadNode()) peers = state::DBPeerAddresses(*node);
  auto grants = dbGrantsAllHostsFor(login);
  if (!grants) return base::Fail(grants.error());
  std::vector<DBAccessHostView> out;
  for (const auto& r : *rows) {
    const std::string& host = r[0];
    // MariaDB keeps roles in mysql.user with an empty host; such rows are no place to connect
    // from.
    if (host.empty()) continue;
    DBAccessHostView v{.User = std::string(login), .Account = std::string(account), .Host = host};
    v.Default = host == "localhost";
    // In a MySQL host an underscore matches any one character, so web_1.example.com counts as a
    // wildcard too.
    v.Wildcard = host.find_first_of("%_") != std::string::npos;
    v.Peer = std::find(peers.begin(), peers.end(), host) != peers.end();
    if (auto it = grants->find(host); it != grants->end()) v.Databases = it->second;
    std::sort(v.Databases.begin(), v.Databases.end());
    out.push_back(std::move(v));
  }
  std::stable_sort(out.begin(), out.end(), [](const DBAccessHostView& a, const DBAccessHostView& b) {
    if (a.Default != b.Default) return a.Default;
    return a.Host < b.Host;
  });
  return out;
}

base::Result<DBAccessHostList> dbHostList(opreg::Ctx&, const DBHostListParams& p) {
  if (base::Error err = requireDBRole()) return base::Fail(err);
  auto owner = customerLogin(p.Name, p.Account, true);
  if (!owner) return base::Fail(owner.error());
  auto exists = dbUserExists(p.Name);
  if (!exists) return base::Fail(exists.error());
  if (!*exists) return base::Fail(state::NotFound("database user %q does not exist", p.Name));
  return listFor(p.Name, *owner);
}

base::Result<DBAccessHostList> dbHostAdd(opreg::Ctx& ctx, const DBHostAddParams& p) {
  if (base::Error err = requireDBRoot()) return base::Fail(err);
  auto owner = customerLogin(p.Name, p.Account, true);
  if (!owner) return base::Fail(owner.error());
  auto host = normaliseAccessHost("host", p.Host);
  if (!host) return base::Fail(host.error());
  // The localhost row is the login's own, so asking for it changes nothing and succeeds.
  if (*host == "localhost") {
    ctx.Logf("%s already reaches %s from %s", owner->Username, p.Name, *host);
    return listFor(p.Name, *owner);
  }
  // This row is the template for the new one. A login without a localhost row fails here, before
  // anything is written.
  auto row = dbUserRow(p.Name, "localhost");
  if (!row) return base::Fail(row.error());
  auto current = listFor(p.Name, *owner);
  if (!current) return current;
  // A host already present is answered before the limit is tested, so repeating an add succeeds
  // even for a login that has 30 hosts.
  for (const DBAccessHostView& h : current->Hosts)
    if (h.Host == *host) {
      ctx.Logf("%s may already connect from %s", p.Name, *host);
      return current;
    }
  // The localhost row and peer rows count towards the limit too: with localhost present, 29 others
  // fill it.
  if (static_cast<int64_t>(current->Hosts.size()) >= kMaxAccessHosts)
    return base::Fail(opreg::Fail("limit_reached", "host",
                                  base::Sprintf("%s already has %d access hosts, which is the maximum; remove one first",
                                                p.Name, static_cast<int64_t>(current->Hosts.size()))));
  auto grants = dbserver::dbSchemaGrants();
  if (!grants) return base::Fail(grants.error());
  std::vector<dbserver::schemaGrant> local = dbserver::twinGrants(*grants, p.Name);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  // Only the host differs from the localhost row, so the password the login already uses works
  // from the new address as well. The grants passed to create are those twinGrants picks for this
  // login.
  dbUser twin = *row;
  twin.Host = *host;
  if (base::Error err = twin.create(currentDBEngine(), local)) return base::Fail(err);
  state::DBLimits lim = state::EffectiveDBLimits(*node, &*owner);
  // The login row exists by now, so a failure here is a warning and the add still succeeds,
  // without the limits.
  if (base::Error err = mysqlExec(base::Sprintf("ALTER USER %s@%s WITH MAX_USER_CONNECTIONS %d MAX_QUERIES_PER_HOUR %d; FLUSH PRIVILEGES;",
                                                sqlStr(p.Name), sqlStr(*host), lim.MaxUserConnections, lim.MaxQueriesPerHour)))
    ctx.Warnf("warning: connection limits were not applied to %s@%s: %v", p.Name, *host, err);
  if (host->find('%') != std::string::npos)
    ctx.Warnf("warning: %s is a wildcard — %s can now be reached from every address it matches", *host, p.Name);
  ctx.Logf("%s may now connect from %s", p.Name, *host);
  return listFor(p.Name, *owner);
}

base::Result<DBAccessHostList> dbHostRemove(opreg::Ctx& ctx, const DBHostRemoveParams& p) {
  if (base::Error err = requireDBRoot()) return base::Fail(err);
  // Passes false, unlike list and add: access hosts of the node's own logins may be removed.
  auto owner = customerLogin(p.Name, p.Account, false);
  if (!owner) return base::Fail(owner.error());
  auto host = normaliseAccessHost("host", p.Host);
  if (!host) return base::Fail(host.error());
  if (*host == "localhost")
    return base::Fail(opreg::Fail(
        "invalid_parameter", "host",
        base::Sprintf("%s is the login's own server and cannot be removed: it is what the account's own websites connect on",
                      *host)));
  if (auto node = state::LoadNode()) {
    std::vector<std::string> peers = state::DBPeerAddresses(*node);
    if (std::find(peers.begin(), peers.end(), *host) != peers.end())
      return base::Fail(opreg::Fail(
          "invalid_parameter", "host",
          base::Sprintf("%s is a Kelvra machine this server answers for, not an access host: its websites connect from "
                        "there. Remove the peering instead (kelvctl db peer remove <machine>)",
                        *host)));
  }
  // IF EXISTS makes removing a host that was not there a success, which leaves the list as it was.
  if (base::Error err = mysqlExec(base::Sprintf("DROP USER IF EXISTS %s@%s; FLUSH PRIVILEGES;", sqlStr(p.Name), sqlStr(*host))))
    return base::Fail(err);
  ctx.Logf("%s can no longer connect from %s", p.Name, *host);
  return listFor(p.Name, *owner);
}

void registerDBHosts() {
  // The three operations share one path and are told apart by their HTTP method.
  const std::vector<std::string> user{"user"};
  opreg::Register<DBHostListParams, DBAccessHostList>(
      {.Name = "db.host.list", .Summary = "List the addresses a database login may connect from", .Method = "GET",
       .Path = "/v1/database-users/{name}/hosts", .CLI = "db host list", .Roles = user},
      dbHostList);
  opreg::Register<DBHostAddParams, DBAccessHostList>(
      {.Name = "db.host.add", .Summary = "Allow a database login to connect from another address", .Method = "PUT",
       .Path = "/v1/database-users/{name}/hosts", .CLI = "db host add", .Mutates = true, .Roles = user},
      dbHostAdd);
  opreg::Register<DBHostRemoveParams, DBAccessHostList>(
      {.Name = "db.host.remove", .Summary = "Stop allowing a database login to connect from an address",
       .Method = "DELETE", .Path = "/v1/database-users/{name}/hosts", .CLI = "db host remove", .Mutates = true,
       .Roles = user},
      dbHostRemove);
}

}  // namespace kelvra::db
