// The operations of signed updates and OS upkeep that app/registration.cpp's
// plan registers.
#pragma once

namespace kelvra::update {

// node.restart.services.
void registerRestartServices();
// node.versions.
void registerVersions();
// node.update.
void registerNodeUpdate();
// node.component.deliver.
void registerComponentDeliver();
// node.update.trust.
void registerUpdateTrust();
// node.release.baseline and node.release.gate.
void registerReleaseGate();
// node.platform and node.platform.set.
void registerPlatform();

}  // namespace kelvra::update
