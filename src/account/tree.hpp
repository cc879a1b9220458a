// Removing and visiting a directory tree without ever following a link.
#pragma once

#include <sys/stat.h>

#include <functional>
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

// Visits the tree at root as root may safely do in a home an account owns:
// descriptor-relative, depth first, each directory's entries in byte order,
// the root itself first (rel "."). Every directory is opened with
// openat(O_NOFOLLOW|O_DIRECTORY) from the one above, so a directory swapped
// for a link after it was examined fails its open (a `fail` call) and is
// never entered; entries are examined with statx without following links,
// without automounting and from cached attributes (a network or FUSE mount
// placed in the tree answers without being asked, so it cannot hold the
// walk). The walk is iterative and holds a bounded number of descriptors
// whatever the depth (homedoor::WalkAt); a level that cannot be opened is a
// `fail` call.
struct TreeVisitor {
  // An entry that could be examined; rel joins the names below root with
  // "/". For a directory, true enters it.
  std::function<bool(const std::string& rel, const struct stat& st)> visit;
  // A directory that could not be opened or read (errno), skipped.
  std::function<void(const std::string& rel, int err)> fail;
};
// Fails only when root cannot be examined or opened: "lstat <root>: ..." or
// "open <root>: ..." (a link at root is refused, ELOOP).
base::Error walkTree(const std::string& root, const TreeVisitor& v);

}  // namespace kelvra::account
