// Mail gateways: outside filtering machines in front of this node. The
// node-wide gateway (mail.gateway.set/clear) becomes the MX of every domain
// without an inbound connection of its own; the panel's gateway plan
// (mail.gateway.plan) names connections and each domain's inbound and
// outbound switch. Here: the operations, and how a domain's receiving
// connection and MX hosts are resolved for the routing tables, the zone
// records, SPF and MTA-STS.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::mail {

// ---- resolution -------------------------------------------------------------------

// The node-wide gateway as a connection (id "node", kind "pmg"), when set.
std::optional<state::MailGatewayConn> nodeWideConn(const state::NodeState& node);
// The domain's inbound connection when it names one that exists, else the
// node-wide gateway's, else none. `domain` may be absent.
std::optional<state::MailGatewayConn> inboundConnFor(const state::NodeState& node, const state::Domain* domain);
// The connection the domain's outbound switch finds, or nullptr.
const state::MailGatewayConn* outboundConnFor(const state::NodeState& node, const state::Domain& domain);
// The MX hosts a domain publishes; never empty (the node itself at 10 when
// no connection with hosts receives its mail).
std::vector<state::MailGatewayHost> mailMXHostsFor(const state::NodeState& node, const state::Domain* domain);
bool relayedInbound(const state::NodeState& node, const state::Domain* domain);
// The addresses of the inbound connections of the domains delivering here,
// trimmed, once each, sorted.
std::vector<std::string> gatewayIPsInbound(const state::NodeState& node, const std::vector<state::Domain>& domains);
// Some domain delivers here and every one of them has an inbound connection.
bool allMailDomainsRelayed(const state::NodeState& node, const std::vector<state::Domain>& domains);
// The inbound connections' names of the domains delivering here, sorted,
// once each, joined by ", ".
std::string gatewayNamesOf(const state::NodeState& node, const std::vector<state::Domain>& domains);

// ---- records --------------------------------------------------------------------

struct MailGatewayView {
  std::string Host;
  int64_t Priority = 0;
  std::string MX;
  bool Greylisting = false;
  std::string Text() const;
};
KV_RECORD(MailGatewayView, KV_FIELD(Host, R"(json:"host")"), KV_FIELD(Priority, R"(json:"priority,omitempty")"),
          KV_FIELD(MX, R"(json:"mx")"), KV_FIELD(Greylisting, R"(json:"greylisting")"));

// A connection and its hosts as the plan carries them: keys are the field
// names, always written, an absent address list as null.
struct PlanHost {
  std::string Host;
  int64_t Priority = 0;
  std::optional<std::vector<std::string>> IPs;
};
KV_RECORD(PlanHost, KV_FIELD(Host, R"(json:"Host")"), KV_FIELD(Priority, R"(json:"Priority")"),
          KV_FIELD(IPs, R"(json:"IPs")"));
struct PlanConn {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::vector<PlanHost> Hosts;
};
KV_RECORD(PlanConn, KV_FIELD(ID, R"(json:"ID")"), KV_FIELD(Name, R"(json:"Name")"), KV_FIELD(Kind, R"(json:"Kind")"),
          KV_FIELD(Hosts, R"(json:"Hosts")"));

struct MailGatewayDomainView {
  std::string Domain;
  std::vector<std::string> MX;
  std::string Inbound;
  std::string Outbound;
  std::string Relay;
};
KV_RECORD(MailGatewayDomainView, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(MX, R"(json:"mx")"),
          KV_FIELD(Inbound, R"(json:"inbound,omitempty")"), KV_FIELD(Outbound, R"(json:"outbound,omitempty")"),
          KV_FIELD(Relay, R"(json:"relay,omitempty")"));

