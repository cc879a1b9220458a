#include "homedoor/named.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/cleanpath.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "homedoor/door.hpp"
#include "homedoor/opennamed.hpp"
#include "homedoor/refusal.hpp"

namespace kelvra::homedoor {

const base::Error& ErrShared() {
  static const base::Error e = base::New("lies where an account can write");
  return e;
}

namespace {

// Who may change the entries of a directory.
enum class Trust {
  node,    // root alone
  sticky,  // anyone may add, but root's own entries stay root's
  account, // an account: nothing in it is followed
};

Trust trustOf(const struct stat& st) {
  if (st.st_uid != 0) return Trust::account;
  const bool groupWrites = (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0;
  const bool othersWrite = (st.st_mode & S_IWOTH) != 0;
  if (!groupWrites && !othersWrite) return Trust::node;
  return (st.st_mode & S_ISVTX) != 0 ? Trust::sticky : Trust::account;
}

// Whether an entry of a directory of trust t is the node's own.
bool nodeEntry(Trust t, const struct stat& st) { return t == Trust::node || (t == Trust::sticky && st.st_uid == 0); }

std::vector<std::string> componentsOf(const std::string& clean) {
  std::vector<std::string> out;
  for (size_t start = 1; start < clean.size();) {
    size_t slash = clean.find('/', start);
    if (slash == std::string::npos) slash = clean.size();
    if (slash > start) out.push_back(clean.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The home <root>/home/<user> that `clean` lies below, with the rest.
bool belowHome(const std::string& clean, std::string& home, std::string& rest) {
  const std::string homes = paths::At("/home") + "/";
  if (!clean.starts_with(homes)) return false;
  const std::string tail = clean.substr(homes.size());
  const size_t slash = tail.find('/');
  if (tail.empty() || slash == 0) return false;
  home = homes + tail.substr(0, slash);
  rest = slash == std::string::npos ? "" : tail.substr(slash + 1);
  return true;
}

base::Error pathErr(const std::string& path, int code) { return base::Errorf("%s: %w", path, base::Errno(code)); }

// The directory holding the last name of `clean`, reached from "/".
struct walked {
  Fd dir;
  std::string where;  // its path, no link in it ("" for "/")
  std::string name;   // the last name
  Trust trust = Trust::node;
  int owner = -1;     // the first account's directory's owner on the way, -1 for none
};

// With `make`, a directory missing on the way is made with that mode first
// (in the directory above, by descriptor). `linkText`, when set, is what a
// refused link is said to be.
base::Result<walked> walkTo(std::string clean, const mode_t* make = nullptr, const char* linkText = nullptr) {
  const std::string linkSaid = linkText ? linkText : "";
  for (int links = 0;;) {
    std::string home, rest;
    const std::vector<std::string> comps = componentsOf(clean);
    if (comps.empty()) return base::Fail(pathErr("/", EISDIR));
    walked w{.dir = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC))};
    struct stat st {};
    if (w.dir.get() < 0 || ::fstat(w.dir.get(), &st) != 0) return base::Fail(pathErr("/", errno));
    w.trust = trustOf(st);
    bool again = false;
    for (size_t i = 0; i + 1 < comps.size(); i++) {
      const std::string at = w.where + "/" + comps[i];
      struct stat seen {};
      int looked = ::fstatat(w.dir.get(), comps[i].c_str(), &seen, AT_SYMLINK_NOFOLLOW);
      if (looked != 0 && errno == ENOENT && make) {
        if (::mkdirat(w.dir.get(), comps[i].c_str(), *make) != 0 && errno != EEXIST)
          return base::Fail(base::PathError("mkdir", at, errno));
        looked = ::fstatat(w.dir.get(), comps[i].c_str(), &seen, AT_SYMLINK_NOFOLLOW);
      }
      if (looked != 0) return base::Fail(pathErr(at, errno));
      const bool own = nodeEntry(w.trust, seen);
      if (S_ISLNK(seen.st_mode)) {
        if (!own) return base::Fail(Refuse(at, ErrLink(), ELOOP, linkSaid));
        if (++links > 40) return base::Fail(Refuse(at, ErrLink(), ELOOP, "has too many links on the way"));
        auto text = ReadLinkAt(w.dir.get(), comps[i], at);
        if (!text) return base::Fail(text.error());
        std::string next = text->starts_with('/') ? *text : w.where + "/" + *text;
        for (size_t j = i + 1; j < comps.size(); j++) next += "/" + comps[j];
        clean = base::CleanPath(next);
        // The node's links never lead into a home: its files are named
        // below the home, and reached through its door.
        if (belowHome(clean, home, rest))
          return base::Fail(Refuse(at, ErrLink(), ELOOP,
                                   base::Sprintf("%s (it leads into %s)", ErrLink().Message(), home)));
        again = true;
        break;
      }
      if (!S_ISDIR(seen.st_mode)) return base::Fail(Refuse(at, ErrNotDir(), ENOTDIR));
      Fd next(::openat(w.dir.get(), comps[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) {
        const int code = errno;
        return base::Fail(code == ELOOP || code == ENOTDIR ? Refuse(at, ErrLink(), ELOOP, linkSaid)
                                                           : pathErr(at, code));
      }
      struct stat now {};
      if (::fstat(next.get(), &now) != 0) return base::Fail(pathErr(at, errno));
      if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino) return base::Fail(pathErr(at, ENOENT));
      const Trust t = own ? trustOf(now) : Trust::account;
      if (t == Trust::account && w.trust != Trust::account && now.st_uid != 0) w.owner = static_cast<int>(now.st_uid);
      w.trust = w.trust == Trust::account ? Trust::account : t;
      w.where = at;
      w.dir = std::move(next);
    }
    if (again) continue;
    w.name = comps.back();
    return w;
  }
}

// A FIFO of root's at `name` in the node's own directory dirfd, opened as
// `pipes` says; nothing when there is none.
base::Result<std::optional<NamedFile>> nodePipe(int dirfd, const std::string& name, const std::string& path,
                                                Trust trust, Pipes pipes) {
  struct stat seen {};
  if (pipes == Pipes::refuse || ::fstatat(dirfd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISFIFO(seen.st_mode) || !nodeEntry(trust, seen) || seen.st_uid != 0 || trust == Trust::account)
    return std::optional<NamedFile>();
  NamedFile f{.fd = Fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)), .path = path};
  if (f.fd.get() < 0 || ::fstat(f.fd.get(), &f.st) != 0) return base::Fail(pathErr(path, errno));
  if (!S_ISFIFO(f.st.st_mode) || f.st.st_ino != seen.st_ino || f.st.st_dev != seen.st_dev)
    return base::Fail(Refuse(path, ErrNotFile(), EINVAL));
  if (pipes == Pipes::read) {
    // Opened again through the descriptor, waiting for the writer.
    Fd again(::open(("/proc/self/fd/" + std::to_string(f.fd.get())).c_str(), O_RDONLY | O_CLOEXEC));
    if (again.get() < 0) return base::Fail(pathErr(path, errno));
    f.fd = std::move(again);
  }
  return std::optional<NamedFile>(std::move(f));
}

// `path` made absolute. A relative name is taken from the directory the
// administrator stands in as the shell names it ($PWD, links and all), and
// only when that name is the very directory "." is: the whole name is then
// resolved from "/" by the same rules as any other, so a link of an
// account's on the way is refused, not followed. The physical directory
// (getcwd) is never used: it already went through such links. Without a
// $PWD that is "." the relative name is refused.
base::Result<std::string> absoluteName(const std::string& path) {
  if (path.starts_with('/')) return base::CleanPath(path);
  const char* pwd = ::getenv("PWD");
  struct stat dot {}, named {};
  if (pwd == nullptr || pwd[0] != '/' || ::stat(".", &dot) != 0 || ::stat(pwd, &named) != 0 ||
      dot.st_dev != named.st_dev || dot.st_ino != named.st_ino)
    return base::Fail(Refuse(path, ErrOutside(), EINVAL,
                             "is a relative name, and the working directory is not known by the name it was "
                             "entered by ($PWD); give the full path"));
  return base::CleanPath(std::string(pwd) + "/" + path);
}

base::Result<NamedFile> openNamed(const std::string& path, int64_t cap, Pipes pipes) {
  auto abs = absoluteName(path);
  if (!abs) return base::Fail(abs.error());
  const std::string clean = *abs;
  const auto capped = [&](NamedFile f) -> base::Result<NamedFile> {
    if (cap >= 0 && f.st.st_size > cap)
      return base::Fail(Refuse(f.path, ErrTooLarge(), EFBIG, base::Sprintf("is larger than %d bytes", cap)));
    return f;
  };
  // A descriptor of the caller's own, named as /proc/self/fd/<n>: the file
  // it holds, opened again through it, if it is a regular one.
  if (clean.starts_with("/proc/self/fd/") && clean.size() > 14 &&
      clean.find_first_not_of("0123456789", 14) == std::string::npos) {
    NamedFile f{.fd = Fd(::open(clean.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)), .path = clean};
    if (f.fd.get() < 0) return base::Fail(base::PathError("open", path, errno));
    if (::fstat(f.fd.get(), &f.st) != 0) return base::Fail(base::PathError("open", path, errno));
    if (!S_ISREG(f.st.st_mode)) return base::Fail(Refuse(clean, ErrNotFile(), EINVAL));
    if (::fcntl(f.fd.get(), F_SETFL, O_RDONLY) != 0) return base::Fail(base::PathError("open", path, errno));
    return capped(std::move(f));
  }
  std::string home, rest;
  if (belowHome(clean, home, rest)) {
    if (rest.empty()) return base::Fail(Refuse(clean, ErrNotFile(), EISDIR));
    auto door = Door::Open(home);
    if (!door) return base::Fail(door.error());
    NamedFile f{.fd = Fd(), .account = true, .path = clean};
    auto fd = door->OpenFile(rest, &f.st);
    if (!fd) return base::Fail(fd.error());
    f.fd = std::move(*fd);
    return capped(std::move(f));
  }
  auto w = walkTo(clean);
  if (!w) return base::Fail(w.error());
  NamedFile f{.fd = Fd(), .path = w->where + "/" + w->name};
  auto pipe = nodePipe(w->dir.get(), w->name, f.path, w->trust, pipes);
  if (!pipe) return base::Fail(pipe.error());
  if (*pipe) return std::move(**pipe);
  auto fd = OpenFileAt(w->dir.get(), w->name, f.path, kAnyOwner, &f.st);
  if (!fd) return base::Fail(fd.error());
  f.fd = std::move(*fd);
  f.account = w->trust == Trust::account || (w->trust == Trust::sticky && f.st.st_uid != 0);
  // An account's file, or a file of root's with one name: never a second
  // name an account gave one of the node's files.
  if (f.account) {
    const bool roots = f.st.st_uid == 0;
    const bool fits = roots ? f.st.st_nlink == 1 : w->owner < 0 || f.st.st_uid == static_cast<uid_t>(w->owner);
    if (!fits) return base::Fail(Refuse(f.path, ErrOwner(), EPERM));
  }
  return capped(std::move(f));
}

// The directory at `clean` as openNamed would open a file there.
base::Result<NamedDir> openNamedDir(const std::string& clean) {
  std::string home, rest;
  if (belowHome(clean, home, rest)) {
    auto door = Door::Open(home);
    if (!door) return base::Fail(door.error());
    auto fd = door->OpenDir(rest);
    if (!fd) return base::Fail(fd.error());
    NamedDir d{.fd = std::move(*fd), .owner = door->owner(), .path = clean};
    if (::fstat(d.fd.get(), &d.st) != 0) return base::Fail(pathErr(clean, errno));
    return d;
  }
  if (clean == "/") return base::Fail(Refuse(clean, ErrShared(), EPERM));
  auto w = walkTo(clean);
  if (!w) return base::Fail(w.error());
  NamedDir d{.fd = Fd(), .path = w->where + "/" + w->name};
  struct stat seen {};
  if (::fstatat(w->dir.get(), w->name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
    return base::Fail(pathErr(d.path, errno));
  if (S_ISLNK(seen.st_mode)) return base::Fail(Refuse(d.path, ErrLink(), ELOOP));
  if (!S_ISDIR(seen.st_mode)) return base::Fail(Refuse(d.path, ErrNotDir(), ENOTDIR));
  d.fd = Fd(::openat(w->dir.get(), w->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.fd.get() < 0) {
    const int code = errno;
    return base::Fail(code == ELOOP || code == ENOTDIR ? Refuse(d.path, ErrLink(), ELOOP) : pathErr(d.path, code));
  }
  if (::fstat(d.fd.get(), &d.st) != 0) return base::Fail(pathErr(d.path, errno));
  if (d.st.st_dev != seen.st_dev || d.st.st_ino != seen.st_ino) return base::Fail(pathErr(d.path, ENOENT));
  // The node's own directory: its files may be anybody's (an export root
  // unpacked). Otherwise it is an account's, and so is all it holds.
  const Trust t = nodeEntry(w->trust, d.st) ? trustOf(d.st) : Trust::account;
  if (t == Trust::node) return d;
  const int owner = d.st.st_uid != 0 ? static_cast<int>(d.st.st_uid) : w->owner;
  if (owner < 0) return base::Fail(Refuse(d.path, ErrShared(), EPERM));
  if (w->owner >= 0 && owner != w->owner) return base::Fail(Refuse(d.path, ErrOwner(), EPERM));
  d.owner = owner;
  return d;
}

// What the system said (a missing file, a denied directory) reads as an
// open of the name given; the door's refusals keep their own words.
base::Error asGiven(const std::string& path, base::Error err) {
  if (!base::Is(err, ErrRefused()))
    if (const int code = base::ErrnoOf(err); code != 0) return base::PathError("open", path, code);
  return err;
}

}  // namespace

base::Result<NamedFile> OpenNamed(const std::string& path, int64_t cap, Pipes pipes) {
  auto f = openNamed(path, cap, pipes);
  if (!f) return base::Fail(asGiven(path, f.error()));
  return f;
}

base::Result<NamedDir> OpenNamedDir(const std::string& path) {
  auto abs = absoluteName(path);
  if (!abs) return base::Fail(asGiven(path, abs.error()));
  auto d = openNamedDir(*abs);
  if (!d) return base::Fail(asGiven(path, d.error()));
  return d;
}

base::Result<std::string> ReadNamed(const std::string& path, int64_t cap) {
  auto f = openNamed(path, cap, Pipes::refuse);
  if (!f) return base::Fail(asGiven(path, f.error()));
  auto read = ReadOpened(f->fd.get(), f->path, cap < 0 ? INT64_MAX : cap);
  if (!read) return base::Fail(asGiven(path, read.error()));
  return read;
}

namespace {

// The directory at the last name of a walk, opened without following (made
// first with *make when missing); a link or anything but a directory there
// is refused, a link as `linkText` says when set.
base::Result<Fd> lastDir(const walked& w, const mode_t* make, const char* linkText = nullptr) {
  const std::string at = w.where + "/" + w.name;
  if (make && ::mkdirat(w.dir.get(), w.name.c_str(), *make) != 0 && errno != EEXIST)
    return base::Fail(base::PathError("mkdir", at, errno));
  Fd fd(::openat(w.dir.get(), w.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int code = errno;
    struct stat seen {};
    // With O_DIRECTORY a link at the name reads as ENOTDIR.
    const bool link = code == ELOOP || (code == ENOTDIR && ::fstatat(w.dir.get(), w.name.c_str(), &seen,
                                                                       AT_SYMLINK_NOFOLLOW) == 0 &&
                                        S_ISLNK(seen.st_mode));
    if (link) return base::Fail(Refuse(at, ErrLink(), ELOOP, linkText ? linkText : ""));
    if (code == ENOTDIR) return base::Fail(Refuse(at, ErrNotDir(), ENOTDIR));
    return base::Fail(base::PathError("open", at, code));
  }
  return fd;
}

// The directory `path` on a way that is the node's own all along, made with
// `mode` first when `make`.
base::Result<Fd> nodeDir(const std::string& path, bool make, mode_t mode) {
  const std::string clean = base::CleanPath(path);
  if (!clean.starts_with('/')) return base::Fail(base::PathError("open", path, EINVAL));
  if (clean == "/") return Fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string home, rest;
  if (belowHome(clean, home, rest)) return base::Fail(Refuse(clean, ErrShared(), EPERM));
  auto w = walkTo(clean);
  if (!w) return base::Fail(w.error());
  const std::string at = w->where + "/" + w->name;
  if (w->trust == Trust::account) return base::Fail(Refuse(w->where.empty() ? "/" : w->where, ErrShared(), EPERM));
  auto fd = lastDir(*w, make ? &mode : nullptr);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::PathError("stat", at, errno));
  // Root's own, and no one else's to write: in a sticky directory too,
  // where no account can move it.
  if (!nodeEntry(w->trust, st) || trustOf(st) != Trust::node) return base::Fail(Refuse(at, ErrShared(), EPERM));
  return fd;
}

}  // namespace

base::Result<Fd> OpenNodeDir(const std::string& path) { return nodeDir(path, false, 0); }

namespace {

constexpr const char* kTreeLink = "is a symbolic link; refusing to follow it";

base::Result<Fd> treeDir(const std::string& path, const mode_t* make) {
  const std::string clean = base::CleanPath(path);
  if (!clean.starts_with('/') || clean == "/") return base::Fail(base::PathError("open", path, EINVAL));
  std::string home, rest;
  if (belowHome(clean, home, rest)) return base::Fail(Refuse(clean, ErrShared(), EPERM));
  auto w = walkTo(clean, make, kTreeLink);
  if (!w) return base::Fail(w.error());
  return lastDir(*w, make, kTreeLink);
}

}  // namespace

base::Result<Fd> MakeTreeDir(const std::string& path, mode_t mode) { return treeDir(path, &mode); }

base::Result<Fd> OpenTreeDir(const std::string& path) { return treeDir(path, nullptr); }

base::Result<Fd> MakeNamedDir(const std::string& path, mode_t mode) {
  auto fd = nodeDir(path, true, mode);
  if (!fd) return fd;
  const std::string at = base::CleanPath(path);
  // One made earlier is taken only while nothing was put in it.
  const int probe = ::dup(fd->get());
  DIR* d = probe >= 0 ? ::fdopendir(probe) : nullptr;
  if (!d) {
    if (probe >= 0) ::close(probe);
    return base::Fail(base::PathError("open", at, errno));
  }
  bool empty = true;
  while (dirent* e = ::readdir(d))
    if (std::string_view n = e->d_name; n != "." && n != "..") empty = false;
  ::closedir(d);
  if (!empty)
    return base::Fail(base::Errorf("%s already exists and is not empty; name a directory that does not exist yet",
                                   at));
  return fd;
}

}  // namespace kelvra::homedoor
