// What the node record says about its database engine: the engine, the
// password plugin asked for, the limits a new login gets, and the peers that
// reach the engine over the network. None of these fails or touches a file.
#pragma once

#include <string>
#include <vector>

#include "state/account.hpp"
#include "state/node.hpp"

namespace kelvra::dbserver {

// What the node's engine is, as far as customer databases need it.
struct DBEngineSpec {
  std::string Service;  // the systemd unit, without ".service"
};
// The node's database engine: "mariadb" or "mysql".
DBEngineSpec DBSpec(const state::NodeState& node);

// "mysql" when database.engine is exactly "mysql", else "mariadb".
std::string DBEngine(const state::NodeState& node);
// "native" when database.auth_plugin is exactly "native", else "default".
std::string DBAuthPlugin(const state::NodeState& node);
// The node's default limits, each replaced by the account's value where that
// is not 0; the node's values when no account is given.
state::DBLimits EffectiveDBLimits(const state::NodeState& node, const state::Account* account);
// Every address of every peer, trimmed, empty ones and repeats dropped,
// sorted in byte order.
std::vector<std::string> DBPeerAddresses(const state::NodeState& node);
// The node has the db role and at least one peer address.
bool DBServesPeers(const state::NodeState& node);

}  // namespace kelvra::dbserver
