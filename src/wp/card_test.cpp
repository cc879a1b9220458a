// The card's pieces without WP-CLI: the integrity findings and their cut,
// the loose JSON fields of WP-CLI's lists, the cards of sites whose domain
// or WordPress is gone, the screenshot name and its carry-over, and the
// texts of the card operations.
#include "wp/card.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "testsupport/testsupport.hpp"
#include "wp/cardops.hpp"

namespace kelvra::wp {
namespace {

using Strings = std::vector<std::string>;

// Needs neither a site nor WP-CLI: the table feeds single lines to wpChecksumFinding, then whole
// outputs go to wpChecksumVerdict, once for each status it can give.
TEST(WPCard, ChecksumFindings) {
  struct {
    const char* line;
    const char* want;
  } cases[] = {
      {"Warning: File doesn't verify against checksum: wp-login.php", "File doesn't verify against checksum: wp-login.php"},
      {"  Warning: File should not exist: wp-admin/x.php  ", "File should not exist: wp-admin/x.php"},
      {"Error: File doesn't exist: wp-includes/a.php", "File doesn't exist: wp-includes/a.php"},
      {"Warning:Error: File is missing: b.php", "File is missing: b.php"},
      {"Error: WordPress installation doesn't verify against checksums.", ""},
      {"Error: Error establishing a database connection.", ""},
      {"file doesn't exist: lower.php", ""},
      {"", ""},
  };
  // The rows fix three rules: surrounding blanks go, stacked prefixes such as "Warning:Error:" are
  // both removed, and the match on "File" is case-sensitive. WP-CLI's closing summary and a
  // database error carry no finding, so they give "". The streamed line names the row that failed.
  for (auto& c : cases) EXPECT_EQ(wpChecksumFinding(c.line), c.want) << c.line;

  // A null error means the command succeeded, which settles the verdict; the text it printed does
  // not matter.
  EXPECT_EQ(wpChecksumVerdict("anything", nullptr).status, "ok");
  std::string out;
  // 3 extra files and 25 changed ones make 28 findings. The list keeps 20 and adds one line for
  // the rest, so it has 21 entries and the last one counts 28 - 20 = 8.
  for (int i = 0; i < 3; i++) out += "Warning: File should not exist: extra" + std::to_string(i) + ".php\n";
  for (int i = 0; i < 25; i++) out += "Warning: File doesn't verify against checksum: f" + std::to_string(i) + ".php\n";
  // This summary must not count as a finding, or the last entry would speak of 9 more instead of
  // 8.
  out += "Error: WordPress installation doesn't verify against checksums.\n";
  WPChecksumResult many = wpChecksumVerdict(out, base::New("exit status 1"));
  EXPECT_EQ(many.status, "modified");
  // ASSERT rather than EXPECT, because the indexes below would run past the end of a shorter list.
  ASSERT_EQ(many.files.size(), 21u);
  // The extra files were printed first, yet the changed files lead the list. The cut therefore
  // drops f20 to f24 and the three extras, and a flood of stray files cannot push a changed core
  // file out of sight.
  EXPECT_EQ(many.files[0], "File doesn't verify against checksum: f0.php");
  EXPECT_EQ(many.files[19], "File doesn't verify against checksum: f19.php");
  EXPECT_EQ(many.files[20], "(… and 8 more; `kelvctl wp verify --site <id>` prints them all)");
  EXPECT_EQ(many.message, "");

  // With no changed file among the findings the status is "fileset" instead of "modified". The
  // input has the missing file first, so the expected list also shows that unexpected files are
  // sorted ahead of missing ones.
  WPChecksumResult extra = wpChecksumVerdict("Warning: File is missing: a.php\nWarning: File should not exist: b.php\n",
                                             base::New("exit status 1"));
  EXPECT_EQ(extra.status, "fileset");
  EXPECT_EQ(extra.files, (Strings{"File should not exist: b.php", "File is missing: a.php"}));

  // A failure without a single finding proves nothing about the files, hence "unknown" and not
  // "modified". The message takes the first line of the error, not the printed output, and drops
  // "second line".
  WPChecksumResult unknown =
      wpChecksumVerdict("Error: Error establishing a database connection.\n", base::New("no database\nsecond line"));
  EXPECT_EQ(unknown.status, "unknown");
  EXPECT_TRUE(unknown.files.empty());
  EXPECT_EQ(unknown.message, "core checksums could not be verified: no database");
}

// Each row of the JSON mixes types that WP-CLI may write for the same key; a value of an
// unexpected type must blank that one field and not fail the whole list.
TEST(WPCard, LooseFieldsOfComponentLists) {
  // The input order is zeta, akismet, hello, num. Sorting by slug turns it into akismet, hello,
  // num, zeta, which is what the indexes 0 to 3 below refer to.
  auto list = wpParseComponents(R"([
    {"name":"zeta","title":"Zeta","status":"active","version":"1.0","update":"available","update_version":"1.1","auto_update":"on"},
    {"name":"akismet","title":"Akismet","status":"inactive","version":"5.0","update":false,"update_version":null,"auto_update":true},
    {"name":"hello","title":"Hello","status":"active","version":"1.7","update":"none","update_version":"","auto_update":"enabled"},
    {"name":"num","title":7,"status":"must-use","version":"2","update":1,"auto_update":null,"update_version":{"a":1}}
  ])");
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].Slug, "akismet");
  EXPECT_FALSE((*list)[0].AutoUpdate);  // a boolean reads as ""
  EXPECT_EQ((*list)[0].Update, "");
  // This is hello, whose "enabled" counts as switched on just like the "on" of zeta.
  EXPECT_TRUE((*list)[1].AutoUpdate);
  // This is num: its title is the number 7, so the name is empty, and its null auto_update reads
  // as off.
  EXPECT_EQ((*list)[2].Name, "");
  EXPECT_FALSE((*list)[2].AutoUpdate);
  // Update holds the new version itself, not the word "available" from the `update` key. Code that
  // lists updates relies on this and tests only whether Update is empty.
  EXPECT_EQ((*list)[3].Update, "1.1");
  EXPECT_TRUE((*list)[3].AutoUpdate);
  // Two ways to fail: text that is not JSON, and valid JSON that is an object where a list is
  // expected.
  EXPECT_FALSE(wpParseComponents("{not json"));
  EXPECT_FALSE(wpParseComponents(R"({"name":"x"})"));

  // Is compares whole strings with their case, so "On" does not match "on".
  base::Node s = base::Node::String("on");
  EXPECT_TRUE(wpLooseField::From(&s).Is({"on", "enabled"}));
  EXPECT_FALSE(wpLooseField::From(&s).Is({"On"}));
  for (base::Node n : {base::Node::Bool(true), base::Node::Number("1"), base::Node::Null(), base::Node::Map()})
    EXPECT_EQ(wpLooseField::From(&n).text, "");
  // A null node is accepted and reads as "", so a key absent from an item needs no check of its
  // own.
  EXPECT_EQ(wpLooseField::From(nullptr).text, "");
}

