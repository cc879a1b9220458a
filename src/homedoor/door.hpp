// The one way root reaches inside a tree an account owns.
//
// Everything below /home/<user>, and every tree an account uploaded, cloned,
// imported or had restored, is the account's: any name there may be a
// symbolic link (to /dev/zero, /etc/shadow or another home), a FIFO, a device
// node, a directory where a file is expected, a file of another owner or a
// sparse file of any size, and it may change between two calls. A Door opens
// the top of such a tree once (a home, or a document root or installation
// reached from its home through links that stay inside the home, as the
// panel places sites) and reaches everything beneath it by descriptor:
//
//   - a name is resolved from the top with openat2(RESOLVE_BENEATH |
//     RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS), or one component at a
//     time with O_NOFOLLOW where the kernel has no openat2, so no link is
//     followed, not even one that stays inside; ".." and absolute names are
//     refused before anything is opened;
//   - a file is examined without following (fstatat), opened O_NONBLOCK (a
//     FIFO or a device never holds the caller) and checked again with fstat
//     to be the same regular file, owned as expected, within the size cap
//     every read carries;
//   - removal and chown act on the entries themselves (unlinkat, fchownat
//     with AT_SYMLINK_NOFOLLOW), depth first by descriptor, never through a
//     link;
//   - a walk or a removal holds at most kHeldLevels directories open, the
//     deepest ones, however deep the tree (a chain of 10,000 directories
//     takes a second to make): a directory it let go is opened again from
//     the walk's base, without following, and must be the one entered.
//
// One failure form: "<path>: <cause>". A refusal (a link, the wrong kind, the
// wrong owner, a file over the cap, a name that leaves the tree) tests as
// ErrRefused() with Is, and as its own sentinel below; any other cause is the
// system's (ErrnoOf; ENOENT for a missing name, which Missing() tells).
//
// A Door owns its descriptor and nothing else; it is used from one thread at
// a time and takes no lock (mutating callers hold the node write lock).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"

namespace kelvra::homedoor {

// Every refusal of the door.
const base::Error& ErrRefused();
// "is a symbolic link; refusing to follow it out of the home directory"
const base::Error& ErrLink();
// "is not a regular file"
const base::Error& ErrNotFile();
// "is not a directory"
const base::Error& ErrNotDir();
// "belongs to another user"
const base::Error& ErrOwner();
// "is larger than <cap> bytes"
const base::Error& ErrTooLarge();
// "leaves the directory it must stay in"
const base::Error& ErrOutside();

// Whether err is the door's (or the system's) "no such file or directory".
bool Missing(const base::Error& err);

// A descriptor, closed when it goes.
using Fd = base::Fd;

// The owner the door expects of what it hands out: the top directory's own.
inline constexpr int kTopOwner = -2;
// Any owner (the node's own trees).
inline constexpr int kAnyOwner = -1;

// How many directories a walk or a removal holds open at most.
inline constexpr int kHeldLevels = 16;

// The default cap of a read: what a configuration or version file may hold.
inline constexpr int64_t kReadCap = 1 << 20;

// One entry a walk met: `rel` joins the names below the walk's root with "/"
// ("" for the root), `dirfd` is the directory holding it (open while the
// visitor runs), `name` its name there, `st` its status without following
// (for a directory entered, the status of the directory opened).
struct Entry {
  std::string rel;
  int dirfd = -1;
  std::string name;
  struct stat st {};
};

struct Walker {
  // Each entry, a directory before what it holds, the names of a directory
  // in byte order. For a directory, true enters it; an error ends the walk.
  std::function<base::Result<bool>(const Entry&)> visit;
  // Names (rel) left out with everything below them; may be empty.
  std::function<bool(std::string_view rel)> skip;
  // A directory that could not be entered or read (errno): a nil error
  // skips it, an error ends the walk. Empty: a directory swapped away since
  // it was examined (ENOENT, ELOOP, ENOTDIR) is skipped, anything else ends
  // the walk as "open <path>: <reason>".
  std::function<base::Error(const std::string& rel, int err)> fail;
};

class Door {
 public:
  // Opens the directory `top` itself (a link at its last name is refused;
  // the directories above it are the node's and trusted). A file the door
  // hands out must belong to `owner` (kTopOwner: the owner of top) or be a
  // file of root's with one name, never a second name of someone else's
  // file; kAnyOwner checks no owner. A directory is checked for its kind
  // only: no account can give one away, and the node makes some itself.
  static base::Result<Door> Open(const std::string& top, int owner = kTopOwner);

  // A door on a directory the caller opened itself (by its own rules),
  // named `top` in messages.
  static Door Adopt(Fd dir, std::string top, int owner);

  // The door on the directory `dir` (as the file system has it, paths::At
  // applied), reached as an installation or document root is: below
  // <root>/home/<user> from the home through links that stay inside the home
  // (OpenBeneath), otherwise opened as Open opens it. Files it hands out
  // belong to the home's owner. Beneath dir nothing is followed.
  static base::Result<Door> Reach(const std::string& dir);

  Door(Door&&) noexcept = default;
  Door& operator=(Door&&) noexcept = default;

  int fd() const { return fd_.get(); }
  const std::string& top() const { return top_; }
  int owner() const { return owner_; }
  // top joined with rel, for messages.
  std::string PathOf(std::string_view rel) const;

