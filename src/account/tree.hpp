// Removing a directory tree without ever following a link.
#pragma once

#include <string>

#include "base/error.hpp"

namespace kelvra::account {

// Deletes path with everything below it, descriptor-relative: a symbolic
// link anywhere in the tree (the path itself included) is removed, never its
// target. A missing path is no error; otherwise the first failure ends the
// call, as "unlinkat <path>: <reason>".
base::Error removeTree(const std::string& path);

}  // namespace kelvra::account
