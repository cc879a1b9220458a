// Core releases from a catalogue written by the test: the update target and
// its kind, a node without catalogue, a site newer than the catalogue, and
// the archive refusals made before anything is fetched.
#include "wpupdate/core.hpp"

#include <gtest/gtest.h>

#include "appengine/catalog.hpp"
#include "testsupport/testsupport.hpp"
#include "wp/failure_testing.hpp"

namespace kelvra::wpupdate {
namespace {

// Pastes the given release objects unescaped into a one-app catalogue document, so the argument
// must be valid JSON with commas between the objects.
std::string catalogue(const std::string& releases) {
  return R"({"format": 1, "channel": "stable", "generated_at": "2026-12-17T05:00:00Z", "apps": {"wordpress":
    {"name": "wordpress", "versions": [)" + releases + "]}}}";
}
// One release with three kinds of entry: its own file has a leading slash and an upper-case
// digest, nl_NL is complete, and de_DE has an empty digest. The tests expect path and digest back
// exactly as written here.
const std::string kRelease643 =
    R"({"version": "6.4.3", "file": "/apps/wordpress/wordpress-6.4.3.zip", "sha256": "ABCDEF", "bytes": 10,
        "released_at": "2026-12-01T00:00:00Z", "locales": {"nl_NL": {"file": "apps/wordpress/wordpress-6.4.3-nl_NL.zip",
        "sha256": "aa", "bytes": 10}, "de_DE": {"file": "x.zip", "sha256": "", "bytes": 1}}})";
// Serves as the older release when targets are chosen, and as the entry refused for not being a
// zip.
const std::string kRelease642 = R"({"version": "6.4.2", "file": "apps/wordpress/wordpress-6.4.2.tar.gz",
        "sha256": "aa", "bytes": 10, "released_at": "2026-11-01T00:00:00Z"})";

TEST(WPCoreRelease, TheTargetAndItsKind) {
  testing::ScopedRoot root;
  EXPECT_FALSE(wpCoreUpdateTarget("6.4.2")) << "no catalogue: no target and no error";
  ASSERT_FALSE(appengine::SaveAppCatalog(catalogue(kRelease643 + "," + kRelease642)));
  // The blanks are trimmed before comparing, so From comes back as "6.4.2".
  auto t = wpCoreUpdateTarget(" 6.4.2 ");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Type + " " + t->Slug + " " + t->From + " " + t->To + " " + t->Why, "core wordpress 6.4.2 6.4.3 minor");
  EXPECT_FALSE(wpCoreUpdateTarget("6.4.3"));
  EXPECT_FALSE(wpCoreUpdateTarget("  "));
  // "6" has no second part and so no series; without two equal series the step counts as major.
  EXPECT_EQ(wpCoreUpdateTarget("6")->Why, "major");
  EXPECT_EQ(wpCoreUpdateTarget("6.3.9")->Why, "major");
  // A site newer than anything the catalogue lists is never offered an older release.
  EXPECT_FALSE(wpCoreUpdateTarget("6.5.1"));
}

TEST(WPCoreRelease, KindAndSeries) {
  EXPECT_EQ(wpCoreUpdateKind("6.4.2", "6.4.3"), "minor");
  EXPECT_EQ(wpCoreUpdateKind("6.4.2", "6.5"), "major");
  EXPECT_EQ(wpCoreUpdateKind("6", "6.0.1"), "major");
  EXPECT_EQ(wpCoreSeries("6.4.3").value_or("none"), "6.4");
  // The empty part between the dots counts as missing, so 6 and 3 are not joined into a series.
  EXPECT_EQ(wpCoreSeries("6..3").value_or("none"), "none");
  EXPECT_EQ(wpCoreSeries(".4").value_or("none"), "none");
  EXPECT_EQ(wpCoreSeries("6").value_or("none"), "none");
}

TEST(WPCoreRelease, ArchiveRefusalsBeforeAnyFetch) {
  testing::ScopedRoot root;
  ASSERT_FALSE(appengine::SaveAppCatalog(catalogue(kRelease643 + "," + kRelease642)));
  // An empty version picks the newest release, and en_US selects the release's own file just as an
  // empty locale does.
  auto own = wpCoreArchiveFile("", "en_US");
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(own->file.File, "/apps/wordpress/wordpress-6.4.3.zip");
  EXPECT_EQ(wpCoreArchiveFile("6.4.3", "")->file.SHA256, "ABCDEF");
  EXPECT_EQ(wpCoreArchiveFile("6.4.3", "nl_NL")->file.File, "apps/wordpress/wordpress-6.4.3-nl_NL.zip");

  struct Case {
    std::string version, locale, failure;
  };
  // The carried locales come out sorted and include en_US, which the entry never lists. de_DE is
  // named as carried although its own request fails on the digest.
  const Case cases[] = {
      {"6.4.3", "fr_FR",
       "not_found/locale: this platform does not mirror WordPress 6.4.3 in fr_FR; it carries de_DE, en_US, nl_NL"},
      {"6.4.3", "de_DE",
       "invalid_catalog/: the catalogue entry for WordPress 6.4.3 has no digest; nothing was fetched"},
      {"6.4.2", "",
       "invalid_catalog/: the mirror carries WordPress 6.4.2 as wordpress-6.4.2.tar.gz; WP-CLI's own updater takes a "
       "zip, so this release cannot be applied from the mirror"},
  };
  for (const Case& c : cases) {
    auto got = wpCoreArchiveFile(c.version, c.locale);
    ASSERT_FALSE(got) << c.locale;
    EXPECT_EQ(wp::failure(got.error()), c.failure);
  }
  auto missing = wpCoreArchiveFile("5.0", "");
  ASSERT_FALSE(missing);
  // rfind with position 0 tests for a prefix only, so the wording after it may change freely.
  EXPECT_EQ(wp::failure(missing.error()).rfind("not_found/version: ", 0), 0u) << wp::failure(missing.error());
}

}  // namespace
}  // namespace kelvra::wpupdate
