/*
 * Copies directory trees through open descriptors, and judges beforehand whether the target has
 * room and can share extents. A tree copy goes from appCopyTree, which opens both parents, to
 * appCopyTreeAt, which steps down to the last name on either side, then to TreeCopy::run, whose
 * walk passes entries to entry() and from there regular files to appCopyFile. Counts and error
 * gather in one CopyResult, so a failed copy still carries the counts reached before the failure.
 * appCopyModeFor is meant to run first: it weighs the source by a like walk and yields the clone
 * flag the copy calls take.
 */
#include "appengine/copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "homedoor/door.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::appengine {

namespace {

// O_NOFOLLOW guards only the last component of a path, so the loops below open one name at a time
// with these flags; a link anywhere on the way then fails the open.
constexpr int kDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

using Fd = AppFd;

// Turns a path into the names to open one after another. Cleaning comes first and empty pieces are
// skipped, so "/a//b/" gives a and b, while "." gives an empty list, which appCopyTreeAt refuses.
std::vector<std::string> splitRel(const std::string& rel) {
  std::vector<std::string> out;
  const std::string clean = appCleanPath(rel);
  if (clean == "." || clean.empty()) return out;
  size_t at = 0;
  while (at <= clean.size()) {
    size_t slash = clean.find('/', at);
    if (slash == std::string::npos) slash = clean.size();
    if (slash > at) out.push_back(clean.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

base::Result<std::vector<std::string>> listDir(int dir) {
  // fdopendir takes over the descriptor it gets and closedir closes it, so the stream works on a
  // duplicate and the caller keeps dir open. Both share one read position, hence the rewind before
  // reading: an earlier listing may have left it at the end.
  const int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return base::Fail(base::Errno(errno));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    // Saved first, since close may set errno itself.
    const int e = errno;
    ::close(dup);
    return base::Fail(base::Errno(e));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Makes (or opens) the directory `name` in dir, mode 0700 when new; a link
// or file standing there is an error.
base::Result<int> makeDirAt(int dir, const std::string& name) {
  // EEXIST is let through because the open below settles what stands there: kDirOpen takes a
  // directory and refuses a link or a file. The descriptor returned is the caller's to close.
  if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::PathError("mkdir", name, errno));
  const int fd = ::openat(dir, name.c_str(), kDirOpen);
  if (fd < 0) return base::Fail(base::PathError("open", name, errno));
  return fd;
}

// A name the walk met and the system then told is no longer what it was
// (gone, or swapped for a link or another kind): not there to copy.
bool swappedAway(int e) { return e == ENOENT || e == ELOOP || e == ENOTDIR || e == ENXIO || e == EINVAL; }

// The copy of one tree: the source walked by the door's walker, each
// directory made in the copy as it is entered.
struct TreeCopy {
  // This and srcName are references, so the set and the string handed to appCopyTreeAt must
  // outlive the walk.
  const std::set<std::string>& excluded;
  const std::string& srcName;
  bool clone;
  // Applies to links alone; directories and regular files take the owner of their source.
  AppOwner linkOwner;
  CopyResult res;

  // The root has an empty rel, so it is named by srcName itself; "a/b" under "site" becomes
  // "site/a/b".
  std::string pathOf(const std::string& rel) const { return rel.empty() ? srcName : srcName + "/" + rel; }
  base::Error notWhole(const std::string& rel, int code) const {
    return base::Errorf("the copy of %s is not whole: %s: %w", srcName, pathOf(rel), base::Errno(code));
  }

  // Copies the entry the walk met into the directory dst as dstName.
  base::Result<bool> entry(const homedoor::Entry& e, int dst, const std::string& dstName, homedoor::HeldDirs& made) {
    // The result steers the walker: true sends it into the directory just made, false means there
    // is nothing below to visit, whether the entry was copied or passed over.
    const struct stat& st = e.st;
    if (S_ISDIR(st.st_mode)) {
      auto dir = makeDirAt(dst, dstName);
      if (!dir) return base::Fail(dir.error());
      homedoor::Fd fd(*dir);
      // The identity of the directory in the copy, not of the source: HeldDirs gets it along with
      // the descriptor to recognise the directory when it has to be opened again.
      struct stat mine {};
      if (::fstat(fd.get(), &mine) != 0) return base::Fail(base::PathError("stat", pathOf(e.rel), errno));
      (void)::fchmod(fd.get(), st.st_mode & 0777);
      while (::fchown(fd.get(), st.st_uid, st.st_gid) != 0 && errno == EINTR) {
      }
      // From here on made owns the descriptor, and the entries below this directory find it as the
      // deepest level.
      made.push(std::move(fd), dstName, mine);
      return true;
    }
    if (S_ISLNK(st.st_mode)) {
      auto target = homedoor::ReadLinkAt(e.dirfd, e.name, pathOf(e.rel));
      if (!target) {
        const int code = base::ErrnoOf(target.error());
        // EINVAL is among these codes because readlink gives it when the name no longer stands for
        // a link.
        if (swappedAway(code)) return false;
        return base::Fail(notWhole(e.rel, code));
      }
      // symlinkat never replaces an entry; without the removal a copy over an earlier one would
      // stop at EEXIST.
      if (base::Error err = appRemoveAt(dst, dstName)) return base::Fail(err);
      int rc;
      while ((rc = ::symlinkat(target->c_str(), dst, dstName.c_str())) != 0 && errno == EINTR) {
      }
      if (rc != 0) return base::Fail(base::Errorf("symlink %s: %w", pathOf(e.rel), base::Errno(errno)));
      // uid alone decides for both values: {0, 0} gives the link to root, while {-1, 50} keeps the
      // source's owner and group and the 50 goes unused.
      const uid_t uid = linkOwner.uid >= 0 ? static_cast<uid_t>(linkOwner.uid) : st.st_uid;
      const gid_t gid = linkOwner.uid >= 0 ? static_cast<gid_t>(linkOwner.gid) : st.st_gid;
      while (::fchownat(dst, dstName.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0 && errno == EINTR) {
      }
      // A link counts as one file and adds no bytes.
      res.files++;
      return false;
    }
    if (!S_ISREG(st.st_mode)) return false;  // devices, pipes and sockets are no part of an application
    // O_NONBLOCK matters if a FIFO took the file's place: a plain open would wait for a writer,
    // whereas this one returns and the S_ISREG test below turns the FIFO away.
    Fd src(::openat(e.dirfd, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (src.get() < 0) {
      if (swappedAway(errno)) return false;
      return base::Fail(notWhole(e.rel, errno));
    }
    struct stat now {};
    if (::fstat(src.get(), &now) != 0) return base::Fail(notWhole(e.rel, errno));
    // Device and inode together identify a file, so the comparison shows whether the open reached
    // the one the walker examined. From here the descriptor pins it, and a later rename cannot
    // change what is read.
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino || !S_ISREG(now.st_mode))
      return false;  // swapped since it was examined
    // Takes now rather than st, so size, mode, owner and time are those of the file actually open.
    auto bytes = appCopyFile(src.get(), now, dst, dstName, clone);
    if (!bytes) return base::Fail(bytes.error());
    res.files++;
    res.bytes += *bytes;
    return false;
  }

  // Walks the source `name` in srcDir into dstName in dstDir.
  void run(int srcDir, const std::string& name, int dstDir, const std::string& dstName) {
    // An excluded root ends as an empty result without an error, and nothing is made at the
    // destination.
    if (!excluded.empty() && excluded.contains(appCleanPath(srcName))) return;
    // The directories the copy made, from its root down to the one it
    // writes in: one let go is had again only as the very directory made.
    homedoor::HeldDirs made(dstDir);
    res.err = homedoor::WalkAt(
        srcDir, name, srcName,
        {.visit = [&](const homedoor::Entry& e) -> base::Result<bool> {
           // The root goes under dstName, which may differ from its name in the source; entries
           // below it keep their own names.
           if (e.rel.empty()) return entry(e, dstDir, dstName, made);
           // An entry's directory in the copy is the one made for its
           // parent: as many levels down as the entry has slashes.
           const auto parent = static_cast<size_t>(std::count(e.rel.begin(), e.rel.end(), '/'));
           // For "a/b/c" parent is 2, so three levels stay: the root, a and b. For "x" it is 0 and
           // only the root stays. Levels left over from a branch the walk has finished are dropped
           // here.
           made.cut(parent + 1);
           // cut can only shorten the chain, so a mismatch means too few levels; going on would
           // put the entry into the wrong directory.
           if (made.depth() != parent + 1)
             return base::Fail(base::Errorf("the copy of %s lost its place at %s", srcName, pathOf(e.rel)));
           const int dst = made.deepest();
           if (dst < 0)
             return base::Fail(
                 base::Errorf("the copy of %s is not whole: its directory for %s is gone from the copy: %w", srcName,
                              pathOf(e.rel), base::Errno(errno)));
           return entry(e, dst, e.name, made);
         },
         .skip = [&](std::string_view rel) {
           // The set holds cleaned full paths, so rel is joined to srcName before the lookup:
           // "cache" under "/srv/site" is sought as "/srv/site/cache".
           return !excluded.empty() && excluded.contains(appCleanPath(srcName + "/" + std::string(rel)));
         },
         .fail = [&](const std::string& rel, int code) -> base::Error {
           // A null error passes the entry over; the other return fails the copy.
           if (swappedAway(code)) return nullptr;
           return notWhole(rel, code);
         }});
  }
};

}  // namespace

std::string appCleanPath(const std::string& path) { return base::CleanPath(path); }

base::Error appRemoveAt(int dir, const std::string& name) { return homedoor::RemoveAt(dir, name, name); }

base::Error appRemovePath(const std::string& path) {
  // "/a/b/" cleans to "/a/b" and splits into "/a" and "b"; "/b" has the parent "/". A bare name
  // such as "b" is refused, as is "/".
  const std::string clean = appCleanPath(path);
  const size_t slash = clean.rfind('/');
  if (slash == std::string::npos || clean == "/") return base::Errorf("%s names no entry to remove", path);
  const std::string parent = slash == 0 ? "/" : clean.substr(0, slash);
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // With the parent missing the entry is missing too, which counts as removed.
  if (dir.get() < 0) return errno == ENOENT ? base::Error() : base::PathError("open", parent, errno);
  return homedoor::RemoveAt(dir.get(), clean.substr(slash + 1), clean);
}

base::Result<std::vector<std::string>> appListDir(int dir) { return listDir(dir); }

void appCloseWorkDir(int& dirFd, int& homeFd, const std::string& name) {
  if (dirFd >= 0) {
    // The names are gathered in full before the first removal, so deleting does not disturb the
    // reading of the directory.
    if (auto names = listDir(dirFd))
      for (const std::string& n : *names) (void)appRemoveAt(dirFd, n);
    ::close(dirFd);
    dirFd = -1;
  }
  if (homeFd >= 0) {
    // AT_REMOVEDIR takes only an empty directory, so the emptying above must come first; whatever
    // could not be removed keeps the directory in place.
    if (!name.empty()) ::unlinkat(homeFd, name.c_str(), AT_REMOVEDIR);
    ::close(homeFd);
    // Set to -1 through the reference, which makes a second call do nothing instead of closing a
    // number that may have been reused.
    homeFd = -1;
  }
}

// The name "." makes the open directory itself the start of the walk, so it changes hands with its
// contents.
base::Error appHandOverTree(int dir, int uid, int gid) { return homedoor::ChownAt(dir, ".", ".", uid, gid, true); }

base::Result<int64_t> appCopyFile(int srcFd, const struct stat& st, int dstDir, const std::string& name, bool clone) {
  // Needed for the O_EXCL below, which fails with EEXIST on anything still standing under the
  // name.
  if (base::Error err = appRemoveAt(dstDir, name)) return base::Fail(err);
  // Made anew: whatever is put in its place after the removal fails the
  // copy instead of being written through.
  const int out =
      ::openat(dstDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) return base::Fail(base::PathError("open", name, errno));
  // Closes the new file on the error returns below; it does not remove it.
  Fd guard(out);
  // A failed clone is no error: the ranges are then read and written instead, into the same new
  // file.
  bool done = clone && ::ioctl(out, FICLONE, srcFd) == 0;
  // Counts the file's length, not what was written, so a sparse file of 1 GB holding 4 KB of data
  // adds 1 GB.
  int64_t copied = done ? st.st_size : 0;
  if (!done) {
    // Only the data the file holds, each range where it lies: its holes stay
    // holes in the copy, so a sparse file of 100 GB costs its few blocks.
    char buf[1 << 16];
    for (const auto& [offset, length] : base::DataRanges(srcFd, st.st_size)) {
      for (int64_t got = 0; got < length;) {
        // A range of 70000 bytes is read as 65536 and then 4464.
        const size_t want = static_cast<size_t>(std::min<int64_t>(length - got, sizeof buf));
        const ssize_t n = ::pread(srcFd, buf, want, offset + got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Fail(base::PathError("read", name, errno));
        if (n == 0) break;  // shrank meanwhile
        // pwrite may take less than asked; w moves on by what was written until the whole chunk is
        // out.
        for (ssize_t w = 0; w < n;) {
          const ssize_t k = ::pwrite(out, buf + w, static_cast<size_t>(n - w), offset + got + w);
          if (k < 0 && errno == EINTR) continue;
          if (k < 0) return base::Fail(base::PathError("write", name, errno));
          w += k;
        }
        got += n;
      }
    }
    // Sets the length where the file ends in a hole: with 10 MiB of size and data only in the
    // first 4 KiB, the writes stop at 4096 and this extends the copy to 10485760.
    if (::ftruncate(out, st.st_size) != 0) return base::Fail(base::PathError("truncate", name, errno));
    copied = st.st_size;
  }
  // The mode passed to openat was cut by the umask, 0664 becoming 0644 under 022; this sets the
  // bits in full.
  if (::fchmod(out, st.st_mode & 0777) != 0) return base::Fail(base::PathError("chmod", name, errno));
  while (::fchown(out, st.st_uid, st.st_gid) != 0 && errno == EINTR) {
  }
  // Comes after the last write and the truncate, since either would set a new modification time.
  const struct timespec times[2] = {st.st_mtim, st.st_mtim};
  (void)::futimens(out, times);
  // Some filesystems report a failed write only at close, so the result is checked. release()
  // first, or guard would close the same number again.
  if (::close(guard.release()) != 0) return base::Fail(base::PathError("close", name, errno));
  return copied;
}

CopyResult appCopyTreeAt(int srcDir, const std::string& srcRel, int dstDir, const std::string& dstRel,
                         const std::set<std::string>& excludedFull, const std::string& srcName, bool clone,
                         AppOwner linkOwner) {
  // Filled by position: the values must follow the order of TreeCopy's fields.
  TreeCopy copy{excludedFull, srcName, clone, linkOwner, {}};
  // Reach the source's parent through plain directories.
  std::vector<std::string> sparts = splitRel(srcRel), dparts = splitRel(dstRel);
  if (sparts.empty() || dparts.empty()) {
    copy.res.err = base::New("a copy names no entry to copy");
    return copy.res;
  }
  // A duplicate, so the loop can close each descriptor it leaves behind without closing the
  // caller's srcDir.
  int sfd = ::fcntl(srcDir, F_DUPFD_CLOEXEC, 3);
  // Stops before the last name: "a/b/c" opens a, then b, and leaves c for the walk. With a single
  // name the loop does not run.
  for (size_t i = 0; i + 1 < sparts.size() && sfd >= 0; i++) {
    const int next = ::openat(sfd, sparts[i].c_str(), kDirOpen);
    ::close(sfd);
    sfd = next;
  }
  if (sfd < 0) {
    copy.res.err = base::PathError("open", srcName, errno);
    return copy.res;
  }
  Fd sparent(sfd);
  struct stat st {};
  // A missing source has to be caught here, because the walk's fail callback passes ENOENT over
  // and the copy could end empty without an error. It also comes before any destination directory
  // is made.
  if (::fstatat(sparent.get(), sparts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    copy.res.err = base::PathError("lstat", srcName, errno);
    return copy.res;
  }
  int dfd = ::fcntl(dstDir, F_DUPFD_CLOEXEC, 3);
  for (size_t i = 0; i + 1 < dparts.size() && dfd >= 0; i++) {
    auto next = makeDirAt(dfd, dparts[i]);
    ::close(dfd);
    if (!next) {
      copy.res.err = next.error();
      return copy.res;
    }
    dfd = *next;
  }
  if (dfd < 0) {
    copy.res.err = base::Errno(errno);
    return copy.res;
  }
  // Both parents stay open until the walk has ended, as run receives bare descriptor numbers and
  // does not own them.
  Fd dparent(dfd);
  copy.run(sparent.get(), sparts.back(), dparent.get(), dparts.back());
  return copy.res;
}

CopyResult appCopyTree(const std::string& src, const std::string& dst, const std::vector<std::string>& excluded,
                       const std::string& base, bool clone) {
  std::set<std::string> full;
  // Cleaned the same way as the paths looked up later, so "cache/" and "./cache" both match. The
  // parameter base does not get in the way of base:: below, since a name before :: is looked up
  // only among namespaces and types.
  for (const std::string& x : excluded) full.insert(appCleanPath(base + "/" + x));
  const std::string s = appCleanPath(src), d = appCleanPath(dst);
  const size_t ss = s.rfind('/'), ds = d.rfind('/');
  const std::string sdir = ss == 0 ? "/" : ss == std::string::npos ? "." : s.substr(0, ss);
  const std::string ddir = ds == 0 ? "/" : ds == std::string::npos ? "." : d.substr(0, ds);
  CopyResult res;
  Fd sfd(::open(sdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (sfd.get() < 0) {
    res.err = base::PathError("open", sdir, errno);
    return res;
  }
  if (base::Error err = base::MkdirAll(ddir, 0700)) {
    res.err = err;
    return res;
  }
  Fd dfd(::open(ddir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) {
    res.err = base::PathError("open", ddir, errno);
    return res;
  }
  // Without a slash ss is npos, and npos + 1 wraps to 0, so "site" is taken whole; "/srv/site"
  // gives "site" from position 5. A source of "/" or "." leaves no name and is refused in
  // appCopyTreeAt.
  return appCopyTreeAt(sfd.get(), s.substr(ss + 1), dfd.get(), d.substr(ds + 1), full, s, clone);
}

base::Result<bool> appSameFilesystem(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0) return base::Fail(base::PathError("stat", a, errno));
  if (::stat(b.c_str(), &sb) != 0) return base::Fail(base::PathError("stat", b, errno));
  return sa.st_dev == sb.st_dev;
}

base::Result<int64_t> appFreeBytes(const std::string& path) {
  struct statvfs v {};
  if (::statvfs(path.c_str(), &v) != 0) return base::Fail(base::PathError("statfs", path, errno));
  // f_bavail is counted in units of f_frsize; f_bsize stands in where that is 0.
  const auto bsize = static_cast<int64_t>(v.f_frsize ? v.f_frsize : v.f_bsize);
  if (bsize <= 0) return base::Fail(base::Errorf("%s reports a block size of %d", path, bsize));
  const auto avail = static_cast<unsigned long long>(v.f_bavail);
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
  // Dividing first avoids the overflow it tests for: with blocks of 4096 bytes, more than
  // 2251799813685247 of them would pass the int64_t maximum, and the maximum is returned.
  if (avail > kMax / static_cast<unsigned long long>(bsize)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(avail * static_cast<unsigned long long>(bsize));
}

base::Result<int64_t> appFreeInodes(const std::string& path) {
  struct statvfs v {};
  if (::statvfs(path.c_str(), &v) != 0) return base::Fail(base::PathError("statfs", path, errno));
  if (v.f_files == 0) return -1;
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
  // Capped so that a huge count cannot turn negative in the cast and pass for the -1 above.
  return static_cast<int64_t>(std::min<unsigned long long>(v.f_favail, kMax));
}

base::Result<AppWeight> appTreeSizeAt(int dir, const std::string& name, const std::string& path) {
  // The walk is given no exclusions, so a tree copied with some paths left out weighs more here
  // than its copy will.
  AppWeight w;
  base::Error err = homedoor::WalkAt(dir, name, path, {.visit = [&](const homedoor::Entry& e) -> base::Result<bool> {
                                       const mode_t m = e.st.st_mode;
                                       if (!S_ISDIR(m) && !S_ISREG(m) && !S_ISLNK(m)) return false;
                                       // Counted per name: a file with two hard links in the tree
                                       // weighs double, just as the copy makes two separate files
                                       // of it.
                                       w.inodes++;
                                       // st_blocks is in units of 512 bytes whatever the
                                       // filesystem's block size: 8 means 4096 bytes.
                                       if (!S_ISLNK(m)) w.bytes += static_cast<int64_t>(e.st.st_blocks) * 512;
                                       return S_ISDIR(m);
                                     }});
  if (err) return base::Fail(err);
  return w;
}

base::Result<AppWeight> appTreeSize(const std::string& dir) {
  const std::string clean = appCleanPath(dir);
  const size_t slash = clean.rfind('/');
  const std::string parent = slash == 0 ? "/" : slash == std::string::npos ? "." : clean.substr(0, slash);
  Fd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::PathError("open", parent, errno));
  return appTreeSizeAt(fd.get(), slash == std::string::npos ? clean : clean.substr(slash + 1), clean);
}

// Finds out by trying: makes two temporary files in dir and clones one into the other. Any step
// that fails, as in a directory that is missing or not writable, answers false.
bool appCanClone(const std::string& dir) {
  char a[] = "/.kelvra-clone-probe-XXXXXX";
  std::string pa = dir + a;
  // mkostemp writes the chosen name into pa, which the unlink below relies on; the template in a
  // stays unchanged for the second file.
  const int fa = ::mkostemp(pa.data(), O_CLOEXEC);
  if (fa < 0) return false;
  bool ok = false;
  if (::write(fa, "k", 1) == 1) {
    std::string pb = dir + a;
    const int fb = ::mkostemp(pb.data(), O_CLOEXEC);
    if (fb >= 0) {
      ok = ::ioctl(fb, FICLONE, fa) == 0;
      ::close(fb);
      ::unlink(pb.c_str());
    }
  }
  ::close(fa);
  ::unlink(pa.c_str());
  return ok;
}

namespace {

// insufficient_space unless dst's filesystem keeps `floor` inodes free
// beyond the ones the copy makes.
base::Error inodeRoom(const AppWeight& need, const std::string& dst, int64_t floor) {
  auto free = appFreeInodes(dst);
  if (!free) return free.error();
  // A negative count means the filesystem keeps none, and passes. Otherwise, with 1000 inodes
  // needed and the clone floor of 4096, at least 5096 must be free.
  if (*free < 0 || *free >= need.inodes + floor) return {};
  return opreg::Fail("insufficient_space", "",
                     base::Sprintf("a restore point of this site makes %d files and directories and %s has inodes for "
                                   "%d more (keeping %d of headroom)",
                                   need.inodes, dst, *free, floor));
}

}  // namespace

base::Result<AppCopyMode> appCopyModeFor(int srcDir, const std::string& name, const std::string& src,
                                         const std::string& dst) {
  // First, because the stat, the space queries and the clone probe all need dst to exist.
  if (base::Error err = base::MkdirAll(dst, 0700)) return base::Fail(err);
  struct stat ss {}, ds {};
  if (::fstatat(srcDir, name.c_str(), &ss, AT_SYMLINK_NOFOLLOW) != 0)
    return base::Fail(base::PathError("stat", src, errno));
  if (::stat(dst.c_str(), &ds) != 0) return base::Fail(base::PathError("stat", dst, errno));
  const bool same = ss.st_dev == ds.st_dev;
  // The tree as the copy will walk it, whatever the mode: a clone shares
  // the blocks, never the inodes.
  auto need = appTreeSizeAt(srcDir, name, src);
  if (!need) return base::Fail(need.error());
  // The probe speaks only for dst's own filesystem, and FICLONE does not reach across filesystems,
  // so both conditions must hold.
  if (same && appCanClone(dst)) {
    auto free = appFreeBytes(dst);
    // Cloned files share their blocks with the source, so only the fixed floor is asked for here,
    // not the tree's size.
    if (free && *free < kCloneFloor)
      return base::Fail(opreg::Fail("insufficient_space", "",
                                    base::Sprintf("%s has only %s free; free some space before taking a restore point",
                                                  dst, textfmt::humanBytes(*free))));
    if (base::Error err = inodeRoom(*need, dst, kCloneInodeFloor)) return base::Fail(err);
    // mode keeps its default "copy" here too; the flag alone tells the two outcomes apart.
    return AppCopyMode{.clone = true};
  }
  auto free = appFreeBytes(dst);
  if (!free) return base::Fail(free.error());
  // A tree holding 2048 MiB needs 2560 MiB free.
  if (*free < need->bytes + kCopyHeadroom) {
    std::string msg =
        base::Sprintf("a restore point of this site needs about %s and %s has %s free (keeping %s of headroom)",
                      textfmt::humanBytes(need->bytes), dst, textfmt::humanBytes(*free),
                      textfmt::humanBytes(kCopyHeadroom));
    if (!same) msg += "; it is on a different filesystem from the site, so the copy cannot be hardlinked";
    return base::Fail(opreg::Fail("insufficient_space", "", msg));
  }
  if (base::Error err = inodeRoom(*need, dst, kCopyInodeHeadroom)) return base::Fail(err);
  return AppCopyMode{};
}

base::Result<AppCopyMode> appCopyModeFor(const std::string& src, const std::string& dst) {
  const std::string clean = appCleanPath(src);
  const size_t slash = clean.rfind('/');
  const std::string parent = slash == 0 ? "/" : slash == std::string::npos ? "." : clean.substr(0, slash);
  // The check and the weighing then both start from this one open parent, even if its path is
  // renamed meanwhile.
  Fd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::PathError("open", parent, errno));
  return appCopyModeFor(fd.get(), slash == std::string::npos ? clean : clean.substr(slash + 1), clean, dst);
}

base::Error appChownTreeAt(int dir, uid_t uid, gid_t gid) {
  // Unlike appHandOverTree, passes a further true: the walk goes on past a failure and the first
  // error is returned at the end.
  return homedoor::ChownAt(dir, ".", ".", static_cast<int>(uid), static_cast<int>(gid), true, true);
}

}  // namespace kelvra::appengine
