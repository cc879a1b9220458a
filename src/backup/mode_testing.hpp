// Test-only: the permission bits the node's backup files and directories are
// left with.
#pragma once

#include <sys/stat.h>

#include <string>

namespace kelvra::backup::testing {

// The permission bits of path (of its target, for a link), or 0 if there is
// nothing there.
inline unsigned modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace kelvra::backup::testing
