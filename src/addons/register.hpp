// Registration of the addon operations and of the addons' steps in lower
// subsystems' tables.
#pragma once

namespace kelvra::addons {

// Fills the driver registry, then registers addon.list, addon.status,
// addon.install, addon.remove and addon.allow.
void registerAddons();
// integration.list and integration.show.
void registerIntegrations();
// The addon step of the node-wide reconcile, and the database server's
// tuner hooks.
void registerAddonHooks();

}  // namespace kelvra::addons
