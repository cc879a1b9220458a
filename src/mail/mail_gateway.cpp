/*
 * Resolves which outside gateway receives and relays mail for each domain, and carries out the
 * operations that change that choice. Two sources feed the answer: a node-wide gateway and the
 * connections of a plan, and inboundConnFor is where they meet, so the MX hosts, gateway addresses
 * and greylisting all follow from it. An operation that changes something checks its input, saves
 * the state, reconciles the node and then republishes the mail records, in that order, because the
 * later steps act on the new state. Its reply is built from the resolved state and not from the
 * request.
 */
#include "mail/mail_gateway.hpp"

#include <algorithm>
#include <set>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/hostname.hpp"
#include "base/json.hpp"
#include "homedoor/named.hpp"
#include "lifecycle/reconcile.hpp"
#include "mail/mail_ip.hpp"
#include "mailbox/mail_role.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/addresses.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::mail {

namespace {

using base::ascii::ToLower;
using base::ascii::TrimSpace;

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative,
// compare below 0x20 and make a name with accents look like it held a control character.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Lowercased before the check, so capitals in a plan's host name are not what decides whether it
// passes.
bool hostName(std::string_view s) { return base::validDomain(ToLower(s)); }

std::string connName(const state::MailGatewayConn& c) { return c.Name; }

// Plan errors made here carry the same code and name "plan" as the parameter, whether the text
// came inline or from a file.
base::Error planFail(const std::string& message) { return opreg::Fail("invalid_parameter", "plan", message); }

// Priority first, then host, as in an MX record: priority 10 and gw.example.com give "10
// gw.example.com".
std::string mxLine(const state::MailGatewayHost& h) { return base::Sprintf("%d %s", h.MXPriority(), h.Host); }

// Checks the plan whole before anything is written.
base::Error checkPlan(const state::NodeState& node, MailGatewayPlan& plan,
                      std::map<std::string, std::pair<std::string, std::string>>& pairs) {
  // Ids accepted so far. The outbound relay and the domains are compared with this set after the
  // loop, so a plan may only refer to connections it carries itself, not to ones saved by an
  // earlier plan.
  std::set<std::string> known;
  int pos = 0;
  for (const state::MailGatewayConn& c : plan.Connections) {
    // Counts from 1. The first two messages use the position because the id may be blank and the
    // name may hold the very control character being refused.
    pos++;
    if (TrimSpace(c.ID).empty()) return planFail(base::Sprintf("connection %d has no id", int64_t{pos}));
    if (hasControl(c.ID) || hasControl(c.Name) || hasControl(c.Kind))
      return planFail(base::Sprintf("connection %d holds a control character", int64_t{pos}));
    // Without this rule a domain on an empty connection would count as relayed in relayedInbound,
    // while mailMXHostsFor would still publish this node as its MX.
    if (c.Hosts.empty())
      return planFail(base::Sprintf("connection %s has no hosts — a gateway is at least one machine", connName(c)));
    for (const state::MailGatewayHost& h : c.Hosts) {
      if (TrimSpace(h.Host).empty())
        return planFail(base::Sprintf("connection %s has a host without a name", connName(c)));
      // Compared without regard to case, so "MX1.example.com" is refused on the node
      // mx1.example.com. A node acting as its own gateway would be handed its own mail again.
      if (base::ascii::EqualFold(h.Host, node.Hostname))
        return opreg::Fail("invalid_gateway", "plan",
                           base::Sprintf("%s is this node — a gateway has to be a different machine", h.Host));
      if (!hostName(h.Host))
        return planFail(base::Sprintf("connection %s has a host %q that is not a host name", connName(c), h.Host));
      // Parsed after trimming, but the plan itself keeps the text as sent; gatewayIPsInbound trims
      // again when it reads the addresses back. An empty list passes.
      for (const std::string& ip : h.IPs)
        if (!state::ParseIP(TrimSpace(ip)))
          return planFail(base::Sprintf("connection %s: %q is not an IP address", connName(c), ip));
    }
    // Stored as written, without trimming or lowercasing, so a reference has to match the id
    // exactly.
    known.insert(c.ID);
  }
  // An empty ServerOutbound is valid and means that no connection is the machine-wide relay.
  if (!plan.ServerOutbound.empty() && !known.contains(plan.ServerOutbound))
    return planFail(base::Sprintf("the machine-wide outbound relay names connection %s, which the plan does not describe",
                                  plan.ServerOutbound));
  for (const MailGatewayPlanDomain& d : plan.Domains) {
    std::string key = ToLower(TrimSpace(d.Domain));
    // An entry with a blank domain is skipped before its connection ids are looked at, so it can't
    // fail the plan.
    if (key.empty()) continue;
    for (const std::string* id : {&d.Inbound, &d.Outbound})
      if (!id->empty() && !known.contains(*id))
        return planFail(base::Sprintf("%s names connection %s, which the plan does not describe", key, *id));
    // Keys are trimmed and lowercased to suit the lookup in mailGatewayPlanOp. When a domain is
    // listed twice, the last entry wins.
    pairs[key] = {d.Inbound, d.Outbound};
  }
  return {};
}

// By the time this runs the change is saved and reconciled, so a DNS failure becomes a warning and
// the operation still succeeds.
void warnRepublish(const opreg::Ctx& ctx, const state::NodeState& node) {
  if (base::Error err = mailGatewayRepublish(ctx, node)) ctx.Warnf("[kelvra] warning: DNS records not updated: %v", err);
}

// Fills `node` only on success; on an error the caller's record stays as it was and must not be
// used.
base::Error rootAndRole(state::NodeState& node) {
  auto n = mailbox::requireMailRoot();
  if (!n) return n.error();
  node = std::move(*n);
  return {};
}

}  // namespace

