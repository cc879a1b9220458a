#include "wp/htaccess.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "account/homefs.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"

namespace kelvra::wp {

namespace {

constexpr const char* kFile = ".htaccess";
// More than any real .htaccess; a file planted bigger is refused unread.
constexpr off_t kMaxRead = 16 << 20;

struct Block {
  size_t begin = std::string_view::npos;  // start of the begin marker
  size_t end = std::string_view::npos;    // just past the end marker
  bool complete() const { return end != std::string_view::npos; }
};

Block locate(std::string_view content, std::string_view name) {
  Block b;
  const std::string open = "# BEGIN Kelvra " + std::string(name);
  const std::string close = "# END Kelvra " + std::string(name);
  b.begin = content.find(open);
  if (b.begin == std::string_view::npos) return b;
  const size_t e = content.find(close, b.begin);
  if (e != std::string_view::npos) b.end = e + close.size();
  return b;
}

std::string_view dropLeadingNewlines(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  return s;
}
std::string_view dropTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }


std::string fileIn(const std::string& dir, const char* name) { return dir + "/" + name; }

}  // namespace

wpFd::~wpFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool wpBlockPresent(std::string_view content, std::string_view name) { return locate(content, name).complete(); }

std::string wpBlockSet(std::string_view content, std::string_view name, std::string_view body) {
  std::string block = "# BEGIN Kelvra " + std::string(name) + "\n";
  block += dropTrailingNewlines(body);
  block += "\n# END Kelvra " + std::string(name) + "\n";
  const Block b = locate(content, name);
  if (!b.complete()) {
    const std::string_view rest = dropLeadingNewlines(content);
    if (!rest.empty()) block += "\n" + std::string(rest);
    return block;
  }
  std::string out;
  if (b.begin != 0) {
    out = dropTrailingNewlines(content.substr(0, b.begin));
    out += "\n\n";
  }
  out += block;
  const std::string_view after = dropLeadingNewlines(content.substr(b.end));
  if (!after.empty()) out += "\n" + std::string(after);
  return out;
}

std::string wpBlockRemove(std::string_view content, std::string_view name) {
  const Block b = locate(content, name);
  if (!b.complete()) return std::string(content);
  const std::string_view after = dropLeadingNewlines(content.substr(b.end));
  if (b.begin == 0) return std::string(after);
  return std::string(dropTrailingNewlines(content.substr(0, b.begin))) + "\n" + std::string(after);
}

namespace {

// The directory above dir's last component, reached as openDirBeneath
// reaches it (the home itself opened without following a link), and that
// last component's name.
base::Result<int> openParent(const std::string& home, const std::string& dir, std::string& leaf) {
  auto comps = account::componentsBelow(home, account::mustRel(home, dir));
  if (!comps) return base::Fail(comps.error());
  leaf = comps->back();
  comps->pop_back();
  if (!comps->empty()) {
    std::string up;
    for (const std::string& c : *comps) up += (up.empty() ? "" : "/") + c;
    return account::openDirBeneath(home, up);
  }
  int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("%s: %w", home, account::noFollowErr(base::Errno(errno))));
  return fd;
}

}  // namespace

