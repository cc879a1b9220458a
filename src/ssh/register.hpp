#pragma once

namespace kelvra::ssh {

// Puts RemoveSSHKeys into account removal.
void registerAccountHooks();
// Puts the access file's step into the node reconcile.
void registerSSHSteps();

}  // namespace kelvra::ssh