// ---- resolution -------------------------------------------------------------------

std::optional<state::MailGatewayConn> nodeWideConn(const state::NodeState& node) {
  const state::MailGateway& g = node.Mail.Gateway;
  if (!g.Enabled()) return std::nullopt;
  // The host's address list is left empty because the node-wide setting holds a name and a
  // priority only. Such a gateway therefore adds nothing to gatewayIPsInbound, though it does
  // count as relaying.
  return state::MailGatewayConn{"node", g.Host, "pmg", {{g.Host, g.MXPriority(), {}}}};
}

std::optional<state::MailGatewayConn> inboundConnFor(const state::NodeState& node, const state::Domain* domain) {
  // An id that finds no connection falls through to the node-wide gateway instead of failing. The
  // connection is returned as a copy, so it does not depend on `node` staying alive.
  if (domain)
    if (const state::MailGatewayConn* c = node.Mail.Conn(domain->Gateway.Inbound)) return *c;
  return nodeWideConn(node);
}

// Unlike the inbound side there is no fallback to a node-wide setting here. The pointer comes out
// of `node`, so it should not be kept longer than that record.
const state::MailGatewayConn* outboundConnFor(const state::NodeState& node, const state::Domain& domain) {
  return node.Mail.Conn(domain.Gateway.Outbound);
}

std::vector<state::MailGatewayHost> mailMXHostsFor(const state::NodeState& node, const state::Domain* domain) {
  auto conn = inboundConnFor(node, domain);
  if (!conn || conn->Hosts.empty()) return {{node.Hostname, 10, {}}};
  std::vector<state::MailGatewayHost> out;
  // Each priority is replaced by what MXPriority() gives, so callers can print the number as it
  // is.
  for (const state::MailGatewayHost& h : conn->Hosts) out.push_back({h.Host, h.MXPriority(), h.IPs});
  return out;
}

bool relayedInbound(const state::NodeState& node, const state::Domain* domain) {
  return inboundConnFor(node, domain).has_value();
}

std::vector<std::string> gatewayIPsInbound(const state::NodeState& node, const std::vector<state::Domain>& domains) {
  std::set<std::string> ips;
  for (const state::Domain& d : domains) {
    if (!d.MailLocal()) continue;
    // Domains sharing a connection repeat its addresses; the set folds them and fixes the order,
    // so the result doesn't depend on how the domains were listed.
    auto conn = inboundConnFor(node, &d);
    if (!conn) continue;
    for (const state::MailGatewayHost& h : conn->Hosts)
      for (const std::string& ip : h.IPs)
        if (std::string t(TrimSpace(ip)); !t.empty()) ips.insert(t);
  }
  return {ips.begin(), ips.end()};
}

bool allMailDomainsRelayed(const state::NodeState& node, const std::vector<state::Domain>& domains) {
  // Keeps a node without local mail domains from passing as fully relayed. With an empty list the
  // result is false, and mailGatewayPlanView then reports greylisting as on.
  bool any = false;
  for (const state::Domain& d : domains) {
    if (!d.MailLocal()) continue;
    any = true;
    if (!relayedInbound(node, &d)) return false;
  }
  return any;
}

