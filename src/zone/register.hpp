#pragma once

namespace kelvra::zone {

// Hands accountsByName to the account operations (brand in force).
void registerAccountHooks();
// The DNS-providers step of the node reconcile, and the enclosing-zone
// search the dns role's reconcile asks.
void registerZoneHooks();

}  // namespace kelvra::zone
