#pragma once

#include <unistd.h>

#include <string>

namespace kelvra::task {

// A line of the runner's and the store's own diagnostics on standard error,
// written whole.
inline void diag(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(2, l.data(), l.size());
}

}  // namespace kelvra::task
