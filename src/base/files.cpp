/*
 * Reads, lists, locks and replaces files with direct system calls, turning errno into errors that
 * name the operation and path. WriteFileAtomic makes the directory if asked, fills an exclusive
 * temporary beside the target and renames it into place. RemoveAtomicTemporaries recognises
 * leftovers by the name pattern built there, so the two must change together. Where cleanup comes
 * between a failure and its report, errno is saved first, as close and unlink may overwrite it.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <ctime>

#include "base/oserror.hpp"
#include "base/shared_dirs.hpp"

namespace kelvra::base {

namespace {

// Falls back to clock and process id when the kernel gives no random bytes. Names may still clash;
// the exclusive open and its retries settle that.
uint64_t random_suffix() {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, 0) != sizeof v) {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    v = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(::getpid()) << 32);
  }
  return v % 10'000'000'000ull;
}

}  // namespace

// "a" gives ".", "/a" gives "/" and "/a/b" gives "/a". "/" gives itself, which MkdirAll uses to
// end its recursion.
std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  auto fail = [&](int err) {
    ::close(fd);
    return Fail(PathError("read", path, err));
  };
  // A file that fits the buffer on the stack, most of what is read, is read
  // there and needs no look at its size.
  char buf[16384];
  size_t have = 0;
  // Ends without returning once the buffer is full, so a file of exactly 16384 bytes also goes on
  // to the code below.
  while (have < sizeof buf) {
    ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) {
      ::close(fd);
      return std::string(buf, have);
    }
    have += static_cast<size_t>(n);
  }
  // A larger one is sized once (a byte more, so that the read that finds
  // the end needs no room of its own) and read straight into place, in as
  // few reads as the kernel allows. A file that grows while it is read, or
  // says no size (a /proc file), gets room as it comes.
  std::string data;
  struct stat st;
  size_t want = have;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) want = std::max(want, static_cast<size_t>(st.st_size));
  data.reserve(want + 1);
  data.append(buf, have);
  for (;;) {
    // With no room left, read would be asked for 0 bytes and its 0 would look like the end of the
    // file.
    if (data.size() == data.capacity()) data.reserve(2 * data.capacity());
    const size_t old = data.size(), room = data.capacity();
    ssize_t n = 0;
    int err = 0;
    // (Within the capacity, so nothing moves; the size handed to the step is
    // not used, as g++ 12's library gives it a grown capacity on a move.)
    data.resize_and_overwrite(room, [&](char* p, size_t) {
      n = ::read(fd, p + old, room - old);
      err = errno;
      // The returned length becomes the string's size, so an error or the end keeps what was read
      // before.
      return n > 0 ? old + static_cast<size_t>(n) : old;
    });
    if (n < 0 && err == EINTR) continue;
    if (n < 0) return fail(err);
    if (n == 0) break;
  }
  ::close(fd);
  return data;
}

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(PathError("open", dir, errno));
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be cleared before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems don't report a type. Links aren't followed, and an entry that can't be
    // examined counts as no directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_dir});
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return Fail(PathError("readdirent", dir, e));
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<FileLock> FileLock::Acquire(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", path, errno));
  // The lock belongs to this opening of the file, so two calls in one process also exclude each
  // other. A signal just restarts the wait.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return Fail(PathError("flock", path, err));
  }
  return FileLock(fd);
}

Result<std::optional<FileLock>> FileLock::Try(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", path, errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    // Held elsewhere is a successful answer with an empty optional, not an error.
    if (err == EWOULDBLOCK) return std::optional<FileLock>();
    return Fail(PathError("flock", path, err));
  }
  return std::optional<FileLock>(FileLock(fd));
}

FileLock::~FileLock() {
  // A moved-from lock holds -1 and must not release anything.
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return PathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = DirOf(dir);
  // Parents come first: for "/a/b/c" the calls go down to "/a", then make each level on the way
  // back.
  if (parent != dir && parent != "." && parent != "/") {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  // A directory the subsystems share gets its own mode, whoever makes it.
  const unsigned shared = paths::SharedDirMode(dir);
  if (::mkdir(dir.c_str(), shared ? static_cast<mode_t>(shared) : mode) != 0) {
    int e = errno;
    // Someone else may have made the directory since the first stat; that is as good as making it
    // here.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return PathError("mkdir", dir, e);
  }
  // Whatever the process's umask: the shared mode is the node's, not ours.
  if (shared && ::chmod(dir.c_str(), static_cast<mode_t>(shared)) != 0) return PathError("chmod", dir, errno);
  return nullptr;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, const AtomicWrite& how) {
  std::string dir = DirOf(path);
  if (how.dir_mode)
    if (Error err = MkdirAll(dir, how.dir_mode)) return Fail(err);
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  std::string name = path.substr(path.find_last_of('/') + 1);
  struct stat old {};
  bool carry = how.keep_owner && ::stat(path.c_str(), &old) == 0;
  // Keeps the permission, set-id and sticky bits and drops the file type.
  if (carry) mode = old.st_mode & 07777;

  std::string tmp;
  int fd = -1;
  if (!how.temp_name.empty()) {
    tmp = dir + "/" + how.temp_name;
    ::unlink(tmp.c_str());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return Fail(PathError("open", tmp, errno));
  }
  // Skipped when the fixed name was opened above. Only a name clash is retried, for at most 101
  // tries.
  for (int attempt = 0; fd < 0; attempt++) {
    tmp = dir + "/." + name + "." + std::to_string(random_suffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) return Fail(PathError("open", tmp, errno));
  }
  auto fail = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(PathError(op, tmp, err));
  };
  // The umask may have narrowed the mode at creation; set it exactly.
  if (carry && ::fchown(fd, old.st_uid, old.st_gid) != 0) return fail("chown", errno);
  // Comes after the chown, which may clear the set-id bits.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  // A write may take only part of the data, so it goes on from where the last one stopped.
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    done += static_cast<size_t>(n);
  }
  if (how.sync && ::fsync(fd) != 0) return fail("sync", errno);
  int closed = ::close(fd);
  // Forgotten even if close failed, so that fail doesn't close the number a second time.
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  if (!how.sync) return Ok();

  // The rename is a change to the directory, so it needs a flush of its own. The new content is
  // already in place by now.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(PathError("open", dir, errno));
  int synced = ::fsync(dfd);
  int e = errno;
  ::close(dfd);
  // EINVAL means the file system can't sync a directory, which counts as done.
  if (synced != 0 && e != EINVAL) return Fail(PathError("sync", dir, e));
  return Ok();
}

RemovedAtEnd::~RemovedAtEnd() { (void)::unlink(path.c_str()); }

Result<void> RemoveAtomicTemporaries(const std::string& path) {
  std::string dir = DirOf(path);
  std::string prefix = "." + path.substr(path.find_last_of('/') + 1) + ".";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno == ENOENT ? Ok() : Fail(PathError("open", dir, errno));
  // Names are gathered first, so nothing is removed while the directory is being read.
  std::vector<std::string> stray;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // At least one character must follow the prefix, since all_of accepts an empty rest. For
    // "a.conf", ".a.conf.123" is removed and ".a.conf.bak" stays.
    if (n.size() <= prefix.size() || !n.starts_with(prefix)) continue;
    std::string_view digits = n.substr(prefix.size());
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      stray.emplace_back(dir + "/" + std::string(n));
  }
  ::closedir(d);
  for (const std::string& tmp : stray)
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", tmp, errno));
  return Ok();
}

std::vector<std::pair<int64_t, int64_t>> DataRanges(int fd, int64_t size) {
  std::vector<std::pair<int64_t, int64_t>> out;
  // Hops from data to hole. With data at 0-4096 and 8192-12288 and a size of 12288, it gives {0,
  // 4096} and {8192, 4096}.
  for (int64_t at = 0; at < size;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole from here on
      // Drops the ranges found so far and calls everything data, so no content is mistaken for a
      // hole.
      return {{0, size}};
    }
    if (data >= size) break;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return {{0, size}};
    // The file may reach past size; the range is cut there.
    if (hole > size) hole = size;
    out.emplace_back(data, hole - data);
    at = hole;
  }
  return out;
}

}  // namespace kelvra::base
