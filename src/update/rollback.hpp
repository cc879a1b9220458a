// Rolling the product's packages (kelvra-* and the delivered components)
// back to older versions the channel still carries: verified like a forward
// update, then held there by the rollback pin until a rollout clears it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "state/node.hpp"
#include "update/pin.hpp"

namespace kelvra::opreg {
struct Ctx;
}

namespace kelvra::update {

// "<package>=<version>[,...]": blank items skipped, order and repeats kept;
// refusals are invalid_parameter on "rollback-to".
base::Result<std::vector<PinEntry>> parseRollbackTargets(std::string_view text);
// Installed, offered by apt exactly, and not newer than installed.
base::Error checkRollbackFeasible(const opreg::Ctx* ctx, const std::string& channel,
                                  const std::vector<PinEntry>& targets);
// The rollback itself; one "<package> <from> -> <to>" line per product change.
base::Result<std::vector<std::string>> rollbackPackages(const opreg::Ctx* ctx, const state::NodeState& node,
                                                        const std::vector<PinEntry>& targets,
                                                        const std::string& actor);

}  // namespace kelvra::update
