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

base::Error laravelWriteOwned(const std::string& dir, std::string_view rel, std::string_view content, uint32_t mode,
                              int uid, int gid) {
  const std::string clean = base::CleanPath(rel);
  if (clean == "." || clean == ".." || clean.starts_with("../") || clean.starts_with("/"))
    return base::Errorf("%q names no file inside %s", rel, dir);
  const std::string path = dir + "/" + clean;
  const size_t slash = clean.rfind('/');
  const std::string name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  int parent = -1;
  if (slash == std::string::npos) {
    parent = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent < 0) return base::PathError("open", dir, errno);
  } else {
    auto opened = account::openDirStrict(dir, clean.substr(0, slash), false, 0);
    if (!opened) return opened.error();
    parent = *opened;
  }
  // Non-blocking, so a FIFO planted at the name cannot hold the node.
  const int fd = ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                          static_cast<mode_t>(mode & 0777));
  const int openErr = errno;
  ::close(parent);
  if (fd < 0) return base::PathError("open", path, openErr);
  auto fail = [&](std::string_view op, int code) {
    ::close(fd);
    return base::PathError(op, path, code);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("stat", errno);
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Errorf("%s: is not a plain file; refusing to write it", path);
  }
  if (st.st_nlink > 1) {
    ::close(fd);
    return base::Errorf("%s: has more than one name; refusing to write it", path);
  }
  if (::fcntl(fd, F_SETFL, 0) != 0) return fail("fcntl", errno);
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

}  // namespace kelvra::recipes
