/*
 * Turns a base directory and a relative name into directory and file operations performed through
 * descriptors. Names are first cleaned as text by componentsBelow, then opened below the base, and
 * owner and mode are set on what was opened. Links on the way are treated in two ways:
 * ensureDirBeneath and openOwnedFile turn a link that stays inside into a new component list and
 * start again from the base, while openDirStrict, and through openParent the file functions,
 * refuse it. Failures come back as errors prefixed with the path concerned, and directories made
 * before a failure stay.
 */
#include "account/homefs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <random>
#include <utility>

#include "base/fd.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "homedoor/door.hpp"

namespace kelvra::account {

namespace {

// O_NOFOLLOW covers only the last name of a path, which is why callers open one component at a
// time. Together with O_DIRECTORY a link may be reported as ENOTDIR instead of ELOOP, so callers
// that need to tell a link from a plain file look again with fstatat.
constexpr int kDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Each link met costs one walk and the last walk must finish without meeting one, so 17 walks
// allow 16 links.
constexpr int kMaxWalks = 17;

using base::Fd;

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

base::Error atPath(std::string_view path, base::Error cause) { return base::Errorf("%s: %w", path, cause); }

// Empty pieces are dropped, so a leading slash adds nothing: "/home/bob" gives "home" and "bob".
// The loop ends because start moves past each slash and finally past the end.
std::vector<std::string> split(std::string_view cleaned) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= cleaned.size()) {
    size_t slash = cleaned.find('/', start);
    if (slash == std::string_view::npos) slash = cleaned.size();
    if (slash > start) out.emplace_back(cleaned.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace

// homedoor's own error value is used here, which lets openOwnedFile recognise with base::Is a
// refusal that came out of homedoor::OpenBeneath.
const base::Error& errSymlinkOutOfHome() { return homedoor::ErrLink(); }

const base::Error& errNotDirectory() { return homedoor::ErrNotDir(); }

base::Error noFollowErr(base::Error err) {
  switch (base::ErrnoOf(err)) {
    case ELOOP: return errSymlinkOutOfHome();
    case ENOTDIR: return errNotDirectory();
    default: return err;
  }
}

// On success the list has at least one component and none of them is "..", because cleaning leaves
// ".." only at the front, where it is refused. Callers rely on this when they take back() without
// a check.
base::Result<std::vector<std::string>> componentsBelow(std::string_view base, std::string_view rel) {
  std::string cleaned = cleanPath(rel);
  if (cleaned == ".") return base::Fail(base::Errorf("%s: no directory below it was named", base));
  // Only a whole ".." component counts as leaving: "a/../../x" cleans to "../x" and is refused,
  // while a directory named "..x" is accepted.
  if (cleaned.front() == '/' || cleaned == ".." || cleaned.starts_with("../"))
    return base::Fail(base::Errorf("%q leaves %s", rel, base));
  return split(cleaned);
}

// Works on text alone and never touches the file system. Comparing whole components keeps siblings
// apart: from /home/bob, /home/bobby gives "../bobby", which componentsBelow then refuses, where a
// string prefix test would accept it.
std::string mustRel(std::string_view base, std::string_view target) {
  std::string b = cleanPath(base), t = cleanPath(target);
  // An absolute and a relative path share no known starting point, so the answer is "..", which
  // componentsBelow turns into a refusal.
  if ((b.front() == '/') != (t.front() == '/')) return "..";
  if (b == t) return ".";
  std::vector<std::string> bs = b == "." || b == "/" ? std::vector<std::string>{} : split(b);
  std::vector<std::string> ts = t == "." || t == "/" ? std::vector<std::string>{} : split(t);
  size_t common = 0;
  while (common < bs.size() && common < ts.size() && bs[common] == ts[common]) common++;
  // A relative base that climbs out further than the target cannot be undone.
  for (size_t i = common; i < bs.size(); i++)
    if (bs[i] == "..") return "..";
  std::string out;
  // One ".." for each base component beyond the common part, then the rest of the target:
  // /home/bob to /etc shares nothing and gives "../../etc".
  for (size_t i = common; i < bs.size(); i++) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < ts.size(); i++) {
    if (!out.empty()) out += '/';
    out += ts[i];
  }
  return out.empty() ? "." : out;
}

base::Result<Walk> walkBeneath(int baseFd, const std::string& base, const std::vector<std::string>& components,
                               int uid, int gid, mode_t mode, bool explicitMode, OwnScope scope) {
  // The walk closes each directory as it moves down, so it works on a duplicate and leaves baseFd
  // open for the next walk.
  Fd cur(::fcntl(baseFd, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return base::Fail(base::Errno(errno));
  std::string curPath = base;
  for (size_t i = 0; i < components.size(); i++) {
    const std::string& c = components[i];
    const bool last = i + 1 == components.size();
    const std::string path = join(curPath, c);
    bool created = false;
    // Creating first and accepting EEXIST avoids a gap between a test and the creation. EEXIST
    // says nothing about what stands there, and a link, even a dangling one, also gives it; the
    // open below decides.
    if (::mkdirat(cur.get(), c.c_str(), mode) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return base::Fail(atPath(path, base::Errno(errno)));
    }
    Fd next(::openat(cur.get(), c.c_str(), kDirOpen));
    if (next.get() < 0) {
      // Saved at once because fstatat may overwrite errno, and the original reason is the one
      // reported when the name is not a link.
      const int openErr = errno;
      struct stat st {};
      if (::fstatat(cur.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        return base::Fail(atPath(path, noFollowErr(base::Errno(openErr))));
      char buf[4096];
      ssize_t n = ::readlinkat(cur.get(), c.c_str(), buf, sizeof buf);
      const int readErr = errno;
      cur.reset();
      if (n < 0) return base::Fail(atPath(path, base::Errno(readErr)));
      std::string target(buf, static_cast<size_t>(n));
      // A relative target counts from the directory holding the link. With "../shared" found in
      // <base>/a this gives <base>/a/../shared, which cleans to <base>/shared.
      if (target.empty() || target.front() != '/') target = join(curPath, target);
      // The check is on text, so the target need not exist yet. A link to the base itself gives
      // "." and is refused like one that leaves it.
      auto comps = componentsBelow(base, mustRel(base, cleanPath(target)));
      if (!comps) return base::Fail(atPath(path, errSymlinkOutOfHome()));
      // The target is not opened here. Its components go back to ensureDirBeneath, whose next walk
      // checks each of them from the base, including further links.
      return Walk{std::move(*comps), std::vector<std::string>(components.begin() + i + 1, components.end())};
    }
    cur.reset();
    curPath = path;
    if (created || scope == ownWholePath) {
      if (::fchown(next.get(), uid, gid) != 0) return base::Fail(atPath(path, base::Errno(errno)));
    }
    // mkdirat's mode is cut by the umask, so only fchmod gives the exact one: with umask 022 a
    // requested 0775 is created as 0755 and corrected here. Directories before the last keep what
    // mkdirat gave them.
    if (last && explicitMode && (created || scope == ownWholePath)) {
      if (::fchmod(next.get(), mode) != 0) return base::Fail(atPath(path, base::Errno(errno)));
    }
    cur = std::move(next);
  }
  if (int err = cur.reset()) return base::Fail(base::Errno(err));
  return Walk{};
}

base::Error ensureDirBeneath(const std::string& base, std::string_view rel, int uid, int gid, uint32_t mode,
                             OwnScope scope) {
  auto components = componentsBelow(base, rel);
  if (!components) return components.error();
  Fd baseFd(::openat(AT_FDCWD, base.c_str(), kDirOpen));
  if (baseFd.get() < 0) return atPath(base, noFollowErr(base::Errno(errno)));
  const bool explicitMode = mode != 0;
  // Masking with 0777 drops set-id and sticky bits, so 07775 becomes 0775. A mode such as 01000
  // still counts as explicit and yields 0, because explicitMode looks at the unmasked value.
  const mode_t effective = explicitMode ? (mode & 0777) : 0755;
  std::vector<std::string> comps = std::move(*components);
  for (int walk = 0; walk < kMaxWalks; walk++) {
    auto w = walkBeneath(baseFd.get(), base, comps, uid, gid, effective, explicitMode, scope);
    if (!w) return w.error();
    // An empty link means the path is finished; a followed link never yields an empty list,
    // because componentsBelow refuses a target equal to the base.
    if (w->link.empty()) return nullptr;
    comps = std::move(w->link);
    // The link is replaced by its target and the remainder kept: for a/link/x with a/link pointing
    // to ../shared, the next walk takes shared, x.
    comps.insert(comps.end(), w->rest.begin(), w->rest.end());
  }
  return atPath(cleanPath(base + "/" + std::string(rel)), base::Errno(ELOOP));
}

const base::Error& ErrNotOwnedFile() {
  static const base::Error e = base::New("not a regular file of the account inside its home");
  return e;
}

base::Result<ownedFile> openOwnedFile(const std::string& home, int uid, std::string_view path) {
  // Every name is read as the account would have it, and one that lies
  // outside the home, as given or through a link, is refused before
  // anything outside is looked at: the answer is the same whether or not
  // something exists there. A relative name is taken below the home.
  const std::string given = !path.empty() && path.front() == '/' ? std::string(path) : join(home, path);
  // An absolute path is made relative to the home first, so /home/bob/../other/x becomes
  // "../other/x" and is refused before any system call.
  auto below = componentsBelow(home, mustRel(home, cleanPath(given)));
  if (!below) return base::Fail(ErrNotOwnedFile());
  std::vector<std::string> comps = std::move(*below);
  for (int walk = 0; walk < kMaxWalks; walk++) {
    std::string dirRel;
    for (size_t i = 0; i + 1 < comps.size(); i++) dirRel = dirRel.empty() ? comps[i] : dirRel + "/" + comps[i];
    const std::string dir = dirRel.empty() ? home : join(home, dirRel);
    Fd dirfd;
    // A name directly in the home leaves no directory part, and openDirBeneath refuses an empty
    // one, so the home is opened itself.
    if (dirRel.empty()) {
      dirfd = Fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (dirfd.get() < 0) return base::Fail(base::PathError("open", home, errno));
    } else {
      auto opened = openDirBeneath(home, dirRel);
      if (!opened) {
        // Only the link refusal is folded into ErrNotOwnedFile. Other errors, such as a missing
        // directory, pass through with their path.
        if (base::Is(opened.error(), errSymlinkOutOfHome())) return base::Fail(ErrNotOwnedFile());
        return base::Fail(opened.error());
      }
      dirfd = Fd(*opened);
    }
    const std::string& name = comps.back();
    // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, and O_NOCTTY keeps a terminal
    // from becoming the controlling one. With O_NOFOLLOW a link as the last name fails with ELOOP,
    // which leads into the branch below.
    const int fd = ::openat(dirfd.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP) {
      // A link as the last name: followed only while its target stays in
      // the home, by the same lexical rule as the directories.
      char buf[4096];
      const ssize_t n = ::readlinkat(dirfd.get(), name.c_str(), buf, sizeof buf);
      if (n < 0) return base::Fail(ErrNotOwnedFile());
      std::string target(buf, static_cast<size_t>(n));
      if (target.empty() || target.front() != '/') target = join(dir, target);
      auto linked = componentsBelow(home, mustRel(home, cleanPath(target)));
      if (!linked) return base::Fail(ErrNotOwnedFile());
      // The target becomes the whole name and the loop restarts from the home, so links among its
      // own directories are checked too.
      comps = std::move(*linked);
      continue;
    }
    if (fd < 0) return base::Fail(base::PathError("open", join(dir, name), errno));
    struct stat st{};
    // The checks look at the open descriptor, not the name, so replacing the name afterwards does
    // not change which file was judged and returned.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != static_cast<uid_t>(uid)) {
      ::close(fd);
      return base::Fail(ErrNotOwnedFile());
    }
    ::fcntl(fd, F_SETFL, O_RDONLY);
    return ownedFile{fd, join(dir, name)};
  }
  // Reached when every walk ended in another link, as with two links pointing at each other.
  return base::Fail(base::PathError("open", given, ELOOP));
}

base::Result<int> openDirStrict(const std::string& base, std::string_view rel, bool create, mode_t mode) {
  auto components = componentsBelow(base, rel);
  if (!components) return base::Fail(components.error());
  Fd cur(::openat(AT_FDCWD, base.c_str(), kDirOpen));
  if (cur.get() < 0) return base::Fail(atPath(base, noFollowErr(base::Errno(errno))));
  std::string path = base;
  for (const std::string& c : *components) {
    path = join(path, c);
    // An existing name is no failure here; the open that follows refuses it if it is not a real
    // directory. New directories are not chowned, and their mode stays subject to the umask.
    if (create && ::mkdirat(cur.get(), c.c_str(), mode) != 0 && errno != EEXIST)
      return base::Fail(atPath(path, base::Errno(errno)));
    int next = ::openat(cur.get(), c.c_str(), kDirOpen);
    if (next < 0) {
      int err = errno;
      struct stat st {};
      // O_DIRECTORY reports a link as ENOTDIR on some kernels; name it a link.
      if (err == ENOTDIR && ::fstatat(cur.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        err = ELOOP;
      return base::Fail(atPath(path, noFollowErr(base::Errno(err))));
    }
    cur = Fd(next);
  }
  return cur.release();
}

base::Result<int> openDirBeneath(const std::string& base, std::string_view rel) {
  auto components = componentsBelow(base, rel);
  if (!components) return base::Fail(components.error());
  // Rebuilt from the cleaned components, so "a//b/./c" reaches homedoor as "a/b/c".
  std::string clean;
  for (const std::string& c : *components) clean += (clean.empty() ? "" : "/") + c;
  auto fd = homedoor::OpenBeneath(base, clean);
  if (!fd) return base::Fail(fd.error());
  return fd->release();
}

base::Error handOverDir(const std::string& path, int uid, int gid, uint32_t mode) {
  Fd fd(::openat(AT_FDCWD, path.c_str(), kDirOpen));
  if (fd.get() < 0) {
    int err = errno;
    struct stat st {};
    if (err == ENOTDIR && ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      err = ELOOP;
    return atPath(path, noFollowErr(base::Errno(err)));
  }
  if (::fchown(fd.get(), uid, gid) != 0) return atPath(path, base::Errno(errno));
  // The mode follows the owner, through the same descriptor, so both apply to the directory that
  // was opened even if its name is changed meanwhile. With mode 0 the current bits stay.
  if (mode != 0 && ::fchmod(fd.get(), mode & 0777) != 0) return atPath(path, base::Errno(errno));
  return nullptr;
}

namespace {

// The directory of rel (opened strictly) and the file's name in it.
struct Parent {
  int dir = -1;  // the caller's to close
  std::string name;
  std::string path;
};

// Splits rel into directory and file name, so callers can act on the name with *at calls relative
// to the open directory. The last component is neither opened nor checked here; a link there is
// the caller's matter.
base::Result<Parent> openParent(const std::string& base, std::string_view rel) {
  auto components = componentsBelow(base, rel);
  if (!components) return base::Fail(components.error());
  std::vector<std::string> comps = std::move(*components);
  std::string name = comps.back();
  comps.pop_back();
  std::string dirRel;
  for (const std::string& c : comps) dirRel = dirRel.empty() ? c : dirRel + "/" + c;
  int fd = -1;
  // A file directly in the base has no directory part, which openDirStrict would refuse as naming
  // nothing.
  if (dirRel.empty()) {
    fd = ::openat(AT_FDCWD, base.c_str(), kDirOpen);
    if (fd < 0) return base::Fail(atPath(base, noFollowErr(base::Errno(errno))));
  } else {
    auto opened = openDirStrict(base, dirRel, false, 0);
    if (!opened) return base::Fail(opened.error());
    fd = *opened;
  }
  return Parent{fd, name, cleanPath(base + "/" + std::string(rel))};
}

// The whole content of name in dir, read without following a link or
// waiting on a FIFO; nullopt when it is missing, a link, not a regular file
// or not `size` bytes long.
std::optional<std::string> readRegular(int dir, const std::string& name, size_t size) {
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A file of another size cannot hold the content: a giant (or sparse) one
  // the account left there is never read.
  if (st.st_size < 0 || static_cast<size_t>(st.st_size) != size) return std::nullopt;
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, size_t(n));
    // The size test above describes one moment only. This one bounds the read at one buffer beyond
    // the expected size if the file keeps growing; a file that shrank returns short and fails the
    // caller's comparison.
    if (out.size() > size) return std::nullopt;  // grown while read
  }
  return out;
}

}  // namespace

base::Result<bool> writeFileBeneath(const std::string& base, std::string_view rel, std::string_view content,
                                    uint32_t mode, int uid, int gid) {
  auto parent = openParent(base, rel);
  if (!parent) return base::Fail(parent.error());
  Fd dirFd(parent->dir);
  const int dir = dirFd.get();
  // Only content is compared: a file with the same bytes but another owner or mode is left as it
  // is and false is returned.
  if (auto have = readRegular(dir, parent->name, content.size()); have && *have == content) return false;
  std::random_device rd;
  std::string tmp;
  Fd fd;
  for (int i = 0; i < 16 && fd.get() < 0; i++) {
    // The temporary file sits in the same directory as the final name, because rename cannot cross
    // file systems. Only a name collision is retried, up to 16 names; other errors end the call.
    tmp = base::Sprintf(".%s.%08x.tmp", parent->name, rd());
    fd = Fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 && errno != EEXIST) return base::Fail(atPath(parent->path, base::Errno(errno)));
  }
  if (fd.get() < 0) return base::Fail(atPath(parent->path, base::Errno(EEXIST)));
  // The error number arrives as an argument, read before unlinkat can change errno. After the
  // temporary file exists, every failure must leave through here or the file stays behind.
  auto fail = [&](int err) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return base::Fail(atPath(parent->path, base::Errno(err)));
  };
  // Owner and mode are set before the rename, so the final name never shows the new content with
  // the temporary 0600 or the caller's ownership.
  if (::fchown(fd.get(), uid, gid) != 0 || ::fchmod(fd.get(), mode & 0777) != 0) return fail(errno);
  for (size_t off = 0; off < content.size();) {
    ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // write may take fewer bytes than offered, so the loop goes on from the offset reached.
    off += size_t(n);
  }
  // Flushing and closing come before the rename because both can report a late write error, and
  // until then the old file still stands under its name.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (int err = fd.reset()) return fail(err);
  if (::renameat(dir, tmp.c_str(), dir, parent->name.c_str()) != 0) return fail(errno);
  return true;
}

base::Result<bool> removeFileBeneath(const std::string& base, std::string_view rel) {
  auto parent = openParent(base, rel);
  if (!parent) {
    // A missing directory on the way means the file is missing too. ErrnoOf finds the ENOENT
    // beneath the path prefix.
    if (base::ErrnoOf(parent.error()) == ENOENT) return false;
    return base::Fail(parent.error());
  }
  Fd dirFd(parent->dir);
  // Without AT_REMOVEDIR this removes no directory, and a link is removed itself while its target
  // stays.
  if (::unlinkat(dirFd.get(), parent->name.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return base::Fail(atPath(parent->path, base::Errno(errno)));
  }
  return true;
}

base::Error handOverEntriesBeneath(const std::string& base, std::string_view rel, int uid, int gid) {
  auto opened = openDirStrict(base, rel, false, 0);
  if (!opened) return opened.error();
  Fd dir(*opened);
  const std::string path = cleanPath(base + "/" + std::string(rel));
  if (::fchown(dir.get(), uid, gid) != 0) return atPath(path, base::Errno(errno));
  // closedir closes the descriptor the stream was given, so the listing gets a duplicate and dir
  // stays available for fchownat.
  int listFd = ::dup(dir.get());
  if (listFd < 0) return atPath(path, base::Errno(errno));
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    int err = errno;
    ::close(listFd);
    return atPath(path, base::Errno(err));
  }
  base::Error out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // An entry may vanish between being listed and being chowned, so ENOENT is passed over. Any
    // other failure stops the loop, and entries already changed keep their new owner.
    if (::fchownat(dir.get(), name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT) {
      out = atPath(join(path, name), base::Errno(errno));
      break;
    }
  }
  ::closedir(d);
  return out;
}

}  // namespace kelvra::account
