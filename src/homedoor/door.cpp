/*
 * Reaches files below a directory through open descriptors rather than whole paths, so that a link
 * put in the way is refused instead of followed. A relative path is split into components, its
 * parent directory is opened beneath the top, and the work is done on the last name in that
 * descriptor. OpenBeneath differs: it follows links whose targets stay below its base. Walks and
 * removals of trees share Levels, which keeps the pending names and lets HeldDirs close and reopen
 * directories, so depth does not use up descriptors. Failures carry an errno, and refusals also
 * match a sentinel.
 */
#include "homedoor/door.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/cleanpath.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "homedoor/refusal.hpp"
#include "homedoor/watch.hpp"

namespace kelvra::homedoor {

namespace {

// O_NOFOLLOW covers just the last component of a path, so a name of several components needs
// openat2's resolve flags as well, or one open per component.
constexpr int kDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Forces the component walk when set. It guards no other data, so relaxed loads are enough.
std::atomic<bool> noOpenat2{false};

// A refusal: its text, the sentinel it tests as (besides ErrRefused) and the
// errno a caller that only knows errno would have seen.
class Refusal : public base::ErrorValue {
 public:
  // Keeps the address of the sentinel, which must outlive the error; the Err functions return
  // references to statics, which do. A code of 0 leaves the cause empty.
  Refusal(const base::Error* kind, std::string text, int code)
      : kind_(kind), text_(std::move(text)), cause_(code ? base::Errno(code) : base::Error()) {}
  std::string Message() const override { return text_; }
  base::Error Unwrap() const override { return cause_; }
  // A refused link tests as ErrRefused and as ErrLink, while its ELOOP is found through Unwrap.
  bool Is(const base::Error& target) const override { return target == ErrRefused() || (kind_ && target == *kind_); }