struct MailGatewayPlanView {
  std::string Node;
  std::vector<PlanConn> Connections;
  std::vector<MailGatewayDomainView> Domains;
  std::string ServerOutbound;
  std::string Relayhost;
  std::vector<std::string> TrustedIPs;
  bool Greylisting = false;
  std::string Text() const;
};
KV_RECORD(MailGatewayPlanView, KV_FIELD(Node, R"(json:"node")"), KV_FIELD(Connections, R"(json:"connections")"),
          KV_FIELD(Domains, R"(json:"domains")"), KV_FIELD(ServerOutbound, R"(json:"server_outbound,omitempty")"),
          KV_FIELD(Relayhost, R"(json:"relayhost,omitempty")"), KV_FIELD(TrustedIPs, R"(json:"trusted_ips,omitempty")"),
          KV_FIELD(Greylisting, R"(json:"greylisting")"));

struct MailGatewayShowParams {};
KV_RECORD(MailGatewayShowParams);
struct MailGatewaySetParams {
  std::string Host;
  int64_t Priority = 0;
};
KV_RECORD(MailGatewaySetParams,
          KV_FIELD(Host, R"(json:"host" arg:"1" validate:"domain" doc:"The gateway's hostname )"
                         "\xE2\x80\x94" R"( this becomes the MX of every domain on this node")"),
          KV_FIELD(Priority, R"t(json:"priority" cli:"priority" doc:"MX priority to publish (default 10)")t"));
struct MailGatewayClearParams {};
KV_RECORD(MailGatewayClearParams);
struct MailGatewayPlanParams {
  std::string Plan;
  std::string PlanFile;
};
KV_RECORD(MailGatewayPlanParams,
          KV_FIELD(Plan, R"(json:"plan" cli:"plan" doc:"The resolved gateway plan for this node, as JSON")"),
          KV_FIELD(PlanFile, R"(json:"plan_file" cli:"plan-file" doc:"Read the plan from this file instead")"));

// ---- the plan ---------------------------------------------------------------------

struct MailGatewayPlanDomain {
  std::string Domain, Inbound, Outbound;
};
KV_RECORD(MailGatewayPlanDomain, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Inbound, R"(json:"inbound")"),
          KV_FIELD(Outbound, R"(json:"outbound")"));
struct MailGatewayPlan {
  std::vector<state::MailGatewayConn> Connections;
  std::vector<MailGatewayPlanDomain> Domains;
  std::string ServerOutbound;
};
KV_RECORD(MailGatewayPlan, KV_FIELD(Connections, R"(json:"connections")"), KV_FIELD(Domains, R"(json:"domains")"),
          KV_FIELD(ServerOutbound, R"(json:"server_outbound")"));
// Decodes the panel's JSON: keys in any letter case, unknown keys ignored.
base::Result<MailGatewayPlan> decodeGatewayPlan(const std::string& json);

// ---- views, republishing, operations --------------------------------------------

MailGatewayView mailGatewayViewOf(const state::NodeState& node);
base::Result<MailGatewayPlanView> mailGatewayPlanView(const state::NodeState& node);

// Rewrites one domain's mail records in its zone (the DNS zones' own
// function); until that is built here, nothing is done.
extern std::function<base::Error(const opreg::Ctx& ctx, const state::NodeState& node, const state::Domain& domain)>
    applyMailZoneRecords;
// After a gateway change: the mail records of every domain delivering here
// whose zone is served here; a count of those served elsewhere is logged.
base::Error mailGatewayRepublish(const opreg::Ctx& ctx, const state::NodeState& node);

base::Result<MailGatewayView> mailGatewayShow(opreg::Ctx& ctx, const MailGatewayShowParams& p);
base::Result<MailGatewayView> mailGatewaySet(opreg::Ctx& ctx, const MailGatewaySetParams& p);
base::Result<MailGatewayView> mailGatewayClear(opreg::Ctx& ctx, const MailGatewayClearParams& p);
base::Result<MailGatewayPlanView> mailGatewayPlanOp(opreg::Ctx& ctx, const MailGatewayPlanParams& p);

}  // namespace kelvra::mail
