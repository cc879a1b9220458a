// The systemd units a node is responsible for, as its record implies: the
// agent, SSH, the firewall loader and log watcher, and the units of its roles.
// No I/O beyond the engine table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::state {

struct ServiceUnit {
  std::string Unit;         // as given to systemctl, without ".service"
  std::string Description;  // what the unit is for, for operators
  std::string Role;         // the role that brings it; empty for every node's units
  std::string Protected;    // why it must not be stopped or disabled; empty when it may
};

struct NodeState;

// The node's units in their fixed order; "ssh" is always among them.
std::vector<ServiceUnit> ServiceUnits(const NodeState& node);
// The unit of exactly that name, when the node has it.
std::optional<ServiceUnit> FindServiceUnit(const NodeState& node, std::string_view unit);

}  // namespace kelvra::state