std::string gatewayNamesOf(const state::NodeState& node, const std::vector<state::Domain>& domains) {
  std::set<std::string> names;
  // The node-wide gateway appears under its host name, since nodeWideConn uses the host as the
  // connection's name.
  for (const state::Domain& d : domains)
    if (d.MailLocal())
      if (auto conn = inboundConnFor(node, &d)) names.insert(conn->Name);
  return textfmt::joinOr({names.begin(), names.end()}, "");
}

// ---- the plan ---------------------------------------------------------------------

base::Result<MailGatewayPlan> decodeGatewayPlan(const std::string& json) {
  MailGatewayPlan plan;
  if (auto ok = base::UnmarshalJSON(json, plan); !ok) return base::Fail(ok.error());
  return plan;
}

// ---- views --------------------------------------------------------------------------

MailGatewayView mailGatewayViewOf(const state::NodeState& node) {
  const state::MailGateway& g = node.Mail.Gateway;
  // Without a gateway Host stays empty, which is how Text() recognises this case, and the MX is
  // the node itself.
  if (!g.Enabled()) return {"", 0, node.Hostname, true};
  return {g.Host, g.MXPriority(), g.Host, false};
}

std::string MailGatewayView::Text() const {
  if (Host.empty())
    return base::Sprintf("gateway: none — senders reach this node directly\nMX:      %s\ngreylisting: on", MX);
  return base::Sprintf("gateway: %s (MX priority %d)\nMX:      %s\ngreylisting: %s", Host, Priority, MX,
                       Greylisting ? "on" : "off (the gateway already greylists)");
}

base::Result<MailGatewayPlanView> mailGatewayPlanView(const state::NodeState& node) {
  // Read from the state again and not taken from a caller, so after a plan the view shows the
  // domains as saved.
  auto domains = state::ListDomains();
  if (!domains) return base::Fail(domains.error());
  MailGatewayPlanView v;
  v.Node = node.Hostname;
  for (const state::MailGatewayConn& c : node.Mail.Gateways) {
    PlanConn pc{c.ID, c.Name, c.Kind, {}};
    // The priority is passed on as stored, so an unset one stays below 1 here and Text() shows it
    // as 10. An empty address list becomes nullopt, which the record writes as null.
    for (const state::MailGatewayHost& h : c.Hosts)
      pc.Hosts.push_back({h.Host, h.Priority, h.IPs.empty() ? std::nullopt : std::optional(h.IPs)});
    v.Connections.push_back(std::move(pc));
  }
  v.Relayhost = nodeRelayhost(node);
  v.TrustedIPs = gatewayIPsInbound(node, *domains);
  // One local mail domain that receives directly is enough to keep greylisting on for the whole
  // node.
  v.Greylisting = !allMailDomainsRelayed(node, *domains);
  // Holds the resolved next hop and not the connection id kept in the state.
  v.ServerOutbound = gatewayNexthop(node.Mail.Conn(node.Mail.GatewayOutbound));
  for (const state::Domain& d : *domains) {
    if (!d.MailLocal()) continue;
    // Inbound and Outbound are the stored ids, Relay is what the outbound id resolves to. An id
    // that finds no connection leaves Relay empty, and Text() prints "direct" for it.
    MailGatewayDomainView dv{d.Name, {}, d.Gateway.Inbound, d.Gateway.Outbound, gatewayNexthop(outboundConnFor(node, d))};
    for (const state::MailGatewayHost& h : mailMXHostsFor(node, &d)) dv.MX.push_back(mxLine(h));
    v.Domains.push_back(std::move(dv));
  }
  return v;
}

std::string MailGatewayPlanView::Text() const {
  std::string s = base::Sprintf("gateway plan on %s\n", Node);
  if (Connections.empty()) s += "no gateways — every domain here receives and sends directly\n";
  for (const PlanConn& c : Connections) {
    std::vector<std::string> hosts;
    for (const PlanHost& h : c.Hosts) hosts.push_back(base::Sprintf("%s (%d)", h.Host, h.Priority < 1 ? int64_t{10} : h.Priority));
    s += base::Sprintf("connection %s: %s\n", c.Name, textfmt::joinOr(hosts, ""));
  }
  for (const MailGatewayDomainView& d : Domains) {
    s += base::Sprintf("  %-40s in: %-8s out: %s  MX %s\n", d.Domain, d.Inbound.empty() ? "direct" : "gateway",
                       d.Relay.empty() ? "direct" : d.Relay, textfmt::joinOr(d.MX, ""));
  }
  if (!Relayhost.empty()) s += base::Sprintf("relayhost: %s\n", Relayhost);
  if (!TrustedIPs.empty()) s += base::Sprintf("trusted inbound: %s\n", textfmt::joinOr(TrustedIPs, ""));
  s += base::Sprintf("greylisting: %s", Greylisting ? "on" : "off (every domain here is behind a gateway)");
  return s;
}

