// Removing a directory tree without ever following a link.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::account {

// Deletes path with everything below it, descriptor-relative: a symbolic
// link anywhere in the tree (the path itself included) is removed, never its
// target. A missing path is no error; otherwise the first failure ends the
// call, as "unlinkat <path>: <reason>".
base::Error removeTree(const std::string& path);

// Deletes rel below base the same way, reaching it only through real
// directories: a symbolic link on the way to it is refused with
// openDirStrict's error and nothing is removed. A missing path is no error.
base::Error removeTreeBeneath(const std::string& base, std::string_view rel);

}  // namespace kelvra::account
