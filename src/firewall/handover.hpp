// Which provider runs the node's packet filter, and the hand-over from one
// provider to another: the new one takes the model first, the old one lets
// go after; any failure puts the old one back, and when even that fails the
// node record marks the hand-over unfinished, which every apply refuses.
//
// `node.firewall.provider.set` runs under the node write lock; the hand-over
// record it saves first is what stops applies when a call dies halfway.
#pragma once

#include <optional>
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

struct FirewallHandoverView {
  std::string From;
  std::string To;
  std::string Started;
  std::string Failure;
};
KV_RECORD(FirewallHandoverView, KV_FIELD(From, R"(json:"from")"), KV_FIELD(To, R"(json:"to")"),
          KV_FIELD(Started, R"(json:"started,omitempty")"), KV_FIELD(Failure, R"(json:"failure,omitempty")"));

struct FirewallProvider {
  std::string Provider;
  std::vector<std::string> Known;
  bool Renders = false;
  bool Present = false;
  bool Active = false;
  bool PortsEnforced = false;
  std::string Watcher;
  std::vector<std::string> Ports;
  std::vector<std::string> Desired;
  std::vector<std::string> Drift;
  std::vector<FirewallGap> Gaps;
  std::string Detail;
  std::string From;
  bool Changed = false;
  std::optional<FirewallHandoverView> Handover;

  std::string Text() const;
};
KV_RECORD(FirewallProvider, KV_FIELD(Provider, R"(json:"provider")"), KV_FIELD(Known, R"(json:"known")"),
          KV_FIELD(Renders, R"(json:"renders")"), KV_FIELD(Present, R"(json:"present")"),
          KV_FIELD(Active, R"(json:"active")"), KV_FIELD(PortsEnforced, R"(json:"ports_enforced")"),
          KV_FIELD(Watcher, R"(json:"watcher")"), KV_FIELD(Ports, R"(json:"ports")"),
          KV_FIELD(Desired, R"(json:"desired_ports")"), KV_FIELD(Drift, R"(json:"drift,omitempty")"),
          KV_FIELD(Gaps, R"(json:"gaps,omitempty")"), KV_FIELD(Detail, R"(json:"detail,omitempty")"),
          KV_FIELD(From, R"(json:"from,omitempty")"), KV_FIELD(Changed, R"(json:"changed,omitempty")"),
          KV_FIELD(Handover, R"(json:"handover,omitempty")"));

struct NodeFirewallProviderParams {};
KV_RECORD(NodeFirewallProviderParams);

struct NodeFirewallProviderSetParams {
  std::string Provider;
  std::string PortFilter;
};
KV_RECORD(NodeFirewallProviderSetParams,
          KV_FIELD(Provider,
                   R"t(json:"provider" arg:"1" enum:"nftables,cpguard" doc:"Which backend manages this node's firewall")t"),
          KV_FIELD(PortFilter,
                   R"t(json:"port_filter" cli:"port-filter" enum:"on,off" doc:"cpguard only: kept for compatibility; Kelvra no longer switches the vendor's port filter on")t"));

base::Result<FirewallProvider> firewallProviderView(const state::NodeState& node);
base::Error refuseIfTheModelDoesNotFit(const opreg::Ctx* ctx, const state::NodeState& node, const Provider& provider);

base::Result<FirewallProvider> nodeFirewallProvider(opreg::Ctx& ctx, const NodeFirewallProviderParams& p);
base::Result<FirewallProvider> nodeFirewallProviderSet(opreg::Ctx& ctx, const NodeFirewallProviderSetParams& p);

// node.firewall.provider and node.firewall.provider.set.
void registerFirewallProvider();

}  // namespace kelvra::firewall
