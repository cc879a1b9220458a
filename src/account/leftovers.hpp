// What a unix user may still own on the node once its home is gone.
//
// Besides its home, an account can leave things only where any user can
// write: every world-writable directory of the node's local file systems
// (the temporary directories, /run/lock, /dev/shm with the POSIX shared
// memory and semaphores, /dev/mqueue with the POSIX message queues, PHP's
// session directories, a crash directory, whatever else the machine has),
// the spools that set-group-id programs write her files into (cron's and
// at's, the mail spool, Postfix's mail drop), a directory that is her own
// anywhere (/run/user/<uid>), and the kernel's System V shared memory,
// message queues and semaphores. All of it keeps the account's uid, and a
// uid handed to the next account would give it those (and with them a
// departed customer's secrets), so removal clears them and account creation
// never takes a uid that still owns one.
//
// The search is not a fixed list: it walks every local file system from its
// mount point, entering only directories that others may pass through (a
// place nobody else reaches is no place anyone could leave a file), never
// following a link and never leaving the file system it walks (each mount is
// walked on its own). It is bounded: kScanDepth levels below a mount point
// and kScanEntries entries in all; a search cut by the bound says so, and
// neither a removal nor the uid check takes a cut search for a clean one.
//
// Nothing here keeps state; the callers hold the node write lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kelvra::account {

inline constexpr int kScanDepth = 16;
inline constexpr size_t kScanEntries = 1'000'000;

// The places any user can write to, as this machine has them now (paths::At
// applied): the world-writable directories the search finds and the spools
// that exist, in the order found.
std::vector<std::string> sharedPlaces();

// Removes every entry of `uid` in the shared places (a directory with all
// below it; a file system mounted on a directory of hers is detached first)
// and every System V object it owns or made. What could not be removed (at
// most ten, "<path>: <reason>"), and a note when the search was cut by its
// bound, are returned; an empty list when nothing of the uid is left.
std::vector<std::string> removeFilesOf(uid_t uid);

// The uids that own something in the shared places, a directory anywhere
// the search went, a System V object, or a home directory itself
// (/home/<name>), each with the first such thing found. `cut` (when given)
// tells whether the search stopped at its bound.
std::map<uid_t, std::string> uidsHoldingFiles(bool* cut = nullptr);

// The System V objects (shared memory, message queues, semaphore sets) of
// the kernel's tables, from /proc/sysvipc: kind ("shm", "msg", "sem"), id,
// and the owner's and the creator's uid.
struct SysVObject {
  std::string kind;
  int id = -1;
  uid_t uid = 0;
  uid_t cuid = 0;
  std::string Name() const;  // "System V shared memory 32769"
};
std::vector<SysVObject> sysvObjects();
// One table of /proc/sysvipc as text (its header names the columns).
std::vector<SysVObject> parseSysV(const std::string& kind, const std::string& table);

}  // namespace kelvra::account
