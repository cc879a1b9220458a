#include "state/db.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace kelvra::state {

namespace {

const DBEngineSpec kMariaDB = {
    .Name = "mariadb",
    .Label = "MariaDB (Ubuntu 11.8 LTS)",
    .ServerPackages = {"mariadb-server", "mariadb-client"},
    .ClientPackages = {"mariadb-client"},
    .Service = "mariadb",
    .MyCnf = "/etc/mysql/mariadb.cnf",
    .InitArgv = {"mariadb-install-db", "--datadir=/var/lib/mariadb", "--auth-root-authentication-method=socket",
                 "--skip-test-db"},
    .DataDirMarker = "mysql/global_priv.frm",
    .DataDir = "/var/lib/mariadb",
    .Conflicts = {"mysql-community-server", "mysql-community-server-core", "mysql-community-client",
                  "mysql-community-client-core", "mysql-client"},
    .SocketPlugin = "unix_socket",
};

const DBEngineSpec kMySQL = {
    .Name = "mysql",
    .Label = "Oracle MySQL 8.4 LTS",
    .ServerPackages = {"mysql-community-server", "mysql-community-client"},
    .ClientPackages = {"mysql-community-client"},
    .Service = "mysql",
    .MyCnf = "/etc/mysql/mysql.cnf",
    .InitArgv = {"mysqld", "--initialize-insecure", "--datadir=/var/lib/mysql"},
    .DataDirMarker = "mysql.ibd",
    .DataDir = "/var/lib/mysql",
    .AptSuite = "mysql-8.4-lts",
    .Conflicts = {"mariadb-server", "mariadb-server-core", "mariadb-client", "mariadb-client-core"},
    .SocketPlugin = "auth_socket",
    .SocketPluginLib = "auth_socket.so",
};

void appendNew(std::vector<std::string>& out, const std::vector<std::string>& names) {
  for (const std::string& n : names)
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
}

}  // namespace

const DBEngineSpec* FindDBEngine(std::string_view name) {
  if (name == "mariadb") return &kMariaDB;
  if (name == "mysql") return &kMySQL;
  return nullptr;
}

DBEngineSpec DBSpecFor(std::string_view engine, std::string_view series) {
  const DBEngineSpec* row = FindDBEngine(engine);
  if (!row) return {};
  DBEngineSpec spec = *row;
  if (spec.Name != "mariadb") return spec;
  std::string s = series.empty() ? std::string(kDefaultDBSeries) : std::string(series);
  const DBSeriesSpec* cat = FindDBSeries(s);
  if (!cat) {
    spec.Label = "MariaDB " + s;
    return spec;
  }
  spec.Label = cat->Label;
  if (s == kDefaultDBSeries) spec.Label += " (Ubuntu)";
  spec.AptSuite = cat->AptSuite;
  if (!cat->ServerPackages.empty()) spec.ServerPackages = cat->ServerPackages;
  if (!cat->ClientPackages.empty()) spec.ClientPackages = cat->ClientPackages;
  if (!cat->DataDir.empty()) {
    spec.DataDir = cat->DataDir;
    spec.InitArgv = {"mariadb-install-db", "--datadir=" + cat->DataDir, "--auth-root-authentication-method=socket",
                     "--skip-test-db"};
  }
  return spec;
}

std::vector<std::string> DBServerPackageNames() {
  std::vector<std::string> out;
  for (const DBEngineSpec* e : {&kMariaDB, &kMySQL}) {
    appendNew(out, e->ServerPackages);
    appendNew(out, e->ClientPackages);
  }
  for (const DBSeriesSpec& s : DBSeriesCatalogue()) {
    appendNew(out, s.ServerPackages);
    appendNew(out, s.ClientPackages);
  }
  return out;
}

int64_t DBPort(const NodeState& node) { return node.Database.Port > 0 ? node.Database.Port : 3306; }

std::string DBEngine(const NodeState& node) { return node.Database.Engine == "mysql" ? "mysql" : "mariadb"; }

std::string DBAuthPlugin(const NodeState& node) { return node.Database.AuthPlugin == "native" ? "native" : "default"; }

std::string DBSeries(const NodeState& node) {
  return node.Database.Series.empty() ? std::string(kDefaultDBSeries) : node.Database.Series;
}

DBEngineSpec DBSpec(const NodeState& node) { return DBSpecFor(DBEngine(node), DBSeries(node)); }

DBSeriesSpec DBSeriesSpecOf(const NodeState& node) {
  std::string id = DBSeries(node);
  if (const DBSeriesSpec* s = FindDBSeries(id)) return *s;
  return DBSeriesSpec{.ID = id, .Label = "MariaDB " + id, .Installable = true,
                      .Why = "not in this build's series catalogue"};
}

DBLimits EffectiveDBLimits(const NodeState& node, const Account* account) {
  DBLimits l = node.Database.Limits;
  if (account) {
    if (account->Limits.DBMaxUserConnections != 0) l.MaxUserConnections = account->Limits.DBMaxUserConnections;
    if (account->Limits.DBMaxQueriesPerHour != 0) l.MaxQueriesPerHour = account->Limits.DBMaxQueriesPerHour;
  }
  return l;
}

std::vector<std::string> DBPeerAddresses(const NodeState& node) { return node.DBPeerAddresses(); }

bool DBServesPeers(const NodeState& node) { return node.HasRole("db") && !DBPeerAddresses(node).empty(); }

bool SetDBPeer(NodeState& node, std::string_view name, const std::vector<std::string>& addresses,
               std::string_view added) {
  for (DBPeer& p : node.Database.Peers) {
    if (!base::utf8::EqualFold(p.Node, name)) continue;
    if (equalStrings(p.Addresses, addresses)) return false;
    p.Node = std::string(name);
    p.Addresses = addresses;
    return true;
  }
  node.Database.Peers.push_back(DBPeer{std::string(name), addresses, std::string(added)});
  std::stable_sort(node.Database.Peers.begin(), node.Database.Peers.end(),
                   [](const DBPeer& a, const DBPeer& b) { return a.Node < b.Node; });
  return true;
}

bool RemoveDBPeer(NodeState& node, std::string_view name) {
  auto& peers = node.Database.Peers;
  for (auto it = peers.begin(); it != peers.end(); ++it)
    if (base::utf8::EqualFold(it->Node, name)) {
      peers.erase(it);
      return true;
    }
  return false;
}

bool equalStrings(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  std::vector<std::string> x = a, y = b;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

}  // namespace kelvra::state
