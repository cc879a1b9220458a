#include "homedoor/named.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/cleanpath.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "homedoor/door.hpp"

namespace kelvra::homedoor {

namespace {

// The user and the rest of `clean` when it lies below <root>/home/<user>/.
bool belowHome(const std::string& clean, std::string& user, std::string& rest) {
  const std::string homes = paths::At("/home") + "/";
  if (!clean.starts_with(homes)) return false;
  const std::string tail = clean.substr(homes.size());
  const size_t slash = tail.find('/');
  if (slash == std::string::npos || slash == 0) return false;
  user = tail.substr(0, slash);
  rest = tail.substr(slash + 1);
  return !rest.empty();
}

// Where the directory open at fd really is.
std::string whereIs(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

base::Result<std::string> readNamed(const std::string& path, int64_t cap) {
  std::string abs = path;
  if (!abs.starts_with('/')) {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return base::Fail(base::PathError("open", path, errno));
    abs = std::string(cwd) + "/" + abs;
  }
  const std::string clean = base::CleanPath(abs);
  // A descriptor of the caller's own, named as /proc/self/fd/<n>: the file
  // it holds, opened again through it, if it is a regular one.
  if (clean.starts_with("/proc/self/fd/") && clean.size() > 14 &&
      clean.find_first_not_of("0123456789", 14) == std::string::npos) {
    Fd fd(::open(clean.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return base::Fail(base::PathError("open", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("open", path, errno));
    if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("%s: %w", clean, ErrNotFile()));
    return ReadOpened(fd.get(), clean, cap);
  }
  std::string user, rest;
  if (belowHome(clean, user, rest)) {
    auto door = Door::Open(paths::At("/home") + "/" + user);
    if (!door) return base::Fail(door.error());
    return door->Read(rest, cap);
  }
  const size_t slash = clean.rfind('/');
  const std::string dir = slash == 0 ? "/" : clean.substr(0, slash);
  const std::string name = clean.substr(slash + 1);
  if (name.empty()) return base::Fail(base::PathError("open", path, EISDIR));
  Fd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return base::Fail(base::PathError("open", path, errno));
  // A link on the way that led into a home: the home's files are read
  // through its door or not at all.
  std::string where = whereIs(parent.get()) + "/";
  const std::string homes = paths::At("/home") + "/";
  if (where.starts_with(homes) && where.size() > homes.size())
    return base::Fail(base::Errorf("%s: %w (it leads into %s)", clean, ErrLink(), where.substr(0, where.size() - 1)));
  auto fd = OpenFileAt(parent.get(), name, clean, kAnyOwner);
  if (!fd) return base::Fail(fd.error());
  return ReadOpened(fd->get(), clean, cap);
}

}  // namespace

base::Result<std::string> ReadNamed(const std::string& path, int64_t cap) {
  auto read = readNamed(path, cap);
  // What the system said (a missing file, a denied directory) reads as an
  // open of the name given; the door's refusals keep their own words.
  if (!read && !base::Is(read.error(), ErrRefused()))
    if (const int code = base::ErrnoOf(read.error()); code != 0)
      return base::Fail(base::PathError("open", path, code));
  return read;
}

}  // namespace kelvra::homedoor
