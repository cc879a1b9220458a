// app.update and app.runs over the fixture recipe in a temporary root: the
// options handed to the engine, the answers that change nothing, the
// history of the managed installations within the caller's scope, and the
// texts of both results against files under testdata/.
#include "apps/update.hpp"

#include <gtest/gtest.h>

#include "appengine/catalog.hpp"
#include "apps/fixture_testing.hpp"
#include "apps/sites_testing.hpp"
#include "apps/ops.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "state/node.hpp"
#include "state/scope_testing.hpp"
#include "testsupport/source_dir.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::apps {
namespace {

// Checks how application runs are rendered, how update parameters become engine options, and how
// updates and their history behave on a small set of installed sites. The first three tests build
// their values by hand and need no state on disk. The AppRunsOps tests depend on SetUp, which
// saves sites, application files and a catalogue before scanning them into managed installations.
// Failures are flattened to "code/field: message", or the plain message for other error types, so
// one string comparison covers all three parts.
std::string runsFailure(const base::Error& err) {
  auto* f = base::As<opreg::Failure>(err);
  return f ? f->Code + "/" + f->Field + ": " + f->Message : err.Message();
}

// The path starts at the source root, so the working directory doesn't matter. Text() ends without
// a newline, so callers append one before comparing with the file.
std::string runGolden(const std::string& name) {
  return kelvra::testing::ReadFile(std::string(KELVRA_SOURCE_DIR) + "/src/apps/testdata/" + name);
}

TEST(AppRunText, ChecksRollbackAndTheCutDetail) {
  const std::string point = "phpbb_shop.test_forum-20261217T084500Z-abc123";
  // The sizes are bytes, not characters: each arrow takes three bytes in UTF-8, so this text has
  // 86 characters but 90 bytes.
  const std::string d90 = "http://shop.test/forum/: 200 → 500; http://shop.test/forum/viewtopic.php: 200 → 503 xy";
  const std::string d91 = "http://shop.test/forum/ now shows the application's \"general error\" page (and more, x y z!)";
  // The two details lie on either side of a 90-byte boundary. Rewording either one could move it
  // off that edge, so a wrong length stops the test before the comparison with the file.
  ASSERT_EQ(d90.size(), 90u);
  ASSERT_EQ(d91.size(), 91u);
  AppRunResult red{.Run = {.Instance = "phpbb:shop.test/forum", .From = "3.3.10", .To = "3.3.10", .Snapshot = point,
                           .Checks = {{"http", "fail", d90, 120},
                                      {"php-error-log", "pass", "no new PHP errors in the site's logs", 0},
                                      {"dom", "fail", d91, 0},
                                      {"after-rollback", "pass", "http://shop.test/forum/ answers 200 after the rollback", 40}},
                           .Verdict = "red", .RolledBack = true,
                           .RollbackDetail = "restored files and database from restore point " + point}};
  EXPECT_EQ(red.Text() + "\n", runGolden("app-run-red.txt"));

  AppRunResult delegated{.Run = {.Instance = "wordpress:blog.test", .To = "6.5", .Verdict = "green",
                                 .Delegate = "run-blog.test-20261217T084500Z-def456"}};
  EXPECT_EQ(delegated.Text() + "\n", runGolden("app-run-delegated.txt"));

  // A From holding only a space counts as unknown. A dry run without a snapshot has no restore
  // point line, whereas the run below, which is not dry, prints "(none)".
  AppRunResult dry{.Run = {.Instance = "phpbb:shop.test", .From = " ", .To = "3.3.11", .Verdict = "nothing-to-do",
                           .DryRun = true}};
  EXPECT_EQ(dry.Text(), "[kelvra] phpbb:shop.test — nothing-to-do\n  version:      an unknown version → 3.3.11");
  // With From and To both empty, the version line is dropped altogether.
  AppRunResult bare{.Run = {.Instance = "phpbb:shop.test", .Verdict = "blocked", .RollbackDetail = "no release could be chosen: x"}};
  EXPECT_EQ(bare.Text(),
            "[kelvra] phpbb:shop.test — blocked\n  restore point (none)\n  rollback:     no release could be chosen: x");
}

TEST(AppRunText, TheListing) {
  EXPECT_EQ(AppRunList{}.Text(), "APPLICATION RUNS\n  (none)");
  // An empty list must serialise as an empty array, not as null.
  EXPECT_EQ(base::ToJSON(AppRunList{}), "[]");
  // The expected file is fixed while the start times move with the clock, so the listing has to
  // show ages rather than dates. The first run is 3 hours 5 minutes old and the second 50 hours;
  // the seconds the test itself takes don't carry either into another hour.
  const base::Time now = base::Time::Now().UTC();
  AppRunList runs;
  runs.push_back({.Instance = "phpbb:shop.test/forum", .Action = "upgrade",
                  .StartedAt = now.Add(base::Duration(-(3 * 3600 + 300) * base::Duration::Second)), .Verdict = "red",
                  .RolledBack = true});
  runs.push_back({.Instance = "drupal:blog.test", .Action = "upgrade",
                  .StartedAt = now.Add(base::Duration(-50 * 3600 * base::Duration::Second)), .Verdict = "nothing-to-do"});
  EXPECT_EQ(runs.Text() + "\n", runGolden("app-runs.txt"));
}

// An empty Snapshot means the same as "on", and an empty DBRollback becomes "auto". Instance has
// no counterpart in the options.
TEST(AppUpdateOptions, FromTheParameters) {
  struct Case {
    AppUpdateParams p;
    appChangeOptions want;
  } cases[] = {
      {{.Instance = "x"}, {.Snapshot = true, .DBRollback = "auto", .Reason = "manual"}},
      {{.Instance = "x", .Version = "3.3.11", .Snapshot = "off", .DBRollback = "never", .DryRun = true},
       {.Version = "3.3.11", .Snapshot = false, .DBRollback = "never", .DryRun = true, .Reason = "manual"}},
      {{.Instance = "x", .Snapshot = "on", .DBRollback = "always", .Drill = true},
       {.Snapshot = true, .DBRollback = "always", .Drill = true, .Reason = "manual"}},
  };
  for (const Case& c : cases) {
    const appChangeOptions got = appUpdateOptions(c.p);
    EXPECT_EQ(got.Version, c.want.Version);
    EXPECT_EQ(got.Snapshot, c.want.Snapshot) << c.p.Snapshot;
    EXPECT_EQ(got.DBRollback, c.want.DBRollback);
    EXPECT_EQ(got.DryRun, c.want.DryRun);
    EXPECT_EQ(got.Drill, c.want.Drill);
    EXPECT_EQ(got.Reason, c.want.Reason);
  }
}

// bob's shop.test carries the fixture "phpbb" in its root and forum/,
// carol's blog.test in its root, on the newest release the catalogue has.
class AppRunsOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scan comes last because it works from what the earlier steps put in place: the recipe,
    // the sites, the files and the catalogue.
    apps::testing::UseRecipes({apps::testing::Fixture({.Slug = "phpbb", .Name = "phpBB"})});
    // A fatal assertion inside a helper only returns from that helper; this wrapper makes it end
    // SetUp as well.
    ASSERT_NO_FATAL_FAILURE(apps::testing::SaveScopeSites("84"));
    for (const char* dir : {"/home/bob/domains/shop.test/public_html", "/home/bob/domains/shop.test/public_html/forum",
                            "/home/carol/domains/blog.test/public_html"})
      apps::testing::PlaceFixtureApp(dir, "phpbb", "3.3.11");
    // The single release equals the version placed above, so an update that names no version has
    // nothing to do.
    ASSERT_FALSE(appengine::SaveAppCatalog(
        R"({"format": 1, "channel": "stable", "apps": {"phpbb": {"name": "phpBB", "versions": [{"version": "3.3.11"}]}}})"));
    admin_.Actor = "cli";
    ASSERT_TRUE(appScan(admin_, {}));
  }
  // A run of the installation started `minutes` after a fixed moment.
  static void saveRun(const std::string& instance, int minutes) {
    // The minutes set the order and also end the ID, so an expected ID shows its place in time: 24
    // gives 1765000000 + 1440 seconds.
    const base::Time start = base::Time::Unix(1765000000 + minutes * 60, 0).UTC();
    ASSERT_FALSE(SaveAppRun({.ID = "run-" + AppInstanceSlug(instance) + "-" + std::to_string(minutes),
                             .Instance = instance, .App = "phpbb", .Action = "upgrade", .StartedAt = start,
                             .FinishedAt = start, .Verdict = "green"}));
  }
  // Keeps the order of the list, so comparing the result checks sorting as well as content.
  static std::vector<std::string> ids(const AppRunList& runs) {
    std::vector<std::string> out;
    for (const AppRun& r : runs) out.push_back(r.ID);
    return out;
  }

  // Constructed before SetUp runs, so the state saved there already lands in the temporary root.
  kelvra::testing::ScopedRoot root_;
  opreg::Ctx admin_;
};