// ---- republishing ---------------------------------------------------------------------

std::function<base::Error(const opreg::Ctx&, const state::NodeState&, const state::Domain&)> applyMailZoneRecords =
    [](const opreg::Ctx&, const state::NodeState&, const state::Domain&) { return base::Error{}; };

// Stops at the first zone that fails, naming the domain; zones before it are already rewritten,
// and the note about domains with DNS elsewhere is then not logged.
base::Error mailGatewayRepublish(const opreg::Ctx& ctx, const state::NodeState& node) {
  auto domains = state::ListDomains();
  if (!domains) return domains.error();
  int64_t elsewhere = 0;
  for (const state::Domain& d : *domains) {
    if (!d.MailLocal()) continue;
    if (!d.DNSLocal()) {
      elsewhere++;
      continue;
    }
    if (base::Error err = applyMailZoneRecords(ctx, node, d)) return base::Errorf("%s: %w", d.Name, err);
  }
  if (elsewhere > 0)
    ctx.Logf("%d domain(s) host DNS elsewhere — publish their new MX: kelvctl mail records <domain>", elsewhere);
  return {};
}

// ---- operations ---------------------------------------------------------------------

base::Result<MailGatewayView> mailGatewayShow(opreg::Ctx&, const MailGatewayShowParams&) {
  // Reading asks only for the mail role, while the operations that change something go through
  // requireMailRoot.
  auto node = mailbox::requireMailRole();
  if (!node) return base::Fail(node.error());
  return mailGatewayViewOf(*node);
}

base::Result<MailGatewayView> mailGatewaySet(opreg::Ctx& ctx, const MailGatewaySetParams& p) {
  state::NodeState node;
  if (base::Error err = rootAndRole(node)) return base::Fail(err);
  if (p.Host == node.Hostname)
    return base::Fail(opreg::Fail("invalid_gateway", "host",
                                  base::Sprintf("%s is this node — a gateway has to be a different machine", p.Host)));
  // An MX preference is a 16-bit number. 0 passes too, being the value the field has when no
  // priority is given.
  if (p.Priority < 0 || p.Priority > 65535)
    return base::Fail(opreg::Fail("invalid_parameter", "priority", "an MX priority is between 0 and 65535"));
  node.Mail.Gateway = {p.Host, p.Priority};
  // Saved before reconciling, so if reconcile fails the new gateway is already in the state even
  // though the caller gets an error.
  if (auto saved = node.Save(); !saved) return base::Fail(saved.error());
  if (base::Error err = lifecycle::reconcile(ctx, node)) return base::Fail(err);
  warnRepublish(ctx, node);
  ctx.Logf("mail gateway set to %s — every domain here now publishes it as MX", p.Host);
  ctx.Logf("greylisting is off on this node; the gateway does it instead");
  return mailGatewayViewOf(node);
}

base::Result<MailGatewayView> mailGatewayClear(opreg::Ctx& ctx, const MailGatewayClearParams&) {
  state::NodeState node;
  if (base::Error err = rootAndRole(node)) return base::Fail(err);
  // Clears the node-wide gateway only. Connections from a plan and the domains' own switches stay,
  // so a domain naming one of them is still relayed.
  node.Mail.Gateway = {};
  if (auto saved = node.Save(); !saved) return base::Fail(saved.error());
  if (base::Error err = lifecycle::reconcile(ctx, node)) return base::Fail(err);
  warnRepublish(ctx, node);
  ctx.Logf("mail gateway cleared — this node is the MX again");
  return mailGatewayViewOf(node);
}

