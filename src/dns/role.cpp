/*
 * Installs PowerDNS on a node, prepares its database and brings the running server in line with
 * the saved DNS state. installRoleDNS puts the packages in place and saves the state;
 * reconcileDNS, run through the lifecycle step, does the rest and may be repeated. It works in a
 * fixed order: package source and version, database, rendered settings, service, API, TSIG keys,
 * then zones. From there a secondary subscribes to its primaries, while other modes maintain the
 * catalog, transfer keys and zone structure. Most helpers compare or look up before they change
 * something, so a repeated run finds little to do.
 */
#include "dns/role.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "db/client.hpp"
#include "dbserver/nodestore.hpp"
#include "dbserver/sqlquote.hpp"
#include "dns/api.hpp"
#include "dns/credentials.hpp"
#include "dns/dns_serial.hpp"
#include "dns/tsig.hpp"
#include "lifecycle/reconcile.hpp"
#include "sys/files.hpp"
#include "sys/render.hpp"
#include "sys/run.hpp"
#include "sys/sockowner.hpp"
#include "sys/systemd.hpp"

namespace kelvra::dns {

namespace {

// Also serves as the sign that a database server is present: installRoleDNS looks for this socket,
// not for a package.
constexpr const char* kMySQLSocket = "/run/mysqld/mysqld.sock";
constexpr const char* kMySQLSchema = "/usr/share/pdns-backend-mysql/schema/schema.mysql.sql";
// dnsStoreEnsure also takes the presence of this file as proof that the PostgreSQL backend package
// is installed.
constexpr const char* kPGSchema = "/usr/share/pdns-backend-pgsql/schema/schema.pgsql.sql";

// Follows symbolic links and accepts any kind of entry, a socket included. Every stat failure
// reads as absent, not just a missing path.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Replaces the first label of the hostname: "web.example.net" gives ns1.example.net and
// ns2.example.net. A name with no dot, or with nothing after its first dot, has no parent and
// gives an empty list.
std::vector<std::string> defaultNameservers(const state::NodeState& node) {
  size_t dot = node.Hostname.find('.');
  if (dot == std::string::npos || dot + 1 >= node.Hostname.size()) return {};
  std::string parent = node.Hostname.substr(dot + 1);
  return {"ns1." + parent, "ns2." + parent};
}

// dnsStoreEnsure uses the same dns-db.pass path, so the value reconcileDNS writes into the
// server's settings fits whichever database is in use.
base::Result<std::string> dnsDBPassword() {
  // Replaced only when missing or empty: a passing read error must not give a
  // running server's backend login a new password.
  return readOrCreateSecret(paths::Secrets() + "/dns-db.pass", db::randPassword);
}

// Picks the provisioning route in dnsDBEnsure and the StorePG value in the rendered settings; the
// two must agree or the server would look for its data in the wrong database.
bool dnsStorePG() { return dbserver::storeBackend() == "postgres"; }

// Prepares packages and state but neither writes the server's settings nor creates its database;
// that is left to the reconcile. The state is saved last, so a failed package step leaves the
// saved mode as it was.
base::Error installRoleDNS(const opreg::Ctx& ctx, const state::NodeState& node, std::string_view mode,
                           const std::vector<state::DNSPrimary>& primaries) {
  ctx.Logf("role dns: installing PowerDNS (%s)", mode);
  // Comes before the package installs below, so that apt can already draw on this source when it
  // picks pdns-server.
  if (base::Error err = ensurePDNSSource(ctx, node)) return err;
  if (!exists(paths::At(kMySQLSocket))) {
    ctx.Logf("role dns: MariaDB is required for the backend, installing it");
    if (base::Error err = sys::AptInstall({"mariadb-server", "mariadb-client"})) return err;
    if (base::Error err = sys::EnableNow({"mariadb"})) return err;
  }
  if (base::Error err = sys::AptInstall({"pdns-server", "pdns-backend-mysql"})) return err;
  // Takes the bind backend's snippet out of the directory where kelvra.conf also lives. An already
  // missing file is fine, which lets the install be repeated; any other unlink error stops it.
  std::string bind = paths::At("/etc/powerdns/pdns.d/bind.conf");
  if (::unlink(bind.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", bind, errno);
  auto st = state::LoadDNS(node);
  if (!st) return st.error();
  // Works on the loaded state, so earlier settings survive a repeated install; the mode is
  // overwritten and the given primaries are added to those already there.
  st->Mode = std::string(mode);
  for (const state::DNSPrimary& p : primaries) st->AddPrimary(p.Host, p.IPs, p.Catalog, p.TSIGKey);
  // Logged and not refused, because primaries can be registered later.
  if (mode == "secondary" && st->Primaries.empty())
    ctx.Logf(
        "role dns: secondary with no primaries yet — nothing will be accepted until one is registered (kelvctl dns "
        "primary add, or the panel's nameserver set)");
  // Fills an empty set only, so nameservers chosen earlier are kept. With a hostname that has no
  // parent domain the set stays empty.
  if (mode == "primary" && st->Nameservers.empty()) st->Nameservers = defaultNameservers(node);
  if (auto r = st->Save(); !r) return r.error();
  return nullptr;
}

base::Error dnsDBEnsure(const opreg::Ctx& ctx) {
  if (dnsStorePG()) return dnsStoreEnsure(ctx);
  return dnsDBEnsureMySQL(ctx);
}

// Runs on each reconcile when the node store is not PostgreSQL, so every statement must tolerate
// finding its work done. The schema is the exception, and is guarded by the table check.
base::Error dnsDBEnsureMySQL(const opreg::Ctx& ctx) {
  auto pass = dnsDBPassword();
  if (!pass) return pass.error();
  if (base::Error err = db::mysqlExec(base::Sprintf(
          "CREATE DATABASE IF NOT EXISTS `%s` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;", kDNSDatabase)))
    return err;
  std::string ident = db::dbIdentified(*pass, true);
  std::string login = base::Sprintf("'%s'@'localhost'", kDNSDatabase);
  // CREATE USER IF NOT EXISTS leaves an existing login's password alone, so ALTER USER follows to
  // match it to the secret file. The grant covers reading and changing rows, not altering tables.
  std::string sql = base::Sprintf(
      "CREATE USER IF NOT EXISTS %s %s;\nALTER USER %s %s;\nGRANT SELECT, INSERT, UPDATE, DELETE ON `%s`.* TO %s;\n"
      "FLUSH PRIVILEGES;\n",
      login, ident, login, ident, kDNSDatabase, login);
  if (base::Error err = db::mysqlExecInput(sql)) return err;
  auto tables = db::mysqlQuery(base::Sprintf(
      "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=%s AND table_name='domains';",
      dbserver::sqlStr(kDNSDatabase)));
  if (!tables) return tables.error();
  // The count arrives as text. Anything but "0" means the domains table exists, and the schema
  // must not be applied a second time.
  if (*tables != "0") return nullptr;
  auto schema = base::ReadFile(paths::At(kMySQLSchema));
  if (!schema)
    return base::Errorf("PowerDNS schema not found (%s): is pdns-backend-mysql installed? %w", kMySQLSchema,
                        schema.error());
  // The USE line goes in front of the schema in the same input, so that its statements land in the
  // DNS database.
  if (base::Error err = db::mysqlExecInput(base::Sprintf("USE `%s`;\n", kDNSDatabase) + *schema))
    return base::Errorf("applying the PowerDNS schema: %w", err);
  ctx.Logf("PowerDNS schema created in %s", kDNSDatabase);
  return nullptr;
}

// The order follows the dependencies: the store itself, the backend package that brings the schema
// file, the role, the database, the tables and finally the grants on them.
base::Error dnsStoreEnsure(const opreg::Ctx& ctx) {
  auto pass = dbserver::storePassword(paths::Secrets() + "/dns-db.pass");
  if (!pass) return pass.error();
  if (base::Error err = dbserver::storeInstall([&](const std::string& line) { ctx.Logf("%s", line); })) return err;
  if (!exists(paths::At(kPGSchema))) {
    ctx.Logf("role dns: installing the PostgreSQL backend for the node store");
    if (base::Error err = sys::AptInstall({"pdns-server", "pdns-backend-pgsql"})) return err;
  }
  if (base::Error err = dbserver::storeEnsureRole(kDNSDatabase, *pass)) return err;
  if (base::Error err = dbserver::storeEnsureDatabase(kDNSDatabase, "postgres")) return err;
  auto tables = dbserver::psqlRead(
      kDNSDatabase, "SELECT 1 FROM information_schema.tables WHERE table_schema='public' AND table_name='domains';");
  if (!tables) return tables.error();
  // The query selects a constant 1 per matching table, so output that is blank after trimming
  // means the schema has not been applied.
  if (base::ascii::TrimSpace(*tables).empty()) {
    auto schema = base::ReadFile(paths::At(kPGSchema));
    if (!schema)
      return base::Errorf("PowerDNS schema not found (%s): is pdns-backend-pgsql installed? %w", kPGSchema,
                          schema.error());
    if (auto r = dbserver::psqlSuperWith(kDNSDatabase, *schema); !r)
      return base::Errorf("applying the PowerDNS schema: %w", r.error());
    ctx.Logf("PowerDNS schema created in the node store (%s)", kDNSDatabase);
  }
  // Runs even when the schema was already there, so missing grants are restored on a later run. It
  // has to follow the schema, since the tables must exist to be granted on.
  return dbserver::storeGrantWrite(kDNSDatabase, kDNSDatabase,
                                   [&](const std::string& line) { ctx.Logf("%s", line); });
}

// ---- the reconcile ----------------------------------------------------------------

namespace {

constexpr const char* kConfPath = "/etc/powerdns/pdns.d/kelvra.conf";


bool isPrimary(const state::DNSState& st) { return st.Mode == "primary"; }

// The server cannot start, or cannot be reached, while something else holds
// its API port: the error then names who does.
base::Error withPortHolder(base::Error err, int64_t port) {
  return sys::withPortHolder(std::move(err), static_cast<int>(port), {"pdns"});
}

}  // namespace

// Works from its arguments alone. Equal state therefore renders equal text, which reconcileDNS
// relies on to restart the server only when something changed.
PDNSConfValues pdnsConfValues(const state::NodeState& node, const state::DNSState& st, bool storePG,
                              std::string dbPassword, std::string apiKey, const PDNSVersion& version) {
  PDNSConfValues v;
  v.Mode = st.Mode;
  v.StorePG = storePG;
  v.DBPassword = std::move(dbPassword);
  std::vector<std::string> listen = {"127.0.0.1"};
  if (!node.IPv4.empty()) listen.push_back(node.IPv4);
  if (!node.IPv6.empty()) listen.push_back(node.IPv6);
  v.ListenJoined = Join(listen, ", ");
  // Unlike the listen list, a missing family is filled with its wildcard, so outgoing queries can
  // still use both.
  v.QueryLocal = (node.IPv4.empty() ? "0.0.0.0" : node.IPv4) + ", " + (node.IPv6.empty() ? "::" : node.IPv6);
  v.APIKey = std::move(apiKey);
  v.APIPort = st.APIPort;
  // Local transfers stay allowed in every mode. The registered addresses are added except on a
  // secondary, which so offers its zones to no other host by address.
  std::vector<std::string> axfr = {"127.0.0.0/8", "::1/128"};
  if (st.Mode != "secondary")
    for (const std::string& ip : st.AXFRAllowedIPs()) axfr.push_back(ip);
  v.AllowAXFR = Join(axfr, ", ");
  v.AllowNotify = Join(st.PrimaryIPs(), ", ");
  v.AlsoNotify = Join(st.SecondaryIPs(), ", ");
  // All conditions must hold before new zones are put in a catalog by default: without secondaries
  // ensureCatalogZone creates no catalog, and an older server does not know the setting.
  if (isPrimary(st) && !st.Catalog.empty() && !st.Secondaries.empty() && version.HasDefaultCatalogZone())
    v.Catalog = fqdn(st.Catalog);
  v.HasTSIG = !st.TSIGKeyNames().empty();
  return v;
}

// Collects the values, not the keys, sorted and without empties: two addresses that both map to k1
// give a single k1, so each key is looked up once.
std::vector<std::string> distinct(const std::map<std::string, std::string>& m) {
  std::set<std::string> s;
  for (const auto& [k, v] : m)
    if (!v.empty()) s.insert(v);
  return {s.begin(), s.end()};
}

// Steps that the server depends on return their error and end the run. A domain without a zone
// only earns a warning, so it does not hold up the domains after it.
base::Error reconcileDNS(const opreg::Ctx& ctx, const state::NodeState& node,
                         const std::vector<state::Domain>& domains,
                         const std::map<std::string, const state::Account*, std::less<>>& accounts) {
  auto loaded = state::LoadDNS(node);
  if (!loaded) return loaded.error();
  const state::DNSState& st = *loaded;
  if (base::Error err = ensurePDNSSource(ctx, node)) return err;
  if (base::Error err = ensurePDNSVersion(ctx)) return err;
  if (base::Error err = dnsDBEnsure(ctx)) return err;
  auto pass = dnsDBPassword();
  if (!pass) return pass.error();
  auto key = pdnsAPIKey();
  if (!key) return key.error();
  // The installed server decides the forms spoken for the rest of the run.
  PDNSVersion version;
  // A failed probe does not end the run; the default-constructed version is used instead.
  if (auto probed = probePDNSVersion()) version = *probed;

  PDNSConfValues values = pdnsConfValues(node, st, dnsStorePG(), *pass, *key, version);
  std::string conf = paths::At(kConfPath);
  // The file carries the database password and the API key, so it is closed to other users. The
  // changed flag it returns decides on the restart.
  sys::ChangeResult written = sys::RenderToFile("pdns/pdns.conf.tmpl", conf, values, 0640);
  if (written.err) return written.err;
  // Must precede the restart: with mode 0640, group pdns is what lets the server read its
  // settings.
  if (written.changed)
    if (base::Error err = sys::RunQ("chown", {"root:pdns", conf})) return err;
  if (base::Error err = sys::Enable({"pdns"})) return err;
  // is-active exits non-zero unless the unit is running, and Systemctl returns that as an error,
  // so no error means active.
  bool active = !sys::Systemctl({"is-active", "--quiet", "pdns"});
  // A stopped server is started through the same restart, even when its settings did not change.
  const bool restart = written.changed || !active;
  if (restart)
    if (base::Error err = sys::Systemctl({"restart", "pdns"}))
      return withPortHolder(base::Errorf("pdns did not start (journalctl -u pdns): %w", err), st.APIPort);

  auto client = pdnsAPI(st);
  if (!client) return client.error();
  if (auto up = client->waitForAPI(std::chrono::seconds(20)); !up) {
    // pdns keeps serving DNS without its web server when the port was taken
    // as it started: once the port is free again, a restart brings it back.
    if (restart || !sys::tcpPortHolder(static_cast<int>(st.APIPort), {"pdns"}).empty())
      return withPortHolder(up.error(), st.APIPort);
    // Reached when this run has not restarted the server and nothing else holds the port. The
    // restart is tried once; if the API is still silent after another 20 seconds, the run fails.
    ctx.Logf("the PowerDNS API does not answer on 127.0.0.1:%d; restarting pdns", st.APIPort);
    if (base::Error err = sys::Systemctl({"restart", "pdns"}))
      return withPortHolder(base::Errorf("pdns did not start (journalctl -u pdns): %w", err), st.APIPort);
    if (auto again = client->waitForAPI(std::chrono::seconds(20)); !again)
      return withPortHolder(again.error(), st.APIPort);
  }
  // Has to come before the zone steps, which look keys up on the server by id and pass over those
  // it does not have.
  if (base::Error err = reconcileTSIGKeys(ctx, *client)) return err;
  // A secondary's zones arrive by transfer, so the catalog and zone structure work below does not
  // apply to it.
  if (st.Mode == "secondary") return reconcileDNSSecondary(ctx, *client, st, version);
  // Comes before the transfer keys so that a catalog created just now is already in the zone list
  // and gets its keys in the same run.
  if (base::Error err = ensureCatalogZone(ctx, *client, st, version)) return err;
  if (base::Error err = applyTSIGAllowAXFR(ctx, *client, st, version)) return err;

  const ZoneStructureHooks& hooks = zoneStructureHooks();
  for (const state::Domain& d : domains) {
    if (d.DNS != "local") continue;
    // Passes over a domain bound to another provider. With no readable binding, or an empty
    // provider, the domain is treated as served here.
    if (auto binding = state::LoadDNSZone(d.Name); binding && !binding->Provider.empty() &&
                                                   binding->Provider != "powerdns")
      continue;
    if (client->zoneExists(d.Name)) {
      ensureSOAEditAPI(ctx, *client, d.Name);
      if (hooks.applyZoneStructure)
        if (base::Error err = hooks.applyZoneStructure(ctx, *client, node, st, d, accounts))
          return base::Errorf("zone %s: %w", d.Name, err);
      continue;
    }
    // A name inside a served zone, such as shop.example.test under example.test, needs no zone of
    // its own and should not cause the warning.
    if (hooks.enclosingZone && !hooks.enclosingZone(*client, d.Name).empty()) continue;
    ctx.Warnf("[kelvra] warning: %s is marked dns=local but has no zone (kelvctl dns zone add %s --from-domain)",
              d.Name, d.Name);
  }
  return nullptr;
}

// Sets up two ways of learning zones from a primary: a consumer zone for its catalog, if it names
// one, and an autoprimary entry for each of its addresses.
base::Error reconcileDNSSecondary(const opreg::Ctx& ctx, const pdnsClient& client, const state::DNSState& st,
                                  const PDNSVersion& version) {
  for (const state::DNSPrimary& p : st.Primaries) {
    if (p.Catalog.empty() || client.zoneExists(p.Catalog)) continue;
    pdnsZone z;
    z.Name = fqdn(p.Catalog);
    z.Kind = "Consumer";
    z.Masters = p.IPs;
    if (auto r = client.createZone(z); !r)
      return base::Errorf("subscribing to catalog %s of %s: %w", p.Catalog, p.Host, r.error());
    ctx.Logf("subscribed to catalog %s from %s (%s)", p.Catalog, p.Host, Join(p.IPs, ", "));
  }
  std::set<std::string> registered;
  sys::Args listArgs;
  for (const std::string& a : version.ListAutoprimaries()) listArgs.push_back(a);
  sys::Captured listed = sys::Output("pdnsutil", listArgs);
  // When the listing fails the set stays empty and each pair is tried again; the "already exists"
  // check below then absorbs the duplicates.
  if (!listed.err) {
    std::string_view rest = listed.text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      std::string ip, ns;
      while (!line.empty()) {
        size_t comma = line.find(',');
        std::string_view part = base::ascii::TrimSpace(line.substr(0, comma));
        if (part.starts_with("IP=")) ip = std::string(part.substr(3));
        if (part.starts_with("NS=")) ns = std::string(part.substr(3));
        if (comma == std::string_view::npos) break;
        line.remove_prefix(comma + 1);
      }
      // Lines without both parts, such as headings, are dropped here.
      if (!ip.empty() && !ns.empty()) registered.insert(ip + "/" + ns);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  for (const state::DNSPrimary& p : st.Primaries)
    for (const std::string& ip : p.IPs) {
      if (registered.count(ip + "/" + p.Host)) continue;
      sys::Args args;
      for (const std::string& a : version.AddAutoprimary(ip, p.Host, "")) args.push_back(a);
      // A failure for one address is a warning, so the remaining addresses and the key step still
      // get their turn.
      base::Error err = sys::RunQ("pdnsutil", args);
      if (err && err.Message().find("already exists") == std::string::npos)
        ctx.Warnf("[kelvra] warning: autoprimary %s/%s: %v", ip, p.Host, err);
    }
  // Comes last because it walks the server's zone list, which must already hold the consumer zones
  // created above.
  return applyAXFRMasterTSIG(ctx, client, st);
}

// Joins three mappings: a zone's master address leads to a key name, and that to the server's id
// for the key. Zones are matched by address because they do not record which registration they
// came from.
base::Error applyAXFRMasterTSIG(const opreg::Ctx& ctx, const pdnsClient& client, const state::DNSState& st) {
  std::map<std::string, std::string> keyOf;  // address -> key name
  for (const state::DNSPrimary& p : st.Primaries) {
    if (p.TSIGKey.empty()) continue;
    // Lower-cased so that spellings of one key share a single entry. If two primaries list the
    // same address, the later one decides.
    for (const std::string& ip : p.IPs) keyOf[ip] = base::ascii::ToLower(p.TSIGKey);
  }
  TSIGStore store;
  std::map<std::string, std::string> idOf;  // key name -> server id
  for (const std::string& name : distinct(keyOf)) {
    auto k = store.Get(name);
    if (!k) {
      ctx.Warnf("[kelvra] warning: TSIG key %s: %v", name, k.error());
      continue;
    }
    auto id = client.findTSIGKey(name, k->Algorithm);
    if (!id) return id.error();
    // An empty id means the server does not hold the key; leaving it out of the map makes its
    // zones count as having none.
    if (!id->empty()) idOf[name] = *id;
  }
  auto zones = client.listZones();
  if (!zones) return zones.error();
  int changed = 0;
  for (const pdnsZone& listed : *zones) {
    // Old and new names of the same kind are both accepted, since server versions differ in which
    // they report. Consumer zones are transferred too.
    if (listed.Kind != "Slave" && listed.Kind != "Secondary" && listed.Kind != "Consumer") continue;
    auto z = client.getZone(unfqdn(listed.Name));
    if (!z) {
      ctx.Warnf("[kelvra] warning: %s: %v", listed.Name, z.error());
      continue;
    }
    // Stays empty when no master has a usable key, and is still passed on, so that a zone can lose
    // a key that is no longer registered.
    std::vector<std::string> want;
    for (const std::string& m : z->Masters) {
      if (auto k = keyOf.find(m); k != keyOf.end())
        if (auto id = idOf.find(k->second); id != idOf.end()) {
          want = {id->second};
          break;
        }
    }
    auto r = client.setSlaveTSIGKeys(unfqdn(listed.Name), want);
    if (!r) return base::Errorf("zone %s: %s: %w", listed.Name, "AXFR-MASTER-TSIG", r.error());
    changed += *r;
  }
  if (changed > 0) ctx.Logf("%s set on %d zone(s)", "AXFR-MASTER-TSIG", changed);
  return nullptr;
}

base::Error ensureCatalogZone(const opreg::Ctx& ctx, const pdnsClient& client, const state::DNSState& st,
                              const PDNSVersion& version) {
  // With no secondaries there is nobody to read a catalog, so none is created until the first one
  // is registered.
  if (st.Catalog.empty() || st.Secondaries.empty() || client.zoneExists(st.Catalog)) return nullptr;
  pdnsZone z;
  z.Name = fqdn(st.Catalog);
  z.Kind = "Producer";
  if (auto r = client.createZone(z); !r) return base::Errorf("creating producer catalog %s: %w", st.Catalog, r.error());
  ctx.Logf("catalog zone %s created", st.Catalog);
  auto zones = client.listZones();
  if (!zones) return zones.error();
  for (const pdnsZone& m : *zones) {
    // Enrols zones that were there before the catalog. Names are compared without their final dot,
    // so "a.test." and "a.test" count as the same.
    if (m.Kind != "Master" || unfqdn(m.Name) == unfqdn(st.Catalog)) continue;
    sys::Args args;
    for (const std::string& a : version.SetCatalog(unfqdn(m.Name), unfqdn(st.Catalog))) args.push_back(a);
    if (base::Error err = sys::RunQ("pdnsutil", args)) return base::Errorf("adding %s to the catalog: %w", m.Name, err);
  }
  return nullptr;
}

// The counterpart of applyAXFRMasterTSIG on the sending side: every zone this node can hand out
// gets the same set of keys, so the values are worked out once, before the loop.
base::Error applyTSIGAllowAXFR(const opreg::Ctx& ctx, const pdnsClient& client, const state::DNSState& st,
                               const PDNSVersion& version) {
  std::vector<std::string> names = st.TSIGKeyNames();
  // 4.x takes the zone's TSIG-ALLOW-AXFR only through the zone's key ids.
  std::vector<std::string> ids;
  if (!version.Modern()) {
    TSIGStore store;
    for (const std::string& n : names) {
      auto k = store.Get(n);
      if (!k) continue;
      auto id = client.findTSIGKey(n, k->Algorithm);
      if (!id) return id.error();
      if (!id->empty()) ids.push_back(*id);
    }
  }
  auto zones = client.listZones();
  if (!zones) return zones.error();
  int changed = 0;
  for (const pdnsZone& z : *zones) {
    if (z.Kind != "Master" && z.Kind != "Producer" && z.Kind != "Native") continue;
    // An empty list is sent as well, which is how zones return to authorisation by address once
    // the last key is gone.
    auto r = version.Modern() ? client.setMetadata(unfqdn(z.Name), "TSIG-ALLOW-AXFR", names)
                              : client.setMasterTSIGKeys(unfqdn(z.Name), ids);
    if (!r) return base::Errorf("zone %s: %s: %w", z.Name, "TSIG-ALLOW-AXFR", r.error());
    changed += *r;
  }
  if (changed > 0)
    ctx.Logf("%s updated on %d zone(s): %s", "TSIG-ALLOW-AXFR", changed,
             names.empty() ? std::string("no key — address authorisation only") : Join(names, ", "));
  return nullptr;
}

// The static is built on first use, so other code can fill it without regard to initialisation
// order. Both hooks may be unset, and reconcileDNS checks each before calling it.
ZoneStructureHooks& zoneStructureHooks() {
  static ZoneStructureHooks hooks;
  return hooks;
}

// Has to run before a reconcile for the DNS step to take effect. The lambda captures nothing;
// node, domains and accounts come from the input of each run.
void registerDNSSteps() {
  lifecycle::SetStep(lifecycle::Step::DNS, [](lifecycle::ReconcileInput& in) {
    return reconcileDNS(in.ctx, in.node, in.domains, in.accountMap);
  });
}

}  // namespace kelvra::dns
