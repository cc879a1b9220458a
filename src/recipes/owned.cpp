/*
 * Opens, reads and writes files in a tree that its account may rearrange meanwhile, so the work is
 * done on open descriptors rather than on paths looked up again. openInstallationDir walks to the
 * directory, openBeneath opens and checks the file in it, and laravelWriteOwned and readBeneath
 * use the descriptor they get back and close it.
 */
#include "recipes/owned.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "account/homefs.hpp"
#include "appengine/copy.hpp"
#include "apps/merge.hpp"
#include "base/cleanpath.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"

namespace kelvra::recipes {

namespace {

// O_NOFOLLOW covers only the last component of a path, so the walk must open one name per call.
constexpr int kOwnedDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The file rel below dir opened with `flags` (O_NOFOLLOW, O_NONBLOCK and
// O_CLOEXEC added) in its directory, reached by openInstallationDir; a
// plain file of one name only, blocking again. `path` gets its name.
base::Result<int> openBeneath(const std::string& dir, std::string_view rel, int flags, uint32_t mode,
                              std::string& path) {
  const std::string clean = base::CleanPath(rel);
  if (clean == "." || clean == ".." || clean.starts_with("../") || clean.starts_with("/"))
    return base::Fail(base::Errorf("%q names no file inside %s", rel, dir));
  path = dir + "/" + clean;
  // "admin/config.php" splits into the directory "admin" and the name "config.php"; a rel without
  // a slash is opened in the installation itself.
  const size_t slash = clean.rfind('/');
  const std::string name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  auto opened = openInstallationDir(dir, slash == std::string::npos ? "" : clean.substr(0, slash));
  if (!opened) return base::Fail(opened.error());
  const int parent = *opened;
  // Non-blocking, so a FIFO planted at the name cannot hold the node.
  const int fd = ::openat(parent, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                          static_cast<mode_t>(mode & 0777));
  // Saved at once, because the close that follows may overwrite errno.
  const int openErr = errno;
  ::close(parent);
  if (fd < 0) return base::Fail(base::PathError("open", path, openErr));
  struct stat st {};
  std::string refusal;
  // These checks examine the open descriptor, so a name swapped afterwards changes nothing. The
  // F_SETFL step passes the access mode alone, which clears O_NONBLOCK.
  if (::fstat(fd, &st) != 0)
    refusal = "cannot be examined";
  else if (!S_ISREG(st.st_mode))
    refusal = "is not a plain file";
  else if (st.st_nlink > 1)
    refusal = "has more than one name";
  else if (::fcntl(fd, F_SETFL, flags & O_ACCMODE) != 0)
    refusal = "cannot be made blocking";
  if (refusal.empty()) return fd;
  ::close(fd);
  return base::Fail(base::Errorf("%s: %s; refusing to use it", path, refusal));
}

}  // namespace

base::Result<int> openInstallationDir(const std::string& dir, std::string_view rel) {
  auto tree = apps::appOpenTree(dir);
  if (!tree) return base::Fail(tree.error());
  appengine::AppFd cur(*tree);
  std::string path = dir;
  // "system/storage" yields "system", then "storage", after which start is past the end. An empty
  // rel skips the loop and returns the installation's own descriptor.
  for (size_t start = 0; start < rel.size();) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string name(rel.substr(start, slash - start));
    start = slash + 1;
    if (name.empty() || name == ".") continue;
    path += "/" + name;
    // O_NOFOLLOW would not stop "..", which is a real directory and not a link.
    if (name == "..") return base::Fail(base::Errorf("%s leaves %s", path, dir));
    const int next = ::openat(cur.get(), name.c_str(), kOwnedDirOpen);
    if (next < 0) {
      int err = errno;
      struct stat st {};
      // O_DIRECTORY reports a link as ENOTDIR on some kernels; name it a link.
      if (err == ENOTDIR && ::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        err = ELOOP;
      return base::Fail(base::Errorf("%s: %w", path, account::noFollowErr(base::Errno(err))));
    }
    cur = appengine::AppFd(next);
  }
  return cur.release();
}

base::Error laravelWriteOwned(const std::string& dir, std::string_view rel, std::string_view content, uint32_t mode,
                              int uid, int gid) {
  std::string path;
  // O_TRUNC is left out because it would empty an existing file before openBeneath has checked it.
  auto opened = openBeneath(dir, rel, O_WRONLY | O_CREAT, mode, path);
  if (!opened) return opened.error();
  const int fd = *opened;
  auto fail = [&](std::string_view op, int code) {
    ::close(fd);
    return base::PathError(op, path, code);
  };
  if (::ftruncate(fd, 0) != 0) return fail("truncate", errno);
  // write may take fewer bytes than asked, so the loop resumes at done.
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  // The mode given at opening is reduced by the umask and ignored for an existing file, so it is
  // set explicitly.
  if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) return fail("chmod", errno);
  int rc;
  do rc = ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail("lchown", errno);
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return base::PathError("close", path, errno);
  return nullptr;
}

base::Result<std::string> readBeneath(const std::string& dir, std::string_view rel) {
  std::string path;
  auto opened = openBeneath(dir, rel, O_RDONLY, 0, path);
  if (!opened) return base::Fail(opened.error());
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(*opened, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(*opened);
      return base::Fail(base::PathError("read", path, e));
    }
    // Zero means end of file, so an empty file gives an empty string, not an error.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(*opened);
  return out;
}

}  // namespace kelvra::recipes
