// Registration of the node.firewall operations.
#pragma once

namespace kelvra::firewall {

// The node.firewall records, in their fixed order.
void registerFirewall();
// The firewall's steps in lower subsystems' tables: the fail2ban reconcile.
void registerFirewallHooks();
// The policy's openings and the ruleset check of the advisor's open ports row.
void registerAdvisorHooks();

}  // namespace kelvra::firewall
