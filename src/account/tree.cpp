#include "account/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
