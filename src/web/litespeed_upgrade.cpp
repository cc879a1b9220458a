/*
 * Moves an installed LiteSpeed Enterprise to a named release, newer or older, using the vendor's
 * own update script. litespeedUpgrade checks the request and the install, has
 * litespeedFetchTarball put a verified tarball at litespeedTarballPath, then runs the script and
 * restarts the server. The installed version is read again afterwards, and the node's record
 * changes only when it equals the one asked for. Success is thus judged by what is on disk and not
 * by the script's exit status alone.
 */
#include "web/litespeed_upgrade.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "appengine/catalog.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "state/services.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"
#include "update/packages.hpp"
#include "web/litespeed.hpp"

namespace kelvra::web {

namespace {

// The catalogue's entry of LiteSpeed Enterprise releases.
constexpr std::string_view kCatalogEntry = "lsws";
// Used in the tarball's name and as the script's second argument, so both always name the same
// edition.
constexpr std::string_view kEdition = "ent";

}  // namespace

// For 6.3.7 the name begins lsws-6.3.7-ent- and goes on with the platform. The same three values
// are passed to the update script.
std::string litespeedTarballPath(std::string_view version) {
  return paths::At(base::Sprintf("%s/lsws-%s-%s-%s.tar.gz", litespeed::kAutoUpdateDir, version, kEdition,
                                 litespeed::kUpdatePlatform));
}

// Allows digits and dots only, one to three dots and at most 20 characters: 6.3.7 passes, 6 and
// 6.3.7-1 do not. The version becomes part of a file name and a script argument, so it must not
// hold a slash or a blank.
base::Error checkLiteSpeedRelease(std::string_view version) {
  const auto dots = std::count(version.begin(), version.end(), '.');
  const bool form = version.size() <= 20 && dots >= 1 && dots <= 3 &&
                    std::all_of(version.begin(), version.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
  if (form) return {};
  return opreg::Fail("invalid_value", "version", base::Sprintf("%q is not a LiteSpeed release such as 6.3.7", version));
}

// Downloads to dest.part and renames to dest only after the digest matches, so a file this
// function puts at dest has been checked in full.
base::Error litespeedFetchTarball(opreg::Ctx& ctx, std::string_view version, const std::string& dest) {
  auto catalog = appengine::appCatalog();
  if (!catalog) return catalog.error();
  appengine::AppRelease release;
  if (!catalog->VendorRelease(kCatalogEntry, version, release)) {
    // Collected only for the message, so the operator sees which releases can be named instead.
    std::vector<std::string> carried;
    appengine::AppCatalogE entry;
    if (catalog->Get(kCatalogEntry, entry))
      for (const appengine::AppRelease& r : entry.Versions) carried.push_back(r.Version);
    return opreg::Fail(
        "not_found", "version",
        base::Sprintf("the %s channel of this platform's mirror does not carry LiteSpeed %s; it carries %s. Record "
                      "the release in the mirror's list of LiteSpeed releases and publish it, or name a release "
                      "that is there",
                      catalog->Channel, version, carried.empty() ? "nothing" : textfmt::Join(carried, ", ")));
  }
  // Without a digest nothing could be compared after the download, so it stops before fetching.
  if (release.SHA256.empty())
    return opreg::Fail("invalid_catalog", "",
                       base::Sprintf("the catalogue entry for LiteSpeed %s has no digest; nothing was downloaded",
                                     version));
  // This variable does not hide the namespace of the same name: a name before :: is looked up
  // among namespaces and types only, so base::Error below still works.
  auto base = appengine::appRepoURL();
  if (!base) return base.error();
  std::string_view file = release.File;
  // The join below adds its own slash, so a leading one would double it.
  if (file.starts_with('/')) file.remove_prefix(1);
  const std::string url = *base + "/" + std::string(file);
  ctx.Logf("fetching %s", url);

  const size_t slash = dest.rfind('/');
  if (slash != std::string::npos && slash > 0)
    if (base::Error err = base::MkdirAll(dest.substr(0, slash), 0700)) return err;
  const std::string part = dest + ".part";
  ::unlink(part.c_str());  // a part file of a run that died on the way
  if (base::Error err = appengine::appDownload(url, part)) return err;
  auto sum = appengine::appSHA256(part);
  if (!sum) {
    ::unlink(part.c_str());
    return sum.error();
  }
  // Hex digits may be written in either case, so the comparison ignores case.
  if (!base::ascii::EqualFold(*sum, release.SHA256)) {
    ::unlink(part.c_str());
    return opreg::Fail("checksum_mismatch", "",
                       base::Sprintf("%s hashes to %s and the signed catalogue records %s — nothing was installed", url,
                                     *sum, release.SHA256));
  }
  if (::rename(part.c_str(), dest.c_str()) != 0) {
    // Built before the unlink, which could overwrite errno.
    base::Error err = base::PathError("rename", part, errno);
    ::unlink(part.c_str());
    return err;
  }
  ctx.Logf("digest matches the signed catalogue (%s)", release.SHA256.substr(0, 12));
  return {};
}

base::Error litespeedUpgrade(opreg::Ctx& ctx, state::NodeState& node, std::string_view version) {
  if (base::Error err = sys::RequireRoot()) return err;
  // No version means nothing was asked for, which is a success. This must come before the form
  // check, which would refuse an empty string for having no dot.
  if (version.empty()) return {};
  if (base::Error err = checkLiteSpeedRelease(version)) return err;
  const std::string installed = state::LiteSpeedVersion();
  if (installed.empty())
    return opreg::Fail("not_configured", "",
                       base::Sprintf("%s/VERSION is not there, so no enterprise server is installed to upgrade",
                                     litespeed::kRoot));
  // Already at the requested release: nothing is downloaded or restarted, and the node's record is
  // left as it is.
  if (installed == version) return {};
  const std::string script = paths::At(std::string(litespeed::kUpdateScript));
  struct stat st{};
  // Checked before the download, so an install that cannot be upgraded does not fetch a tarball
  // first. The script is run through /bin/sh, so it needs no execute permission.
  if (::stat(script.c_str(), &st) != 0)
    return opreg::Fail("not_configured", "",
                       base::Sprintf("%s is not there, so this install cannot be upgraded in place",
                                     litespeed::kUpdateScript));
  if (base::Error err = litespeedFetchTarball(ctx, version, litespeedTarballPath(version))) return err;

  ctx.Logf("%s LiteSpeed Enterprise %s -> %s (the vendor's own update.sh, from the mirrored tarball)",
           update::CompareVersions(version, installed) < 0 ? "rolling back" : "upgrading", installed, version);
  // A failure is held in ran and not returned at once: the restart and the version check below
  // must happen either way, so the error can say what now runs.
  base::Error ran = sys::RunTimeout(base::Duration(10 * base::Duration::Minute), "/bin/sh",
                                    {script, std::string(version), std::string(kEdition),
                                     std::string(litespeed::kUpdatePlatform)});
  // A failed restart is only a warning; the outcome is decided by the script's result and the
  // version on disk.
  if (base::Error err = sys::RunQ(paths::At(std::string(litespeed::kCtrl)), {"restart"}))
    ctx.Warnf("LiteSpeed did not restart cleanly after the upgrade: %v", err);
  const std::string now = state::LiteSpeedVersion();
  if (ran)
    return opreg::Fail("litespeed_upgrade_failed", "",
                       base::Sprintf("the vendor's upgrade script failed (%v); %s now runs %s. The script's own log is "
                                     "%s/autoupdate/update.log",
                                     ran, litespeed::kRoot, now, litespeed::kRoot));
  // Catches a script that reports success without having changed the installed version.
  if (now != version)
    return opreg::Fail("litespeed_upgrade_failed", "",
                       base::Sprintf("the upgrade script returned success and %s/VERSION still says %s, not %s — the "
                                     "record is not moved. Its own log is %s/autoupdate/update.log",
                                     litespeed::kRoot, now, version, litespeed::kRoot));
  node.LiteSpeed.Version = now;
  ctx.Logf("LiteSpeed Enterprise %s is installed and serving", now);
  return {};
}

}  // namespace kelvra::web
