// Counting what a directory tree holds, as a backup or an import sees it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::userbackup {

struct treeCount {
  int64_t Files = 0;  // regular files of non-zero size, a file of several hard links once
  int64_t Bytes = 0;
};

// Walks dir without following links; `skip`, when set, is asked for every
// path relative to dir and leaves out what it accepts (a directory with all
// below it). A root that is itself a link counts nothing. The first error
// of the walk other than an entry that vanished is returned.
base::Result<treeCount> countTree(const std::string& dir, const std::function<bool(std::string_view)>& skip = nullptr);

}  // namespace kelvra::userbackup
