// WordPress core releases from the node's signed application catalogue:
// whether a site's core has a newer release there (and whether the step is
// minor or major), the site's locale, and fetching a release archive for
// that locale into the site runner's work directory, accepted only when it
// matches the catalogue's SHA-256. The archive is written by root through
// the work directory's descriptor, never by path, and then given to the
// account.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "appengine/catalog.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "wp/runner.hpp"
#include "wpupdate/snapshot.hpp"

namespace kelvra::wpupdate {

// The catalogue's name of WordPress, and the slug of core targets.
inline constexpr std::string_view kWPCoreApp = "wordpress";

// A verified release archive in the runner's work directory.
struct wpStagedCoreArchive {
  std::string path;  // absolute, inside the work directory
  std::string name;  // its name there
  appengine::AppRelease rel;
};

// The core target for an installed version: the catalogue's newest release
// when it is newer than the installed one; none without a catalogue.
std::optional<WPRunTarget> wpCoreUpdateTarget(std::string_view installed);
// "minor" when both versions have the same series, else "major".
std::string wpCoreUpdateKind(std::string_view installed, std::string_view next);
// The first two dot-separated parts ("6.4" of 6.4.3); none when either is
// missing or empty.
std::optional<std::string> wpCoreSeries(std::string_view version);
// The site's locale; "" for the default English (US) files.
std::string wpCoreLocale(const opreg::Ctx& ctx, wp::wpSite& site);

// The release (exact version, or the newest for "") and its file for the
// locale, refused before anything is fetched when the locale is not carried,
// the file has no digest or is not a zip.
struct wpCoreFile {
  appengine::AppRelease rel;
  appengine::AppReleaseFile file;
};
base::Result<wpCoreFile> wpCoreArchiveFile(std::string_view version, std::string_view locale);
// Downloads and verifies the archive into the runner's work directory; no
// file is left behind on any failure.
base::Result<wpStagedCoreArchive> wpFetchCoreArchive(const opreg::Ctx& ctx, wp::wpSite& site,
                                                     std::string_view version, std::string_view locale);

}  // namespace kelvra::wpupdate
