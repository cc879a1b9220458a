// The gate at the start of nearly every mail operation.
#pragma once

#include "base/error.hpp"
#include "state/node.hpp"

namespace kelvra::mailbox {

// The node record just loaded when its roles hold "mail" (exactly);
// role_required otherwise; LoadNode's error unchanged.
base::Result<state::NodeState> requireMailRole();
// Root first, then requireMailRole: the start of every mutating mail
// operation.
base::Result<state::NodeState> requireMailRoot();

}  // namespace kelvra::mailbox
