// Registration of the ip operations.
#pragma once

namespace kelvra::ip {

// ip.list, ip.add, ip.remove, ip.assign and ip.unassign, in that order.
void registerIPs();
// ip.account.show, ip.account.set and ip.account.clear, in that order.
void registerIPAccounts();

}  // namespace kelvra::ip
