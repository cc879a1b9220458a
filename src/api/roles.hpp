// The node role gate: mutating operations that need software of one role
// (web, db, mail, dns, ftp) are refused on a node without that role, before
// any task exists. The command line is not gated. Both tables are fixed; the
// node's roles are read afresh for every check.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "opreg/op.hpp"

namespace kelvra::api {

// Why an operation is refused on this node.
struct Refusal {
  std::string Op;
  std::string Role;
  std::string Why;
  std::vector<std::string> NodeRoles;
};

struct RefusedOp {
  std::string Op;
  std::string Role;
  std::string Why;
};
KV_RECORD(RefusedOp, KV_FIELD(Op, R"(json:"op")"), KV_FIELD(Role, R"(json:"role")"), KV_FIELD(Why, R"(json:"why")"));

struct CapabilityView {
  std::vector<std::string> Roles;
  std::vector<std::string> Allowed;
  std::vector<RefusedOp> Refused;
  std::string Text() const;
};
KV_RECORD(CapabilityView, KV_FIELD(Roles, R"(json:"roles")"), KV_FIELD(Allowed, R"(json:"allowed")"),
          KV_FIELD(Refused, R"(json:"refused")"));

struct SurfaceEntry {
  std::string Op;
  std::string Role;
  std::string Why;
};

// The role the operation needs; "" for a read or an operation outside the table.
std::string RoleFor(const opreg::Op& op);
// The reason of the first rule of the role; "" for a role without one.
std::string Why(const std::string& role);
// The refusal of the operation on a node with these roles, or none. A node
// without recorded roles is never gated. The reason is that of the rule
// whose prefix matched the operation.
std::optional<Refusal> Check(const opreg::Op& op, const std::vector<std::string>& node_roles);
// Every role-table entry, sorted by role, then by operation name.
const std::vector<SurfaceEntry>& Surface();
// Registers node.capabilities.
void registerCapabilities();

}  // namespace kelvra::api
