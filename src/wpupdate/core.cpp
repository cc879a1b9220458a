/*
 * Finds the WordPress core update the platform's catalogue offers for an installed version, and
 * brings a release's archive into a site's work directory. wpCoreUpdateTarget grades its offer
 * through wpCoreUpdateKind, which compares the series from wpCoreSeries. wpFetchCoreArchive first
 * has wpCoreArchiveFile pick the catalogue entry and reject unusable ones, then downloads,
 * compares the digest and only then hands the file over. Once the download has begun, every
 * failure removes the file again.
 */
#include "wpupdate/core.hpp"

#include "appengine/stage.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"
#include "wp/version.hpp"

namespace kelvra::wpupdate {

// A blank version, a catalogue that cannot be read and an installation that is up to date all give
// an empty result, so a caller cannot tell them apart.
std::optional<WPRunTarget> wpCoreUpdateTarget(std::string_view installed) {
  const std::string v(base::ascii::TrimSpace(installed));
  if (v.empty()) return std::nullopt;
  auto cat = appengine::appCatalog();
  if (!cat) return std::nullopt;
  appengine::AppRelease rel;
  bool security = false;
  if (!cat->Upgrade(kWPCoreApp, v, rel, security)) return std::nullopt;
  // An installed version the catalogue does not list still gets its newest
  // release, which may be older: never offered as an update.
  if (rel.Version.empty() || rel.Version == v || wp::wpVersionCompare(rel.Version, v) <= 0) return std::nullopt;
  return WPRunTarget{.Type = "core", .Slug = std::string(kWPCoreApp), .From = v, .To = rel.Version,
                     .Why = wpCoreUpdateKind(v, rel.Version)};
}

// The series is the first two parts: "6.5.3" and "6.5" both give "6.5". Without a dot, or with an
// empty first or second part as in "6", ".5" or "6..1", there is none.
std::optional<std::string> wpCoreSeries(std::string_view version) {
  const std::string_view v = base::ascii::TrimSpace(version);
  const size_t dot = v.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view rest = v.substr(dot + 1);
  const std::string_view second = rest.substr(0, rest.find('.'));
  if (second.empty()) return std::nullopt;
  return std::string(v.substr(0, dot)) + "." + std::string(second);
}

std::string wpCoreUpdateKind(std::string_view installed, std::string_view next) {
  auto a = wpCoreSeries(installed), b = wpCoreSeries(next);
  // 6.5.2 to 6.5.4 is minor, 6.5.4 to 6.6 is major. A version without a readable series counts as
  // major, and the checks on a and b must come before they are dereferenced.
  return a && b && *a == *b ? "minor" : "major";
}

std::string wpCoreLocale(const opreg::Ctx& ctx, wp::wpSite& site) {
  // Asks WordPress itself through the site's runner. A failed command and en_US both come back as
  // an empty string.
  auto out = site.r->run(ctx, {"eval", "echo get_locale();"});
  if (!out) return "";
  const std::string locale(base::ascii::TrimSpace(*out));
  return locale == "en_US" ? "" : locale;
}

base::Result<wpCoreFile> wpCoreArchiveFile(std::string_view version, std::string_view locale) {
  auto rel = appengine::appSelectRelease(kWPCoreApp, version);
  if (!rel) return base::Fail(rel.error());
  wpCoreFile out{.rel = *rel};
  if (!rel->For(locale, out.file))
    return base::Fail(opreg::Fail("not_found", "locale",
                                  base::Sprintf("this platform does not mirror WordPress %s in %s; it carries %s",
                                                rel->Version, locale, textfmt::Join(rel->LocaleNames(), ", "))));
  // Refused before any download, because the fetch would have no digest to compare the file with.
  if (out.file.SHA256.empty())
    return base::Fail(opreg::Fail(
        "invalid_catalog", "",
        base::Sprintf("the catalogue entry for WordPress %s has no digest; nothing was fetched", rel->Version)));
  // Without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole name is kept.
  const std::string base = out.file.File.substr(out.file.File.rfind('/') + 1);
  if (!base::ascii::ToLower(base).ends_with(".zip"))
    return base::Fail(opreg::Fail("invalid_catalog", "",
                                  base::Sprintf("the mirror carries WordPress %s as %s; WP-CLI's own updater takes a "
                                                "zip, so this release cannot be applied from the mirror",
                                                rel->Version, base)));
  return out;
}

base::Result<wpStagedCoreArchive> wpFetchCoreArchive(const opreg::Ctx& ctx, wp::wpSite& site,
                                                     std::string_view version, std::string_view locale) {
  auto chosen = wpCoreArchiveFile(version, locale);
  if (!chosen) return base::Fail(chosen.error());
  auto repo = appengine::appRepoURL();
  if (!repo) return base::Fail(repo.error());
  // Leading slashes are removed so that the join below puts just one between the repository URL
  // and the file.
  std::string_view file = chosen->file.File;
  while (file.starts_with('/')) file.remove_prefix(1);
  const std::string url = *repo + "/" + std::string(file);
  wpStagedCoreArchive out{.name = std::string(file.substr(file.rfind('/') + 1)), .rel = chosen->rel};
  wp::WPRunner& r = *site.r;
  out.path = r.workDir() + "/" + out.name;
  ctx.Logf("fetching %s", url);
  // A failed download may leave part of a file behind, so the name is removed before the error is
  // returned.
  if (base::Error err = appengine::appDownloadAt(url, r.workFd(), out.name, out.path)) {
    r.removeFile(out.name);
    return base::Fail(err);
  }
  // Later failures go through here, so an archive that was not verified or could not be handed
  // over does not stay in the work directory.
  auto fail = [&](base::Error err) -> base::Result<wpStagedCoreArchive> {
    r.removeFile(out.name);
    return base::Fail(err);
  };
  auto sum = appengine::appSHA256At(r.workFd(), out.name, out.path);
  if (!sum) return fail(sum.error());
  // Both sides are lowered because hex digests may differ in letter case and still be equal.
  if (base::ascii::ToLower(*sum) != base::ascii::ToLower(chosen->file.SHA256))
    return fail(opreg::Fail("checksum_mismatch", "",
                            base::Sprintf("%s hashes to %s and the signed catalogue records %s — nothing was applied",
                                          url, *sum, chosen->file.SHA256)));
  // Has to follow the digest check: the site is given the file only once its content is known to
  // match.
  if (base::Error err = r.giveFile(out.name)) return fail(err);
  ctx.Logf("digest matches the signed catalogue");
  return out;
}

}  // namespace kelvra::wpupdate
