// Copying application trees (restore points, release placement, overlays):
// the copy mode and the room it needs, and the tree and file copy.
//
// The copy never shares a file with its source: on the source's own
// filesystem each file is cloned (FICLONE, where the filesystem can share
// extents copy-on-write) and copied otherwise, so rewriting a live file in
// place never changes a restore point. Trees are walked with the home
// door's walker (homedoor::WalkAt): no symbolic link is followed, an entry
// swapped for another meanwhile is passed over, and a bounded number of
// directories is held open on either side however deep the tree, so a copy
// of a chain of 10,000 directories is as whole as one of ten. A copy that
// could not take an entry that is there (a directory it could not read, a
// file it could not open) fails and names it: a copy is whole or it is an
// error.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"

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
// The inodes kept free beyond what a copy makes: what the byte floor and
// headroom above hold at ext4's default of one inode per 16 KiB.
inline constexpr int64_t kCloneInodeFloor = kCloneFloor / (16 << 10);
inline constexpr int64_t kCopyInodeHeadroom = kCopyHeadroom / (16 << 10);

// What a copy of a tree writes: the blocks its directories and regular
// files hold (a sparse file counts what it holds, as the copy keeps its
// holes), and one inode for each directory, regular file and link.
// Devices, pipes and sockets, which the copy passes over, count nothing.
struct AppWeight {
  int64_t bytes = 0;
  int64_t inodes = 0;
};
// Weighs the tree at `name` in the directory open at dir (`path` in
// messages) by the walk the copy makes; a directory that cannot be read
// fails the weighing as it would fail the copy.
base::Result<AppWeight> appTreeSizeAt(int dir, const std::string& name, const std::string& path);
// The same for a tree named by its path (the directories above it trusted).
base::Result<AppWeight> appTreeSize(const std::string& dir);

// How a copy of the tree at `name` in the directory open at srcDir (`src`
// in messages) into directory dst (created 0700 when missing) is made, or
// insufficient_space when dst's filesystem lacks the bytes or the inodes
// it needs.
base::Result<AppCopyMode> appCopyModeFor(int srcDir, const std::string& name, const std::string& src,
                                         const std::string& dst);
// The same for a source named by its path.
base::Result<AppCopyMode> appCopyModeFor(const std::string& src, const std::string& dst);
// Whether both paths (links followed) lie on one device.
base::Result<bool> appSameFilesystem(const std::string& a, const std::string& b);
// Bytes available to unprivileged users on the path's filesystem (saturating).
base::Result<int64_t> appFreeBytes(const std::string& path);
// Inodes available to unprivileged users there; -1 for a filesystem that
// keeps no count of them (it makes inodes as it needs them).
base::Result<int64_t> appFreeInodes(const std::string& path);
// Whether files cloned inside this directory share their extents.
bool appCanClone(const std::string& dir);

// A descriptor of the copy's walk, closed when it goes out of scope.
using AppFd = base::Fd;

struct CopyResult {
  int64_t files = 0;
  int64_t bytes = 0;
  base::Error err;
};

// Who a copied link belongs to: the source link's owner unless uid is set.
struct AppOwner {
  int uid = -1, gid = -1;
};

// Copies src to dst. `excluded` holds paths relative to `base`; an entry
// whose cleaned path is one of them is left out, a directory with all below
// it. Directories are made 0700 and then given their bits and owners, files
// their bits (set-id and sticky bits dropped), owners and modification time,
// links their text and owners; devices, pipes and sockets are passed over.
// An entry that is there and cannot be taken fails the copy with "the copy
// of <src> is not whole: <entry>: <cause>", and so does an entry that cannot
// be written.
CopyResult appCopyTree(const std::string& src, const std::string& dst, const std::vector<std::string>& excluded,
                       const std::string& base, bool clone);
// The same between directory descriptors: srcRel below srcDir (a path of
// plain directories, never followed through a link) to dstRel below dstDir
// (missing directories on the way made 0700). `excludedFull` holds cleaned
// paths compared with `srcName` joined to each entry's path below srcRel.
CopyResult appCopyTreeAt(int srcDir, const std::string& srcRel, int dstDir, const std::string& dstRel,
                         const std::set<std::string>& excludedFull, const std::string& srcName, bool clone,
                         AppOwner linkOwner = {});
// Gives the directory open at `dir` and everything below it to uid:gid from
// that descriptor: links are changed themselves, never followed, and no
// directory is entered through one (the safe form of `chown -R` over a tree
// an account can change meanwhile). The first error, after the whole walk.
base::Error appChownTreeAt(int dir, uid_t uid, gid_t gid);
// One regular file from its open descriptor to a new file `name` in dstDir
// (an entry standing there is removed first and the file made anew, so a
// link, FIFO or another's file put there meanwhile is never written
// through): bytes copied.
base::Result<int64_t> appCopyFile(int srcFd, const struct stat& st, int dstDir, const std::string& name, bool clone);

// The path cleaned as Go's filepath.Clean.
std::string appCleanPath(const std::string& path);
// Removes the entry `name` in dir with everything below it, never
// following a link and holding a bounded number of directories open
// (homedoor::RemoveAt); a missing entry is no error.
base::Error appRemoveAt(int dir, const std::string& name);
// The same for a tree of the node's own named by its path (a restore point).
base::Error appRemovePath(const std::string& path);
// Closes a private work directory that an account owns: empties it through
// the descriptor kept since it was made (dirFd; never following a link),
// closes that, removes the emptied directory `name` from homeFd and closes
// that too. Either descriptor may be -1; both are -1 afterwards. Errors are
// ignored.
void appCloseWorkDir(int& dirFd, int& homeFd, const std::string& name);
// The sorted entry names of an open directory ("." and ".." left out).
base::Result<std::vector<std::string>> appListDir(int dir);
// Gives the open directory and everything below it to uid:gid, as chown -R
// would, without ever following a link (homedoor::ChownAt): a link is
// changed itself, never its target, and a directory swapped for a link
// meanwhile is not entered. The first failure ends the walk.
base::Error appHandOverTree(int dir, int uid, int gid);

}  // namespace kelvra::appengine
