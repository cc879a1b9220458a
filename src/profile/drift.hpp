// Profile drift: every way the node's desired state differs from a resolved
// profile, in a fixed order. Drift is reported, never reverted; nothing here
// writes or fails, and a source that cannot be read adds nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "opreg/message.hpp"
#include "profile/profile.hpp"
#include "state/node.hpp"
#include "state/profile_drift.hpp"

namespace kelvra::profile {

using state::ProfileDrift;

// The differences between the node and `resolved` (a profile after Resolve).
std::vector<ProfileDrift> DriftBetween(const state::NodeState& node, const NodeProfile& resolved);
// Items only the node has ("added", `extra`), then items only the profile
// has ("missing", `missing`), each side sorted.
std::vector<ProfileDrift> driftSets(const std::string& kind, std::vector<std::string> have, std::vector<std::string> want,
                                    const opreg::Message& extra, const opreg::Message& missing);
// "max-conn <n>, max-qph <n>", each "unlimited" when 0 or less.
std::string dbLimitText(const state::DBLimits& l);
// A PHP directive's ceiling as drift and plan show it: "(no ceiling)" when empty.
std::string ceilingText(const std::string& max);

}  // namespace kelvra::profile
