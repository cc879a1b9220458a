// The advisory rows: the advisor's half of the node's findings, judged from
// the cache file and a few live looks at the node (the listening sockets,
// the firewall, the sites' PHP requirements). Nothing slow is measured
// here; the refresh measured it beforehand. The rows come back not yet
// enriched.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "advisor/check.hpp"
#include "advisor/records.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "opreg/message.hpp"
#include "state/node.hpp"

namespace kelvra::advisor {

// ---- managed applications ("application updates", "website components") ----

// The failed unattended updates of the 24 hours before `now`, the accounts
// owning installations, and the vulnerability feed's findings per account.
// Never fails: what could not be read lands in Error and FeedError.
AdvisorApps measureApps(opreg::Ctx& ctx, base::Time now);

// What a check has to say about one account: its severity and messages,
// or nothing.
struct accountVerdict {
  std::string Severity;
  std::vector<opreg::Message> Msgs;
};
using verdictFn = std::function<std::optional<accountVerdict>(const std::string& account)>;

std::vector<NodeCheck> checkAppUpdates(const AdvisorApps& section);
std::vector<NodeCheck> checkAppVulnerabilities(const AdvisorApps& section);
// The base row, then one row per account of the section.
std::vector<NodeCheck> accountRows(const verdictFn& verdict, NodeCheck base, const AdvisorApps& section);
opreg::Message appTroubleSentence(const std::vector<AdvisorAppTrouble>& troubles);
opreg::Message appTroubleNames(const std::vector<AdvisorAppTrouble>& troubles);
std::vector<opreg::Message> appVulnSentence(int64_t total, int64_t sites, int64_t critical);

// ---- login exposure ----

NodeCheck checkSSHExposure(const AdvisorSSH& section, base::Time now = base::Time::Now());
NodeCheck checkMailExposure(const state::NodeState& node, const AdvisorMail& section,
                            base::Time now = base::Time::Now());

// ---- open ports ----

struct openPort {
  std::string Proto;  // "tcp" or "udp"
  int Port = 0;
  std::string Addr;  // as ss printed it, without the port
};

// The policy's openings: single ports and inclusive ranges, per protocol.
struct portPolicy {
  std::map<std::string, std::set<int>> Single;
  std::map<std::string, std::vector<std::pair<int, int>>> Ranges;
  bool Covers(const openPort& p) const;
};

// The public listening sockets, TCP first, then UDP, as ss lists them.
base::Result<std::vector<openPort>> listeningPorts();
// The sockets of ss's listing of one protocol that listen publicly.
std::vector<openPort> parseListeners(std::string_view ssOutput, std::string_view proto);
bool publicBind(std::string_view addr);
portPolicy policyPorts(const state::NodeState& node);
// The policy of these openings.
portPolicy policyOf(const std::vector<std::pair<std::string, std::string>>& openings);
bool firewallIsFiltering(const state::NodeState& node);
// The port list text and how many ports it leaves out.
std::pair<std::string, int64_t> portListParts(const std::vector<openPort>& uncovered);
std::vector<opreg::Message> portsMore(int64_t more);
// The name of a data service on that port, or empty.
std::string_view dataServicePorts(int port);
// "open ports" over the live sockets, the policy and the ruleset.
NodeCheck checkOpenPorts(const state::NodeState& node);
// The judging itself, over what was read.
NodeCheck openPortsRow(const base::Result<std::vector<openPort>>& listeners, const portPolicy& policy,
                       bool filtering);

// ---- opcache ----

NodeCheck checkOpcache(const AdvisorOpcache& section, base::Time now = base::Time::Now());

// ---- the assembly ----

// The nine fixed rows, then the application rows; loads the cache once.
// Never fails.
std::vector<NodeCheck> advisoryChecks(const state::NodeState& node);

}  // namespace kelvra::advisor
