// Registration of the ip operations.
#pragma once

namespace kelvra::ip {

// ip.account.show, ip.account.set and ip.account.clear, in that order.
void registerIPAccounts();

}  // namespace kelvra::ip
