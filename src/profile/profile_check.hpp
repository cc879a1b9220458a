// How far the node has drifted from the profile it carries, as the profile
// status, the node view and the node doctor's profile row show it.
#pragma once

#include <vector>

#include "advisor/check.hpp"
#include "profile/drift.hpp"
#include "state/node.hpp"

namespace kelvra::profile {

// The node's differences from its profile; none without a profile, one
// "profile" entry when the profile is gone or cannot be rendered here.
std::vector<ProfileDrift> nodeProfileDrift(const state::NodeState& node);
// The doctor's "profile" row: always OK, Warn with drift.
advisor::NodeCheck checkProfile(const state::NodeState& node);

}  // namespace kelvra::profile
