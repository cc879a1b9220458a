// The node-wide reconcile: every subsystem's step, in a fixed order, over the
// node record and every account. Subsystems register their step at start-up
// (from their register functions); the operations that change desired state
// save it and then call `reconcile`, which converges the node before they
// answer. Steps are registered on the start-up thread only and read
// afterwards without a lock.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/node.hpp"

namespace kelvra::lifecycle {

// One step; it decides itself whether it applies to the node (its role).
using ReconcileStepFn = base::Error (*)(const opreg::Ctx& ctx, const state::NodeState& node,
                                        const std::vector<state::Account>& accounts);

struct ReconcileStep {
  std::string name;
  int order = 0;  // steps run in ascending order, then by name
  ReconcileStepFn run = nullptr;
};

// Enters a step; a step of the same name is replaced.
void RegisterReconcileStep(ReconcileStep step);

// Loads every account and runs each step; the first error ends the run and
// is returned.
base::Error reconcile(const opreg::Ctx& ctx, const state::NodeState& node);

}  // namespace kelvra::lifecycle
