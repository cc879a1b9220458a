// Copying a tree root staged (in a directory only root can reach) into a
// tree an account owns, as the account.
#pragma once

#include <string>

#include "base/error.hpp"
#include "sys/account.hpp"

namespace kelvra::homedoor {

// Gives the staged tree open at `fd` to the account `user` (by descriptor,
// never through a link), then runs rsync -aH of it into `dest` as the
// account (uid and gid, no supplementary groups), as every program of hers
// runs (sys::runAsAccountUser: in her slice, and in her cage on a node that
// isolates accounts, so `dest` lies in her home), so a link the account
// planted in `dest` leads nowhere it could not write itself. With
// `relative`, only that path below the staged directory, recreated below
// `dest` (--relative). rsync's failure reads "<exit error>: <its standard
// error>".
//
// The copy may rightly take hours, but not stall: rsync reports its
// progress as it goes, and once nothing has moved for copyIdleBound() (she
// stopped her rsync, or it hangs) its whole group is killed and the copy
// fails with "rsync as <user> made no progress for <bound> and was stopped".
base::Error CopyAsAccount(int fd, const std::string& dest, const std::string& user, const sys::UnixIDs& ids,
                          const std::string& relative = "");

// How long a copy as the account may go without progress; tests shorten it.
base::Duration& copyIdleBound();

}  // namespace kelvra::homedoor
