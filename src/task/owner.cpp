/*
 * Tells the tasks of running stores from those of dead ones by means of file locks. A store claims
 * a locked file, appends the id of each task to it, and removes it on release. A scan tries the
 * locks of the other files: a held one marks a live owner whose listed ids count, a free one is a
 * leftover.
 */
#include "task/owner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "sys/files.hpp"
#include "base/oserror.hpp"

namespace kelvra::task {

namespace {

constexpr time_t kStaleClaim = 10 * 60;  // a claim never renamed in place is left over after this

std::string ownersDir(const std::string& dir) { return dir + "/.owners"; }

std::string readAll(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

base::Result<Owner> ClaimOwner(const std::string& dir) {
  std::string od = ownersDir(dir);
  if (auto err = base::MkdirAll(od, 0700)) return base::Fail(err);
  unsigned char b[4];
  if (::getrandom(b, sizeof b, 0) != sizeof b) return base::Fail(base::Errorf("task owner: %w", base::Errno(errno)));
  // Process 4711 with the random bytes 0a ff 03 10 gets 4711-0aff0310; the random part tells apart
  // stores of one process.
  std::string name = base::Sprintf("%d-%02x%02x%02x%02x", static_cast<int64_t>(::getpid()), b[0], b[1], b[2], b[3]);
  // Locked under a temporary name first, so no scanner ever sees the file unlocked.
  std::string tmp = od + "/" + name + ".tmp", path = od + "/" + name;
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", tmp, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(base::PathError("lock", path, e));
  }
  return Owner{fd, path};
}

base::Error NoteTask(const Owner& o, const std::string& id) {
  std::string line = id + "\n";
  ssize_t n;
  do n = ::write(o.fd, line.data(), line.size());
  while (n < 0 && errno == EINTR);
  // A short write is a failure too, reported as EIO because it sets no errno.
  if (n != static_cast<ssize_t>(line.size())) return base::PathError("write", o.path, n < 0 ? errno : EIO);
  return {};
}

void ReleaseOwner(Owner& o) {
  if (o.fd < 0) return;
  ::unlink(o.path.c_str());
  ::close(o.fd);
  o.fd = -1;
}

std::set<std::string> LiveForeignTasks(const std::string& dir, const std::string& own_path) {
  std::set<std::string> live;
  std::string od = ownersDir(dir);
  DIR* d = ::opendir(od.c_str());
  if (!d) return live;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = od + "/" + name;
    // A flock belongs to the open file description, so opening our own file again would make it
    // look locked by someone else.
    if (path == own_path) continue;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // The owner's exclusive lock makes this shared try fail with EWOULDBLOCK. A lock won here goes
    // away with the close below.
    bool alive = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (alive) {
      std::string text = readAll(fd);
      size_t pos = 0;
      while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) break;  // a line still being written
        if (nl > pos) live.insert(text.substr(pos, nl - pos));
        pos = nl + 1;
      }
    } else {
      // A .tmp file may belong to a store between its open and its flock, so an unlocked one is
      // kept until it is more than 600 seconds old.
      bool claim = name.size() > 4 && name.ends_with(".tmp");
      struct stat st {};
      if (!claim || (::fstat(fd, &st) == 0 && std::time(nullptr) - st.st_mtime > kStaleClaim))
        ::unlink(path.c_str());
    }
    ::close(fd);
  }
  ::closedir(d);
  return live;
}

}  // namespace kelvra::task
