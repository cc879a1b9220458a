// The doctor's row of the firewall's meters ("firewall meters"): whether the
// kernel answers a flood of forged SYNs with SYN cookies, and which of the
// nftables ruleset's per-source meters are full or judge sources by a wider
// prefix.
#pragma once

#include "advisor/check.hpp"
#include "firewall/nft_provider.hpp"
#include "state/node.hpp"

namespace kelvra::health {

advisor::NodeCheck checkFirewallMeters(const state::NodeState& node);
// The row of what was read: failing while SYN cookies are off, a warning
// while a meter is under pressure.
advisor::NodeCheck firewallMetersRow(const state::NodeState& node, const firewall::MeterState& st);

}  // namespace kelvra::health
