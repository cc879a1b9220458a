// Registration of the node.firewall operations.
#pragma once

namespace kelvra::firewall {

// The node.firewall records, in their fixed order.
void registerFirewall();

}  // namespace kelvra::firewall