TEST_F(AppRunsOps, OnlyManagedInstallationsNewestFirstWithinTheLimit) {
  auto none = appRunsFor(admin_, "", "", 10);
  ASSERT_TRUE(none) << runsFailure(none.error());
  EXPECT_EQ(base::ToJSON(*none), "[]");
  // Runs at minutes 2, 4 up to 24; the one at 5 falls between 4 and 6.
  for (int m = 1; m <= 12; m++) saveRun("phpbb:shop.test/forum", m * 2);
  saveRun("phpbb:blog.test", 5);
  saveRun("phpbb:gone.test", 100);  // detached: its file stays, unlisted

  // Empty parameters limit the list to ten: 24 down to 6. The run at 100 would come first if it
  // were listed.
  auto newest = appRunsOp(admin_, {});
  ASSERT_TRUE(newest) << runsFailure(newest.error());
  ASSERT_EQ(newest->size(), 10u);
  EXPECT_EQ(newest->front().ID, "run-phpbb_shop.test_forum-24");
  EXPECT_EQ(newest->back().ID, "run-phpbb_shop.test_forum-6");
  // Zero lifts the limit: 12 forum runs and one of blog.test, which comes eleventh, at index 10.
  auto all = appRunsFor(admin_, "", "", 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 13u);
  EXPECT_EQ((*all)[10].ID, "run-phpbb_blog.test-5");
  // The instance is matched without regard to case or surrounding spaces, and a negative limit
  // doesn't cut the list.
  EXPECT_EQ(ids(*appRunsFor(admin_, "", " PHPBB:Blog.Test ", -1)), (std::vector<std::string>{"run-phpbb_blog.test-5"}));
  EXPECT_EQ(ids(*appRunsFor(admin_, "carol", "", 10)), (std::vector<std::string>{"run-phpbb_blog.test-5"}));
  EXPECT_EQ(appRunsFor(admin_, "", "phpbb:shop.test/forum", 3)->size(), 3u);
  EXPECT_EQ(runsFailure(appRunsFor(admin_, "", "phpbb:gone.test", 10).error()),
            "not_found/instance: phpbb:gone.test is not a managed application");

  // An account user reaches its own account's runs only.
  opreg::Ctx bob{.Actor = "user:bob"};
  EXPECT_EQ(appRunsFor(bob, "", "", 0)->size(), 12u);
  EXPECT_EQ(runsFailure(appRunsFor(bob, "carol", "", 0).error()),
            "not_found/account: there is no WordPress site here that belongs to carol");
  // The wording matches that for gone.test above, so bob can't tell that carol's installation
  // exists.
  EXPECT_EQ(runsFailure(appRunsFor(bob, "", "phpbb:blog.test", 0).error()),
            "not_found/instance: phpbb:blog.test is not a managed application");
  // This name begins with "bob", so matching accounts by prefix would show him bob's runs. Owning
  // nothing gives an empty list, not a failure.
  opreg::Ctx bobby{.Actor = "user:bobby"};
  EXPECT_TRUE(appRunsFor(bobby, "", "", 0)->empty());
}