TEST(WPCard, NamesAndCarryOver) {
  // The dot goes in after the first digit. A series of fewer than two characters has nothing to
  // split and comes back unchanged.
  EXPECT_EQ(wpDottedPHP("83"), "8.3");
  EXPECT_EQ(wpDottedPHP("8"), "8");
  EXPECT_EQ(wpDottedPHP(""), "");
  EXPECT_EQ(wpScreenshotPath("a.example/blog"), "/var/lib/kelvra/wp/screenshots/a.example_blog.jpg");
  // Between x and y the slash, the ".." and the second slash turn into one underscore each, which
  // makes three.
  EXPECT_EQ(wpScreenshotPath("a.example/x/../y"), "/var/lib/kelvra/wp/screenshots/a.example_x___y.jpg");
  // The slash and the first two dots give two underscores. The third dot is left over and meets
  // the dot of ".jpg", so the ".." in this name is part of a file name and not a path step.
  EXPECT_EQ(wpScreenshotPath("a.example/..."), "/var/lib/kelvra/wp/screenshots/a.example__..jpg");

  const base::Time shot = base::Time::Unix(1700000000);
  WPRecord rec{.ID = "a.example", .Card = WPCard{.CoreVersion = "6.4", .Screenshot = "/x.jpg", .ScreenshotAt = shot}};
  // The new card has no screenshot of its own: the version must come from it, while the picture's
  // path and its time must both come from the card it replaces.
  wpStoreCard(rec, WPCard{.CoreVersion = "6.5"});
  EXPECT_EQ(rec.Card->CoreVersion, "6.5");
  EXPECT_EQ(rec.Card->Screenshot, "/x.jpg");
  EXPECT_TRUE(rec.Card->ScreenshotAt.Equal(shot));
  // A record without a card has nothing to carry over, and storing the first card must cope with
  // the empty optional.
  WPRecord fresh{.ID = "b.example"};
  wpStoreCard(fresh, WPCard{.CoreVersion = "6.5"});
  EXPECT_EQ(fresh.Card->Screenshot, "");
}

