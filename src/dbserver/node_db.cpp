#include "dbserver/node_db.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace kelvra::dbserver {

std::string DBEngine(const state::NodeState& node) { return node.Database.Engine == "mysql" ? "mysql" : "mariadb"; }

DBEngineSpec DBSpec(const state::NodeState& node) { return DBEngineSpec{DBEngine(node)}; }

std::string DBAuthPlugin(const state::NodeState& node) {
  return node.Database.AuthPlugin == "native" ? "native" : "default";
}

state::DBLimits EffectiveDBLimits(const state::NodeState& node, const state::Account* account) {
  state::DBLimits l = node.Database.Limits;
  if (account) {
    if (account->Limits.DBMaxUserConnections != 0) l.MaxUserConnections = account->Limits.DBMaxUserConnections;
    if (account->Limits.DBMaxQueriesPerHour != 0) l.MaxQueriesPerHour = account->Limits.DBMaxQueriesPerHour;
  }
  return l;
}

std::vector<std::string> DBPeerAddresses(const state::NodeState& node) {
  std::vector<std::string> out;
  for (const state::DBPeer& p : node.Database.Peers)
    for (const std::string& a : p.Addresses) {
      std::string t(base::ascii::TrimSpace(a));
      if (!t.empty()) out.push_back(std::move(t));
    }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool DBServesPeers(const state::NodeState& node) { return node.HasRole("db") && !DBPeerAddresses(node).empty(); }

}  // namespace kelvra::dbserver
