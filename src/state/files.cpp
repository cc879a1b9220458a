/*
 * Reads small files whole and replaces them atomically, reporting a failure as operation, path and
 * system reason. A write fills a temporary file beside the target, syncs it and then renames it;
 * renaming before the sync could leave a partial file under the real name after a power cut.
 */
#include "state/files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace kelvra::state {
namespace {

base::Error PathErr(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  // "No such file or directory" becomes "no such file or directory"; a text that opens with two
  // capitals, such as an acronym, keeps them.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return base::New(std::string(op) + " " + path + ": " + text);
}

base::Result<void> MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(PathErr("mkdir", dir, ENOTDIR));
  }
  // Parents come first; the recursion ends at an existing directory, at the root or at a relative
  // name without a slash.
  if (size_t slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0)
    if (auto r = MakeDirs(dir.substr(0, slash), mode); !r) return r;
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return base::Fail(PathErr("mkdir", dir, errno));
  return base::Ok();
}

uint64_t RandomSuffix() {
  uint64_t v = 0;
  // The clock and process ID are enough as a fallback, since O_EXCL catches a name that is already
  // taken.
  if (::getrandom(&v, sizeof v, 0) != sizeof v) {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    v = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(::getpid()) << 32);
  }
  return v % 10'000'000'000ull;
}

}  // namespace

base::Result<std::string> ReadWholeFile(const std::string& path, bool* missing) {
  if (missing) *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (missing) *missing = errno == ENOENT;
    return base::Fail(PathErr("open", path, errno));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::Fail(PathErr("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

base::Result<void> WriteFileDurable(const std::string& path, std::string_view data, mode_t mode, mode_t dir_mode) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (auto r = MakeDirs(dir, dir_mode); !r) return r;

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; attempt++) {
    tmp = dir + "/." + name + "." + std::to_string(RandomSuffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // A taken name is retried with a new suffix, 101 tries in all; any other error ends the loop
    // at once.
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) return base::Fail(PathErr("open", tmp, errno));
  }
  auto fail = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(PathErr(op, tmp, err));
  };
  // The umask can clear bits of the mode given to open, so it is set again exactly.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  int closed = ::close(fd);
  // Keeps fail from closing the descriptor twice, as its number may already belong to another
  // file.
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);

  // The new content is already in place here; syncing the directory makes the rename itself
  // durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return base::Fail(PathErr("open", dir, errno));
  int synced = ::fsync(dfd);
  int e = errno;
  ::close(dfd);
  if (synced != 0 && e != EINVAL) return base::Fail(PathErr("sync", dir, e));
  return base::Ok();
}

}  // namespace kelvra::state
