// Files of the CA directory: whole-file reads, atomic writes and the
// exclusive store locks.
//
// Every descriptor opened here is close-on-exec. Writes never touch the
// target in place: the data goes to a temporary file in the same directory,
// created exclusively with its final mode, is flushed to disk and renamed over
// the target, so a reader or a crash sees the old file or the new one whole.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.hpp"

namespace kelvra::ca {

// The cause of every error for a path that does not exist (ENOENT); test it
// with base::Is.
extern const base::Error ErrNotExist;

// An error of a system call on a path, worded like Go's *PathError:
// "open /x/ca.crt: no such file or directory".
base::Error PathError(std::string_view op, std::string_view path, int err);

// The whole content of a file.
base::Result<std::string> ReadFile(const std::string& path);

// Replaces `path` by `data` with `mode`. The temporary file is a dot, the
// target's base name, a dot and a random suffix; it is removed on failure.
// The parent directory must exist.
base::Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// As WriteFileAtomic, through the fixed temporary `tmp` (for stores written
// only under their lock: a stale temporary from a crash is removed first).
base::Result<void> WriteFileVia(const std::string& tmp, const std::string& path, std::string_view data,
                                mode_t mode);

// Creates a directory and its missing parents with `mode`.
base::Result<void> MakeDirs(const std::string& path, mode_t mode);

// An exclusive flock on a lock file (created empty, mode 0600), held until
// the object goes away. Waits as long as another holder keeps it.
class FileLock {
 public:
  static base::Result<FileLock> Acquire(const std::string& path);
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kelvra::ca
