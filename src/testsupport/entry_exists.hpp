#pragma once

#include <sys/stat.h>

#include <string>

namespace kelvra::testing {

// Whether the path names an entry, the link itself for a symbolic link (a
// dangling one counts).
inline bool EntryExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace kelvra::testing
