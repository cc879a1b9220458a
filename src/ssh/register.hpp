#pragma once

namespace kelvra::ssh {

// Puts RemoveSSHKeys into account removal.
void registerAccountHooks();

}  // namespace kelvra::ssh
