/*
 * Runs firewallMetersRow over a table of hand-made states and compares the whole detail sentence,
 * so a changed separator, wording or order of the parts fails a case. No kernel setting is read,
 * which makes the outcome independent of the machine.
 */
#include "health/firewall_row.hpp"

#include <gtest/gtest.h>

namespace kelvra::health {
namespace {

// A default NodeState takes the nftables path; setting Provider to another name is what takes the
// early return.
TEST(FirewallMetersRow, ByWhatTheKernelAndTheTableSay) {
  state::NodeState nft;
  state::NodeState other;
  other.Firewall.Provider = "cpguard";
  const std::string full = "kelvra_syn4 holds 65535 sources, all it can: sources past it are metered by their /24";
  struct Case {
    const char* name;
    // A reference, so nft and other must outlive the table; both are declared before it in the
    // same scope.
    const state::NodeState& node;
    // Filled by position: cookies, ruleset loaded, sets under pressure, tracked, maximum, label
    // writers, loose pick-up. Reordering the fields of MeterState would shift these values. Cases
    // that stop early rely on the defaults adding no connection tracking part, and those that need
    // a later field pass -1, -1 to keep that part out.
    firewall::MeterState st;
    bool ok, warn;
    std::string detail;
  } cases[] = {
      {"calm", nft, {"1", true, {}}, true, false, "SYN cookies answer floods of forged SYNs, no meter is full"},
      {"under pressure", nft, {"1", true, {full}}, true, true,
       "SYN cookies answer floods of forged SYNs \u2014 " + full},
      {"cookies off", nft, {"0", true, {}}, false, false,
       "SYN cookies are off (net.ipv4.tcp_syncookies = 0): a flood of forged SYNs fills the listen queues and shuts "
       "every new visitor out; set it to 1, no meter is full"},
      {"no ruleset", nft, {"2", false, {}}, true, false,
       "SYN cookies answer floods of forged SYNs, no Kelvra ruleset is loaded"},
      {"cookies unknown", nft, {"", true, {}}, true, false,
       "net.ipv4.tcp_syncookies could not be read, no meter is full"},
      {"another provider", other, {}, true, false, "the cpguard firewall keeps its own meters"},
      {"connection tracking with room", nft, {"1", true, {}, 100, 262144}, true, false,
       "SYN cookies answer floods of forged SYNs, no meter is full; connection tracking holds 100 of 262144 entries"},
      {"another rule writes the labels", nft, {"1", true, {}, -1, -1, {"table ip admin, chain in"}}, true, true,
       "SYN cookies answer floods of forged SYNs, no meter is full; another rule writes the connection labels the "
       "meters keep (table ip admin, chain in): a connection it labels judged (127) is judged by no meter"},
      {"connection tracking nearly full", nft, {"1", true, {}, 240000, 262144}, true, true,
       "SYN cookies answer floods of forged SYNs, no meter is full; connection tracking holds 240000 of 262144 "
       "entries, nearly all it can: new connections are dropped once it is full (net.netfilter.nf_conntrack_max)"},
      {"no pick-up mid-stream", nft, {"1", true, {}, -1, -1, {}, "0"}, true, true,
       "SYN cookies answer floods of forged SYNs, no meter is full; net.netfilter.nf_conntrack_tcp_loose is 0, so the "
       "kernel takes no connection up at its final ACK and the meters count a seen source's connections from their "
       "SYN on: SYNs forged in its name count against it while their handshakes stand; set it to 1"},
  };
  // The trace carries the case's name into a failure message, as the expectations below are shared
  // by all cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    advisor::NodeCheck row = firewallMetersRow(c.node, c.st);
    EXPECT_EQ(row.Name, "firewall meters");
    EXPECT_EQ(row.OK, c.ok);
    EXPECT_EQ(row.Warn, c.warn);
    EXPECT_EQ(row.Detail, c.detail);
    EXPECT_EQ(row.ID, "node.security.firewall-meters");
  }
}

}  // namespace
}  // namespace kelvra::health