  // Opens the directory rel ("" or "." is the top itself).
  base::Result<Fd> OpenDir(std::string_view rel) const;
  // Opens the regular file rel for reading (blocking again once it is known
  // to be one); `st`, when given, receives its status.
  base::Result<Fd> OpenFile(std::string_view rel, struct stat* st = nullptr) const;
  // The content of the regular file rel, refused when larger than `cap`.
  base::Result<std::string> Read(std::string_view rel, int64_t cap = kReadCap) const;
  // The entries of the directory rel in byte order; `dir` is set for a
  // directory itself, never for a link to one.
  base::Result<std::vector<base::DirEntry>> List(std::string_view rel) const;
  // The status of rel itself, a link not followed.
  base::Result<struct stat> Lstat(std::string_view rel) const;
  // Removes rel: a file or link itself, a directory with everything in it.
  // A missing rel (or a missing directory on the way) is no error.
  base::Error RemoveTree(std::string_view rel) const;
  // Gives rel itself (never a link's target) to uid:gid; with `tree`, every
  // entry below a directory too.
  base::Error Chown(std::string_view rel, int uid, int gid, bool tree = false) const;
  // Walks the tree at rel (see Walker). A missing rel is an empty walk.
  base::Error Walk(std::string_view rel, const Walker& w) const;

 private:
  Door(Fd fd, std::string top, int owner) : fd_(std::move(fd)), top_(std::move(top)), owner_(owner) {}
  Fd fd_;
  std::string top_;
  int owner_ = kAnyOwner;
};

// rel and name joined with "/" (name alone for an empty rel).
std::string Below(std::string_view rel, std::string_view name);

// Opens the directory rel below `base` (a directory the caller trusts),
// following a symbolic link on the way only when its text, resolved
// lexically, stays below base: the walk then starts again from base with
// the target's components, each opened without following, at most 16
// times. A link that leaves base is ErrLink; other failures read
// "<path>: <cause>".
base::Result<Fd> OpenBeneath(const std::string& base, std::string_view rel);

// Through the door Reach gives for `dir`: the content of its regular file
// rel, refused beyond `cap` bytes (a refusal is told to the thread's
// RefusalWatch, homedoor/watch.hpp); the file opened as OpenFile opens it; the
// status of rel itself; the entries of dir itself.
base::Result<std::string> ReadIn(const std::string& dir, std::string_view rel, int64_t cap = kReadCap);
base::Result<Fd> OpenIn(const std::string& dir, std::string_view rel, struct stat* st = nullptr);
base::Result<struct stat> LstatIn(const std::string& dir, std::string_view rel);
base::Result<std::vector<base::DirEntry>> ListIn(const std::string& dir);

// The pieces below serve callers that already hold a directory the door
// opened.

// Opens the regular file `name` of the directory open at dirfd as OpenFile
// does; `path` names it in errors.
base::Result<Fd> OpenFileAt(int dirfd, const std::string& name, const std::string& path, int owner,
                            struct stat* st = nullptr);
// The content of a file opened by OpenFileAt, refused beyond `cap` bytes.
base::Result<std::string> ReadOpened(int fd, const std::string& path, int64_t cap);
// The text of the symbolic link `name` in the directory open at dirfd.
base::Result<std::string> ReadLinkAt(int dirfd, const std::string& name, const std::string& path);
// Removes the entry `name` of the directory open at dirfd as RemoveTree does.
base::Error RemoveAt(int dirfd, const std::string& name, const std::string& path);
// Walks the tree whose root is `name` in the directory open at dirfd ("."
// for dirfd itself); `path` names the root in errors.
base::Error WalkAt(int dirfd, const std::string& name, const std::string& path, const Walker& w);
// Gives the entry `name` of the directory open at dirfd ("." for dirfd
// itself) to uid:gid, never a link's target; with `tree`, every entry below
// a directory too, by WalkAt (an entry gone meanwhile is passed over). The
// first failure ends the walk, or with `keepGoing` is returned once the
// whole tree was walked.
base::Error ChownAt(int dirfd, const std::string& name, const std::string& path, int uid, int gid, bool tree,
                    bool keepGoing = false);

// The directories from a base down to the one a walk or a copy works in,
// each pushed with its name in the one above (the first's in base). Only
// the deepest kHeldLevels are held open; when the deepest was let go, it and
// up to kHeldLevels - 1 above it are opened again from `base` (which the
// caller keeps open) without following a link, and each must be the very
// directory pushed (device and inode): one moved or swapped meanwhile is
// never entered again. Used from one thread.
class HeldDirs {
 public:
  explicit HeldDirs(int base) : base_(base) {}
  size_t depth() const { return levels_.size(); }
  const std::string& name(size_t i) const { return levels_[i].name; }
  void push(Fd fd, std::string name, const struct stat& st);
  void pop();
  // Pops down to `depth` levels.
  void cut(size_t depth);
  // The deepest directory's descriptor, opened again when it was let go; -1
  // with errno set when it cannot be had, ENOENT when what stands there now
  // is not the directory pushed.
  int deepest();

 private:
  struct Level {
    Fd fd;  // -1 once let go
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  int base_;
  std::vector<Level> levels_;
  size_t held_ = 0;
};

// Resolving names in the door without openat2, as on kernels before 5.6.
void SetNoOpenat2ForTesting(bool on);

}  // namespace kelvra::homedoor
