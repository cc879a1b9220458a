// app.mirror.list over a catalogue on disk: vendor entries never listed,
// the filter, releases written with their zero release date, and the text.
#include "apps/mirror.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::apps {
namespace {

TEST(AppMirrorList, ListsApplicationsNeverVendorEntries) {
  kelvra::testing::ScopedRoot root;
  opreg::Ctx ctx{.Actor = "cli"};
  // Asked before anything is saved, so this covers a node without a catalogue; the same call
  // succeeds further down.
  auto missing = appMirrorList(ctx, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::As<opreg::Failure>(missing.error())->Code, "catalog_missing");

  appengine::AppCatalog c;
  c.Format = 1;
  c.Channel = "stable";
  appengine::AppRelease r{.Version = "3.3.11", .File = "/apps/phpbb.zip", .SHA256 = "ab", .Bytes = 1536, .Security = true};
  r.Locales["nl_NL"] = {"/apps/phpbb-nl.zip", "cd", 2};
  c.Apps["phpbb"] = {"phpBB", "", {r, appengine::AppRelease{.Version = "3.3.10", .Bytes = 10}}};
  // The second value, "vendor", is what sets this entry apart from the two with an empty one, and
  // it must keep lsws out of each listing.
  c.Apps["lsws"] = {"LiteSpeed", "vendor", {appengine::AppRelease{.Version = "6.3.7"}}};
  // An application without releases still gets a row.
  c.Apps["drupal"] = {"Drupal", "", {}};
  // SaveAppCatalog returns an error, so false here means it was stored.
  ASSERT_FALSE(appengine::SaveAppCatalog(base::ToJSON(c)));

  struct Case {
    const char* app;
    // Rows are expected in slug order, drupal before phpbb, although phpbb was added first. Asking
    // for the vendor entry by name gives the same empty answer as an unknown name.
    std::vector<std::string> rows;
  } cases[] = {{"", {"drupal", "phpbb"}}, {" PHPBB ", {"phpbb"}}, {"lsws", {}}, {"nope", {}}};
  for (const Case& tc : cases) {
    auto got = appMirrorList(ctx, {.App = tc.app});
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> rows;
    if (got->Apps)
      for (const AppMirrorRow& row : *got->Apps) rows.push_back(row.App);
    EXPECT_EQ(rows, tc.rows) << tc.app;
    EXPECT_EQ(got->Apps.has_value(), !tc.rows.empty()) << tc.app << ": nothing listed is null";
  }

  auto one = appMirrorList(ctx, {.App = "phpbb"});
  ASSERT_TRUE(one);
  const std::string json = base::ToJSON(*one);
  // Only version and bytes were set on this release: file and sha256 are still written as empty
  // strings, the date as the zero time, and the object closes without locales or a security key.
  EXPECT_NE(json.find("{\"version\":\"3.3.10\",\"file\":\"\",\"sha256\":\"\",\"bytes\":10,"
                      "\"released_at\":\"0001-01-01T00:00:00Z\"}"),
            std::string::npos)
      << json;
  // 1536 bytes is 1.5 x 1024, hence 1.5 KiB. en_US is shown for both releases though only nl_NL
  // was added to the first, and "security" appears only where the flag is set.
  EXPECT_EQ(one->Text(),
            "APPLICATION MIRROR — stable channel, generated never\n"
            "  phpBB (phpbb)\n"
            "    3.3.11         1.5 KiB    en_US,nl_NL  security\n"
            "    3.3.10         10 B       en_US");
  // A filter without a match must write null, not [].
  EXPECT_EQ(base::ToJSON(*appMirrorList(ctx, {.App = "lsws"})),
            "{\"channel\":\"stable\",\"generated_at\":\"0001-01-01T00:00:00Z\",\"apps\":null}");

  // An account user asking for another account is refused before the catalogue is read.
  opreg::Ctx user{.Actor = "user:bob"};
  EXPECT_FALSE(appMirrorList(user, {.Account = "alice"}));
}

TEST(AppMirrorSync, Text) {
  // GeneratedAt is left unset, so the line ends in "generated never".
  AppMirrorSyncResult r{.URL = "https://repo.test/apps/stable/catalog-1.json", .Channel = "stable", .Apps = 3};
  EXPECT_EQ(r.Text(),
            "[kelvra] application catalogue already current from https://repo.test/apps/stable/catalog-1.json "
            "(stable channel, 3 application(s), generated never)");
  r.Changed = true;
  EXPECT_TRUE(r.Text().starts_with("[kelvra] application catalogue updated from "));
}

}  // namespace
}  // namespace kelvra::apps
