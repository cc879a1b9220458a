// The node's directories that several subsystems make, and the one mode
// each is made with, whichever of them comes first (base::MkdirAll asks).
#pragma once

#include <string_view>

namespace kelvra::paths {

// 0755 for /var/lib/kelvra (the web server reads the ACME challenges and
// pages below it) and /run/kelvra (accounts reach their socket there); 0
// for every other path, which takes its maker's mode.
unsigned SharedDirMode(std::string_view dir);

}  // namespace kelvra::paths
