// Registration of the ip operations.
#pragma once

namespace kelvra::ip {

// ip.list, ip.add, ip.remove, ip.assign and ip.unassign, in that order, and
// the network step of the reconcile.
void registerIPs();
// ip.account.show, ip.account.set and ip.account.clear, in that order.
void registerIPAccounts();
// The nine address-migration operations, from ip.migrate.start to
// ip.migrate.list.
void registerIPMigrations();

}  // namespace kelvra::ip