TEST(WPCard, SitesWhoseDomainOrWordPressIsGone) {
  testing::ScopedRoot root;
  opreg::Ctx ctx;
  // No such domain was saved. The measurement still returns a card with its time set and reports
  // the trouble as two lines, while the fields it could not fill stay empty.
  WPCard gone = wpMeasure(ctx, {.ID = "gone.test", .Domain = "gone.test"});
  EXPECT_FALSE(gone.CheckedAt.IsZero());
  ASSERT_EQ(gone.Errors.size(), 2u) << base::ToJSON(gone);
  // Only the beginning is compared, since the rest of the line is the reason the failed lookup
  // gives.
  EXPECT_TRUE(gone.Errors[0].starts_with("the domain gone.test is not on this node any more: ")) << gone.Errors[0];
  EXPECT_EQ(gone.Errors[1], "gone.test: the domain is not on this node any more");
  EXPECT_EQ(gone.PHP, "");
  EXPECT_EQ(gone.CoreVersion, "");

  state::Account a;
  a.Username = "bob";
  a.Type = "user";
  ASSERT_TRUE(a.Save());
  state::Domain d;
  d.Name = "shop.test";
  d.Account = "bob";
  d.PHP = "82";
  ASSERT_TRUE(d.Save());
  // The docroot exists but is empty, so the domain is found and only WordPress is absent. The
  // directory is made through paths::At, while the message expected below names the plain docroot.
  std::filesystem::create_directories(paths::At(d.Docroot()));
  WPCard empty = wpMeasure(ctx, {.ID = "shop.test", .Domain = "shop.test", .Account = "bob"});
  // PHP comes from the domain, "82" shown as "8.2", so it is known even where no WordPress is
  // left.
  EXPECT_EQ(empty.PHP, "8.2");
  EXPECT_FALSE(empty.SSL);
  EXPECT_EQ(empty.Errors, (Strings{"shop.test: there is no WordPress at " + d.Docroot() +
                                   " any more (`kelvctl wp scan --prune` clears entries like this)"}));
  EXPECT_EQ(empty.CoreVersion, "");
  EXPECT_EQ(empty.Integrity, "");
}

// These texts are compared whole, so a changed column width, separator or blank line in a Text
// method shows up here.
TEST(WPCardOps, Texts) {
  EXPECT_EQ(WPInspectResult{}.Text(), "[kelvra] no managed WordPress sites to inspect (run `kelvctl wp scan` first)");
  // An unset Sites is written as null, which differs from an empty list; WPUpdates below writes
  // its empty list as [].
  EXPECT_EQ(base::ToJSON(WPInspectResult{}), R"({"sites":null})");
  // One measured site and one without a card. The count of 1 comes from CoreUpdate alone, as this
  // card lists no plugins or themes.
  WPInspectResult in{.Sites = std::vector<WPRecord>{
                         {.ID = "a.example",
                          .Card = WPCard{.CoreVersion = "6.5.2",
                                         .CoreUpdate = "6.5.3",
                                         .PHP = "8.3",
                                         .SSL = true,
                                         .Integrity = "ok",
                                         .Errors = {"could not list plugins: boom"}}},
                         {.ID = "b.example/blog"}}};
  EXPECT_EQ(in.Text(),
            "WORDPRESS INSPECT — 2 site(s)\n"
            "  a.example                              core 6.5.2     1 update(s)  php 8.3   ssl yes  integrity ok\n"
            "       ! could not list plugins: boom\n"
            "  b.example/blog                         (not measured)");

  // Three sites, one without a card: the oldest time and the unmeasured.
  const base::Time old = base::Time::Now().Add(base::Duration(-5 * base::Duration::Hour)).UTC();
  const base::Time young = base::Time::Now().Add(base::Duration(-1 * base::Duration::Hour)).UTC();
  // The time is set relative to now, so the expected "5h ago" holds whenever the test runs.
  WPUpdates ups{.Updates = {{.Site = "a.example", .Type = "core", .Slug = "wordpress", .Current = "6.5.2", .Latest = "6.5.3"},
                            {.Site = "a.example", .Type = "plugin", .Slug = "akismet", .Current = "5.0", .Latest = "5.3"}},
                .CheckedAt = old,
                .Unmeasured = {"c.example"}};
  EXPECT_EQ(ups.Text(),
            "WORDPRESS UPDATES — 2 available\n"
            "  a.example                          core    wordpress                    6.5.2 → 6.5.3\n"
            "  a.example                          plugin  akismet                      5.0 → 5.3\n"
            "\n  measured 5h ago\n"
            "  not measured yet: c.example\n"
            "  (`kelvctl wp inspect` measures them)");
  // Without updates the "measured" line is left out, and the sites still to be measured are named
  // so that "up to date" is not read as covering them.
  WPUpdates none{.Unmeasured = {"a.example", "b.example"}};
  EXPECT_EQ(none.Text(),
            "WORDPRESS UPDATES\n  (everything measured is up to date)\n  not measured yet: a.example, b.example\n"
            "  (`kelvctl wp inspect` measures them)");
  // The empty `unmeasured` list is omitted, whereas `updates` and the zero time are written even
  // when nothing was found.
  EXPECT_EQ(base::ToJSON(WPUpdates{}), R"({"updates":[],"checked_at":"0001-01-01T00:00:00Z"})");
  (void)young;

  EXPECT_EQ(WPVerify{}.Text(), "WORDPRESS INTEGRITY\n  (no managed sites)");
  WPVerify v;
  v.push_back({.Site = "a.example", .Status = "modified", .Files = {"File doesn't verify against checksum: x.php"}});
  v.push_back({.Site = "b.example", .Status = "unknown", .Message = "no runner"});
  EXPECT_EQ(v.Text(),
            "WORDPRESS INTEGRITY (wp core verify-checksums)\n"
            "  a.example                              modified\n"
            "       File doesn't verify against checksum: x.php\n"
            "  b.example                              unknown\n"
            "       no runner");
  EXPECT_EQ(WPHealth{}.Text(), "WORDPRESS HEALTH\n  (no managed sites)");
  WPHealth h;
  // Healthy is set by hand, because Text prints the flag as given and judges nothing; wpProbe is
  // where it is worked out.
  h.push_back({.Site = "a.example", .Boots = true, .Database = true, .HTTPStatus = 301, .Healthy = true});
  h.push_back({.Site = "b.example", .Boots = true, .HTTPStatus = 503, .Detail = "db down"});
  EXPECT_EQ(h.Text(),
            "WORDPRESS HEALTH\n"
            "  a.example                              ok       boot:yes  db:yes  http:301\n"
            "  b.example                              PROBLEM  boot:yes  db:no   http:503\n"
            "       db down");
}

