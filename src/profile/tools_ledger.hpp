// The tool ledger, /etc/kelvra/rendered/tools.yaml: the tools this machine
// has installed for the node, as a YAML record with one key, "installed".
// Writers hold the node write lock.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::profile {

struct ToolLedger {
  std::vector<std::string> Installed;
};
KV_RECORD(ToolLedger, KV_FIELD(Installed, R"(yaml:"installed")"));

// The installed tool names; a missing or unparsable ledger is an empty list.
std::vector<std::string> loadToolLedger();
// Sorts the names and writes the ledger (directory 0755, file 0644), only
// when its content changes.
base::Error saveToolLedger(std::vector<std::string> names);

// Adds each default tool of the role that the node does not list yet to its
// tool list (in memory only).
void applyRoleTools(opreg::Ctx& ctx, state::NodeState& node, std::string_view role);

}  // namespace kelvra::profile
