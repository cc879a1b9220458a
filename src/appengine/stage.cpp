/*
 * Takes a release from the catalogue to a checked directory on disk. appSelectRelease picks the
 * entry; appStageRelease then downloads, compares the digest, unpacks, strips the wrapper, lets
 * the recipe narrow the root and walks the result, in that order, so each step works on what the
 * one before has accepted. A failure once the staging directory exists removes it again. The link
 * rule and the test override are process-wide, the first an atomic pointer and the second guarded
 * by a mutex.
 */
#include "appengine/stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "appengine/copy.hpp"
#include "appengine/tools.hpp"
#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::appengine {

namespace {

std::mutex overrideMu;
AppMirrorOverride current;  // guarded by overrideMu

// Returns a copy, so the lock is released before a caller runs one of the functions; an override
// may then replace the overrides itself without deadlock.
AppMirrorOverride overrides() {
  std::lock_guard<std::mutex> l(overrideMu);
  return current;
}

// Read again for each link met, so a change takes effect even during a walk.
std::atomic<AppLinkRule> linkRule{nullptr};

// Nesting deeper than any release's tree.
constexpr int kReleaseDepth = 64;

std::string joinName(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

// The first member of the directory open at `dir` (at `rel` below the tree)
// that the tree must not hold.
base::Error checkMembers(int dir, const std::string& root, const std::string& rel, int depth) {
  // The root is depth 0, so directories 64 levels below it pass and the 65th is refused. Each
  // level keeps a descriptor open and a stack frame, so this also bounds both.
  if (depth > kReleaseDepth)
    return base::Errorf("archive entry %q nests deeper than %d directories", rel, kReleaseDepth);
  auto names = appListDir(dir);
  if (!names) return names.error();
  for (const std::string& n : *names) {
    const std::string name = joinName(rel, n);
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW reports a link as itself; otherwise the link branch below would never be
    // reached.
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::PathError("lstat", name, errno);
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the name has become a link since fstatat, so the walk
      // cannot be led out of the tree.
      AppFd sub(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) return base::PathError("open", name, errno);
      if (base::Error err = checkMembers(sub.get(), root, name, depth + 1)) return err;
    } else if (S_ISLNK(st.st_mode)) {
      // Some filesystems report a link size of 0; the buffer is then 4096 bytes. readlinkat writes
      // no terminator, so the string is cut to the count it returns.
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4095) + 1, '\0');
      const ssize_t got = ::readlinkat(dir, n.c_str(), target.data(), target.size());
      if (got < 0) return base::PathError("readlink", name, errno);
      target.resize(static_cast<size_t>(got));
      const AppLinkRule rule = linkRule.load();
      if (!rule) return base::Errorf("archive entry %q is a symlink (%s)", name, target);
      if (base::Error err = rule(root, name, target)) return err;
    } else if (!S_ISREG(st.st_mode)) {
      const char* kind = S_ISFIFO(st.st_mode) ? "a FIFO" : S_ISSOCK(st.st_mode) ? "a socket" : "a device";
      return base::Errorf("archive entry %q is %s", name, kind);
    } else if (st.st_nlink > 1) {
      return base::Errorf("archive entry %q is a hard link", name);
    }
  }
  return {};
}

// A staged tree is an archive's: removed by descriptor, never through a
// link, a bounded number of directories held however deep it goes.
void removeTree(const std::string& dir) { (void)appRemovePath(dir); }

