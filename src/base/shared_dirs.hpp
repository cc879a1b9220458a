// The node's directories that several subsystems make, and the one mode
// each is made with, whichever of them comes first (base::MkdirAll asks).
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace kelvra::paths {

// 0755 for /var/lib/kelvra (the web server reads the ACME challenges and
// pages below it) and /run/kelvra (accounts reach their socket there); 0
// for every other path, which takes its maker's mode.
unsigned SharedDirMode(std::string_view dir);

// Gives each of them that exists with another mode its own again (an earlier
// version made /var/lib/kelvra 0700, which locks the web server out of the
// ACME challenges). Only a real directory owned by root is changed; a
// missing one is left to whoever makes it.
base::Error RepairSharedDirs();

}  // namespace kelvra::paths
