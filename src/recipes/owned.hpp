// Writing a file of an installation that belongs to the account, as root,
// while the account may swap any directory of its tree for a link.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::recipes {

// Writes content as the file rel (a path below the installation directory
// dir, as the file system has it) and gives it mode and uid:gid. The
// directory of rel is reached from dir without following a link on the way
// (openDirStrict); the file is opened in it with O_NOFOLLOW, created with
// the mode when it is missing, and only truncated once the open file is
// known to be a plain file of one name, so a link or a FIFO at its name, or
// a hard link to a file elsewhere, is refused untouched. Mode and owner are
// set through the open file (the owner retried while interrupted; a failure
// is "lchown <path>: <cause>"). A failed write or close returns its error.
base::Error laravelWriteOwned(const std::string& dir, std::string_view rel, std::string_view content, uint32_t mode,
                              int uid, int gid);

}  // namespace kelvra::recipes
