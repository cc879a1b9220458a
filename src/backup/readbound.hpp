// What a node backup's restic may read beyond what the weighing saw
// (holes.hpp): a read is charged to the file read, never to restic's
// process, whose reads of its own packs, index and cache say nothing of
// anyone's files.
//
// A file no one changed since the weighing began is read up to the size the
// weighing saw, which it judged: it is never over. A file made or changed
// since (its ctime, which no account sets, says so) is read up to what it
// holds on disk, which her quota bounds, and its holes, which nothing does:
// restic reads them as zero bytes. So the holes of a part's changed files,
// each file counted once at the most it was seen with, may reach
// kGrownHoles; past it the part is over, named with the file, and the node
// backup leaves it out of its next try. New data, however much, never is.
//
// Which file restic reads is its own word at each progress report (its
// current files) checked against the files its process holds open. A file
// found open at a name restic gave is paired with that name's part for the
// rest of the run, so once she swaps it for another at that name, or moves
// it away, it is still charged there. One never found at its name (moved
// before a report saw it) is charged to the swapped name it was removed
// at, or to one in the part it lies in now, or in the part of the account
// whose file it is (the owner of the part's directory); never to a name
// of another part swapped beside it, which is charged nothing. A part none
// of whose files changed is never over. Not thread-safe: one backup's
// reader feeds it.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backup/holes.hpp"
#include "backup/restic.hpp"

namespace kelvra::backup {

// The holes the files of one part changed during a run may hold in all.
inline constexpr int64_t kGrownHoles = kHomeHoles;

class ReadBound {
 public:
  // The status of what lies at an absolute path now, a link not followed
  // anywhere on the way; nothing when nothing does (or it cannot be told).
  using Look = std::function<std::optional<struct stat>(const std::string& path)>;
  // What lies at a path of a part, through its door (homedoor); the part's
  // own directory at its path.
  static std::optional<struct stat> LookNoFollow(const std::string& path);
  // The time a weighing starts at, less a second: the file system stamps
  // a change by a clock that runs up to a tick behind.
  static struct timespec Start();

  // Files changed at or after `since` (Start, before the weighing) are
  // judged; `look` defaults to LookNoFollow.
  explicit ReadBound(struct timespec since, Look look = {});

  // Takes one progress report: true once a part is over.
  bool Take(const resticProgress& p);

  // A part whose files changed during the run hold holes past kGrownHoles:
  // the file restic was reading there when it was found.
  struct Over {
    std::string part;   // its directory
    std::string owner;  // whose files; empty for the node's
    std::string file;   // as restic named it
    int64_t size = 0;   // that file's, as restic had it open
    int64_t held = 0;   // what its blocks hold
    int64_t holes = 0;  // of the part's changed files, in all
  };
  const std::vector<Over>& over() const { return over_; }

 private:
  bool changed(const struct stat& st) const;
  // A name restic gave, with its part (and the owner of the file found
  // there).
  struct Paired {
    PartWeight part;
    std::string file;
    uid_t uid = 0;
  };
  // The swapped name an open file restic holds at no name it gave was
  // read at, if any can be told.
  const Paired* nameOf(const resticOpen& o, const std::vector<Paired>& swapped) const;
  struct Charge {
    std::string owner;
    std::map<std::pair<dev_t, ino_t>, int64_t> holes;  // each changed file's most
    int64_t total = 0;
  };
  struct timespec since_;
  Look look_;
  std::map<std::string, Charge> parts_;  // by directory
  std::map<std::pair<dev_t, ino_t>, Paired> paired_;  // each file's first name
  std::set<std::string> over_parts_;
  std::vector<Over> over_;
};

}  // namespace kelvra::backup
