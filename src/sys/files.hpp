// Writing configuration files only when their content changes, and pruning
// the files and directories that are no longer wanted.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::sys {

// Whether anything changed on disk, and the error that ended the call (both
// may be set).
struct ChangeResult {
  bool changed = false;
  base::Error err;
};

// Writes `content` to `path` unless the file holds exactly those bytes (then
// nothing is touched, not even the mode). The new content goes to a
// temporary file in the same directory, created with `mode` (and the owner
// and group of the file it replaces), flushed and renamed over the path, so
// a crash never leaves a partial file and a secret is never readable under a
// looser mode. Missing parent directories are made with mode 0755.
ChangeResult WriteFileIfChanged(const std::string& path, std::string_view content, unsigned mode);
// WriteFileIfChanged for a file that belongs to `owner`: a new content is
// created with that owner and group and `mode` from the start, and a file
// already holding the content gets its owner, group and mode put right.
struct UnixIDs;
ChangeResult WriteOwnedFileIfChanged(const std::string& path, std::string_view content, unsigned mode,
                                     const UnixIDs& owner);

// Removes every entry of `dir` whose name is not in `keep` (a directory only
// when empty). A missing directory removes nothing. `changed` tells whether
// anything was removed, also when an error ends the walk.
ChangeResult RemoveStale(const std::string& dir, const std::set<std::string>& keep);
// Like RemoveStale, but a stale directory goes with everything below it.
ChangeResult RemoveStaleTree(const std::string& dir, const std::set<std::string>& keep);

// Makes `path` (its parents with 0755 where missing) a directory of root's
// with mode 0711, or puts an existing one right, through a descriptor that
// followed no link: the names of what lies in it (accounts', sites') are
// root's to list, while whoever knows a name still reaches it. The
// descriptor is handed back in `fd` when asked for (the caller closes it),
// else closed.
base::Error EnsureListlessDir(const std::string& path, int* fd = nullptr);

}  // namespace kelvra::sys
