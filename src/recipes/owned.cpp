#include "recipes/owned.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "account/homefs.hpp"
#include "base/cleanpath.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"

namespace kelvra::recipes {

namespace {

// The file rel below dir opened with `flags` (O_NOFOLLOW, O_NONBLOCK and
// O_CLOEXEC added) in its directory, reached without following a link; a
// plain file of one name only, blocking again. `path` gets its name.
base::Result<int> openBeneath(const std::string& dir, std::string_view rel, int flags, uint32_t mode,
                              std::string& path) {
  const std::string clean = base::CleanPath(rel);
  if (clean == "." || clean == ".." || clean.starts_with("../") || clean.starts_with("/"))
    return base::Fail(base::Errorf("%q names no file inside %s", rel, dir));
  path = dir + "/" + clean;
  const size_t slash = clean.rfind('/');
  const std::string name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  int parent = -1;
  if (slash == std::string::npos) {
    parent = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent < 0) return base::Fail(base::PathError("open", dir, errno));
  } else {
    auto opened = account::openDirStrict(dir, clean.substr(0, slash), false, 0);
    if (!opened) return base::Fail(opened.error());
    parent = *opened;
  }
  // Non-blocking, so a FIFO planted at the name cannot hold the node.
  const int fd = ::openat(parent, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                          static_cast<mode_t>(mode & 0777));
  const int openErr = errno;
  ::close(parent);
  if (fd < 0) return base::Fail(base::PathError("open", path, openErr));
  struct stat st {};
  std::string refusal;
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

base::Error laravelWriteOwned(const std::string& dir, std::string_view rel, std::string_view content, uint32_t mode,
                              int uid, int gid) {
  std::string path;
  auto opened = openBeneath(dir, rel, O_WRONLY | O_CREAT, mode, path);
  if (!opened) return opened.error();
  const int fd = *opened;
  auto fail = [&](std::string_view op, int code) {
    ::close(fd);
    return base::PathError(op, path, code);
  };
  if (::ftruncate(fd, 0) != 0) return fail("truncate", errno);
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) return fail("chmod", errno);
  int rc;
  do rc = ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail("lchown", errno);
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
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(*opened);
  return out;
}

}  // namespace kelvra::recipes
