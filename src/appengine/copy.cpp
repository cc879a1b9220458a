#include "appengine/copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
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
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::appengine {

namespace {

constexpr int kDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

using Fd = AppFd;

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
  const int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return base::Fail(base::Errno(errno));
  DIR* d = ::fdopendir(dup);
  if (!d) {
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
  if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::PathError("mkdir", name, errno));
  const int fd = ::openat(dir, name.c_str(), kDirOpen);
  if (fd < 0) return base::Fail(base::PathError("open", name, errno));
  return fd;
}

base::Error chownBelow(int dir, uid_t uid, gid_t gid, int depth) {
  base::Error first;
  auto names = listDir(dir);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    if (::fchownat(dir, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0 && !first)
      first = base::PathError("chown", name, errno);
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (depth > 256) continue;  // deeper than any installation: not walked
    Fd sub(::openat(dir, name.c_str(), kDirOpen));
    if (sub.fd < 0) continue;   // swapped for a link meanwhile: not entered
    if (base::Error err = chownBelow(sub.fd, uid, gid, depth + 1); err && !first) first = err;
  }
  return first;
}

struct Walker {
  const std::set<std::string>& excluded;
  bool clone;
  CopyResult res;

  bool skipped(const std::string& path) const { return !excluded.empty() && excluded.contains(appCleanPath(path)); }

  // Copies the entry `name` of srcDir (listed with status st) to dstName in
  // dstDir; false stops the walk.
  bool entry(int srcDir, const std::string& name, const struct stat& st, int dstDir, const std::string& dstName,
             const std::string& path) {
    if (skipped(path)) return true;
    if (S_ISDIR(st.st_mode)) {
      Fd src(::openat(srcDir, name.c_str(), kDirOpen));
      if (src.fd < 0) return true;  // gone, or no longer a directory
      struct stat now {};
      if (::fstat(src.fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return true;
      auto made = makeDirAt(dstDir, dstName);
      if (!made) {
        res.err = made.error();
        return false;
      }
      Fd dst(*made);
      (void)::fchmod(dst.fd, st.st_mode & 0777);
      while (::fchown(dst.fd, st.st_uid, st.st_gid) != 0 && errno == EINTR) {
      }
      auto names = listDir(src.fd);
      if (!names) return true;  // arrives empty
      for (const std::string& n : *names) {
        struct stat cst {};
        if (::fstatat(src.fd, n.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!entry(src.fd, n, cst, dst.fd, n, path + "/" + n)) return false;
      }
      return true;
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4095) + 1, '\0');
      const ssize_t n = ::readlinkat(srcDir, name.c_str(), target.data(), target.size());
      if (n < 0) return true;
      target.resize(static_cast<size_t>(n));
      (void)appRemoveAt(dstDir, dstName);
      int rc;
      while ((rc = ::symlinkat(target.c_str(), dstDir, dstName.c_str())) != 0 && errno == EINTR) {
      }
      if (rc == 0) res.files++;
      return true;
    }
    if (!S_ISREG(st.st_mode)) return true;  // devices, pipes and sockets are no part of an application
    Fd src(::openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (src.fd < 0) return true;
    struct stat now {};
    if (::fstat(src.fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino || !S_ISREG(now.st_mode))
      return true;  // swapped since it was listed
    auto bytes = appCopyFile(src.fd, now, dstDir, dstName, clone);
    if (!bytes) {
      res.err = bytes.error();
      return false;
    }
    res.files++;
    res.bytes += *bytes;
    return true;
  }
};

}  // namespace

AppFd::~AppFd() {
  if (fd >= 0) ::close(fd);
}

std::string appCleanPath(const std::string& path) { return base::CleanPath(path); }

base::Error appRemoveAt(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? base::Error() : base::PathError("lstat", name, errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return base::PathError("remove", name, errno);
    return {};
  }
  {
    Fd sub(::openat(dir, name.c_str(), kDirOpen));
    if (sub.fd < 0) return base::PathError("open", name, errno);
    auto names = listDir(sub.fd);
    if (!names) return names.error();
    for (const std::string& n : *names)
      if (base::Error err = appRemoveAt(sub.fd, n)) return err;
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return base::PathError("remove", name, errno);
  return {};
}

base::Result<std::vector<std::string>> appListDir(int dir) { return listDir(dir); }

void appCloseWorkDir(int& dirFd, int& homeFd, const std::string& name) {
  if (dirFd >= 0) {
    if (auto names = listDir(dirFd))
      for (const std::string& n : *names) (void)appRemoveAt(dirFd, n);
    ::close(dirFd);
    dirFd = -1;
  }
  if (homeFd >= 0) {
    if (!name.empty()) ::unlinkat(homeFd, name.c_str(), AT_REMOVEDIR);
    ::close(homeFd);
    homeFd = -1;
  }
}

base::Error appHandOverTree(int dir, int uid, int gid) {
  int rc;
  while ((rc = ::fchown(dir, uid, gid)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return base::Errorf("chown: %w", base::Errno(errno));
  auto names = listDir(dir);
  if (!names) return names.error();
  for (const std::string& n : *names) {
    struct stat st {};
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(dir, n.c_str(), kDirOpen));
      if (sub.fd < 0) continue;  // swapped for something else: not ours to follow
      if (base::Error err = appHandOverTree(sub.fd, uid, gid)) return base::Errorf("%s: %w", n, err);
      continue;
    }
    if (::fchownat(dir, n.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT)
      return base::PathError("lchown", n, errno);
  }
  return {};
}

base::Result<int64_t> appCopyFile(int srcFd, const struct stat& st, int dstDir, const std::string& name, bool clone) {
  (void)appRemoveAt(dstDir, name);
  const int out = ::openat(dstDir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) return base::Fail(base::PathError("open", name, errno));
  Fd guard(out);
  bool done = clone && ::ioctl(out, FICLONE, srcFd) == 0;
  int64_t copied = done ? st.st_size : 0;
  if (!done) {
    // Only the data the file holds, each range where it lies: its holes stay
    // holes in the copy, so a sparse file of 100 GB costs its few blocks.
    char buf[1 << 16];
    for (const auto& [offset, length] : base::DataRanges(srcFd, st.st_size)) {
      for (int64_t got = 0; got < length;) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(length - got, sizeof buf));
        const ssize_t n = ::pread(srcFd, buf, want, offset + got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Fail(base::PathError("read", name, errno));
        if (n == 0) break;  // shrank meanwhile
        for (ssize_t w = 0; w < n;) {
          const ssize_t k = ::pwrite(out, buf + w, static_cast<size_t>(n - w), offset + got + w);
          if (k < 0 && errno == EINTR) continue;
          if (k < 0) return base::Fail(base::PathError("write", name, errno));
          w += k;
        }
        got += n;
      }
    }
    if (::ftruncate(out, st.st_size) != 0) return base::Fail(base::PathError("truncate", name, errno));
    copied = st.st_size;
  }
  if (::fchmod(out, st.st_mode & 0777) != 0) return base::Fail(base::PathError("chmod", name, errno));
  while (::fchown(out, st.st_uid, st.st_gid) != 0 && errno == EINTR) {
  }
  const struct timespec times[2] = {st.st_mtim, st.st_mtim};
  (void)::futimens(out, times);
  guard.fd = -1;
  if (::close(out) != 0) return base::Fail(base::PathError("close", name, errno));
  return copied;
}

CopyResult appCopyTreeAt(int srcDir, const std::string& srcRel, int dstDir, const std::string& dstRel,
                         const std::set<std::string>& excludedFull, const std::string& srcName, bool clone) {
  Walker w{excludedFull, clone, {}};
  // Reach the source's parent through plain directories.
  std::vector<std::string> sparts = splitRel(srcRel), dparts = splitRel(dstRel);
  if (sparts.empty() || dparts.empty()) {
    w.res.err = base::New("a copy names no entry to copy");
    return w.res;
  }
  int sfd = ::fcntl(srcDir, F_DUPFD_CLOEXEC, 3);
  for (size_t i = 0; i + 1 < sparts.size() && sfd >= 0; i++) {
    const int next = ::openat(sfd, sparts[i].c_str(), kDirOpen);
    ::close(sfd);
    sfd = next;
  }
  if (sfd < 0) {
    w.res.err = base::PathError("open", srcName, errno);
    return w.res;
  }
  Fd sparent(sfd);
  struct stat st {};
  if (::fstatat(sparent.fd, sparts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    w.res.err = base::PathError("lstat", srcName, errno);
    return w.res;
  }
  int dfd = ::fcntl(dstDir, F_DUPFD_CLOEXEC, 3);
  for (size_t i = 0; i + 1 < dparts.size() && dfd >= 0; i++) {
    auto next = makeDirAt(dfd, dparts[i]);
    ::close(dfd);
    if (!next) {
      w.res.err = next.error();
      return w.res;
    }
    dfd = *next;
  }
  if (dfd < 0) {
    w.res.err = base::Errno(errno);
    return w.res;
  }
  Fd dparent(dfd);
  w.entry(sparent.fd, sparts.back(), st, dparent.fd, dparts.back(), srcName);
  return w.res;
}

CopyResult appCopyTree(const std::string& src, const std::string& dst, const std::vector<std::string>& excluded,
                       const std::string& base, bool clone) {
  std::set<std::string> full;
  for (const std::string& x : excluded) full.insert(appCleanPath(base + "/" + x));
  const std::string s = appCleanPath(src), d = appCleanPath(dst);
  const size_t ss = s.rfind('/'), ds = d.rfind('/');
  const std::string sdir = ss == 0 ? "/" : ss == std::string::npos ? "." : s.substr(0, ss);
  const std::string ddir = ds == 0 ? "/" : ds == std::string::npos ? "." : d.substr(0, ds);
  CopyResult res;
  Fd sfd(::open(sdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (sfd.fd < 0) {
    res.err = base::PathError("open", sdir, errno);
    return res;
  }
  if (base::Error err = base::MkdirAll(ddir, 0700)) {
    res.err = err;
    return res;
  }
  Fd dfd(::open(ddir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.fd < 0) {
    res.err = base::PathError("open", ddir, errno);
    return res;
  }
  return appCopyTreeAt(sfd.fd, s.substr(ss + 1), dfd.fd, d.substr(ds + 1), full, s, clone);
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
  const auto bsize = static_cast<int64_t>(v.f_frsize ? v.f_frsize : v.f_bsize);
  if (bsize <= 0) return base::Fail(base::Errorf("%s reports a block size of %d", path, bsize));
  const auto avail = static_cast<unsigned long long>(v.f_bavail);
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
  if (avail > kMax / static_cast<unsigned long long>(bsize)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(avail * static_cast<unsigned long long>(bsize));
}

namespace {
thread_local int64_t treeTotal = 0;
int addSize(const char*, const struct stat* st, int flag, struct FTW*) {
  // The blocks a file holds, never its apparent size: a copy keeps holes.
  if (flag == FTW_F && S_ISREG(st->st_mode)) treeTotal += std::min<int64_t>(st->st_size, st->st_blocks * 512);
  return 0;
}
}  // namespace

base::Result<int64_t> appTreeSize(const std::string& dir) {
  treeTotal = 0;
  (void)::nftw(dir.c_str(), addSize, 32, FTW_PHYS);
  return treeTotal;
}

bool appCanClone(const std::string& dir) {
  char a[] = "/.kelvra-clone-probe-XXXXXX";
  std::string pa = dir + a;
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

base::Result<AppCopyMode> appCopyModeFor(const std::string& src, const std::string& dst) {
  if (base::Error err = base::MkdirAll(dst, 0700)) return base::Fail(err);
  auto same = appSameFilesystem(src, dst);
  if (!same) return base::Fail(same.error());
  if (*same && appCanClone(dst)) {
    auto free = appFreeBytes(dst);
    if (!free || *free >= kCloneFloor) return AppCopyMode{.clone = true};
    return base::Fail(opreg::Fail("insufficient_space", "",
                                  base::Sprintf("%s has only %s free; free some space before taking a restore point",
                                                dst, textfmt::humanBytes(*free))));
  }
  auto size = appTreeSize(src);
  if (!size) return base::Fail(size.error());
  auto free = appFreeBytes(dst);
  if (!free) return base::Fail(free.error());
  if (*free >= *size + kCopyHeadroom) return AppCopyMode{};
  std::string msg = base::Sprintf("a restore point of this site needs about %s and %s has %s free (keeping %s of headroom)",
                                  textfmt::humanBytes(*size), dst, textfmt::humanBytes(*free),
                                  textfmt::humanBytes(kCopyHeadroom));
  if (!*same) msg += "; it is on a different filesystem from the site, so the copy cannot be hardlinked";
  return base::Fail(opreg::Fail("insufficient_space", "", msg));
}

base::Error appChownTreeAt(int dir, uid_t uid, gid_t gid) {
  base::Error first;
  if (::fchown(dir, uid, gid) != 0) first = base::PathError("chown", ".", errno);
  if (base::Error err = chownBelow(dir, uid, gid, 0); err && !first) first = err;
  return first;
}

}  // namespace kelvra::appengine
