// Test-only: moves the root of the paths module. Never included by shipped code.
#pragma once

#include <string>

namespace kelvra::paths {

// Sets the root prefix ("" restores the real one). Call before any path is used.
void SetRootForTesting(std::string root);

}  // namespace kelvra::paths
