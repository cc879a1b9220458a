// The doctor's row of the firewall's meters ("firewall meters"): whether the
// kernel answers a flood of forged SYNs with SYN cookies, which sets of the
// nftables ruleset (meters, seen, scan log, bans) are full or nearly full or
// judge sources by a wider prefix, and how full connection tracking is.
#pragma once

#include "advisor/check.hpp"
#include "firewall/nft_provider.hpp"
#include "state/node.hpp"

namespace kelvra::health {

advisor::NodeCheck checkFirewallMeters(const state::NodeState& node);
// The row of what was read: failing while SYN cookies are off, a warning
// while a set is under pressure or connection tracking is nearly full.
advisor::NodeCheck firewallMetersRow(const state::NodeState& node, const firewall::MeterState& st);

}  // namespace kelvra::health