// wp.updates from stored cards: rows in card order, the oldest time, and
// the sites never measured.
TEST(WPCardOps, UpdatesFromStoredCards) {
  testing::ScopedRoot root;
  const base::Time old = base::Time::Unix(1700000000).UTC(), young = base::Time::Unix(1700090000).UTC();
  ASSERT_FALSE(wpRegistryUpdate([&](WPRegistry& reg) -> base::Error {
    // Three of the four items here have an update: the core, akismet and twenty. The plugin hello
    // has an empty Update and must yield no row.
    reg.Sites["a.example"] = {.ID = "a.example",
                              .Account = "bob",
                              .Card = WPCard{.CheckedAt = young,
                                             .CoreVersion = "6.5.2",
                                             .CoreUpdate = "6.5.3",
                                             .CoreUpdateType = "minor",
                                             .Plugins = {{.Slug = "akismet", .Name = "Akismet", .Status = "inactive",
                                                          .Version = "5.0", .Update = "5.3"},
                                                         {.Slug = "hello", .Status = "active", .Version = "1.7"}},
                                             .Themes = {{.Slug = "twenty", .Status = "active", .Version = "1", .Update = "2"}}}};
    // This card adds no rows but has the older time, so CheckedAt must come from it: a site
    // without updates still counts for the age of the answer.
    reg.Sites["b.example"] = {.ID = "b.example", .Account = "bob", .Card = WPCard{.CheckedAt = old}};
    reg.Sites["c.example"] = {.ID = "c.example", .Account = "bob"};
    return {};
  }));
  // Empty parameters name neither a site nor an account, so the three records are selected.
  opreg::Ctx ctx;
  auto ups = wpUpdates(ctx, {});
  ASSERT_TRUE(ups) << ups.error().Message();
  ASSERT_EQ(ups->Updates.size(), 3u);
  // The core row is reported as active, and it has the `update_type` that plugin and theme rows
  // leave empty.
  EXPECT_EQ(base::ToJSON(ups->Updates[0]),
            R"({"site":"a.example","type":"core","slug":"wordpress","name":"WordPress","current":"6.5.2","latest":"6.5.3","active":true,"update_type":"minor"})");
  EXPECT_EQ(ups->Updates[1].Slug, "akismet");
  EXPECT_FALSE(ups->Updates[1].Active);
  EXPECT_EQ(ups->Updates[2].Type, "theme");
  EXPECT_TRUE(ups->Updates[2].Active);
  EXPECT_TRUE(ups->CheckedAt.Equal(old));
  EXPECT_EQ(ups->Unmeasured, (Strings{"c.example"}));
}

}  // namespace
}  // namespace kelvra::wp
