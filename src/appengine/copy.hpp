// Copying an application tree: directories recreated with their modes and
// owners, symbolic links recreated, regular files copied with their modes and
// owners (or hard-linked), anything else skipped. The first error ends the copy.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "base/error.hpp"

namespace kelvra::appengine {

struct CopyResult {
  int64_t files = 0;
  int64_t bytes = 0;
  base::Error err;
};

// Copies `src` to `dst` (created when missing). `skip` holds paths relative
// to `base` (itself a prefix of `src`) that are left out with all below them.
CopyResult appCopyTree(const std::string& src, const std::string& dst, const std::set<std::string>& skip,
                       const std::string& base, bool hardlink);

}  // namespace kelvra::appengine
