// Carrying out a profile plan: the provider, the roles added and dropped,
// placement, tools, defaults and the profile's name in the node record, the
// PHP ceilings, the drop-ins, then the firewall and the node-wide reconcile,
// and the previous provider's removal once the new one serves. No rollback
// across steps: a failed apply leaves what was done, and a new plan starts
// from there.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "lifecycle/setup.hpp"
#include "lifecycle/setup_plan.hpp"
#include "opreg/ctx.hpp"
#include "profile/plan.hpp"
#include "profile/profile.hpp"
#include "state/node.hpp"

namespace kelvra::profile {

// What the apply reaches in other subsystems; the real ones unless a test
// put recorders in their place.
struct ApplySeams {
  base::Error (*ensureWebserverPackages)(opreg::Ctx& ctx, const state::NodeState& node, std::string_view provider);
  base::Error (*addRole)(opreg::Ctx& ctx, state::NodeState& node, const std::string& role,
                         const lifecycle::roleOptions& o);
  base::Error (*applyFirewall)(opreg::Ctx& ctx, const state::NodeState& node);
  base::Error (*reconcile)(opreg::Ctx& ctx, state::NodeState& node);
  base::Error (*webserverServing)(const state::NodeState& node);
  base::Error (*cleanupWebserverProvider)(opreg::Ctx& ctx, const state::NodeState& node, bool keepPackages);
};
ApplySeams& applySeams();

// Applies `plan`, made by planProfile from `node` and the resolved profile
// `p`, whose Blocking list is empty. Changes and saves the node record.
base::Error applyProfile(opreg::Ctx& ctx, state::NodeState& node, const NodeProfile& p, const ProfilePlan& plan);

// The profile as a machine's setup takes it (loadProfileFor); its apply
// plans the switch for the node being set up, refuses what binds a role it
// would remove, and applies it.
base::Result<lifecycle::SetupProfile> setupProfileFor(const std::string& name);

}  // namespace kelvra::profile
