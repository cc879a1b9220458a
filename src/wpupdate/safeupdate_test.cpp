// wp.safe-update's parameters (the one-of rule, the slug, core's slug), the
// restore point a run asks for, wp.runs over run records in a temporary
// root, and the texts of a run and of the run list against golden files
// (KELVRA_UPDATE_GOLDEN=1 rewrites them).
#include "wpupdate/safeupdate.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"
#include "wp/failure_testing.hpp"
#include "wpupdate/golden_testing.hpp"

namespace kelvra::wpupdate {
namespace {

using Strings = std::vector<std::string>;

// Each case is one way to fill the three selectors. An empty type and an "off" count as not named,
// so {"", "off", "off"} names none and {"core", "off", "on"} names two, and both must end in the
// same message. The rows marked true name exactly one.
TEST(WPSafeUpdateParams, ExactlyOneOfTypeAllPolicy) {
  struct Case {
    std::string type, all, policy;
    bool ok;
  };
  const Case cases[] = {{"plugin", "on", "off", false}, {"", "off", "off", false}, {"", "on", "on", false},
                        {"core", "off", "on", false},   {"theme", "off", "off", true}, {"", "on", "off", true},
                        {"", "off", "on", true}};
  for (const Case& c : cases) {
    WPSafeUpdateParams p{.Site = "shop.test", .Type = c.type, .All = c.all, .Policy = c.policy};
    base::Error err = wpSafeUpdateChoice(p);
    // The message prints the three inputs run together, because the loop would otherwise not tell
    // which row failed.
    if (c.ok) {
      EXPECT_FALSE(err) << c.type << c.all << c.policy;
    } else {
      EXPECT_EQ(wp::failure(err),
                "invalid_parameter/type: name exactly one of --type <core|plugin|theme>, --all, or --policy")
          << c.type << c.all << c.policy;
    }
  }
}

TEST(WPSafeUpdateParams, TheRequestOfEachForm) {
  // Trimming " My Theme " still leaves a space inside, so the slug is refused with the same words
  // as a missing one. The assertion has to stop the test here, since error() is read next.
  auto theme = wpSafeRequestFor({.Type = "theme", .Slug = " My Theme "}, "shop.test");
  ASSERT_FALSE(theme);
  EXPECT_EQ(wp::failure(theme.error()),
            "invalid_parameter/slug: a theme update needs a slug; `kelvctl wp updates --site shop.test` lists what is "
            "available");
  EXPECT_FALSE(wpSafeRequestFor({.Type = "plugin"}, "shop.test"));

  // Core has one possible slug, so the one given is dropped for "wordpress" instead of being
  // checked, while the version is only trimmed. The three switches are set away from what the
  // plugin form below shows for Snapshot, which proves they are carried over.
  auto core = wpSafeRequestFor({.Type = "core", .Slug = "anything at all", .Version = " 6.4.3 ", .Snapshot = "off",
                                .DBRollback = "never", .DryRun = "on"},
                               "shop.test");
  ASSERT_TRUE(core) << core.error().Message();
  ASSERT_EQ(core->Targets.size(), 1u);
  EXPECT_EQ(core->Targets[0].Type + " " + core->Targets[0].Slug + " " + core->Targets[0].To + " " + core->Targets[0].Why,
            "core wordpress 6.4.3 requested");
  EXPECT_FALSE(core->Snapshot);
  EXPECT_TRUE(core->DryRun);
  EXPECT_EQ(core->DBRollback, "never");
  EXPECT_EQ(core->Mode, "in-place");

  // The slug is trimmed and lower-cased, " Akismet " to "akismet". No Snapshot is given here, so
  // the check below pins that a restore point is taken unless it is turned off.
  auto plugin = wpSafeRequestFor({.Type = "plugin", .Slug = " Akismet "}, "shop.test");
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->Targets[0].Slug, "akismet");
  EXPECT_TRUE(plugin->Snapshot);

