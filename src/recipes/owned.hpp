// Writing a file of an installation that belongs to the account, as root,
// while the account may swap any directory of its tree for a link.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::recipes {

// The directory rel (plain names, "" for the installation itself) below
// the installation directory dir, as the file system has it: the
// installation reached as the engine's merge reaches it (below a home from
// the home, through links only that stay inside it, so no link the account
// places above the installation leads root into another account's tree),
// then each directory below it opened without following a link; a link
// there is "<path>: is a symbolic link; refusing to follow it out of the
// home directory". The descriptor is the caller's to close.
base::Result<int> openInstallationDir(const std::string& dir, std::string_view rel);

// Writes content as the file rel (a path below the installation directory
// dir, as the file system has it) and gives it mode and uid:gid. The
// directory of rel is reached by openInstallationDir; the file is opened in
// it with O_NOFOLLOW, created with
// the mode when it is missing, and only truncated once the open file is
// known to be a plain file of one name, so a link or a FIFO at its name, or
// a hard link to a file elsewhere, is refused untouched. Mode and owner are
// set through the open file (the owner retried while interrupted; a failure
// is "lchown <path>: <cause>"). A failed write or close returns its error.
base::Error laravelWriteOwned(const std::string& dir, std::string_view rel, std::string_view content, uint32_t mode,
                              int uid, int gid);

// Reads the file rel below the installation directory dir (as the file
// system has it) the same way: reached and opened without following a
// link, and only a plain file of one name, so root never copies a file from
// outside the installation into a file the account can read.
base::Result<std::string> readBeneath(const std::string& dir, std::string_view rel);

}  // namespace kelvra::recipes
