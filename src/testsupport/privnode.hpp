// Test-only: a private node for tests that run as root and change real
// system paths. The process enters a mount namespace of its own: overlays
// over /etc, /var, /usr and /run (so useradd, usermod and userdel change
// copies of the user database, the login shell's link lands in a copy of
// /usr, and the mount points made below never appear on the machine),
// tmpfs over /home, /etc/kelvra, /var/lib/kelvra, /run/kelvra,
// /var/log/journal and whatever else the caller names. Nothing the tests do
// there reaches the machine's own files. The paths module is rooted at "/".
#pragma once

#include <string>
#include <vector>

namespace kelvra::testing {

// Enters the private node once per process; later calls answer as the
// first did. On failure `reason` says why (not root, a mount refused).
bool EnterPrivateNode(const std::vector<std::string>& extraTmpfs, std::string& reason);

}  // namespace kelvra::testing
