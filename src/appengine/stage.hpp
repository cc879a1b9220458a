// Releases from the signed catalogue reaching a website: choosing one,
// downloading its archive into a private staging directory, checking the
// archive's SHA-256 against the catalogue, unpacking it and reducing it to
// the directory that holds the application. An archive whose digest does not
// match is never unpacked; the catalogue's signature is the archives' check.
//
// Each staging has a randomly named directory of its own under
// /var/lib/kelvra/apps/stage, so stagings at once never share files.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "appengine/catalog.hpp"
#include "base/error.hpp"

namespace kelvra::opreg {
struct Ctx;
}

namespace kelvra::appengine {

// A recipe's own reduction of the stripped tree to the application's root.
using AppUnwrapFn = std::function<base::Result<std::string>(const std::string& stripped)>;

// A staged release, owned by the caller until it closes it.
class appStagedRelease {
 public:
  std::string Dir;     // the application's own files, inside the staging directory
  AppRelease Release;  // as chosen from the catalogue

  // Removes the staging directory and everything under it; errors are
  // ignored, and a release never staged is left as it is.
  void close();

  // Test-only: a release staged by a test's stand-in under `root`.
  static appStagedRelease ForTesting(std::string dir, AppRelease release, std::string root);

 private:
  friend base::Result<appStagedRelease> appStageRelease(opreg::Ctx&, std::string_view, const AppUnwrapFn&,
                                                        const AppRelease&, std::string_view);
  std::string root;  // the staging directory; empty before it exists
};

// /var/lib/kelvra/apps/stage.
std::string appStageRoot();

// The release of that version (trimmed), or the newest when it is empty;
// not_found (field version or app) when the mirror lacks it.
base::Result<AppRelease> appSelectRelease(std::string_view slug, std::string_view version);
// Downloads the release's archive for the locale ("" for "en_US"), checks
// its digest, unpacks it and strips its wrapper; then `unwrap`, when given,
// names the application's root, which must lie inside the staging directory
// (`recipe` names the recipe in that refusal). Nothing staged is left behind
// on failure.
base::Result<appStagedRelease> appStageRelease(opreg::Ctx& ctx, std::string_view recipe, const AppUnwrapFn& unwrap,
                                               const AppRelease& release, std::string_view locale);
// Unpacks an archive into a directory by its ending (".tar.gz", ".tgz",
// ".tar.bz2", ".tbz2", ".tar.xz", ".zip", case included) with tar or unzip,
// within 900 seconds, members owned by the unpacking process; another ending
// is invalid_catalog before any program runs.
base::Error appExtract(const std::string& archive, const std::string& target);
// The archive subsystem's rule for a link member: nil when a symbolic link
// `name` (relative to the unpacked tree at `root`) with text `target` stays
// inside the tree. Set at start-up by the registration's hooks; while it is
// unset every link is refused.
using AppLinkRule = base::Error (*)(std::string_view root, std::string_view name, std::string_view target);
void appSetLinkRule(AppLinkRule rule);
// Walks the root of an unpacked release (the tree that reaches a site) by
// descriptor, following nothing, whatever tar or unzip wrote: a link that
// leaves the tree (by the rule above), a hard link, a device, a FIFO or a
// socket is invalid_release "release %s was not installed: %v" with the
// version and the first such member. Staging checks every release so before
// anything of it reaches a site.
base::Error appCheckReleaseTree(const std::string& root, std::string_view version);
// The directory's single subdirectory when that is all it holds (a
// "pax_global_header" aside), else the directory itself. One level only.
std::string appStripWrapper(const std::string& dir);

// Test-only: stands in for the mirror in the tests of the subsystems that
// install releases; an empty member keeps the real function.
struct AppMirrorOverride {
  std::function<base::Result<AppRelease>(std::string_view slug, std::string_view version)> SelectRelease;
  std::function<base::Result<AppSyncResult>(opreg::Ctx& ctx, bool force)> SyncCatalog;
  std::function<base::Result<appStagedRelease>(opreg::Ctx& ctx, const AppRelease& release, std::string_view locale)>
      StageRelease;
};
void appSetMirrorOverrideForTesting(AppMirrorOverride o);
// The override's SyncCatalog, for appSyncCatalog.
std::function<base::Result<AppSyncResult>(opreg::Ctx&, bool)> appSyncOverride();

}  // namespace kelvra::appengine
