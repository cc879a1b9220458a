#include "account/homefs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fmt.hpp"
#include "base/oserror.hpp"

namespace kelvra::account {

namespace {

constexpr int kDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kMaxWalks = 17;

// A descriptor closed when it goes out of scope unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's error.
  int close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

base::Error atPath(std::string_view path, base::Error cause) { return base::Errorf("%s: %w", path, cause); }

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

const base::Error& errSymlinkOutOfHome() {
  static const base::Error err = base::New("is a symbolic link; refusing to follow it out of the home directory");
  return err;
}

const base::Error& errNotDirectory() {
  static const base::Error err = base::New("is not a directory");
  return err;
}

base::Error noFollowErr(base::Error err) {
  switch (base::ErrnoOf(err)) {
    case ELOOP: return errSymlinkOutOfHome();
    case ENOTDIR: return errNotDirectory();
    default: return err;
  }
}

base::Result<std::vector<std::string>> componentsBelow(std::string_view base, std::string_view rel) {
  std::string cleaned = cleanPath(rel);
  if (cleaned == ".") return base::Fail(base::Errorf("%s: no directory below it was named", base));
  if (cleaned.front() == '/' || cleaned == ".." || cleaned.starts_with("../"))
    return base::Fail(base::Errorf("%q leaves %s", rel, base));
  return split(cleaned);
}

std::string mustRel(std::string_view base, std::string_view target) {
  std::string b = cleanPath(base), t = cleanPath(target);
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
  for (size_t i = common; i < bs.size(); i++) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < ts.size(); i++) {
    if (!out.empty()) out += '/';
    out += ts[i];
  }
  return out.empty() ? "." : out;
}

base::Result<Walk> walkBeneath(int baseFd, const std::string& base, const std::vector<std::string>& components,
                               int uid, int gid, mode_t mode, bool explicitMode, OwnScope scope) {
  Fd cur(::fcntl(baseFd, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return base::Fail(base::Errno(errno));
  std::string curPath = base;
  for (size_t i = 0; i < components.size(); i++) {
    const std::string& c = components[i];
    const bool last = i + 1 == components.size();
    const std::string path = join(curPath, c);
    bool created = false;
    if (::mkdirat(cur.get(), c.c_str(), mode) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return base::Fail(atPath(path, base::Errno(errno)));
    }
    Fd next(::openat(cur.get(), c.c_str(), kDirOpen));
    if (next.get() < 0) {
      const int openErr = errno;
      struct stat st {};
      if (::fstatat(cur.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        return base::Fail(atPath(path, noFollowErr(base::Errno(openErr))));
      char buf[4096];
      ssize_t n = ::readlinkat(cur.get(), c.c_str(), buf, sizeof buf);
      const int readErr = errno;
      cur.close();
      if (n < 0) return base::Fail(atPath(path, base::Errno(readErr)));
      std::string target(buf, static_cast<size_t>(n));
      if (target.empty() || target.front() != '/') target = join(curPath, target);
      auto comps = componentsBelow(base, mustRel(base, cleanPath(target)));
      if (!comps) return base::Fail(atPath(path, errSymlinkOutOfHome()));
      return Walk{std::move(*comps), std::vector<std::string>(components.begin() + i + 1, components.end())};
    }
    cur.close();
    curPath = path;
    if (created || scope == ownWholePath) {
      if (::fchown(next.get(), uid, gid) != 0) return base::Fail(atPath(path, base::Errno(errno)));
    }
    if (last && explicitMode && (created || scope == ownWholePath)) {
      if (::fchmod(next.get(), mode) != 0) return base::Fail(atPath(path, base::Errno(errno)));
    }
    cur.reset(next.release());
  }
  if (int err = cur.close()) return base::Fail(base::Errno(err));
  return Walk{};
}

base::Error ensureDirBeneath(const std::string& base, std::string_view rel, int uid, int gid, uint32_t mode,
                             OwnScope scope) {
  auto components = componentsBelow(base, rel);
  if (!components) return components.error();
  Fd baseFd(::openat(AT_FDCWD, base.c_str(), kDirOpen));
  if (baseFd.get() < 0) return atPath(base, noFollowErr(base::Errno(errno)));
  const bool explicitMode = mode != 0;
  const mode_t effective = explicitMode ? (mode & 0777) : 0755;
  std::vector<std::string> comps = std::move(*components);
  for (int walk = 0; walk < kMaxWalks; walk++) {
    auto w = walkBeneath(baseFd.get(), base, comps, uid, gid, effective, explicitMode, scope);
    if (!w) return w.error();
    if (w->link.empty()) return nullptr;
    comps = std::move(w->link);
    comps.insert(comps.end(), w->rest.begin(), w->rest.end());
  }
  return atPath(cleanPath(base + "/" + std::string(rel)), base::Errno(ELOOP));
}

base::Result<int> openDirStrict(const std::string& base, std::string_view rel, bool create, mode_t mode) {
  auto components = componentsBelow(base, rel);
  if (!components) return base::Fail(components.error());
  Fd cur(::openat(AT_FDCWD, base.c_str(), kDirOpen));
  if (cur.get() < 0) return base::Fail(atPath(base, noFollowErr(base::Errno(errno))));
  std::string path = base;
  for (const std::string& c : *components) {
    path = join(path, c);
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
    cur.reset(next);
  }
  return cur.release();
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
  if (mode != 0 && ::fchmod(fd.get(), mode & 0777) != 0) return atPath(path, base::Errno(errno));
  return nullptr;
}

}  // namespace kelvra::account
