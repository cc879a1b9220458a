// Putting LiteSpeed on the node.
#pragma once

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::web {

// Installs the node's LiteSpeed edition. Installing LiteSpeed is not built
// yet: an installed server of the wanted edition is accepted as it is, the
// other edition is refused, and anything that would install fails clearly.
base::Error ensureLiteSpeedInstalled(opreg::Ctx& ctx, const state::NodeState& node);

}  // namespace kelvra::web
