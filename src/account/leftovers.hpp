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
// departed customer's secrets), so removal clears what it finds; that no
// uid is handed to a second account is kept apart (uids.hpp), since the
// search cannot promise to find everything.
//
// The search is not a fixed list: it walks every local file system from its
// mount point, entering only directories that others may pass through (a
// place nobody else reaches is no place anyone could leave a file), never
// following a link and never leaving the file system it walks (each mount is
// walked on its own). It is bounded: kScanDepth levels below a mount point,
// and each uid met has a share of its own of kScanEntries entries it owns,
// each inode counted once however many names link to it (root's are not
// counted). A uid past its share is cut: its further entries are not taken
// (its directories are still walked, for what others left in them), while
// the search goes on for everyone else; so one account's names, and its
// links to one inode, cost only its own removal, which is refused with the
// files it left named, never another's.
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

// The share of each uid in a search (kScanEntries); tests lower it.
size_t& leftoverShare();

// The places any user can write to, as this machine has them now (paths::At
// applied): the world-writable directories the search finds and the spools
// that exist, in the order found.
std::vector<std::string> sharedPlaces();

// Removes every entry of `uid` in the shared places (a directory with all
// below it; a file system mounted on a directory of hers is detached first)
// and every System V object it owns or made. What could not be removed (at
// most ten, "<path>: <reason>"), and a note naming the first of its files
// left when its share of the search ran out, are returned; an empty list
// when nothing of the uid is left. `notSearched` (when given) says where the
// search could not look, empty when it looked everywhere: a directory
// deeper than kScanDepth that an account could write below, one it could
// not open, one closed by its mode that an access list opens to others.
// What lies there is not removed; it keeps a uid no account is given again
// (uids.hpp).
std::vector<std::string> removeFilesOf(uid_t uid, std::string* notSearched = nullptr);

// Empties the kernel keyrings that outlive the uid's processes and would
// pass to the next account on the uid: its persistent keyring (kept three
// days after its last use, whether or not the user exists; emptied and
// invalidated) and its user and user-session keyrings (kept with the user
// namespace). The user keyrings are reached from a child process of ours
// on the uid, which is killed after 5 s (the uid's own processes may stop
// it). Nothing to do where the kernel, or a container's filter, offers no
// keyrings.
base::Error clearKeyringsOf(uid_t uid);

// The uids that own something in the shared places, a directory anywhere
// the search went, a System V object, or a home directory itself
// (/home/<name>), each with the first such thing found. `cut` (when given)
// tells whether some uid's share ran out (that uid is in the map all the
// same).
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
