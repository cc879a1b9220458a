// Registration of the addon operations and of the addons' steps in lower
// subsystems' tables.
#pragma once

namespace kelvra::addons {

// Fills the driver registry, then registers addon.list, addon.status,
// addon.install, addon.remove and addon.allow.
void registerAddons();
// The addon step of the node-wide reconcile.
void registerAddonHooks();

}  // namespace kelvra::addons