// Go's filepath.Base: the last element, trailing slashes dropped; "." for
// an empty path and "/" for one of slashes only.
std::string baseName(std::string_view path) {
  // appStageRelease relies on these results to refuse a catalogue path without a file name: "/"
  // gives "/", and "/apps/.." gives "..".
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace

void appSetMirrorOverrideForTesting(AppMirrorOverride o) {
  std::lock_guard<std::mutex> l(overrideMu);
  current = std::move(o);
}

std::function<base::Result<AppSyncResult>(opreg::Ctx&, bool)> appSyncOverride() { return overrides().SyncCatalog; }

// The type has no destructor that does this, so a staged release that is dropped without close
// stays on disk. Clearing root makes a second call do nothing.
void appStagedRelease::close() {
  if (root.empty()) return;
  removeTree(root);
  root.clear();
}

appStagedRelease appStagedRelease::ForTesting(std::string dir, AppRelease release, std::string root) {
  appStagedRelease s;
  s.Dir = std::move(dir);
  s.Release = std::move(release);
  s.root = std::move(root);
  return s;
}

std::string appStageRoot() { return paths::At("/var/lib/kelvra/apps/stage"); }

base::Result<AppRelease> appSelectRelease(std::string_view slug, std::string_view version) {
  if (auto o = overrides().SelectRelease) return o(slug, version);
  auto catalog = appCatalog();
  if (!catalog) return base::Fail(catalog.error());
  // Trimmed before the test for empty, so a version of blanks alone also selects the newest.
  version = base::ascii::TrimSpace(version);
  AppRelease r;
  if (!version.empty()) {
    if (catalog->Release(slug, version, r)) return r;
    return base::Fail(opreg::Fail(
        "not_found", "version",
        base::Sprintf("the mirror does not carry %s %s on this node's channel; `kelvctl app mirror list --app %s` "
                      "shows what it does carry",
                      slug, version, slug)));
  }
  if (catalog->Newest(slug, r)) return r;
  return base::Fail(
      opreg::Fail("not_found", "app", base::Sprintf("the mirror carries no release of %s on this node's channel", slug)));
}

base::Result<appStagedRelease> appStageRelease(opreg::Ctx& ctx, std::string_view recipe, const AppUnwrapFn& unwrap,
                                               const AppRelease& release, std::string_view locale) {
  if (auto o = overrides().StageRelease) return o(ctx, release, locale);
  AppReleaseFile file;
  if (!release.For(locale, file))
    return base::Fail(opreg::Fail("not_found", "locale",
                                  base::Sprintf("this platform does not mirror release %s in %s; it carries %s",
                                                release.Version, locale,
                                                textfmt::Join(release.LocaleNames(), ", "))));
  // Refused before anything is created or fetched, as there would be nothing to compare the
  // download with.
  if (file.SHA256.empty())
    return base::Fail(opreg::Fail("invalid_catalog", "",
                                  base::Sprintf("the catalogue entry for %s has no digest; it is not installed",
                                                release.Version)));
  const std::string stageRoot = appStageRoot();
  if (base::Error err = base::MkdirAll(base::DirOf(stageRoot), 0750)) return base::Fail(err);
  // The last component is made apart from its parents to give it the tighter mode 0700; one that
  // already exists is accepted as it is.
  if (::mkdir(stageRoot.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Fail(base::PathError("mkdir", stageRoot, errno));
  std::string tmpl = stageRoot + "/stage-XXXXXX";
  // mkdtemp replaces the X's in tmpl in place, so tmpl holds the real path only after this call.
  // The directory is created with mode 0700.
  if (!::mkdtemp(tmpl.data())) return base::Fail(base::PathError("mkdir", tmpl, errno));
  appStagedRelease staged;
  staged.Release = release;
  staged.root = tmpl;
  // Every failure from here on must go through this, not base::Fail alone, or the staging
  // directory would be left behind.
  auto fail = [&](base::Error err) -> base::Result<appStagedRelease> {
    staged.close();
    return base::Fail(std::move(err));
  };

  auto repo = appRepoURL();
  if (!repo) return fail(repo.error());
  std::string_view rel = file.File;
  // The catalogue's path may begin with a slash; dropping it keeps the URL from having two:
  // "/apps/x.zip" becomes the repository's URL plus "/apps/x.zip".
  if (rel.starts_with('/')) rel.remove_prefix(1);
  const std::string url = *repo + "/" + std::string(rel);
  // ".." would name the staging root itself: it names no file either.
  const std::string name = baseName(file.File);
  if (name == "." || name == "/" || name == ".." || name.empty())
    return fail(opreg::Fail("invalid_catalog", "",
                            base::Sprintf("the catalogue entry for %s names no file", release.Version)));
  const std::string archive = staged.root + "/" + name;
  ctx.Logf("fetching %s", url);
  if (base::Error err = appDownload(url, archive)) return fail(err);
  auto sum = appSHA256(archive);
  if (!sum) return fail(sum.error());
  // Hex digits compare without regard to case, so a catalogue that writes its digests in capitals
  // matches too.
  if (!base::ascii::EqualFold(*sum, file.SHA256))
    return fail(opreg::Fail("checksum_mismatch", "",
                            base::Sprintf("%s hashes to %s and the signed catalogue records %s — nothing was unpacked",
                                          url, *sum, file.SHA256)));
  ctx.Logf("digest matches the signed catalogue");
  // A directory apart from the archive: beside it, the archive would count as a second entry and
  // appStripWrapper would never find a lone wrapper.
  const std::string tree = staged.root + "/tree";
  if (::mkdir(tree.c_str(), 0700) != 0) return fail(base::PathError("mkdir", tree, errno));
  if (base::Error err = appExtract(archive, tree)) return fail(err);
  staged.Dir = appStripWrapper(tree);
  if (unwrap) {
    auto dir = unwrap(staged.Dir);
    if (!dir) return fail(dir.error());
    // The slash at the end of both makes the prefix match whole path elements: "stage-abcx/" does
    // not begin with "stage-abc/". Cleaning first resolves any ".." in the recipe's answer.
    const std::string inside = base::CleanPath(*dir) + "/", top = base::CleanPath(staged.root) + "/";
    if (!inside.starts_with(top))
      return fail(opreg::Fail("internal", "app",
                              base::Sprintf("the %s recipe returned a release root outside the staging tree", recipe)));
    staged.Dir = *dir;
  }
  // What reaches a site is the application's root: its links stay inside it.
  if (base::Error err = appCheckReleaseTree(staged.Dir, release.Version)) return fail(err);
  ::unlink(archive.c_str());
  return staged;
}

base::Error appExtract(const std::string& archive, const std::string& target) {
  std::string program = "tar";
  std::vector<std::string> args;
  // When run as root, tar would otherwise give the members the owners recorded in the archive.
  // Endings are compared with case, so ".TAR.GZ" falls to the refusal below.
  if (endsWith(archive, ".tar.gz") || endsWith(archive, ".tgz"))
    args = {"--no-same-owner", "-xzf", archive, "-C", target};
  else if (endsWith(archive, ".tar.bz2") || endsWith(archive, ".tbz2"))
    args = {"--no-same-owner", "-xjf", archive, "-C", target};
  else if (endsWith(archive, ".tar.xz"))
    args = {"--no-same-owner", "-xJf", archive, "-C", target};
  else if (endsWith(archive, ".zip")) {
    program = "unzip";
    args = {"-q", archive, "-d", target};
  } else {
    return opreg::Fail("invalid_catalog", "",
                       base::Sprintf("%s is not an archive this node unpacks (.tar.gz, .tar.bz2, .tar.xz, .zip)",
                                     baseName(archive)));
  }
  return appRunTool(base::Duration(900 * base::Duration::Second), program, args);
}

void appSetLinkRule(AppLinkRule rule) { linkRule.store(rule); }

// Members are named relative to root in the error, so the wrapper's name does not appear. The root
// is opened with O_NOFOLLOW as well: one that is itself a link is refused.
base::Error appCheckReleaseTree(const std::string& root, std::string_view version) {
  AppFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  base::Error err = top.get() < 0 ? base::PathError("open", root, errno) : checkMembers(top.get(), root, "", 0);
  if (!err) return {};
  return opreg::Fail("invalid_release", "",
                     base::Sprintf("release %s was not installed: %v", version, err));
}

// An unreadable directory is returned unchanged, so the failure shows up at whoever opens it next.
std::string appStripWrapper(const std::string& dir) {
  auto entries = base::ReadDir(dir);
  if (!entries) return dir;
  std::string only;
  int dirs = 0;
  for (const base::DirEntry& e : *entries) {
    if (e.name == "pax_global_header") continue;
    // Any entry that is not a directory settles it: the application's files lie here already.
    if (!e.dir) return dir;
    only = e.name;
    dirs++;
  }
  // None or several directories leave nothing to strip; `only` then holds no name or just the last
  // one seen.
  return dirs == 1 ? dir + "/" + only : dir;
}

}  // namespace kelvra::appengine