 private:
  const base::Error* kind_;
  std::string text_;
  base::Error cause_;  // made once: base::As hands out a pointer into it
};

// Takes the address of `kind`, so a temporary must not be passed. An empty text falls back to the
// sentinel's own, as in "/home/u/x: is not a directory".
base::Error refuse(const std::string& path, const base::Error& kind, int code, std::string text = "") {
  if (text.empty()) text = kind.Message();
  return base::Errorf("%s: %w", path, base::MakeError<Refusal>(&kind, std::move(text), code));
}

base::Error sysErr(const std::string& path, int code) { return base::Errorf("%s: %w", path, base::Errno(code)); }

}  // namespace

base::Error Refuse(const std::string& path, const base::Error& kind, int code, std::string text) {
  return refuse(path, kind, code, std::move(text));
}

namespace {

// The plain components of rel; false when one is ".." or rel is absolute.
bool split(std::string_view rel, std::vector<std::string>& out) {
  if (rel.starts_with('/')) return false;
  // The bound is <= so that the empty remainder after a final slash gets its turn and is dropped:
  // "a//./b/" gives a and b, and "" gives no components and true.
  for (size_t start = 0; start <= rel.size();) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string_view c = rel.substr(start, slash - start);
    start = slash + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") return false;
    out.emplace_back(c);
  }
  return true;
}

std::string join(const std::vector<std::string>& comps, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += (i ? "/" : "") + comps[i];
  return out;
}

// A failed directory open as a refusal where it is one: a link (ELOOP, or
// ENOTDIR for a link on kernels that say so with O_DIRECTORY), EXDEV from
// RESOLVE_BENEATH, a non-directory.
base::Error dirOpenErr(int parent, const std::string& name, const std::string& path, int code) {
  struct stat st {};
  if (code == ENOTDIR && parent >= 0 && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    code = ELOOP;
  switch (code) {
    case ELOOP: return refuse(path, ErrLink(), ELOOP);
    case EXDEV: return refuse(path, ErrOutside(), EXDEV);
    case ENOTDIR: return refuse(path, ErrNotDir(), ENOTDIR);
    default: return sysErr(path, code);
  }
}

// The directory comps[0..n) below the directory open at top, by openat2 or,
// without it, one O_NOFOLLOW component at a time.
base::Result<Fd> openDirIn(int top, const std::string& topPath, const std::vector<std::string>& comps, size_t n) {
  // Opening "." anew, rather than duplicating top, gives the caller a read position of its own, so
  // listing the result does not disturb top.
  if (n == 0) {
    Fd fd(::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return base::Fail(sysErr(topPath, errno));
    return fd;
  }
  const std::string rel = join(comps, n);
  const std::string path = topPath + "/" + rel;
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = kDirOpen;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename or a mount elsewhere raced the resolution; try again.
    long fd = -1;
    // After 64 tries in a row the EAGAIN is returned as an ordinary failure, so constant renames
    // cannot keep the caller here.
    for (int tries = 0; tries < 64; tries++) {
      fd = ::syscall(SYS_openat2, top, rel.c_str(), &how, sizeof how);
      if (fd >= 0 || errno != EAGAIN) break;
    }
    if (fd >= 0) return Fd(static_cast<int>(fd));
    const int code = errno;
    // ENOSYS and EPERM (a filter that does not know the call) take the walk
    // below; so do a link or a non-directory on the way, which the walk
    // names by the component that is one.
    if (code == EXDEV) return base::Fail(refuse(path, ErrOutside(), EXDEV));
    if (code != ENOSYS && code != EPERM && code != ELOOP && code != ENOTDIR) return base::Fail(sysErr(path, code));
  }
  Fd cur(::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return base::Fail(sysErr(topPath, errno));
  std::string at = topPath;
  // Each component is opened from the descriptor of the one before it, so renaming a parent
  // meanwhile does not redirect the walk. `at` grows along: if b in a/b/c is a link, the refusal
  // names topPath/a/b.
  for (size_t i = 0; i < n; i++) {
    at += "/" + comps[i];
    Fd next(::openat(cur.get(), comps[i].c_str(), kDirOpen));
    if (next.get() < 0) return base::Fail(dirOpenErr(cur.get(), comps[i], at, errno));
    cur = std::move(next);
  }
  return cur;
}

// A negative owner accepts anything. With owner 1000, a file of uid 1000 passes whatever its link
// count, a root file passes with one link and fails with two, and a file of uid 1001 fails.
bool ownerFits(const struct stat& st, int owner) {
  if (owner < 0) return true;
  if (st.st_uid == static_cast<uid_t>(owner)) return true;
  // A file root made in the tree (a placeholder page), never a second name
  // of one of the node's own files.
  return st.st_uid == 0 && st.st_nlink == 1;
}

bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Errnos met when a name was removed or replaced between being seen and being opened. By default a
// walk takes them as an entry that is gone, not as a failure.
bool swappedAway(int e) { return e == ENOENT || e == ELOOP || e == ENOTDIR || e == ENXIO; }

// The sorted names of the directory open at fd (which this call keeps open).
base::Result<std::vector<std::string>> namesIn(int fd, const std::string& path) {
  // A second open of the directory, since fdopendir takes over the descriptor it is given and
  // readdir moves its position.
  const int dup = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return base::Fail(base::PathError("open", path, errno));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    const int e = errno;
    ::close(dup);
    return base::Fail(base::PathError("opendir", path, e));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared before the call
    // tells them apart.
    errno = 0;
    const dirent* de = ::readdir(d);
    if (!de) break;
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    names.emplace_back(de->d_name);
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) return base::Fail(base::PathError("readdir", path, e));
  std::sort(names.begin(), names.end());  // std::string orders by unsigned bytes
  return names;
}

base::Error unlinkErr(const std::string& path, int code) { return base::PathError("unlinkat", path, code); }

// The status of `name` in the directory open at dirfd by statx, without
// following a link, automounting or asking a remote or FUSE file system
// (a mount placed in the tree answers from cached attributes, so it cannot
// hold a walk); the errno of a failure, 0 when examined.
int examine(int dirfd, const char* name, struct stat& st) {
  struct statx sx {};
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC,
              STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE | STATX_BLOCKS | STATX_UID | STATX_GID |
                  STATX_MTIME,
              &sx) != 0)
    return errno;
  st = {};
  // Rebuilt in the form fstat uses, because sameObject compares the result with fstat's st_dev.
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mode = sx.stx_mode;
  st.st_nlink = sx.stx_nlink;
  st.st_uid = sx.stx_uid;
  st.st_gid = sx.stx_gid;
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  st.st_mtim.tv_sec = sx.stx_mtime.tv_sec;
  st.st_mtim.tv_nsec = sx.stx_mtime.tv_nsec;
  return 0;
}

// A name below `base` by components: openat2 beneath it in pieces of at most
// kPieceBytes (a deep tree's path is longer than the kernel takes at once),
// or one O_NOFOLLOW component at a time where the kernel has no openat2. No
// link is followed on the way. The errno of a failure, 0 on success.
constexpr size_t kPieceBytes = 2048;

