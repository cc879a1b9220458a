// Whole-file reads, directory creation and atomic replacement of files.
//
// WriteFileAtomic never touches the target in place: the bytes go to a
// temporary file in the target's directory, created exclusively (O_EXCL,
// close-on-exec) with its final mode under a random name "." + base name +
// "." + digits (or a fixed name the caller owns under its own lock), are
// flushed, and the temporary is renamed over the target; with `sync` the file
// and then the directory are fsynced, so a write reported done survives a
// power cut. A crash leaves the old file or the new one whole; on failure the
// temporary is removed and the target left as it was. It takes no lock:
// callers that must not lose each other's updates serialise themselves.
// Errors read like Go's *PathError ("open /x: permission denied").
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kelvra::base {

// The whole content of a file. A missing file gives an error that matches
// ErrNotExist() with Is.
Result<std::string> ReadFile(const std::string& path);

// Creates a directory and its missing parents with `mode` (os.MkdirAll).
Error MkdirAll(const std::string& dir, mode_t mode);

struct AtomicWrite {
  bool sync = true;        // fsync the file before the rename and the directory after it
  mode_t dir_mode = 0;     // when set, missing parent directories are made with this mode
  std::string temp_name;   // a fixed temporary name in the same directory (removed first when stale)
  bool keep_owner = false; // an existing target keeps its mode, owner and group (`mode` is for a new one)
};

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             const AtomicWrite& how = {});

// Removes the random-named temporaries WriteFileAtomic leaves beside `path`
// when it is killed before its rename (no link is followed). Only for a
// path whose writers cannot run beside the call: a live write's temporary
// would go too. A missing directory has none; errors read "remove <tmp>: ...".
Result<void> RemoveAtomicTemporaries(const std::string& path);

// A file removed when it goes out of scope, on every way out of the code
// that made it (a temporary beside a file being written, say).
struct RemovedAtEnd {
  explicit RemovedAtEnd(std::string p) : path(std::move(p)) {}
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
  ~RemovedAtEnd();
  std::string path;
};

// The data ranges (offset, length) of the open file up to `size`, by
// SEEK_DATA and SEEK_HOLE; everything else is a hole. One range of all of
// it where the file system cannot tell. Moves the file's offset.
std::vector<std::pair<int64_t, int64_t>> DataRanges(int fd, int64_t size);

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  bool dir = false;  // a directory itself, not a link to one
};
// The entries of a directory sorted by name, "." and ".." left out
// (os.ReadDir). Errors read "open <dir>: ...".
Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

// An exclusive flock on a lock file (created empty, mode 0600), held until
// the object goes away. Waits as long as another holder keeps it.
class FileLock {
 public:
  static Result<FileLock> Acquire(const std::string& path);
  // The lock when it is free at once; nullopt while another holds it.
  static Result<std::optional<FileLock>> Try(const std::string& path);
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The directory part of a path ("." when it has none), as Go's filepath.Dir.
std::string DirOf(const std::string& path);

}  // namespace kelvra::base