base::Result<int> wpOpenDirBelow(const std::string& home, const std::string& dir, bool leafNoLink) {
  if (!leafNoLink) return account::openDirBeneath(home, account::mustRel(home, dir));
  std::string leaf;
  auto parent = openParent(home, dir, leaf);
  if (!parent) return base::Fail(parent.error());
  wpFd p(*parent);
  int fd = ::openat(p.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    struct stat st {};
    if (err == ENOTDIR && ::fstatat(p.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      err = ELOOP;
    return base::Fail(base::Errorf("%s: %w", dir, account::noFollowErr(base::Errno(err))));
  }
  return fd;
}

base::Result<std::string> wpHTAccess::read() const {
  auto opened = wpOpenDirBelow(home, dir, false);
  if (!opened) {
    if (base::ErrnoOf(opened.error()) == ENOENT) return std::string();
    return base::Fail(opened.error());
  }
  wpFd d(*opened);
  const std::string path = fileIn(dir, kFile);
  wpFd fd(::openat(d.get(), kFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::string();
    return base::Fail(base::PathError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("%s: not a regular file", path));
  if (st.st_size > kMaxRead) return base::Fail(base::Errorf("%s: larger than %d bytes", path, int64_t(kMaxRead)));
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", path, errno));
    if (n == 0) break;
    out.append(buf, size_t(n));
    if (out.size() > size_t(kMaxRead))
      return base::Fail(base::Errorf("%s: larger than %d bytes", path, int64_t(kMaxRead)));
  }
  return out;
}

bool wpHTAccess::has(std::string_view name) const {
  auto text = read();
  return text && wpBlockPresent(*text, name);
}

base::Result<bool> wpHTAccess::set(std::string_view name, std::string_view body) const {
  if (base::Error err = ensureDir()) return base::Fail(err);
  auto old = read();
  if (!old) return base::Fail(old.error());
  return write(*old, wpBlockSet(*old, name, body));
}

base::Result<bool> wpHTAccess::remove(std::string_view name) const {
  auto old = read();
  if (!old) return base::Fail(old.error());
  if (old->empty()) return false;
  const std::string text = wpBlockRemove(*old, name);
  if (!blank(text) || blank(*old)) return write(*old, text);
  auto opened = wpOpenDirBelow(home, dir, false);
  if (!opened) return base::Fail(opened.error());
  wpFd d(*opened);
  if (::unlinkat(d.get(), kFile, 0) != 0 && errno != ENOENT)
    return base::Fail(base::PathError("remove", fileIn(dir, kFile), errno));
  return true;
}

base::Error wpReplaceAt(int dirfd, const std::string& dirPath, const std::string& name, std::string_view content,
                        mode_t mode, int uid, int gid) {
  const std::string tmp = name + ".kelvra-tmp";
  const std::string tmpPath = dirPath + "/" + tmp;
  // A leftover of an interrupted run: a link goes itself, never its target.
  if (::unlinkat(dirfd, tmp.c_str(), 0) != 0 && errno != ENOENT) return base::PathError("remove", tmpPath, errno);
  int raw = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  if (raw < 0) return base::PathError("open", tmpPath, errno);
  wpFd fd(raw);
  auto fail = [&](std::string_view op, int err) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return base::PathError(op, tmpPath, err);
  };
  for (size_t off = 0; off < content.size();) {
    ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    off += size_t(n);
  }
  if (::fchmod(fd.get(), mode & 0777) != 0) return fail("chmod", errno);
  int rc;
  while ((rc = ::fchown(fd.get(), uid, gid)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return fail("chown", errno);
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return base::Errorf("rename %s %s: %w", tmpPath, dirPath + "/" + name, base::Errno(err));
  }
  return {};
}

base::Result<bool> wpHTAccess::write(std::string_view oldText, std::string_view newText) const {
  if (oldText == newText) return false;
  auto opened = wpOpenDirBelow(home, dir, false);
  if (!opened) return base::Fail(opened.error());
  wpFd d(*opened);
  if (base::Error err = wpReplaceAt(d.get(), dir, kFile, newText, 0644, uid, gid)) return base::Fail(err);
  return true;
}

base::Error wpHTAccess::ensureDir() const {
  std::string leaf;
  auto parent = openParent(home, dir, leaf);
  if (parent) {
    wpFd p(*parent);
    struct stat st {};
    if (::fstatat(p.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return base::Errorf("%s is not a directory", dir);
    }
    if (errno != ENOENT) return base::PathError("stat", dir, errno);
  } else if (base::ErrnoOf(parent.error()) != ENOENT) {
    return parent.error();
  }
  return account::ensureDirBeneath(home, account::mustRel(home, dir), uid, gid, 0755, account::ownNewOnly);
}

}  // namespace kelvra::wp
