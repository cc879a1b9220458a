// Copying a tree root staged (in a directory only root can reach) into a
// tree an account owns, as the account.
#pragma once

#include <string>

#include "base/error.hpp"
#include "sys/account.hpp"

namespace kelvra::homedoor {

// Gives the staged tree open at `fd` to the account (by descriptor, never
// through a link), then runs rsync -aH of it into `dest` as the account
// (uid and gid, no supplementary groups), so a link the account planted in
// `dest` leads nowhere it could not write itself. With `relative`, only that
// path below the staged directory, recreated below `dest` (--relative).
// rsync's failure reads "<exit error>: <its standard error>".
base::Error CopyAsAccount(int fd, const std::string& dest, const sys::UnixIDs& ids, const std::string& relative = "");

}  // namespace kelvra::homedoor
