#include "firewall/register.hpp"

#include "firewall/view.hpp"
#include "opreg/registry.hpp"

namespace kelvra::firewall {

// The eleven records in their order. The allow and deny lists (list, allow,
// deny, remove), the watch view and unban, and the country blocks (country,
// geoip) register in their slots below where their handlers are built; the
// registration plan calls this once all eleven are here.
void registerFirewall() {
  opreg::Register<NodeFirewallShowParams, NodeFirewall>(
      {.Name = "node.firewall.show", .Summary = "Show the generated firewall ruleset", .Method = "GET",
       .Path = "/v1/node/firewall", .CLI = "firewall show"},
      nodeFirewallShow);
  opreg::Register<NodeFirewallApplyParams, NodeFirewall>(
      {.Name = "node.firewall.apply", .Summary = "Re-generate and load the firewall ruleset", .Method = "PUT",
       .Path = "/v1/node/firewall", .CLI = "firewall apply", .Mutates = true, .AIHidden = true},
      nodeFirewallApply);
  // node.firewall.list, .allow, .deny, .remove: the allow and deny lists.
  // node.firewall.unban, .watch: the log watchers.
  opreg::Register<NodeFirewallProtectParams, NodeFirewall>(
      {.Name = "node.firewall.protect", .Summary = "Set the native protections", .Method = "PUT",
       .Path = "/v1/node/firewall/protections", .CLI = "firewall protect", .Mutates = true, .AIHidden = true},
      nodeFirewallProtect);
  // node.firewall.country, .geoip: the country blocks.
}

}  // namespace kelvra::firewall
