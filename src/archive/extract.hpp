// Reading account archives: the manifest by the one acceptance rule, and
// unpacking entries beneath a directory so that none can write, link or
// read outside it.
//
// Beneath the extraction root nothing is reached by path: every directory
// is opened from a descriptor of the root, one component at a time with
// O_NOFOLLOW, so a link the archive planted (or composed from several links
// that each look harmless) is never followed. A file entry's destination is
// removed, whatever it is, and created anew with O_EXCL; a hard link is made
// with linkat between such descriptors, and only to a regular file reached
// that way. Later readers of an unpacked archive open its files with
// openStaged, by the same rule.
//
// Nothing here is shared between threads; the callers that extract hold the
// node write lock, readers of the manifest may run beside them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "archive/meta.hpp"
#include "archive/safepath.hpp"
#include "base/error.hpp"

namespace kelvra::archive {

// Finds the top-level meta.json ("./meta.json" too) wherever it stands and
// accepts the archive by its format and schema version. `shown` is the file
// as the caller was given it, which messages name where `path` reaches it
// another way (its descriptor, /proc/self/fd/N, or a copy); `path` itself
// when empty.
base::Result<AccountMeta> readArchiveMeta(const std::string& path, const std::string& shown = "");

// One entry header of an archive, its name cleaned ("a/b", no "./" or
// trailing slash).
struct archiveHeader {
  std::string Name;
  bool Dir = false;
  bool Regular = false;
  int64_t Size = 0;
  uint32_t Mode = 0;    // the nine permission bits
  int64_t ModTime = 0;  // seconds since 1970
};

// Calls `visit` with every header of the tar at `path`, in order, reading
// headers only (contents are skipped, by seeking where the file allows).
// The visitor's error stops the scan and is returned; so is a read error.
base::Error scanArchive(const std::string& path, const std::function<base::Error(const archiveHeader&)>& visit);
// How many scans have started in this process (for tests and benchmarks).
int64_t archiveScans();

// The members of an archive left out of an extraction (a device, a FIFO,
// a link that would lead out of the tree), said rather than dropped
// silently: every one is counted, the first few are named.
class leftOutMembers {
 public:
  void add(std::string_view name, std::string_view why);
  bool empty() const { return count_ == 0; }
  // "3 member(s) of the archive were left out: a (a FIFO), b (...) and 1
  // more", or nothing when none was.
  std::vector<std::string> warnings() const;

 private:
  static constexpr size_t kNamed = 10;
  int64_t count_ = 0;
  std::vector<std::string> named_;
};
// What a member of `type` (its file-type bits) is, for leftOutMembers:
// "a FIFO", "a device node", "a socket", "a hard link" for hard.
std::string memberKind(mode_t type, bool hard = false);

// Says, by an entry's cleaned name, whether to extract it.
using entrySelector = std::function<bool(std::string_view name)>;

// How an account's restore takes the archive's symbolic links: by where
// they point once restored (linkStaysInHome) rather than by the archive's
// own tree. A link that stays in the account's home is made as it is (an
// absolute `~/public_html -> /home/<account>/domains/...` included: it is
// never followed while restoring); any other is left out and named.
struct homeLinks {
  std::string home;                  // "/home/<account>", as link texts name it
  std::vector<std::string> leftOut;  // one warning line each
  linkTable taken;                   // the links made so far, to judge the next by
};

// Unpacks the entries the selector accepts (all without one) beneath `dir`,
// created 0700 when missing. A hard link whose target was not selected is
// made in a second pass, from the target's content. Devices, FIFOs and
// sockets are left out, and told to `leftOut` when given, and so is a hard
// link to what the archive does not hold as a regular file (without
// `leftOut`, such a link is a refusal). Stops at the first
// refusal or write error; what was written stays, and is the caller's.
// Without `links`, a link that leaves the archive's own tree is a refusal.
base::Error extractSelected(const std::string& archive, const std::string& dir,
                            const entrySelector& select = nullptr, homeLinks* links = nullptr,
                            leftOutMembers* leftOut = nullptr);

// The checks extractSelected makes of every entry, made without writing
// anything (a restore's dry run): names that escape, hard links to what is
// no regular entry, links judged as `links` says, entries below a link or a
// file the archive made. The first refusal, as the extraction would give it;
// with `leftOut`, what the extraction leaves out is told to it.
base::Error vetArchive(const std::string& archive, homeLinks* links = nullptr, leftOutMembers* leftOut = nullptr);

// Creates the directories from `root` down to `dir` (a path beneath it)
// that are missing, with `mode`; refuses a link or a non-directory on the way.
base::Error mkdirNoFollow(const std::string& root, const std::string& dir, mode_t mode);

// Removes a stage directory with everything an archive put in it, by
// descriptor and however deep it goes (homedoor::RemoveAt); ignores failure.
void removeStage(const std::string& dir);

// Removes `path` when it is itself a symbolic link; ignores failure.
void removeIfSymlink(const std::string& path);

// A regular file of an unpacked archive (or any staged tree), opened for
// reading from `root` without following a link anywhere on the way; an
// error for a link, a missing file or anything that is not a plain file.
base::Result<int> openStaged(const std::string& root, std::string_view name);
// A directory of a staged tree (the root itself for an empty name) opened
// by the same rule; an error for a link or anything that is not a directory.
base::Result<int> openStagedDir(const std::string& root, std::string_view name);

}  // namespace kelvra::archive
