// Unix users and control groups of hosting accounts.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.hpp"

namespace kelvra::sys {

struct UnixIDs {
  int uid = 0;
  int gid = 0;
};

// The user id and primary group id of a unix user, from the user database;
// "unix user <name> not found: <cause>" when there is none.
base::Result<UnixIDs> userIDs(std::string_view user);

// The id of a unix group; "unix group <name> not found: <cause>" when there
// is none.
base::Result<int> groupID(std::string_view group);

// The account's worker group
// /sys/fs/cgroup/kelvra.slice/kelvra-<account>.slice/kelvra-userbackup.
std::string accountScopeDir(std::string_view account);
// Moves the process into the account's worker group, creating the group
// (the account's slice must exist). Reports nothing: a process that cannot
// be moved stays in its parent's group.
void placeInAccountSlice(pid_t pid, std::string_view account);
// Removes the account's worker group; a group that still holds processes stays.
void removeAccountSliceScope(std::string_view account);

}  // namespace kelvra::sys
