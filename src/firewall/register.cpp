/*
 * Connects the firewall code to three registries: the operation records, the advisor's hooks and
 * the reconcile steps. Each record pairs its name, HTTP route and command with a handler, and the
 * template arguments name the handler's parameter and result types. The two hook functions place
 * callbacks in tables owned by other subsystems, so those can reach the firewall through the
 * table. Nothing here runs an operation; the functions only fill shared tables and belong in
 * start-up, before the tables are used.
 */
#include "firewall/register.hpp"

#include "advisor/hooks.hpp"
#include "firewall/desired.hpp"
#include "firewall/geoip.hpp"
#include "firewall/nft_provider.hpp"
#include "firewall/lists.hpp"
#include "firewall/view.hpp"
#include "firewall/watch.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/registry.hpp"

namespace kelvra::firewall {

// The eleven records in their order.
void registerFirewall() {
  installGeoIPHook();
  opreg::Register<NodeFirewallShowParams, NodeFirewall>(
      {.Name = "node.firewall.show", .Summary = "Show the generated firewall ruleset", .Method = "GET",
       .Path = "/v1/node/firewall", .CLI = "firewall show"},
      nodeFirewallShow);
  // Shares its path with show, so the HTTP method alone tells them apart: GET reads, PUT loads.
  // Operations that change something set Mutates and AIHidden together; the GET records leave both
  // at false.
  opreg::Register<NodeFirewallApplyParams, NodeFirewall>(
      {.Name = "node.firewall.apply", .Summary = "Re-generate and load the firewall ruleset", .Method = "PUT",
       .Path = "/v1/node/firewall", .CLI = "firewall apply", .Mutates = true, .AIHidden = true},
      nodeFirewallApply);
  opreg::Register<NodeFirewallListParams, FirewallList>(
      {.Name = "node.firewall.list", .Summary = "List the firewall's allow and deny entries", .Method = "GET",
       .Path = "/v1/node/firewall/entries", .CLI = "firewall list"},
      nodeFirewallList);
  opreg::Register<NodeFirewallAllowParams, FirewallChange>(
      {.Name = "node.firewall.allow", .Summary = "Always accept an address, or accept it for a while",
       .Method = "POST", .Path = "/v1/node/firewall/allow", .CLI = "firewall allow", .Mutates = true,
       .AIHidden = true},
      nodeFirewallAllow);
  opreg::Register<NodeFirewallDenyParams, FirewallChange>(
      {.Name = "node.firewall.deny", .Summary = "Drop an address, permanently or for a while", .Method = "POST",
       .Path = "/v1/node/firewall/deny", .CLI = "firewall deny", .Mutates = true, .AIHidden = true},
      nodeFirewallDeny);
  opreg::Register<NodeFirewallRemoveParams, FirewallChange>(
      {.Name = "node.firewall.remove", .Summary = "Take an address off the firewall's lists", .Method = "POST",
       .Path = "/v1/node/firewall/remove", .CLI = "firewall remove", .Mutates = true, .AIHidden = true},
      nodeFirewallRemove);
  // Unban and watch sit between remove and protect. The order of these calls is the order in which
  // the registry lists the operations, so moving one changes that list.
  opreg::Register<NodeFirewallUnbanParams, FirewallChange>(
      {.Name = "node.firewall.unban", .Summary = "Lift a ban a log watcher set", .Method = "POST",
       .Path = "/v1/node/firewall/unban", .CLI = "firewall unban", .Mutates = true, .AIHidden = true},
      nodeFirewallUnban);
  opreg::Register<NodeFirewallWatchParams, FirewallWatchView>(
      {.Name = "node.firewall.watch", .Summary = "Show the log watchers and what they have seen", .Method = "GET",
       .Path = "/v1/node/firewall/watch", .CLI = "firewall watch"},
      nodeFirewallWatch);
  opreg::Register<NodeFirewallProtectParams, NodeFirewall>(
      {.Name = "node.firewall.protect", .Summary = "Set the native protections", .Method = "PUT",
       .Path = "/v1/node/firewall/protections", .CLI = "firewall protect", .Mutates = true, .AIHidden = true},
      nodeFirewallProtect);
  opreg::Register<NodeFirewallCountryParams, NodeFirewall>(
      {.Name = "node.firewall.country", .Summary = "Block or unblock a country", .Method = "POST",
       .Path = "/v1/node/firewall/countries", .CLI = "firewall country", .Mutates = true, .AIHidden = true},
      nodeFirewallCountry);
  opreg::Register<NodeFirewallGeoIPParams, GeoIPSync>(
      {.Name = "node.firewall.geoip", .Summary = "Fetch the blocked countries' address ranges", .Method = "POST",
       .Path = "/v1/node/firewall/geoip", .CLI = "firewall geoip sync", .Mutates = true, .AIHidden = true},
      nodeFirewallGeoIP);
}

namespace {

// Adapts reconcileFail2ban to the signature of a reconcile step: it unpacks the input and passes
// the context by address. The error goes back unchanged, so the reconcile decides what a failure
// means.
base::Error Fail2banStep(lifecycle::ReconcileInput& in) { return reconcileFail2ban(&in.ctx, in.node); }

}  // namespace

void registerAdvisorHooks() {
  advisor::AdvisorHooks& h = advisor::advisorHooks();
  // The advisor asks with a node record alone, so there is no operation context and null is passed
  // for it. Only protocol and spec are copied: an opening limited to certain sources looks the
  // same here as one for everyone.
  h.firewallPorts = [](const state::NodeState& node) {
    std::vector<advisor::policyOpening> out;
    for (const Port& p : firewallPorts(nullptr, node)) out.push_back({p.Proto, p.Spec});
    return out;
  };
  h.nftTableIsOurs = nftTableIsOurs;
}

// Fills the step's slot in the lifecycle table, which lets the reconcile run the firewall's step
// without including its headers.
void registerFirewallHooks() { lifecycle::SetStep(lifecycle::Step::Fail2ban, Fail2banStep); }

}  // namespace kelvra::firewall
