// Unix users and control groups of hosting accounts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace kelvra::sys {

struct UnixIDs {
  int uid = 0;
  int gid = 0;
};

// The user id and primary group id of a unix user, from the user database;
// "unix user <name> not found: <cause>" when there is none.
base::Result<UnixIDs> userIDs(std::string_view user);
// The name of the unix user of a user id, from the user database; "uid <uid>
// has no user account on this node" when there is none.
base::Result<std::string> userName(uid_t uid);

// Which names a whole read-through of the passwd database (getpwent to its
// end) answers for: a name it did not list is one that getpwnam would not
// find either. `nsswitch` is the text of /etc/nsswitch.conf;
// `userdbServices` the names in /run/systemd/userdb, the services
// nss-systemd asks (nullopt when that directory could not be listed). None
// unless there is a single passwd line of the sources files and systemd,
// without [status=action] items: files lists its whole file; systemd lists
// its drop-in records and every service it asks (the ones systemd ships that
// list their users) except io.systemd.Machine, which lists none of its "vu-"
// users, and it makes up root and nobody of its own.
class ReadThroughCover {
 public:
  ReadThroughCover(std::string_view nsswitch, const std::optional<std::vector<std::string>>& userdbServices);
  bool Covers(std::string_view name) const;

 private:
  bool any_ = false;      // the sources are all ones that list what they answer
  bool systemd_ = false;  // systemd among them
  bool machine_ = false;  // and it asks io.systemd.Machine
};

// The user database read through once, for a pass that looks up many users:
// a name it lists answers as getpwnam would (the first entry of a name, the
// name service's modules in their order). A name it does not list is
// unknown without asking again where the read-through went to its end and
// the ReadThroughCover of the machine's name service covers the name;
// otherwise it is looked up by userIDs, since a module may answer for names
// it does not enumerate. Either way a miss has userIDs' text. Holds what the
// database said when it was made: make one per pass.
class UserDirectory {
 public:
  UserDirectory();
  base::Result<UnixIDs> IDs(std::string_view user) const;

 private:
  std::map<std::string, UnixIDs, std::less<>> listed_;
  std::optional<ReadThroughCover> cover_;  // when the read-through went to its end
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
// A slice whose unit file exists but which systemd has not started yet
// (nothing of the account's ran in it so far) is started first. Nothing when
// the account has no slice; an error when the move into the unified
// hierarchy failed or the slice is only in v1 controllers' trees.
base::Error placeInAccountSlice(pid_t pid, std::string_view account);
// The cgroup.procs files of the account's worker group in every hierarchy
// that holds her slice (the groups made when missing), for a child to enter
// before it starts anything (Command::cgroups); empty when she has no slice.
std::vector<std::string> accountSliceProcs(std::string_view account);
// Has systemd start the account's slice when its unit file exists but it has
// no group yet, so that a process placed in it right after its start is
// moved before it has started others: true when the slice has a group.
bool startAccountSlice(std::string_view account);
// A run's group of its own below the account's slice (named `group`, never
// the worker group's name), in every hierarchy that holds her slice, so her
// slice's limits hold for it: its cgroup.procs files, made when missing, for
// a child to enter before its exec (Command::cgroups) or a process to be
// moved into; empty when she has no slice.
std::vector<std::string> accountRunGroupProcs(std::string_view account, std::string_view group);
// Ends such a run: kills every process of the group in every hierarchy
// (what it forks meanwhile too) until none is left, and removes the group;
// false when something was still there once `within` had passed.
bool endAccountRunGroup(std::string_view account, std::string_view group, base::Duration within);
// Whether the run's group holds no process (or is gone).
bool accountRunGroupEmpty(std::string_view account, std::string_view group);
// Ends every run group whose name begins with `prefix` below any account's
// slice: those a process that is gone had started.
void endAccountRunGroups(std::string_view prefix, base::Duration within);
// Removes the account's worker groups; a group that still holds processes stays.
void removeAccountSliceScope(std::string_view account);

}  // namespace kelvra::sys
