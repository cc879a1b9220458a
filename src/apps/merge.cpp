#include "apps/merge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "account/homefs.hpp"
#include "appengine/copy.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"

namespace kelvra::apps {

namespace {

constexpr int kMergeDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
using appengine::AppFd;

std::function<void(const std::string&)>& overlayHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

std::string joinRel(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

struct Merge {
  const std::set<std::string>& preserved;
  bool replaceDirs;

  // Merges the staged entry `name` of srcDir into dstDir; rel is its path
  // below the roots, dstPath the destination's absolute path for messages.
  base::Error entry(int srcDir, int dstDir, const std::string& name, const std::string& rel,
                    const std::string& dstPath) const {
    if (preserved.contains(rel)) return {};
    struct stat st {};
    if (::fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::PathError("lstat", rel, errno);
    if (!S_ISDIR(st.st_mode)) {
      // A preserved path below a directory the release turns into a file
      // or link keeps that directory.
      struct stat dst {};
      if (appHoldsPreserved(rel, preserved) && ::fstatat(dstDir, name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(dst.st_mode))
        return {};
      if (S_ISLNK(st.st_mode)) return link(srcDir, dstDir, name, st, dstPath);
      if (!S_ISREG(st.st_mode)) return {};  // devices, pipes and sockets are no part of a release
      AppFd src(::openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (src.fd < 0) return base::PathError("open", rel, errno);
      if (base::Error err = appengine::appRemoveAt(dstDir, name)) return err;
      auto copied = appengine::appCopyFile(src.fd, st, dstDir, name, false);
      return copied ? base::Error() : copied.error();
    }
    if (replaceDirs && !appHoldsPreserved(rel, preserved)) {
      if (base::Error err = appengine::appRemoveAt(dstDir, name)) return err;
      return appengine::appCopyTreeAt(srcDir, name, dstDir, name, {}, rel, false).err;
    }
    struct stat dst {};
    const bool exists = ::fstatat(dstDir, name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISDIR(dst.st_mode))
      if (base::Error err = appengine::appRemoveAt(dstDir, name)) return err;
    const bool made = !(exists && S_ISDIR(dst.st_mode));
    if (made && ::mkdirat(dstDir, name.c_str(), st.st_mode & 0777) != 0 && errno != EEXIST)
      return base::PathError("mkdir", dstPath, errno);
    if (overlayHook()) overlayHook()(dstPath);
    AppFd sub(::openat(dstDir, name.c_str(), kMergeDirOpen));
    if (sub.fd < 0)
      return opreg::Fail("unsafe_path", "",
                         base::Sprintf("%s is not a directory after it was created; something replaced it mid-update "
                                       "and nothing further was written there",
                                       dstPath));
    if (made) (void)::fchmod(sub.fd, st.st_mode & 0777);
    AppFd from(::openat(srcDir, name.c_str(), kMergeDirOpen));
    if (from.fd < 0) return base::PathError("open", rel, errno);
    return children(from.fd, sub.fd, rel, dstPath);
  }

  base::Error children(int srcDir, int dstDir, const std::string& rel, const std::string& dstPath) const {
    auto names = appengine::appListDir(srcDir);
    if (!names) return names.error();
    for (const std::string& n : *names)
      if (base::Error err = entry(srcDir, dstDir, n, joinRel(rel, n), dstPath + "/" + n)) return err;
    return {};
  }

  static base::Error link(int srcDir, int dstDir, const std::string& name, const struct stat& st,
                          const std::string& dstPath) {
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4095) + 1, '\0');
    const ssize_t n = ::readlinkat(srcDir, name.c_str(), target.data(), target.size());
    if (n < 0) return base::PathError("readlink", name, errno);
    target.resize(static_cast<size_t>(n));
    if (base::Error err = appengine::appRemoveAt(dstDir, name)) return err;
    if (::symlinkat(target.c_str(), dstDir, name.c_str()) != 0)
      return base::Errorf("symlink %s %s: %w", target, dstPath, base::Errno(errno));
    return {};
  }
};

std::set<std::string> cleanedSet(const std::vector<std::string>& paths) {
  std::set<std::string> out;
  for (const std::string& p : paths) out.insert(appengine::appCleanPath(p));
  return out;
}

// The staged tree and the installation, each opened as appOpenTree does.
base::Error openRoots(const std::string& staged, const std::string& dir, AppFd& src, AppFd& dst);

}  // namespace

void appSetOverlayHookForTesting(std::function<void(const std::string&)> hook) { overlayHook() = std::move(hook); }

base::Result<int> appOpenTree(const std::string& dir) {
  const std::string homes = paths::At("/home") + "/";
  const std::string clean = appengine::appCleanPath(dir);
  if (clean.starts_with(homes)) {
    const std::string rest = clean.substr(homes.size());
    const size_t slash = rest.find('/');
    const std::string base = homes + rest.substr(0, slash);
    if (slash == std::string::npos) {
      const int fd = ::open(base.c_str(), kMergeDirOpen);
      if (fd < 0) return base::Fail(base::PathError("open", base, errno));
      return fd;
    }
    return account::openDirBeneath(base, rest.substr(slash + 1));
  }
  const int fd = ::open(clean.c_str(), kMergeDirOpen);
  if (fd < 0) return base::Fail(base::PathError("open", clean, errno));
  return fd;
}

namespace {
base::Error openRoots(const std::string& staged, const std::string& dir, AppFd& src, AppFd& dst) {
  auto s = appOpenTree(staged);
  if (!s) return s.error();
  src.fd = *s;
  auto d = appOpenTree(dir);
  if (!d) return d.error();
  dst.fd = *d;
  return {};
}
}  // namespace

bool appHoldsPreserved(const std::string& rel, const std::set<std::string>& preserved) {
  const std::string prefix = appengine::appCleanPath(rel) + "/";
  for (const std::string& p : preserved)
    if (p.starts_with(prefix)) return true;
  return false;
}

base::Error appCopyOver(const std::string& staged, const std::string& dir, const std::vector<std::string>& preserved,
                        bool replaceDirs) {
  const std::set<std::string> keep = cleanedSet(preserved);
  AppFd srcFd, dstFd;
  if (base::Error err = openRoots(staged, dir, srcFd, dstFd)) return err;
  return Merge{keep, replaceDirs}.children(srcFd.fd, dstFd.fd, "", appengine::appCleanPath(dir));
}

base::Error appOverlayEntry(const std::string& staged, const std::string& dir, const std::string& rel,
                            const std::set<std::string>& preserved, bool replaceDirs) {
  const std::string clean = appengine::appCleanPath(rel);
  if (clean == "." || clean.starts_with("../") || clean == ".." || clean.starts_with("/"))
    return base::Errorf("%q is not a path inside the installation", rel);
  AppFd srcFd, dstFd;
  if (base::Error err = openRoots(staged, dir, srcFd, dstFd)) return err;
  // Down to the entry's parent: the staged side as it is, the installation's
  // side made where it is missing (0755), never through a link.
  std::string dstPath = appengine::appCleanPath(dir);
  size_t at = 0;
  for (size_t slash; (slash = clean.find('/', at)) != std::string::npos; at = slash + 1) {
    const std::string part = clean.substr(at, slash - at);
    dstPath += "/" + part;
    AppFd s(::openat(srcFd.fd, part.c_str(), kMergeDirOpen));
    if (s.fd < 0) return base::PathError("open", clean.substr(0, slash), errno);
    if (::mkdirat(dstFd.fd, part.c_str(), 0755) != 0 && errno != EEXIST) return base::PathError("mkdir", dstPath, errno);
    AppFd d(::openat(dstFd.fd, part.c_str(), kMergeDirOpen));
    if (d.fd < 0) return base::PathError("open", dstPath, errno);
    std::swap(srcFd.fd, s.fd);
    std::swap(dstFd.fd, d.fd);
  }
  const std::string name = clean.substr(at);
  return Merge{preserved, replaceDirs}.entry(srcFd.fd, dstFd.fd, name, clean, dstPath + "/" + name);
}

base::Error appPlaceTree(const std::string& source, int targetFd) {
  auto src = appOpenTree(source);
  if (!src) return src.error();
  AppFd srcFd(*src);
  auto names = appengine::appListDir(srcFd.fd);
  if (!names) return base::Errorf("%s: %w", source, names.error());
  for (const std::string& n : *names) {
    if (n == ".well-known") continue;  // the website's own stays
    (void)appengine::appRemoveAt(targetFd, n);
    if (::renameat(srcFd.fd, n.c_str(), targetFd, n.c_str()) == 0) continue;
    if (base::Error err = appengine::appCopyTreeAt(srcFd.fd, n, targetFd, n, {}, source + "/" + n, false).err)
      return err;
  }
  return {};
}

}  // namespace kelvra::apps
