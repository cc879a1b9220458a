// The local vulnerability feed's reader and lookups over files in a
// temporary root.
#include "wp/feed.hpp"

#include <gtest/gtest.h>

#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::wp {
namespace {

// Walks one path through the ways a load can fail and ends with a feed that loads. Each step
// overwrites the same file under the temporary root, so the order matters only for the first,
// which needs the file to be absent.
TEST(WPFeedFile, MissingBrokenAndNewerFormat) {
  testing::ScopedRoot root;
  auto feed = LoadWPFeed();
  ASSERT_FALSE(feed);
  EXPECT_TRUE(base::Is(feed.error(), base::ErrNotExist())) << feed.error().Message();

  // The text ends inside the advisories list, so the reader reports an early end. The error must
  // differ from a missing file's.
  testing::WriteFile(wpFeedPath(), "{\"format\": 1, \"advisories\": [");
  feed = LoadWPFeed();
  ASSERT_FALSE(feed);
  EXPECT_FALSE(base::Is(feed.error(), base::ErrNotExist()));
  EXPECT_EQ(feed.error().Message(), wpFeedPath() + " is unreadable: unexpected end of JSON input");

  // A newer format is refused by its number, whatever its layout.
  testing::WriteFile(wpFeedPath(), R"({"advisories": {"by_slug": {}}, "format": 2})");
  // The object under "advisories" is recorded as a refused value before the format is seen. The
  // message must still be about format 2, which shows that the reader went on to the later key.
  feed = LoadWPFeed();
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error().Message(), wpFeedPath() +
                                        " is format 2 and this kelvctl reads format 1 — upgrade the node, or the "
                                        "mirror is publishing a newer feed than the fleet can read");

  // With a format this program reads, the refused kind does surface, naming the record, the key
  // and the type it wanted.
  testing::WriteFile(wpFeedPath(), R"({"format": 1, "advisories": [{"id": "A", "cvss": "high"}]})");
  feed = LoadWPFeed();
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error().Message(), wpFeedPath() + " is unreadable: json: cannot unmarshal string into Go struct field "
                                                   "WPAdvisory.cvss of type float64");

  // One feed holds the tolerated oddities together: a key in another case, unknown keys with
  // nested values, a null field and a time with an offset. 10:00 at +01:00 must come out as 09:00
  // UTC.
  testing::WriteFile(wpFeedPath(), R"({"Format": 1, "generated_at": "2026-12-01T10:00:00+01:00", "extra": [1],
    "sources": [{"id": "wpv", "name": "WP vulns", "fetched_at": "2026-12-01T08:00:00Z", "records": 3, "fixture": true}],
    "advisories": [{"id": "A-1", "source": "wpv", "title": "XSS", "severity": "high", "cvss": 6.1,
      "published": "2026-11-30T00:00:00Z", "unknown": {"x": [1, {"y": null}]}, "cve": null,
      "affected": [{"type": "plugin", "slug": "akismet", "from": "*", "to": "5.0", "patched_in": "5.0"}]}]})");
  feed = LoadWPFeed();
  ASSERT_TRUE(feed) << feed.error().Message();
  EXPECT_EQ(feed->GeneratedAt.UTC().RFC3339(), "2026-12-01T09:00:00Z");
  ASSERT_EQ(feed->Advisories.size(), 1u);
  EXPECT_EQ(feed->Advisories[0].CVSS, 6.1);
  EXPECT_EQ(feed->Advisories[0].Affected[0].PatchedIn, "5.0");
  auto [src, found] = feed->SourceByID("wpv");
  EXPECT_TRUE(found);
  EXPECT_TRUE(src.Fixture);
  // Source ids are matched by exact case, unlike the keys of the JSON.
  EXPECT_FALSE(feed->SourceByID("WPV").second);
}

// "a" and "b" differ only in outer white space and count as one, "c" is blank and gives nothing,
// and the NVD line sorts before the Wordfence one though it comes last.
TEST(WPFeedFile, AttributionsAreDistinctTrimmedAndSorted) {
  WPFeed feed;
  feed.Sources = {{.ID = "a", .Attribution = "Data by Wordfence"},
                  {.ID = "b", .Attribution = "  Data by Wordfence \n"},
                  {.ID = "c", .Attribution = "   "},
                  {.ID = "d", .Attribution = "Contains data from the NVD"}};
  EXPECT_EQ(feed.Attributions(), (std::vector<std::string>{"Contains data from the NVD", "Data by Wordfence"}));
}

// Five slugs in mixed case would be easy to split by accident; here the four entries must fall
// under two keys, one for the plugin and one for the theme.
TEST(WPFeedFile, IndexFilesUnderTheLowerCaseSlugOncePerEntry) {
  WPFeed feed;
  feed.Advisories = {
      {.ID = "A-1",
       .Affected = {{.Type = "plugin", .Slug = "Contact-Form-7", .To = "5.8"},
                    {.Type = "plugin", .Slug = "contact-form-7", .From = "6.0", .To = "6.1"}}},
      {.ID = "A-2", .Affected = {{.Type = "theme", .Slug = "Astra"}, {.Type = "plugin", .Slug = "contact-form-7"}}},
  };
  WPFeedIndex index = feed.Index();
  ASSERT_EQ(index.size(), 2u);
  const auto& cf7 = index.at("plugin:contact-form-7");
  // A-1 stands twice because it has two affected ranges for the plugin, and the order follows the
  // advisories.
  ASSERT_EQ(cf7.size(), 3u);
  EXPECT_EQ(cf7[0]->ID, "A-1");
  EXPECT_EQ(cf7[1]->ID, "A-1");
  EXPECT_EQ(cf7[2]->ID, "A-2");
  EXPECT_EQ(index.at(wpFeedKey("theme", "ASTRA"))[0]->ID, "A-2");
}

}  // namespace
}  // namespace kelvra::wp