int openChain(int base, const std::vector<const std::string*>& comps, Fd& out) {
  Fd cur(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return errno;
  for (size_t i = 0; i < comps.size();) {
    long fd = -1;
    size_t used = 1;
    if (!noOpenat2.load(std::memory_order_relaxed)) {
      std::string piece = *comps[i];
      // Packs as many components as fit, but takes the first whatever its length. Names of 255
      // bytes go eight to a piece: 8 * 255 + 7 slashes = 2047, and a ninth would make 2303.
      while (i + used < comps.size() && piece.size() + 1 + comps[i + used]->size() <= kPieceBytes)
        piece += "/" + *comps[i + used++];
      struct open_how how {};
      how.flags = kDirOpen;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      for (int tries = 0; tries < 64; tries++) {
        fd = ::syscall(SYS_openat2, cur.get(), piece.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN) break;
      }
      if (fd < 0 && errno != ENOSYS && errno != EPERM) return errno;
    }
    if (fd < 0) {
      // Drops the packed count: the plain open below takes comps[i] alone, and a larger step would
      // skip directories.
      used = 1;
      fd = ::openat(cur.get(), comps[i]->c_str(), kDirOpen);
      if (fd < 0) return errno;
    }
    cur = Fd(static_cast<int>(fd));
    i += used;
  }
  out = std::move(cur);
  return 0;
}

// The directories from a walk's root down to the one it is in, each with
// the names it holds still to be visited, held by HeldDirs: a bounded
// number of descriptors whatever the depth. The path below the root is kept
// once, not per level, so depth costs memory in proportion.
class Levels {
 public:
  struct Level {
    std::vector<std::string> names;
    size_t next = 0;
    size_t relLen = 0;  // rel_ of this level is rel_.substr(0, relLen)
  };

  explicit Levels(int base) : dirs_(base) {}
  bool empty() const { return levels_.empty(); }
  // The reference is good until the next push, which may move the levels; callers copy the name
  // they need first.
  Level& top() { return levels_.back(); }
  // The top level's name in the level above (the root's in base).
  const std::string& topName() const { return dirs_.name(dirs_.depth() - 1); }
  // The top level's path below the root ("" for the root).
  std::string_view rel() const { return std::string_view(rel_).substr(0, levels_.empty() ? 0 : levels_.back().relLen); }

  // Cuts rel_ back to the current level before adding the name, which removes what a finished
  // sibling left. In "a" (relLen 1) after leaving "a/b", pushing c cuts "a/b" to "a" and makes
  // "a/c", relLen 3. The root adds nothing, so its relLen is 0.
  void push(Fd fd, std::string name, const struct stat& st, std::vector<std::string> names) {
    size_t relLen = 0;
    if (!levels_.empty()) {
      rel_.resize(levels_.back().relLen);
      if (!rel_.empty()) rel_ += '/';
      rel_ += name;
      relLen = rel_.size();
    }
    dirs_.push(std::move(fd), std::move(name), st);
    levels_.push_back(Level{std::move(names), 0, relLen});
  }

  // Both stacks must shrink together, since topName and topFd read one, top and rel the other.
  // rel_ keeps its longer text until the next push; rel() reads no further than relLen.
  void pop() {
    dirs_.pop();
    levels_.pop_back();
  }

  // The descriptor of the top level (HeldDirs::deepest).
  int topFd() { return dirs_.deepest(); }

 private:
  HeldDirs dirs_;
  std::vector<Level> levels_;
  std::string rel_;
};

}  // namespace

// This and the sentinels below are each made once, on first use, and returned by reference, so a
// refusal can keep their address.
const base::Error& ErrRefused() {
  static const base::Error e = base::New("refused");
  return e;
}
const base::Error& ErrLink() {
  static const base::Error e = base::New("is a symbolic link; refusing to follow it out of the home directory");
  return e;
}
const base::Error& ErrNotFile() {
  static const base::Error e = base::New("is not a regular file");
  return e;
}
const base::Error& ErrNotDir() {
  static const base::Error e = base::New("is not a directory");
  return e;
}
const base::Error& ErrOwner() {
  static const base::Error e = base::New("belongs to another user");
  return e;
}
const base::Error& ErrTooLarge() {
  static const base::Error e = base::New("is larger than the limit");
  return e;
}
const base::Error& ErrOutside() {
  static const base::Error e = base::New("leaves the directory it must stay in");
  return e;
}

bool Missing(const base::Error& err) { return base::ErrnoOf(err) == ENOENT; }

void SetNoOpenat2ForTesting(bool on) { noOpenat2.store(on); }

