#include "apps/merge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "account/homefs.hpp"
#include "appengine/copy.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "homedoor/door.hpp"
#include "opreg/failure.hpp"

namespace kelvra::apps {

namespace {

constexpr int kMergeDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
using appengine::AppFd;

std::function<void(const std::string&)>& overlayHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// One merge: the staged tree walked by the home door's walker (no link
// followed, a bounded number of directories held however deep the
// release), each directory of the installation made or found as the walk
// enters the staged one, and held by the door's HeldDirs.
struct Merge {
  const std::set<std::string>& preserved;
  bool replaceDirs;

  // Merges the staged entry the walk met (its name in the directory open at
  // e.dirfd) into dstDir; rel is its path below the roots, dstPath the
  // destination's absolute path for messages. True: a directory to enter,
  // whose installation side was pushed on `made`.
  base::Result<bool> entry(const homedoor::Entry& e, int dstDir, const std::string& rel, const std::string& dstPath,
                           homedoor::HeldDirs& made) const {
    const struct stat& st = e.st;
    const std::string& name = e.name;
    if (!S_ISDIR(st.st_mode)) {
      // A preserved path below a directory the release turns into a file
      // or link keeps that directory.
      struct stat dst {};
      if (appHoldsPreserved(rel, preserved) && ::fstatat(dstDir, name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(dst.st_mode))
        return false;
      if (S_ISLNK(st.st_mode)) {
        if (base::Error err = link(e.dirfd, dstDir, name, dstPath)) return base::Fail(err);
        return false;
      }
      if (!S_ISREG(st.st_mode)) return false;  // devices, pipes and sockets are no part of a release
      AppFd src(::openat(e.dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (src.get() < 0) return base::Fail(base::PathError("open", rel, errno));
      if (base::Error err = appengine::appRemoveAt(dstDir, name)) return base::Fail(err);
      auto copied = appengine::appCopyFile(src.get(), st, dstDir, name, false);
      if (!copied) return base::Fail(copied.error());
      return false;
    }
    if (replaceDirs && !appHoldsPreserved(rel, preserved)) {
      if (base::Error err = appengine::appRemoveAt(dstDir, name)) return base::Fail(err);
      if (base::Error err = appengine::appCopyTreeAt(e.dirfd, name, dstDir, name, {}, rel, false).err)
        return base::Fail(err);
      return false;
    }
    struct stat dst {};
    const bool exists = ::fstatat(dstDir, name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISDIR(dst.st_mode))
      if (base::Error err = appengine::appRemoveAt(dstDir, name)) return base::Fail(err);
    const bool fresh = !(exists && S_ISDIR(dst.st_mode));
    if (fresh && ::mkdirat(dstDir, name.c_str(), st.st_mode & 0777) != 0 && errno != EEXIST)
      return base::Fail(base::PathError("mkdir", dstPath, errno));
    if (overlayHook()) overlayHook()(dstPath);
    homedoor::Fd sub(::openat(dstDir, name.c_str(), kMergeDirOpen));
    struct stat mine {};
    if (sub.get() < 0 || ::fstat(sub.get(), &mine) != 0)
      return base::Fail(opreg::Fail("unsafe_path", "",
                                    base::Sprintf("%s is not a directory after it was created; something replaced it "
                                                  "mid-update and nothing further was written there",
                                                  dstPath)));
    if (fresh) (void)::fchmod(sub.get(), st.st_mode & 0777);
    made.push(std::move(sub), name, mine);
    return true;
  }

  // Merges the staged `name` of srcDir into dstDir ("." for srcDir itself,
  // whose entries go into dstDir itself): rootRel is its path below the
  // roots, dstRoot the destination's path for messages.
  base::Error run(int srcDir, const std::string& name, int dstDir, const std::string& rootRel,
                  const std::string& dstRoot) const {
    const bool whole = name == ".";
    auto relOf = [&](std::string_view below) {
      if (below.empty()) return rootRel;
      return rootRel.empty() ? std::string(below) : rootRel + "/" + std::string(below);
    };
    auto dstOf = [&](std::string_view below) {
      return below.empty() ? dstRoot : dstRoot + "/" + std::string(below);
    };
    homedoor::HeldDirs made(dstDir);
    return homedoor::WalkAt(
        srcDir, name, rootRel.empty() ? std::string(".") : rootRel,
        {.visit = [&](const homedoor::Entry& e) -> base::Result<bool> {
           if (e.rel.empty()) {
             if (!whole) {
               if (preserved.contains(rootRel)) return false;
               return entry(e, dstDir, rootRel, dstRoot, made);
             }
             homedoor::Fd self(::openat(dstDir, ".", kMergeDirOpen));
             struct stat st {};
             if (self.get() < 0 || ::fstat(self.get(), &st) != 0)
               return base::Fail(base::PathError("open", dstRoot, errno));
             made.push(std::move(self), ".", st);
             return true;
           }
           // The entry's directory in the installation is the one entered
           // for its parent: as many levels down as the entry has slashes.
           const auto parent = static_cast<size_t>(std::count(e.rel.begin(), e.rel.end(), '/'));
           made.cut(parent + 1);
           const int dst = made.depth() == parent + 1 ? made.deepest() : -1;
           if (dst < 0) {
             const size_t slash = e.rel.rfind('/');
             const std::string above = dstOf(slash == std::string::npos ? "" : e.rel.substr(0, slash));
             return base::Fail(opreg::Fail(
                 "unsafe_path", "",
                 base::Sprintf("%s is no longer the directory the update made; something replaced it mid-update and "
                               "nothing further was written there",
                               above)));
           }
           return entry(e, dst, relOf(e.rel), dstOf(e.rel), made);
         },
         .skip = [&](std::string_view below) { return preserved.contains(relOf(below)); }});
  }

  static base::Error link(int srcDir, int dstDir, const std::string& name, const std::string& dstPath) {
    auto target = homedoor::ReadLinkAt(srcDir, name, name);
    if (!target) return target.error();
    if (base::Error err = appengine::appRemoveAt(dstDir, name)) return err;
    if (::symlinkat(target->c_str(), dstDir, name.c_str()) != 0)
      return base::Errorf("symlink %s %s: %w", *target, dstPath, base::Errno(errno));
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
  src = AppFd(*s);
  auto d = appOpenTree(dir);
  if (!d) return d.error();
  dst = AppFd(*d);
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
  return Merge{keep, replaceDirs}.run(srcFd.get(), ".", dstFd.get(), "", appengine::appCleanPath(dir));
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
    AppFd s(::openat(srcFd.get(), part.c_str(), kMergeDirOpen));
    if (s.get() < 0) return base::PathError("open", clean.substr(0, slash), errno);
    if (::mkdirat(dstFd.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
      return base::PathError("mkdir", dstPath, errno);
    AppFd d(::openat(dstFd.get(), part.c_str(), kMergeDirOpen));
    if (d.get() < 0) return base::PathError("open", dstPath, errno);
    srcFd = std::move(s);
    dstFd = std::move(d);
  }
  const std::string name = clean.substr(at);
  struct stat st {};
  if (::fstatat(srcFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return base::PathError("lstat", clean, errno);
  return Merge{preserved, replaceDirs}.run(srcFd.get(), name, dstFd.get(), clean, dstPath + "/" + name);
}

base::Error appPlaceTree(const std::string& source, int targetFd) {
  auto src = appOpenTree(source);
  if (!src) return src.error();
  AppFd srcFd(*src);
  auto names = appengine::appListDir(srcFd.get());
  if (!names) return base::Errorf("%s: %w", source, names.error());
  for (const std::string& n : *names) {
    if (n == ".well-known") continue;  // the website's own stays
    (void)appengine::appRemoveAt(targetFd, n);
    if (::renameat(srcFd.get(), n.c_str(), targetFd, n.c_str()) == 0) continue;
    if (base::Error err = appengine::appCopyTreeAt(srcFd.get(), n, targetFd, n, {}, source + "/" + n, false).err)
      return err;
  }
  return {};
}

}  // namespace kelvra::apps
