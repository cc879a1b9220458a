// Making directories beneath a door: every directory root makes in an
// account's tree belongs to the account.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "base/error.hpp"
#include "homedoor/door.hpp"

namespace kelvra::homedoor {

// Opens the directory rel beneath the door (as Door::OpenDir), making each
// missing directory on the way first: mkdirat in the directory above, then
// opened by the door's rules and given to uid:gid with `mode` through its
// own descriptor. Directories already there are left as they are; a link or
// a non-directory on the way, or a name that leaves the tree, is the door's
// refusal.
base::Result<Fd> MakeDirs(const Door& door, std::string_view rel, int uid, int gid, mode_t mode);

}  // namespace kelvra::homedoor
