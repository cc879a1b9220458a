#include "account/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "account/homefs.hpp"
#include "base/oserror.hpp"

namespace kelvra::account {

namespace {

base::Error failAt(const std::string& path, int code) { return base::PathError("unlinkat", path, code); }

// Empties the directory open at fd (which this call owns), then returns.
base::Error emptyDir(int fd, const std::string& path) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return failAt(path, e);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int readErr = errno;
  base::Error err = readErr ? failAt(path, readErr) : base::Error();
  for (const std::string& name : names) {
    if (err) break;
    const std::string child = path + "/" + name;
    if (::unlinkat(dirfd(d), name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      err = failAt(child, errno);
      break;
    }
    // A directory: opened without following a link, so a directory swapped
    // for a link after the unlink above fails here instead of being entered.
    int sub = ::openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      err = failAt(child, errno);
      break;
    }
    if ((err = emptyDir(sub, child))) break;
    if (::unlinkat(dirfd(d), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) err = failAt(child, errno);
  }
  ::closedir(d);
  return err;
}

// Removes the entry `name` of the directory open at dirFd: a file or link
// itself, a directory with everything in it.
base::Error removeEntryAt(int dirFd, const std::string& name, const std::string& path) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return nullptr;
  if (errno != EISDIR && errno != EPERM) return failAt(path, errno);
  int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return errno == ENOENT ? base::Error() : failAt(path, errno);
  if (base::Error err = emptyDir(sub, path)) return err;
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return failAt(path, errno);
  return nullptr;
}

}  // namespace

base::Error removeTreeBeneath(const std::string& base, std::string_view rel) {
  auto comps = componentsBelow(base, rel);
  if (!comps) return comps.error();
  std::string parentRel;
  for (size_t i = 0; i + 1 < comps->size(); i++) parentRel += (i ? "/" : "") + (*comps)[i];
  int fd = -1;
  if (parentRel.empty()) {
    fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? base::Error() : failAt(base, errno);
  } else {
    auto dir = openDirStrict(base, parentRel, false, 0);
    if (!dir) return base::ErrnoOf(dir.error()) == ENOENT ? base::Error() : dir.error();
    fd = *dir;
  }
  std::string path = base + "/" + cleanPath(rel);
  base::Error err = removeEntryAt(fd, comps->back(), path);
  ::close(fd);
  return err;
}

namespace {

// statx without following a link, automounting or asking a remote or FUSE
// file system, as a struct stat; false when the entry cannot be examined.
bool examine(int dirFd, const char* name, int extra, struct stat& st) {
  struct statx sx {};
  if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC | extra,
              STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE | STATX_BLOCKS | STATX_UID | STATX_GID,
              &sx) != 0)
    return false;
  st = {};
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mode = sx.stx_mode;
  st.st_nlink = sx.stx_nlink;
  st.st_uid = sx.stx_uid;
  st.st_gid = sx.stx_gid;
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  return true;
}

struct Level {
  DIR* dir = nullptr;
  std::string rel;  // "" for the root
  std::vector<std::string> names;
  size_t next = 0;
};

// The sorted names of the open directory (which the level now owns); the
// errno of a failed read.
int listLevel(int fd, Level& level) {
  level.dir = ::fdopendir(fd);
  if (!level.dir) {
    int e = errno;
    ::close(fd);
    return e;
  }
  errno = 0;
  while (dirent* e = ::readdir(level.dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") level.names.emplace_back(n);
    errno = 0;
  }
  const int readErr = errno;
  std::sort(level.names.begin(), level.names.end());
  return readErr;
}

}  // namespace

base::Error walkTree(const std::string& root, const TreeVisitor& v) {
  struct stat st {};
  if (!examine(AT_FDCWD, root.c_str(), 0, st)) return base::PathError("lstat", root, errno);
  if (!S_ISDIR(st.st_mode)) {
    v.visit(".", st);
    return nullptr;
  }
  // The directory actually opened is the one described.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", root, errno);
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::PathError("fstat", root, e);
  }
  if (!v.visit(".", st)) {
    ::close(fd);
    return nullptr;
  }
  std::vector<Level> stack(1);
  if (int e = listLevel(fd, stack.back())) v.fail(".", e);
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next >= top.names.size()) {
      if (top.dir) ::closedir(top.dir);
      stack.pop_back();
      continue;
    }
    const std::string& name = top.names[top.next++];
    std::string rel = top.rel.empty() ? name : top.rel + "/" + name;
    const int parent = dirfd(top.dir);
    if (!examine(parent, name.c_str(), 0, st)) continue;
    if (!v.visit(rel, st) || !S_ISDIR(st.st_mode)) continue;
    int sub = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      v.fail(rel, errno);
      continue;
    }
    Level next;
    next.rel = std::move(rel);
    int e = listLevel(sub, next);
    if (e) v.fail(next.rel, e);
    if (next.dir) stack.push_back(std::move(next));
  }
  return nullptr;
}

base::Error removeTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? base::Error() : failAt(path, errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failAt(path, errno);
    return nullptr;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? base::Error() : failAt(path, errno);
  if (base::Error err = emptyDir(fd, path)) return err;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return failAt(path, errno);
  return nullptr;
}

}  // namespace kelvra::account
