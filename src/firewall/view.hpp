// The firewall view and the operations that show, apply and tune it:
// `node.firewall.show`, `node.firewall.apply` and `node.firewall.protect`.
// Every live value of the view comes from one Read of the node's provider.
//
// The mutating handlers run under the node write lock the registry takes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "firewall/nft_provider.hpp"
#include "state/node.hpp"

namespace kelvra::opreg {
struct Ctx;
}

namespace kelvra::firewall {

// One blocked country of the view.
struct NodeFirewallCountry {
  std::string Code;
  int64_t Ranges = 0;
  std::string Synced;  // RFC 3339, UTC: when the IPv4 range file was written
  bool Blocked = false;
};
KV_RECORD(NodeFirewallCountry, KV_FIELD(Code, R"(json:"code")"), KV_FIELD(Ranges, R"(json:"ranges")"),
          KV_FIELD(Synced, R"(json:"synced,omitempty")"), KV_FIELD(Blocked, R"(json:"blocked")"));

struct NodeFirewall {
  std::vector<std::string> Roles;
  std::string Provider;
  int64_t AgentPort = 0;
  std::vector<std::string> PanelIPs;
  std::vector<std::string> OpenPorts;
  bool Renders = false;
  bool Present = false;
  bool PortsEnforced = false;
  std::vector<std::string> Ports;
  std::string Watcher;
  std::vector<FirewallGap> Gaps;
  int64_t Allow = 0;
  int64_t Deny = 0;
  int64_t Temp = 0;
  std::string SynFlood;
  std::string ConnLimit;
  std::string PortScan;
  int64_t SynFloodRate = 0;
  int64_t SynFloodBurst = 0;
  int64_t ConnLimitMax = 0;
  int64_t PortScanRate = 0;
  int64_t PortScanBan = 0;
  std::vector<NodeFirewallCountry> Countries;
  std::vector<std::string> FullMeters;
  std::string Ruleset;

  std::string Text() const;
};
KV_RECORD(NodeFirewall, KV_FIELD(Roles, R"(json:"roles")"), KV_FIELD(Provider, R"(json:"provider")"),
          KV_FIELD(AgentPort, R"(json:"agent_port")"), KV_FIELD(PanelIPs, R"(json:"panel_ips,omitempty")"),
          KV_FIELD(OpenPorts, R"(json:"open_ports")"), KV_FIELD(Renders, R"(json:"renders")"),
          KV_FIELD(Present, R"(json:"present")"), KV_FIELD(PortsEnforced, R"(json:"ports_enforced")"),
          KV_FIELD(Ports, R"(json:"ports")"), KV_FIELD(Watcher, R"(json:"watcher,omitempty")"),
          KV_FIELD(Gaps, R"(json:"gaps,omitempty")"), KV_FIELD(Allow, R"(json:"allow")"),
          KV_FIELD(Deny, R"(json:"deny")"), KV_FIELD(Temp, R"(json:"temp")"), KV_FIELD(SynFlood, R"(json:"synflood")"),
          KV_FIELD(ConnLimit, R"(json:"connlimit")"), KV_FIELD(PortScan, R"(json:"portscan")"),
          KV_FIELD(SynFloodRate, R"(json:"synflood_rate")"), KV_FIELD(SynFloodBurst, R"(json:"synflood_burst")"),
          KV_FIELD(ConnLimitMax, R"(json:"connlimit_max")"), KV_FIELD(PortScanRate, R"(json:"portscan_rate")"),
          KV_FIELD(PortScanBan, R"(json:"portscan_ban")"), KV_FIELD(Countries, R"(json:"countries,omitempty")"),
          KV_FIELD(FullMeters, R"(json:"full_meters,omitempty")"), KV_FIELD(Ruleset, R"(json:"ruleset")"));

struct NodeFirewallShowParams {};
KV_RECORD(NodeFirewallShowParams);
struct NodeFirewallApplyParams {};
KV_RECORD(NodeFirewallApplyParams);

struct NodeFirewallProtectParams {
  std::string SynFlood;
  int64_t SynFloodRate = 0;
  int64_t SynFloodBurst = 0;
  int64_t ConnLimit = 0;
  std::string PortScan;
  int64_t PortScanRate = 0;
  std::string PortScanBan;
};
KV_RECORD(NodeFirewallProtectParams,
          KV_FIELD(SynFlood, R"t(json:"synflood" cli:"synflood" enum:"on,off" doc:"SYN flood rate limiting")t"),
          KV_FIELD(SynFloodRate,
                   R"t(json:"synflood_rate" cli:"synflood-rate" doc:"New handshakes per second (0 = default)")t"),
          KV_FIELD(SynFloodBurst,
                   R"t(json:"synflood_burst" cli:"synflood-burst" doc:"Handshakes allowed at once (0 = default)")t"),
          KV_FIELD(ConnLimit,
                   R"t(json:"connlimit" cli:"connlimit" doc:"Concurrent connections per source (-1 = unlimited, 0 = default)")t"),
          KV_FIELD(PortScan, R"t(json:"portscan" cli:"portscan" enum:"on,off" doc:"Port-scan detection")t"),
          KV_FIELD(PortScanRate,
                   R"t(json:"portscan_rate" cli:"portscan-rate" doc:"Dropped packets per minute tolerated (0 = default)")t"),
          KV_FIELD(PortScanBan,
                   R"t(json:"portscan_ban" cli:"portscan-ban" doc:"How long a scanner is banned, e.g. 15m (empty = default)")t"));

// The descriptive open-ports lines ("22/tcp ssh", ...).
std::vector<std::string> openPortsFor(const state::NodeState& node);
// Address ranges in one country range file; 0 when it cannot be read.
int64_t countryRanges(const std::string& path);
// One row per live country code.
std::vector<NodeFirewallCountry> firewallCountryRows(const Caps& caps, const std::vector<std::string>& codes);
// The view of the node record and the provider's live state.
base::Result<NodeFirewall> firewallView(const state::NodeState& node);

base::Result<NodeFirewall> nodeFirewallShow(opreg::Ctx& ctx, const NodeFirewallShowParams& p);
base::Result<NodeFirewall> nodeFirewallApply(opreg::Ctx& ctx, const NodeFirewallApplyParams& p);
base::Result<NodeFirewall> nodeFirewallProtect(opreg::Ctx& ctx, const NodeFirewallProtectParams& p);

}  // namespace kelvra::firewall