base::Result<MailGatewayPlanView> mailGatewayPlanOp(opreg::Ctx& ctx, const MailGatewayPlanParams& p) {
  state::NodeState node;
  if (base::Error err = rootAndRole(node)) return base::Fail(err);
  std::string text(TrimSpace(p.Plan));
  // An inline plan wins: the file is looked at only when `plan` is empty or blank.
  if (text.empty() && !p.PlanFile.empty()) {
    // A path on the node is opened only for its own command line.
    if (ctx.Actor != "cli")
      return base::Fail(opreg::Fail("invalid_parameter", "plan_file",
                                    "--plan-file is read on the node's command line only; send the plan in plan"));
    // Through the door for named files: no link, FIFO or device an account
    // placed is followed, and the read has a cap.
    auto content = homedoor::ReadNamed(p.PlanFile, homedoor::kReadCap);
    if (!content) return base::Fail(content.error());
    text = std::string(TrimSpace(*content));
  }
  // Also reached when the file held nothing but white space.
  if (text.empty())
    return base::Fail(opreg::Fail("parameter_required", "plan",
                                  "there is no plan to apply (--plan '<json>' or --plan-file <path>)"));
  auto plan = decodeGatewayPlan(text);
  if (!plan) return base::Fail(planFail(base::Sprintf("the plan is not JSON this node understands: %v", plan.error())));
  std::map<std::string, std::pair<std::string, std::string>> pairs;
  // The last step before writing starts. From here on `pairs` holds the wanted inbound and
  // outbound ids by lowercase domain name.
  if (base::Error err = checkPlan(node, *plan, pairs)) return base::Fail(err);

  node.Mail.Gateways = plan->Connections;
  node.Mail.GatewayOutbound = plan->ServerOutbound;
  // The connections are saved before the domains that refer to them. If a later step fails,
  // running the same plan again picks up the rest, because domains already in line are skipped.
  if (auto saved = node.Save(); !saved) return base::Fail(saved.error());
  auto domains = state::ListDomains();
  if (!domains) return base::Fail(domains.error());
  int64_t changed = 0;
  for (state::Domain& d : *domains) {
    // Stays a pair of empty ids when the plan doesn't list the domain, so leaving a domain out
    // clears both its switches. A listed domain that this node doesn't have is simply never looked
    // up.
    std::pair<std::string, std::string> want;
    if (auto it = pairs.find(ToLower(d.Name)); it != pairs.end()) want = it->second;
    // Avoids rewriting unchanged records and keeps the count honest: with 20 domains of which 2
    // differ, 2 are saved and logged as changed.
    if (want.first == d.Gateway.Inbound && want.second == d.Gateway.Outbound) continue;
    d.Gateway = {want.first, want.second};
    if (auto saved = d.Save(); !saved) return base::Fail(base::Errorf("%s: %w", d.Name, saved.error()));
    changed++;
  }
  if (base::Error err = lifecycle::reconcile(ctx, node)) return base::Fail(err);
  warnRepublish(ctx, node);
  ctx.Logf("gateway plan applied: %d connection(s), %d domain(s), %d changed", int64_t(plan->Connections.size()),
           int64_t(plan->Domains.size()), changed);
  return mailGatewayPlanView(node);
}

// Show, set and clear share one path and differ by method. The plan has its own path and is the
// one marked AIHidden.
void registerMailGateway() {
  opreg::Register<MailGatewayShowParams, MailGatewayView>(
      {.Name = "mail.gateway.show", .Summary = "Show the mail gateway in front of this node", .Method = "GET",
       .Path = "/v1/mail/gateway", .CLI = "mail gateway show"},
      mailGatewayShow);
  opreg::Register<MailGatewaySetParams, MailGatewayView>(
      {.Name = "mail.gateway.set", .Summary = "Publish a mail gateway as this node's MX", .Method = "PUT",
       .Path = "/v1/mail/gateway", .CLI = "mail gateway set", .Mutates = true},
      mailGatewaySet);
  opreg::Register<MailGatewayClearParams, MailGatewayView>(
      {.Name = "mail.gateway.clear", .Summary = "Receive mail directly again", .Method = "DELETE",
       .Path = "/v1/mail/gateway", .CLI = "mail gateway clear", .Mutates = true},
      mailGatewayClear);
  opreg::Register<MailGatewayPlanParams, MailGatewayPlanView>(
      {.Name = "mail.gateway.plan", .Summary = "Apply the panel's resolved gateway plan for this node", .Method = "PUT",
       .Path = "/v1/mail/gateway/plan", .CLI = "mail gateway plan", .Mutates = true, .AIHidden = true},
      mailGatewayPlanOp);
}

}  // namespace kelvra::mail
