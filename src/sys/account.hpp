// Unix users and control groups of hosting accounts.
#pragma once

#include <map>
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

// The user database read through once, for a pass that looks up many users:
// a name it lists answers as getpwnam would (the first entry of a name, the
// name service's modules in their order); a name it does not list is looked
// up by userIDs, since a module may answer for names it does not enumerate.
// Holds what the database said when it was made: make one per pass.
class UserDirectory {
 public:
  UserDirectory();
  base::Result<UnixIDs> IDs(std::string_view user) const;

 private:
  std::map<std::string, UnixIDs, std::less<>> listed_;
};

// The id of a unix group; "unix group <name> not found: <cause>" when there
// is none.
base::Result<int> groupID(std::string_view group);

// The account's worker group
// /sys/fs/cgroup/kelvra.slice/kelvra-<account>.slice/kelvra-userbackup.
std::string accountScopeDir(std::string_view account);
// Moves the process into the account's worker group in every hierarchy that
// holds the account's slice, creating the group there: the unified one at
// /sys/fs/cgroup, or on a hybrid host the one at /sys/fs/cgroup/unified and
// the v1 controllers' own (memory, pids, cpu, blkio), where the limits are.
// Nothing when the account has no slice; an error when the move into the
// unified hierarchy failed or the slice is only in v1 controllers' trees.
base::Error placeInAccountSlice(pid_t pid, std::string_view account);
// Removes the account's worker groups; a group that still holds processes stays.
void removeAccountSliceScope(std::string_view account);

}  // namespace kelvra::sys
