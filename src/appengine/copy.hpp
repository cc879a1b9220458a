// Copying application trees (restore points, release placement, overlays):
// the copy mode and the space it needs, and the tree and file copy.
//
// The copy never shares a file with its source: on the source's own
// filesystem each file is cloned (FICLONE, where the filesystem can share
// extents copy-on-write) and copied otherwise, so rewriting a live file in
// place never changes a restore point. The walk goes from directory
// descriptors and never follows a symbolic link: every source is opened with
// O_NOFOLLOW beside the directory it was listed in and copied only when it
// is still the entry the walk saw (same device and inode), so an entry
// swapped for a link meanwhile is passed over.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kelvra::appengine {

// The least free space on the installation's own filesystem when files are
// cloned, and the headroom demanded beyond the installation's size when they
// are copied.
inline constexpr int64_t kCloneFloor = 64LL << 20;
inline constexpr int64_t kCopyHeadroom = 512LL << 20;

struct AppCopyMode {
  std::string mode = "copy";  // what a restore point records
  bool clone = false;         // files are cloned where the filesystem can
};
// How a copy of directory S into directory D (created 0700 when missing) is
// made, or insufficient_space.
base::Result<AppCopyMode> appCopyModeFor(const std::string& src, const std::string& dst);
// Whether both paths (links followed) lie on one device.
base::Result<bool> appSameFilesystem(const std::string& a, const std::string& b);
// Bytes available to unprivileged users on the path's filesystem (saturating).
base::Result<int64_t> appFreeBytes(const std::string& path);
// Sizes of the regular files below a directory (links not followed;
// unreadable entries passed over).
base::Result<int64_t> appTreeSize(const std::string& dir);
// Whether files cloned inside this directory share their extents.
bool appCanClone(const std::string& dir);

// A descriptor of the copy's walk, closed when it goes out of scope.
struct AppFd {
  int fd = -1;
  explicit AppFd(int f = -1) : fd(f) {}
  AppFd(AppFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  AppFd(const AppFd&) = delete;
  AppFd& operator=(const AppFd&) = delete;
  ~AppFd();
};

struct CopyResult {
  int64_t files = 0;
  int64_t bytes = 0;
  base::Error err;
};

// Copies src to dst. `excluded` holds paths relative to `base`; an entry
// whose cleaned path is one of them is left out, a directory with all below
// it. Directories are made 0700 and then given their bits and owners, files
// their bits (set-id and sticky bits dropped), owners and modification time,
// links their text; devices, pipes and sockets are passed over.
CopyResult appCopyTree(const std::string& src, const std::string& dst, const std::vector<std::string>& excluded,
                       const std::string& base, bool clone);
// The same between directory descriptors: srcRel below srcDir (a path of
// plain directories, never followed through a link) to dstRel below dstDir
// (missing directories on the way made 0700). `excludedFull` holds cleaned
// paths compared with `srcName` joined to each entry's path below srcRel.
CopyResult appCopyTreeAt(int srcDir, const std::string& srcRel, int dstDir, const std::string& dstRel,
                         const std::set<std::string>& excludedFull, const std::string& srcName, bool clone);
// Gives the directory open at `dir` and everything below it to uid:gid from
// that descriptor: links are changed themselves, never followed, and no
// directory is entered through one (the safe form of `chown -R` over a tree
// an account can change meanwhile). The first error, after the whole walk.
base::Error appChownTreeAt(int dir, uid_t uid, gid_t gid);
// One regular file from its open descriptor to a new file `name` in dstDir
// (an entry standing there is replaced, a link never followed): bytes copied.
base::Result<int64_t> appCopyFile(int srcFd, const struct stat& st, int dstDir, const std::string& name, bool clone);

// The path cleaned as Go's filepath.Clean.
std::string appCleanPath(const std::string& path);
// Removes the entry `name` in dir with everything below it, never
// following a link; a missing entry is no error.
base::Error appRemoveAt(int dir, const std::string& name);
// Closes a private work directory that an account owns: empties it through
// the descriptor kept since it was made (dirFd; never following a link),
// closes that, removes the emptied directory `name` from homeFd and closes
// that too. Either descriptor may be -1; both are -1 afterwards. Errors are
// ignored.
void appCloseWorkDir(int& dirFd, int& homeFd, const std::string& name);
// The sorted entry names of an open directory ("." and ".." left out).
base::Result<std::vector<std::string>> appListDir(int dir);
// Gives the open directory and everything below it to uid:gid, as chown -R
// would, without ever following a link: entries are changed with fchownat
// (AT_SYMLINK_NOFOLLOW, so a link itself and never its target) and
// subdirectories entered with openat(O_NOFOLLOW), so one swapped for a link
// meanwhile is passed over. The first failure ends the walk.
base::Error appHandOverTree(int dir, int uid, int gid);

}  // namespace kelvra::appengine