base::Result<Door> Door::Open(const std::string& top, int owner) {
  // Trailing slashes go first: with one, the kernel would follow a link at the end of the path in
  // spite of O_NOFOLLOW. A lone "/" is kept.
  std::string clean = top;
  while (clean.size() > 1 && clean.ends_with('/')) clean.pop_back();
  Fd fd(::open(clean.c_str(), kDirOpen));
  if (fd.get() < 0) {
    const int code = errno;
    struct stat st {};
    if ((code == ENOTDIR || code == ELOOP) && ::lstat(clean.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return base::Fail(refuse(clean, ErrLink(), ELOOP));
    return base::Fail(code == ENOTDIR ? refuse(clean, ErrNotDir(), ENOTDIR) : sysErr(clean, code));
  }
  // Read from the descriptor, not the path, so it belongs to the directory that was opened. If
  // that is uid 1000, later file opens expect 1000.
  if (owner == kTopOwner) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::Fail(sysErr(clean, errno));
    owner = static_cast<int>(st.st_uid);
  }
  return Door(std::move(fd), std::move(clean), owner);
}

// Wraps a descriptor the caller already holds: nothing is opened or examined, and `owner` is
// stored as given, so kTopOwner is not resolved as it is in Open.
Door Door::Adopt(Fd dir, std::string top, int owner) { return Door(std::move(dir), std::move(top), owner); }

std::string Below(std::string_view rel, std::string_view name) {
  std::string out(rel);
  while (out.ends_with('/')) out.pop_back();
  return out.empty() ? std::string(name) : out + "/" + std::string(name);
}

// Walks one component at a time and, on meeting a link, rewrites the path as if the link were
// spelled out and starts again from base. With base /home/u and www linking to /home/u/data,
// "www/site" becomes data, site. A target outside base is refused.
base::Result<Fd> OpenBeneath(const std::string& base, std::string_view rel) {
  std::vector<std::string> comps;
  if (!split(rel, comps)) return base::Fail(refuse(base + "/" + std::string(rel), ErrOutside(), EXDEV));
  Fd top(::open(base.c_str(), kDirOpen));
  if (top.get() < 0) return base::Fail(dirOpenErr(-1, "", base, errno));
  const std::string cleanBase = base::CleanPath(base);
  // Allows 17 walks, thus at most 16 links; a link to itself runs out here instead of looping for
  // good.
  for (int walk = 0; walk <= 16; walk++) {
    Fd cur(::fcntl(top.get(), F_DUPFD_CLOEXEC, 0));
    if (cur.get() < 0) return base::Fail(sysErr(base, errno));
    std::vector<std::string> next;
    for (size_t i = 0; i < comps.size(); i++) {
      const std::string at = base + "/" + join(comps, i + 1);
      Fd sub(::openat(cur.get(), comps[i].c_str(), kDirOpen));
      if (sub.get() >= 0) {
        cur = std::move(sub);
        continue;
      }
      const int code = errno;
      struct stat st {};
      if (::fstatat(cur.get(), comps[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        return base::Fail(dirOpenErr(cur.get(), comps[i], at, code));
      auto text = ReadLinkAt(cur.get(), comps[i], at);
      if (!text) return base::Fail(text.error());
      // The target as a path below base, lexically; then walked again.
      std::string target = text->starts_with('/') ? base::CleanPath(*text)
                                                  : base::CleanPath(cleanBase + "/" + join(comps, i) + "/" + *text);
      // The slash in the prefix matters: without it /home/u2 would count as below /home/u.
      if (target != cleanBase && !target.starts_with(cleanBase + "/")) return base::Fail(refuse(at, ErrLink(), ELOOP));
      target = target == cleanBase ? "" : target.substr(cleanBase.size() + 1);
      if (!split(target, next)) return base::Fail(refuse(at, ErrLink(), ELOOP));
      next.insert(next.end(), comps.begin() + static_cast<std::ptrdiff_t>(i) + 1, comps.end());
      // An empty `next` means below that the walk is complete. Without this entry, a final link to
      // base would return the directory holding the link.
      if (next.empty()) next.push_back(".");  // the link names base itself
      break;
    }
    if (next.empty()) return cur;
    comps = std::move(next);
  }
  return base::Fail(refuse(base + "/" + std::string(rel), ErrLink(), ELOOP, "has too many links on the way"));
}

// For a path inside a home, opens the home first and the rest beneath it. /home/u/www/site splits
// into u and www/site, and the new door takes the owner of the home, not of site, so files are
// measured against the account. /home/u itself and paths elsewhere go to Open.
base::Result<Door> Door::Reach(const std::string& dir) {
  const std::string homes = paths::At("/home") + "/";
  const std::string clean = base::CleanPath(dir);
  if (clean.starts_with(homes)) {
    const std::string rest = clean.substr(homes.size());
    const size_t slash = rest.find('/');
    const std::string user = rest.substr(0, slash);
    if (slash != std::string::npos && !user.empty() && user != "..") {
      auto home = Open(homes + user);
      if (!home) return home;
      auto fd = OpenBeneath(homes + user, rest.substr(slash + 1));
      if (!fd) return base::Fail(fd.error());
      return Door(std::move(*fd), clean, home->owner());
    }
  }
  return Open(clean);
}

base::Result<std::string> ReadIn(const std::string& dir, std::string_view rel, int64_t cap) {
  auto door = Door::Reach(dir);
  base::Result<std::string> read = door ? door->Read(rel, cap) : base::Result<std::string>(base::Fail(door.error()));
  // Called for plain system errors too, not just refusals.
  if (!read) NoteRefusal(read.error());
  return read;
}

base::Result<Fd> OpenIn(const std::string& dir, std::string_view rel, struct stat* st) {
  auto door = Door::Reach(dir);
  if (!door) return base::Fail(door.error());
  return door->OpenFile(rel, st);
}

base::Result<struct stat> LstatIn(const std::string& dir, std::string_view rel) {
  auto door = Door::Reach(dir);
  if (!door) return base::Fail(door.error());
  return door->Lstat(rel);
}

base::Result<std::vector<base::DirEntry>> ListIn(const std::string& dir) {
  auto door = Door::Reach(dir);
  if (!door) return base::Fail(door.error());
  return door->List("");
}

// "a//b" reads top/a/b, while a path that split refuses is shown as given: "../x" reads top/../x.
std::string Door::PathOf(std::string_view rel) const {
  std::vector<std::string> comps;
  if (!split(rel, comps)) return top_ + "/" + std::string(rel);
  return comps.empty() ? top_ : top_ + "/" + join(comps, comps.size());
}

base::Result<Fd> Door::OpenDir(std::string_view rel) const {
  std::vector<std::string> comps;
  if (!split(rel, comps)) return base::Fail(refuse(PathOf(rel), ErrOutside(), EXDEV));
  return openDirIn(fd_.get(), top_, comps, comps.size());
}

// Looks at the name first, so a FIFO or a device found there is refused without being opened, then
// opens it and checks that the descriptor is the object that was looked at. `path` appears in
// errors only.
base::Result<Fd> OpenFileAt(int dirfd, const std::string& name, const std::string& path, int owner, struct stat* st) {
  struct stat seen {};
  if (::fstatat(dirfd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return base::Fail(sysErr(path, errno));
  if (S_ISLNK(seen.st_mode)) return base::Fail(refuse(path, ErrLink(), ELOOP));
  if (!S_ISREG(seen.st_mode)) return base::Fail(refuse(path, ErrNotFile(), S_ISDIR(seen.st_mode) ? EISDIR : EINVAL));
  // Non-blocking, so that a FIFO or device swapped in after the look above
  // cannot hold the caller before fstat tells it apart.
  Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int code = errno;
    return base::Fail(code == ELOOP ? refuse(path, ErrLink(), ELOOP) : sysErr(path, code));
  }
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return base::Fail(sysErr(path, errno));
  // A name swapped since the look fails here, even if its replacement is a regular file.
  if (!S_ISREG(now.st_mode) || !sameObject(now, seen)) return base::Fail(refuse(path, ErrNotFile(), EINVAL));
  if (!ownerFits(now, owner)) return base::Fail(refuse(path, ErrOwner(), EPERM));
  // Takes O_NONBLOCK off again, as F_SETFL ignores the access mode and replaces the status flags;
  // callers get blocking reads.
  if (::fcntl(fd.get(), F_SETFL, O_RDONLY) != 0) return base::Fail(sysErr(path, errno));
  if (st) *st = now;
  return fd;
}

// The limit is inclusive: with cap 10 a file of 10 bytes is returned and one of 11 refused. The
// reported size is just a first test; a file that reports 0 is still read to its end.
base::Result<std::string> ReadOpened(int fd, const std::string& path, int64_t cap) {
  const std::string over = base::Sprintf("is larger than %d bytes", cap);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(sysErr(path, errno));
  if (st.st_size > cap) return base::Fail(refuse(path, ErrTooLarge(), EFBIG, over));
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(sysErr(path, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // A file that grows while it is read is held to the same cap.
    if (static_cast<int64_t>(out.size()) > cap) return base::Fail(refuse(path, ErrTooLarge(), EFBIG, over));
  }
  return out;
}

base::Result<Fd> Door::OpenFile(std::string_view rel, struct stat* st) const {
  std::vector<std::string> comps;
  if (!split(rel, comps)) return base::Fail(refuse(PathOf(rel), ErrOutside(), EXDEV));
  // An empty rel names the top, which is a directory; it also has no last component for the lines
  // below to use.
  if (comps.empty()) return base::Fail(refuse(top_, ErrNotFile(), EISDIR));
  auto dir = openDirIn(fd_.get(), top_, comps, comps.size() - 1);
  if (!dir) return base::Fail(dir.error());
  return OpenFileAt(dir->get(), comps.back(), PathOf(rel), owner_, st);
}

base::Result<std::string> Door::Read(std::string_view rel, int64_t cap) const {
  auto fd = OpenFile(rel);
  if (!fd) return base::Fail(fd.error());
  return ReadOpened(fd->get(), PathOf(rel), cap);
}

base::Result<std::vector<base::DirEntry>> Door::List(std::string_view rel) const {
  auto dir = OpenDir(rel);
  if (!dir) return base::Fail(dir.error());
  auto names = namesIn(dir->get(), PathOf(rel));
  if (!names) return base::Fail(names.error());
  std::vector<base::DirEntry> out;
  for (std::string& n : *names) {
    struct stat st {};
    // A link to a directory is listed with dir false, and so is a name removed since the listing
    // was taken.
    const bool isDir = ::fstatat(dir->get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    out.push_back({.name = std::move(n), .dir = isDir});
  }
  return out;
}

base::Result<struct stat> Door::Lstat(std::string_view rel) const {
  std::vector<std::string> comps;
  if (!split(rel, comps)) return base::Fail(refuse(PathOf(rel), ErrOutside(), EXDEV));
  struct stat st {};
  // The top has no parent at hand, so its own descriptor is examined.
  if (comps.empty()) {
    if (::fstat(fd_.get(), &st) != 0) return base::Fail(sysErr(top_, errno));
    return st;
  }
  auto dir = openDirIn(fd_.get(), top_, comps, comps.size() - 1);
  if (!dir) return base::Fail(dir.error());
  if (::fstatat(dir->get(), comps.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return base::Fail(sysErr(PathOf(rel), errno));
  return st;
}

// readlinkat cuts a long target without saying so, so a full buffer counts as cut: a target of 256
// bytes fills the first buffer and is read again with 512. Doubling ends at 65536, where a full
// buffer gives ENAMETOOLONG.
base::Result<std::string> ReadLinkAt(int dirfd, const std::string& name, const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t got = ::readlinkat(dirfd, name.c_str(), buf.data(), buf.size());
    if (got < 0) return base::Fail(base::PathError("readlink", path, errno));
    if (static_cast<size_t>(got) < buf.size()) {
      buf.resize(static_cast<size_t>(got));
      return buf;
    }
    if (buf.size() >= 65536) return base::Fail(base::PathError("readlink", path, ENAMETOOLONG));
    buf.resize(buf.size() * 2);
  }
}

base::Error RemoveAt(int dirfd, const std::string& name, const std::string& path) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return nullptr;
  // Linux reports EISDIR for a directory, other systems EPERM. A file that gives EPERM for another
  // reason fails in enter, whose open demands a directory.
  if (errno != EISDIR && errno != EPERM) return unlinkErr(path, errno);
  // A directory: emptied level by level, each opened without following from
  // the one above, so one swapped for a link meanwhile fails, never leads
  // out. Levels holds a bounded number of descriptors whatever the depth;
  // no recursion on the stack.
  Levels levels(dirfd);
  auto pathOf = [&](std::string_view rel) { return rel.empty() ? path : path + "/" + std::string(rel); };
  // Lists a directory, then makes it the top level, so its names are fixed before the first of
  // them is unlinked. One that is gone by now pushes nothing and is no error.
  auto enter = [&](int parent, const std::string& leaf, const std::string& at) -> base::Error {
    Fd sub(::openat(parent, leaf.c_str(), kDirOpen));
    if (sub.get() < 0) return errno == ENOENT ? base::Error() : unlinkErr(at, errno);
    struct stat st {};
    if (::fstat(sub.get(), &st) != 0) return unlinkErr(at, errno);
    auto names = namesIn(sub.get(), at);
    if (!names) return unlinkErr(at, base::ErrnoOf(names.error()));
    levels.push(std::move(sub), leaf, st, std::move(*names));
    return nullptr;
  };
  if (base::Error err = enter(dirfd, name, path)) return err;
  while (!levels.empty()) {
    const int fd = levels.topFd();
    if (fd < 0) return unlinkErr(pathOf(levels.rel()), errno);
    Levels::Level& top = levels.top();
    // The listed names are done. Path and name are copied before pop discards them, and the
    // directory is then removed by name from the level above, or from dirfd for the root. A file
    // added since the listing makes the removal fail, and that error is returned.
    if (top.next == top.names.size()) {
      const std::string done = pathOf(levels.rel());
      const std::string leaf = levels.topName();
      levels.pop();
      const int parent = levels.empty() ? dirfd : levels.topFd();
      if (parent < 0) return unlinkErr(pathOf(levels.rel()), errno);
      if (::unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return unlinkErr(done, errno);
      continue;
    }
    // Copied, because enter may push a level and move the vector `top` refers to.
    const std::string child = top.names[top.next++];
    if (::unlinkat(fd, child.c_str(), 0) == 0 || errno == ENOENT) continue;
    const std::string childPath = pathOf(levels.rel()) + "/" + child;
    if (errno != EISDIR && errno != EPERM) return unlinkErr(childPath, errno);
    if (base::Error err = enter(fd, child, childPath)) return err;
  }
  return nullptr;
}

base::Error Door::RemoveTree(std::string_view rel) const {
  std::vector<std::string> comps;
  if (!split(rel, comps)) return refuse(PathOf(rel), ErrOutside(), EXDEV);
  if (comps.empty()) return refuse(top_, ErrOutside(), EXDEV, "is the top of the tree; refusing to remove it");
  auto dir = openDirIn(fd_.get(), top_, comps, comps.size() - 1);
  // A missing parent means there is nothing to remove, which is success.
  if (!dir) return Missing(dir.error()) ? base::Error() : dir.error();
  return RemoveAt(dir->get(), comps.back(), PathOf(rel));
}

base::Error ChownAt(int dirfd, const std::string& name, const std::string& path, int uid, int gid, bool tree,
                    bool keepGoing) {
  // "." stands for the descriptor itself and needs fchown; another name is changed without
  // following it, so a link gets the new owner and its target does not. A vanished entry is passed
  // over unless it is the root.
  auto give = [&](int at, const std::string& leaf, const std::string& where, bool root) -> base::Error {
    int r;
    while ((r = leaf == "." ? ::fchown(at, static_cast<uid_t>(uid), static_cast<gid_t>(gid))
                            : ::fchownat(at, leaf.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid),
                                         AT_SYMLINK_NOFOLLOW)) != 0 &&
           errno == EINTR) {
    }
    if (r == 0 || (!root && errno == ENOENT)) return nullptr;
    return base::PathError("lchown", where, errno);
  };
  if (!tree) return give(dirfd, name, path, true);
  // With keepGoing the walk runs on and the first failure is returned at the end; without it that
  // failure stops the walk, and the entries done by then keep their new owner.
  base::Error first;
  base::Error err = WalkAt(dirfd, name, path,
                           {.visit = [&](const Entry& e) -> base::Result<bool> {
                              base::Error failed =
                                  give(e.dirfd, e.name, e.rel.empty() ? path : path + "/" + e.rel, e.rel.empty());
                              if (failed && !keepGoing) return base::Fail(failed);
                              if (failed && !first) first = failed;
                              return true;
                            },
                            .fail = [&](const std::string& rel, int code) -> base::Error {
                              if (swappedAway(code)) return nullptr;
                              base::Error failed = base::PathError("open", rel.empty() ? path : path + "/" + rel, code);
                              if (!keepGoing) return failed;
                              if (!first) first = failed;
                              return nullptr;
                            }});
  return err ? err : first;
}

// Closes the shallowest held descriptor when the limit is reached, but keeps its name, device and
// inode so that deepest() can reopen and recognise it. Were kHeldLevels 4, with levels 2 to 5
// held, pushing level 6 would close level 2 (6 - 4) and hold 3 to 6.
void HeldDirs::push(Fd fd, std::string name, const struct stat& st) {
  if (held_ == kHeldLevels) {
    levels_[levels_.size() - kHeldLevels].fd = Fd();
    held_--;
  }
  levels_.push_back(Level{std::move(fd), std::move(name), st.st_dev, st.st_ino});
  held_++;
}

void HeldDirs::pop() {
  // A level that push closed was already taken off the count.
  if (levels_.back().fd.get() >= 0) held_--;
  levels_.pop_back();
}

void HeldDirs::cut(size_t depth) {
  while (levels_.size() > depth) pop();
}

// Needs at least one level. After many pops the top may be one whose descriptor was closed; then a
// window of levels ending at it is reopened. Were kHeldLevels 4 and the top level 9, `first` is 10
// - 4 = 6: the chain runs from base through level 6, and 7, 8 and 9 follow one by one, so the next
// pops need no reopening. Returns -1 with errno set on failure.
int HeldDirs::deepest() {
  const size_t i = levels_.size() - 1;
  if (levels_[i].fd.get() >= 0) return levels_[i].fd.get();
  // The held levels are the deepest ones and nothing lies below this one,
  // so none from the first to here is held: they are opened from base.
  const size_t first = i + 1 >= kHeldLevels ? i + 1 - kHeldLevels : 0;
  std::vector<const std::string*> comps;
  for (size_t j = 0; j <= first; j++) comps.push_back(&levels_[j].name);
  Fd cur;
  if (const int code = openChain(base_, comps, cur)) return errno = code, -1;
  for (size_t j = first;; j++) {
    struct stat st {};
    if (::fstat(cur.get(), &st) != 0) return -1;
    // A name may now lead to another directory. Device and inode must be those recorded at push,
    // or the caller would go on with the old list of names in the wrong place.
    if (st.st_dev != levels_[j].dev || st.st_ino != levels_[j].ino) return errno = ENOENT, -1;
    if (j == i) break;
    Fd next(::openat(cur.get(), levels_[j + 1].name.c_str(), kDirOpen));
    if (next.get() < 0) return -1;
    levels_[j].fd = std::move(cur);
    held_++;
    cur = std::move(next);
  }
  levels_[i].fd = std::move(cur);
  held_++;
  return levels_[i].fd.get();
}

base::Error Door::Chown(std::string_view rel, int uid, int gid, bool tree) const {
  std::vector<std::string> comps;
  if (!split(rel, comps)) return refuse(PathOf(rel), ErrOutside(), EXDEV);
  Fd parent;
  // Kept for an empty rel: with a new descriptor of the top, it makes ChownAt change the top
  // itself.
  std::string name = ".";
  if (comps.empty()) {
    auto d = openDirIn(fd_.get(), top_, comps, 0);
    if (!d) return d.error();
    parent = std::move(*d);
  } else {
    auto d = openDirIn(fd_.get(), top_, comps, comps.size() - 1);
    if (!d) return d.error();
    parent = std::move(*d);
    name = comps.back();
  }
  return ChownAt(parent.get(), name, PathOf(rel), uid, gid, tree);
}

// Visits a directory before what it holds, in sorted order. An error from visit ends the walk,
// false leaves a directory unentered, true enters it; for other entries the value has no effect.
// There is no call when a directory is finished.
base::Error WalkAt(int dirfd, const std::string& name, const std::string& path, const Walker& w) {
  // A fail handler has the last word: null lets the walk go on, an error ends it. Without one,
  // swapped names are passed over and other errors end the walk.
  auto failed = [&](const std::string& rel, int code) -> base::Error {
    if (w.fail) return w.fail(rel, code);
    if (swappedAway(code)) return nullptr;
    return base::PathError("open", rel.empty() ? path : path + "/" + rel, code);
  };
  Levels levels(dirfd);
  // Examines `leaf` in the directory open at parent; a directory entered is
  // pushed as a level of its own.
  auto step = [&](int parent, const std::string& leaf, const std::string& rel) -> base::Error {
    Entry e{.rel = rel, .dirfd = parent, .name = leaf};
    if (const int code = examine(parent, leaf.c_str(), e.st)) return code == ENOENT ? base::Error() : failed(rel, code);
    if (!S_ISDIR(e.st.st_mode)) {
      auto r = w.visit(e);
      return r ? base::Error() : r.error();
    }
    Fd sub(::openat(parent, leaf.c_str(), kDirOpen));
    if (sub.get() < 0) return failed(rel, errno);
    struct stat now {};
    if (::fstat(sub.get(), &now) != 0) return failed(rel, errno);
    if (!sameObject(now, e.st)) return failed(rel, ENOENT);  // swapped since it was examined
    // From here on the status is that of the open directory; examine may have answered from cached
    // attributes.
    e.st = now;
    auto enter = w.visit(e);
    if (!enter) return enter.error();
    if (!*enter) return nullptr;
    // Listed after visit, so a directory left unentered costs no listing and the visitor's own
    // changes to it are seen.
    auto names = namesIn(sub.get(), rel.empty() ? path : path + "/" + rel);
    if (!names) return failed(rel, base::ErrnoOf(names.error()));
    levels.push(std::move(sub), leaf, now, std::move(*names));
    return nullptr;
  };
  if (name == ".") {
    // The directory open at dirfd is itself the root.
    Entry e{.rel = "", .dirfd = dirfd, .name = "."};
    if (::fstat(dirfd, &e.st) != 0) return base::PathError("stat", path, errno);
    auto enter = w.visit(e);
    if (!enter) return enter.error();
    if (!*enter) return nullptr;
    // A descriptor for Levels to own; dirfd stays the caller's.
    Fd self(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (self.get() < 0) return failed("", errno);
    auto names = namesIn(self.get(), path);
    if (!names) return failed("", base::ErrnoOf(names.error()));
    levels.push(std::move(self), ".", e.st, std::move(*names));
  } else if (base::Error err = step(dirfd, name, "")) {
    return err;
  }
  std::string rel;
  while (!levels.empty()) {
    Levels::Level& top = levels.top();
    if (top.next == top.names.size()) {
      levels.pop();
      continue;
    }
    const std::string child = top.names[top.next++];
    const std::string_view at = levels.rel();
    // Copied now, because `at` points into text that a push in step rewrites.
    rel.assign(at);
    if (!rel.empty()) rel += '/';
    rel += child;
    // Asked before the entry is examined, so a skipped directory is neither opened nor listed, nor
    // is its parent reopened for it.
    if (w.skip && w.skip(rel)) continue;
    const int parent = levels.topFd();
    if (parent < 0) {
      // The directory was moved or swapped while the walk was below it: what
      // it still held is not visited.
      const std::string gone(at);
      const int code = errno;
      // Drops this level alone; if failed() returns null, the level above carries on with its next
      // name.
      levels.pop();
      if (base::Error err = failed(gone, code)) return err;
      continue;
    }
    if (base::Error err = step(parent, child, rel)) return err;
  }
  return nullptr;
}

base::Error Door::Walk(std::string_view rel, const Walker& w) const {
  std::vector<std::string> comps;
  if (!split(rel, comps)) return refuse(PathOf(rel), ErrOutside(), EXDEV);
  if (comps.empty()) return WalkAt(fd_.get(), ".", top_, w);
  auto dir = openDirIn(fd_.get(), top_, comps, comps.size() - 1);
  if (!dir) return Missing(dir.error()) ? base::Error() : dir.error();
  struct stat st {};
  // A start that does not exist is an empty walk. Other errors are returned here and do not reach
  // w.fail.
  if (::fstatat(dir->get(), comps.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? base::Error() : sysErr(PathOf(rel), errno);
  return WalkAt(dir->get(), comps.back(), PathOf(rel), w);
}

}  // namespace kelvra::homedoor
