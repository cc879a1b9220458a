#pragma once

namespace kelvra::zone {

// Hands accountsByName to the account operations (brand in force).
void registerAccountHooks();
// The DNS-providers step of the node reconcile, and the enclosing-zone
// search the dns role's reconcile asks, and registerZoneSyncHooks.
void registerZoneHooks();
// The zone's backend and template that dns.sync and dns.notify ask for.
void registerZoneSyncHooks();

}  // namespace kelvra::zone
