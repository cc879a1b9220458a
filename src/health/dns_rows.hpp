// The doctor's rows of the DNS side: the node's own PowerDNS (row "dns
// role"), its address pool (row "ips") and the zones bound to DNS
// providers (one row "dns zone <zone>" each).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "advisor/check.hpp"
#include "opreg/message.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::health {

// The PowerDNS release line this platform runs and the suite it comes from.
inline constexpr std::string_view kPDNSTrack = "5.1";
inline constexpr std::string_view kPDNSSuite = "powerdns-auth-51";

// The installed PowerDNS version ("" when not installed) against that line.
opreg::Message pdnsSourceMsg(const std::string& version);

// "dns role": pdns running, its API answering, the first zone it holds
// answered by a SOA query at `server` (127.0.0.1, port 53 unless given),
// the zone count and whether anything replicates it, then the installed
// release. Only the first of the faults before the summary is reported.
advisor::check checkDNSRole(const state::NodeState& node, const std::string& server = "127.0.0.1");

// "ips": every pool address on an interface, a dedicated one serving one
// account at most, every site's own address in the pool; on a mail node,
// which addresses lack a reverse name.
advisor::check checkIPs(const state::NodeState& node, const std::vector<state::Domain>& domains);

// One row per zone binding: this node's PowerDNS, or an outside provider
// whose stored credential reads and whose token the provider accepts (each
// token asked about once per call).
std::vector<advisor::check> checkDNSProviders();

}  // namespace kelvra::health