TEST_F(AppRunsOps, UpdatesThatChangeNothing) {
  auto same = appUpdateOp(admin_, {.Instance = "phpbb:shop.test"});
  ASSERT_TRUE(same) << runsFailure(same.error());
  EXPECT_EQ(same->Run.Verdict, "nothing-to-do");
  EXPECT_EQ(same->Text(),
            "[kelvra] phpbb:shop.test — nothing-to-do\n  version:      3.3.11 → 3.3.11\n  restore point (none)");
  auto dry = appUpdateOp(admin_, {.Instance = "phpbb:shop.test", .Version = "3.3.11", .DryRun = true});
  ASSERT_TRUE(dry) << runsFailure(dry.error());
  EXPECT_EQ(dry->Text(), "[kelvra] phpbb:shop.test — nothing-to-do\n  version:      3.3.11 → 3.3.11");
  // Both runs above are in the history, the dry one included.
  EXPECT_EQ(appRunsFor(admin_, "bob", "", 0)->size(), 2u);

  EXPECT_EQ(runsFailure(appUpdateOp(admin_, {.Instance = "phpbb:none.test"}).error()),
            "not_found/instance: phpbb:none.test is not a managed application; `kelvctl app list` shows them and "
            "`kelvctl app scan` finds new ones");
  // 27 is the length of the expected prefix, so the wording after the colon is left open.
  EXPECT_EQ(runsFailure(appUpdateOp(admin_, {.Instance = "phpbb"}).error()).substr(0, 27), "invalid_parameter/instance:");
  // The engine's failure comes with its run, which the history keeps.
  appUpgradeOutcome missing = appUpdateRun(admin_, {.Instance = "phpbb:blog.test", .Version = "9.9"});
  EXPECT_TRUE(runsFailure(missing.Err).starts_with("not_found/version: ")) << runsFailure(missing.Err);
  ASSERT_TRUE(missing.Run);
  EXPECT_EQ(missing.Run->Verdict, "blocked");
  EXPECT_EQ(appRunsFor(admin_, "carol", "", 0)->front().ID, missing.Run->ID);
  // The operation can carry only one of the two: its failure names the run.
  auto failed = appUpdateOp(admin_, {.Instance = "phpbb:blog.test", .Version = "9.9"});
  ASSERT_FALSE(failed);
  const std::string text = runsFailure(failed.error());
  EXPECT_TRUE(text.starts_with("not_found/version: ")) << text;
  // Read after the operation, because this second attempt records a run of its own, and that is
  // the one the failure must name.
  const std::string newest = appRunsFor(admin_, "carol", "", 0)->front().ID;
  EXPECT_TRUE(text.ends_with("; the run is " + newest + " (kelvctl app runs --instance phpbb:blog.test)")) << text;
}

}  // namespace
}  // namespace kelvra::apps
