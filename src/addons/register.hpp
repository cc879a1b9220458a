// Registration of the addon operations and of the addons' steps in lower
// subsystems' tables.
#pragma once

namespace kelvra::addons {

// Fills the driver registry, then registers addon.list, addon.status,
// addon.install, addon.remove and addon.allow.
void registerAddons();
// integration.list and integration.show.
void registerIntegrations();
// The addon step of the node-wide reconcile, the database server's tuner
// hooks, and cPGuard's slots in the firewall's watch view.
void registerAddonHooks();
// The cpguard.* operations: scans, detections, actions, the log monitor.
void registerCPGuard();
// Fills the firewall's slot for cPGuard's log monitor.
void registerCPGuardHooks();

}  // namespace kelvra::addons