  // Neither form names a component, so the request carries only its flag; for --all the empty
  // target list is checked as well.
  auto all = wpSafeRequestFor({.All = "on"}, "shop.test");
  EXPECT_TRUE(all->All && !all->Policy && all->Targets.empty());
  auto policy = wpSafeRequestFor({.Policy = "on"}, "shop.test");
  EXPECT_TRUE(!policy->All && policy->Policy);
}

TEST(WPSnapshotRequest, CoreTakesTheWholeInstallationComponentsTheirDirectories) {
  const std::vector<WPRunTarget> parts = {{.Type = "theme", .Slug = "astra"}, {.Type = "plugin", .Slug = "seo"}};
  wpSnapshotRequest r = wpSnapshotRequestFor(parts, "auto");
  EXPECT_EQ(r.Reason, "safe-update");
  EXPECT_EQ(r.Scope, "component");
  // The theme was passed first, yet the plugin's path comes first: the order of the paths does not
  // follow the order of the targets.
  EXPECT_EQ(r.Paths, (Strings{"wp-content/plugins/seo", "wp-content/themes/astra"}));
  EXPECT_EQ(r.Note, "before updating 2 component(s)");
  EXPECT_TRUE(r.Database);

  // Core stands second on purpose: one core target anywhere in the list widens the scope to
  // "full", and the plugin's own path is then dropped. "never" switches the database part off,
  // where "auto" above left it on.
  wpSnapshotRequest core = wpSnapshotRequestFor({{.Type = "plugin", .Slug = "seo"}, {.Type = "core", .Slug = "wordpress"}},
                                                "never");
  EXPECT_EQ(core.Scope, "full");
  EXPECT_TRUE(core.Paths.empty());
  EXPECT_EQ(core.Note, "before a core update");
  EXPECT_FALSE(core.Database);
}

// Builds a green, in-place run that started at the given Unix second. Targets, checks and the
// finish time stay at their defaults, and tests that need them fill them in afterwards.
WPRun aRun(std::string id, std::string site, std::string account, int64_t at) {
  return {.ID = std::move(id), .Site = std::move(site), .Account = std::move(account), .Mode = "in-place",
          .StartedAt = base::Time::Unix(at), .Verdict = "green"};
}

TEST(WPRunList, FiltersAndLimits) {
  // Must come before the first save, because the records are written below this temporary root.
  testing::ScopedRoot root;
  const int64_t now = base::Time::Now().Unix();
  // The starts rise with the number, from now - 1000 for run-shop-00 to now - 978 for run-shop-22,
  // so 22 is the newest. With 23 runs saved, three are over what is kept for one site.
  for (int i = 0; i < 23; i++)
    ASSERT_FALSE(SaveWPRun(aRun(base::Sprintf("run-shop-%02d", i), "shop.test", "bob", now - 1000 + i)));
  ASSERT_FALSE(SaveWPRun(aRun("run-blog-1", "Blog.test/News", "ann", now)));
  ASSERT_FALSE(SaveWPRun(aRun("run-other-1", "other.test", "carl", now - 5)));
  opreg::Ctx ctx;
  // An error is turned into a one-element list, so a failing call shows its message in the
  // comparison instead of breaking the test off.
  auto ids = [&](WPRunListParams p) {
    Strings out;
    auto list = wpRunListOp(ctx, p);
    if (!list) return Strings{"error: " + list.error().Message()};
    for (const WPRun& r : *list) out.push_back(r.ID);
    return out;
  };
  // Twenty runs are kept per site.
  EXPECT_EQ(ids({.Site = "shop.test", .Limit = 0}).size(), 20u);
  // The site filter is trimmed and ignores case, and the newest run comes first.
  EXPECT_EQ(ids({.Site = " SHOP.test ", .Limit = 2}), (Strings{"run-shop-22", "run-shop-21"}));
  // Without a site the order runs across all of them by start: now, now - 5, then now - 978.
  EXPECT_EQ(ids({.Limit = 3}), (Strings{"run-blog-1", "run-other-1", "run-shop-22"}));
  // The record was saved as "Blog.test/News", so this also proves that the case of the stored site
  // does not matter.
  EXPECT_EQ(ids({.Site = "blog.test/news", .Limit = 20}), (Strings{"run-blog-1"}));
  EXPECT_EQ(ids({.Account = " carl ", .Limit = 20}), (Strings{"run-other-1"}));
  // Filters are combined: both the site and the account exist, but no run has both, which gives an
  // empty list and not an error.
  EXPECT_EQ(ids({.Site = "shop.test", .Account = "ann", .Limit = 20}), Strings{});
}

TEST(WPRunResult, ItsJSONIsTheRunsOwnObject) {
  WPRun run = aRun("run-a", "shop.test", "bob", 0);
  const std::string json = base::MarshalJSON(base::RefOf(WPRunResult{run}));
  // rfind from position 0 matches only at the very start, so a wrapping object around the run
  // would fail here.
  EXPECT_EQ(json.rfind(R"({"id":"run-a","site":"shop.test","account":"bob","mode":"in-place","started_at":)", 0), 0u)
      << json;
  // A run not finished carries the zero time.
  EXPECT_NE(json.find(R"("finished_at":"0001-01-01T00:00:00Z")"), std::string::npos) << json;
}

TEST(WPRunText, EveryLineKindAgainstTheGoldenFile) {
  // Identifiers and start are fixed, not taken from the clock, so the text is the same on each run
  // of the test.
  WPRun red = aRun("run-shop.test-20261217T090000Z-abcdef", "shop.test", "bob", 0);
  red.Verdict = "red";
  red.Snapshot = "shop.test-20261217T090000Z-abcdef";
  red.Targets = {{.Type = "core", .Slug = "wordpress", .From = "6.4.2", .To = "6.4.3", .Error = "digest mismatch",
                  .Skipped = true},
                 {.Type = "plugin", .Slug = "seo", .From = "1.0", .To = "1.1", .Why = "all", .Changed = true},
                 {.Type = "theme", .Slug = "astra", .From = "3.0", .To = "3.0"}};
  red.Checks = {{"boot", "pass", "WordPress loads and reaches its database", 12},
                {"http", "warn", "https://shop.test/ went from 800ms to 3500ms", 3500},
                {"php-error-log", "fail", "1 new PHP fatal(s) since the update: PHP Fatal error: boom", 0},
                {"checksums", "skipped", "no core update in this run", 0}};
  red.RolledBack = true;
  red.RollbackDetail = "restored files from restore point shop.test-20261217T090000Z-abcdef";
  WPRun dry = aRun("run-shop.test-20261217T090100Z-ghijkl", "shop.test", "bob", 0);
  dry.DryRun = true;
  dry.Verdict = "nothing-to-do";
  golden("run.txt", wpRunText(red) + "\n----\n" + WPRunResult{dry}.Text());
}

TEST(WPRunText, TheListAgainstTheGoldenFile) {
  EXPECT_EQ(WPRunList{}.Text(), "SAFE UPDATE RUNS\n  (none)");
  // The golden file is fixed while these starts move with the clock, so the two can agree only if
  // the text shows no absolute start time. The second run is three hours and five seconds old, a
  // little past the full hour.
  const int64_t now = base::Time::Now().Unix();
  WPRunList list;
  list.push_back(aRun("run-shop.test-20261217T090000Z-abcdef", "shop.test", "bob", now - 10));
  // The added targets are blank; only their number can make a difference to the text.
  list.back().Targets.resize(2);
  list.push_back(aRun("run-blog.test_news-20261217T050000Z-ghijkl", "blog.test/news", "ann", now - 3 * 3600 - 5));
  list.back().Verdict = "red";
  list.back().RolledBack = true;
  list.back().Targets.resize(1);
  golden("runs.txt", list.Text());
}

}  // namespace
}  // namespace kelvra::wpupdate
