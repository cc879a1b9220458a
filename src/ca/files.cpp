/*
 * Blocks until it holds an exclusive flock on the given file, created if missing; the FileLock's
 * destructor releases it.
 */
#include "ca/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace kelvra::ca {

base::Result<FileLock> FileLock::Acquire(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(PathError("open", path, errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Fail(PathError("flock", path, err));
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  // A negative descriptor means there is nothing to release.
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace kelvra::ca
