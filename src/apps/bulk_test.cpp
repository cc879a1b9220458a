// Bulk runs over test-only fixture recipes in a temporary root (no real
// recipe exists yet): phpBB and Drupal moved by the engine (Drupal's upgrade
// fails, so the engine rolls it back), a wiki with a maintenance switch and a
// pipeline of its own that ends "amber", and Joomla, which updates itself and
// keeps its own policies. The staging is a stand-in; the sites are unprobed
// but Drupal's, a loopback server that answers its rollback.
#include "apps/bulk.hpp"

#include <gtest/gtest.h>

#include "appengine/stage.hpp"
#include "apps/fixture_testing.hpp"
#include "apps/policy.hpp"
#include "apps/sites_testing.hpp"
#include "base/json.hpp"
#include "opreg/failure.hpp"
#include "testsupport/loopback_server.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::apps {
namespace {

// Reads from the source tree through KELVRA_SOURCE_DIR, so the result does not depend on the
// working directory. Callers add "\n" to Text() before comparing, because the golden files end in
// a newline.
std::string bulkGolden(const std::string& name) {
  return kelvra::testing::ReadFile(std::string(KELVRA_SOURCE_DIR) + "/src/apps/testdata/" + name);
}

// The wiki's own pipeline: a run that ends neither green nor rolled back.
class AmberWiki : public testing::SwitchFixture, public appSafeUpgrader {
 public:
  using SwitchFixture::SwitchFixture;
  // "amber" passes appEnforceContract: the verdict is not empty, and the restore point and
  // rollback rules look at "green" and "red". So the empty Snapshot causes no engine_contract
  // error and the row has to report the verdict itself.
  appUpgradeOutcome safeUpgrade(opreg::Ctx&, appInstance& inst, const appChangeOptions& opts) const override {
    reasons.push_back(opts.Reason);
    return {AppRun{.ID = "run-wiki", .Instance = inst.rec->ID, .From = "1.0", .To = "2.0", .Verdict = "amber"}, nullptr};
  }
  // Mutable because safeUpgrade is const, yet the test needs to see which reason the bulk run
  // handed down.
  mutable std::vector<std::string> reasons;
};

// "status detail" of each row, in order.
std::vector<std::string> rowsOf(const AppBulkResult& r) {
  // App, Account, Changed, Run, From and To are left out, so a test that cares about them has to
  // check the row itself.
  std::vector<std::string> out;
  for (const AppBulkRow& row : r.Rows) out.push_back(row.Instance + " " + row.Status + " " + row.Detail);
  return out;
}

// Seven installations whose id order fixes the row numbers used below: 0 drupal:blog.test/cms, 1
// joomla:bobby.test, 2 phpbb:blog.test, 3 phpbb:cust.test, 4 phpbb:shop.test, 5
// phpbb:shop.test/forum, 6 wiki:shop.test/wiki. A new installation shifts these numbers, the
// counts and the golden texts. The account bobby begins with "bob", so its Joomla would turn up in
// bob's rows if accounts were matched by prefix.
class AppBulk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recipes stay shared with the fixture, so a test can set an error on them or read their
    // counters after they have been registered.
    phpbb_ = std::make_shared<testing::UpgradingFixture>(testing::FixtureRecipe::Complete({.Slug = "phpbb", .Name = "phpBB"}));
    drupal_ = std::make_shared<testing::UpgradingFixture>(testing::FixtureRecipe::Complete({.Slug = "drupal", .Name = "Drupal"}));
    // An upgrade error does not end appGenericUpgrade at once: it becomes a failed "upgrade"
    // check, which turns the verdict red and leads into rollBack.
    drupal_->upgradeError = "the schema update stopped half-way";
    wiki_ = std::make_shared<AmberWiki>(
        AppRecipeMeta{.Slug = "wiki", .Name = "Wiki", .Maintenance = {.Supported = true, .How = "a read-only lock"}});
    joomla_ = std::make_shared<testing::OwnPolicyFixture>(testing::Fixture(
        {.Slug = "joomla", .Name = "Joomla", .Upgrade = "owner", .UpgradeNote = "it updates itself from its own panel"}));
    testing::UseRecipes({phpbb_, drupal_, wiki_, joomla_});
    // A fatal assertion inside a helper leaves only the helper; this wrapper makes SetUp stop too.
    ASSERT_NO_FATAL_FAILURE(apps::testing::SaveScopeSites("84"));
    // An error converts to true when set, hence ASSERT_FALSE for success. Joomla has no entry, and
    // appSafeUpgrade turns an "owner" recipe away before it selects a release.
    ASSERT_FALSE(appengine::SaveAppCatalog(R"({"format": 1, "channel": "stable", "apps": {
      "phpbb": {"name": "phpBB", "versions": [{"version": "4.3"}, {"version": "4.1"}]},
      "drupal": {"name": "Drupal", "versions": [{"version": "4.2"}, {"version": "4.1"}]},
      "wiki": {"name": "Wiki", "versions": [{"version": "2.0"}, {"version": "1.0"}]}}})"));
    const std::string shop = "/home/bob/domains/shop.test/public_html";
    // The versions choose the outcomes: 4.1 is behind phpBB's 4.3 and Drupal's 4.2, the phpBB of
    // blog.test is already on 4.3, and the one of cust.test has no version at all. The forum, wiki
    // and cms sit below another installation's directory, so their ids carry a path after the site
    // name.
    for (auto [dir, slug, version] : std::initializer_list<std::tuple<std::string, const char*, const char*>>{
             {shop, "phpbb", "4.1"}, {shop + "/forum", "phpbb", "4.1"}, {shop + "/wiki", "wiki", "1.0"},
             {"/home/carol/domains/blog.test/public_html", "phpbb", "4.3"},
             {"/home/carol/domains/blog.test/public_html/cms", "drupal", "4.1"},
             {"/home/cust/domains/cust.test/public_html", "phpbb", ""},
             {"/home/bobby/domains/bobby.test/public_html", "joomla", "5.1"}})
      testing::PlaceFixtureApp(dir, slug, version);
    // The callbacks capture the fixture and append to its vectors, so the tests can compare exact
    // lines and their order.
    admin_.Log = [this](const std::string& l) { logs_.push_back(l); };
    admin_.Warn = [this](const std::string& l) { warnings_.push_back(l); };
    admin_.Count = [this](int64_t done, int64_t total, const std::string& unit) {
      progress_.push_back(base::Sprintf("%d/%d %s", done, total, unit));
    };
    // The scan needs the fixtures on disk, and the registry edit and policy call after it need the
    // records it makes.
    ASSERT_TRUE(appScan(admin_, {}));
    ASSERT_FALSE(appRegistryUpdate([this](AppRegistry& reg) -> base::Result<bool> {
      // Clearing comes first; done after the assignment below, it would wipe Drupal's address as
      // well.
      for (auto& [id, rec] : reg.Apps) rec.URL = "";
      // Drupal's rollback waits for its site to answer again: a loopback one.
      reg.Apps["drupal:blog.test/cms"].URL = "http://" + site_.address();
      return true;
    }));
    // Sets the unsafe switch and no update choice, so a later policy run can show that it leaves
    // the switch alone.
    ASSERT_TRUE(appPolicyOp(admin_, {.Instance = "phpbb:shop.test/forum", .Unsafe = "on"}));
    // The callback sees a release without its application, so the version has to tell them apart:
    // 4.2 exists in Drupal's list alone, and the phpBB runs here move to 4.3. The wiki needs no
    // staged release because its own pipeline returns a ready-made run.
    testing::StageFixtureReleases(
        [](const appengine::AppRelease& r) { return std::string(r.Version == "4.2" ? "drupal" : "phpbb"); });
    // Drops what the scan and the policy call logged, since the tests compare the whole log.
    // Warnings and progress are not cleared, so the setup must not produce any.
    logs_.clear();
  }
  // The override is set through a free function and does not belong to the fixture, so destroying
  // the members would not reset it for the next test.
  void TearDown() override { appengine::appSetMirrorOverrideForTesting({}); }

  // Declared first, so the temporary root is constructed before the other members and destroyed
  // after them.
  kelvra::testing::ScopedRoot root_;
  // Status 200 lies within the 1 to 499 that rollBack accepts as an answer, and Content-Length 2
  // matches the body "ok".
  kelvra::testing::LoopbackServer site_{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"};
  std::shared_ptr<testing::UpgradingFixture> phpbb_, drupal_;
  std::shared_ptr<AmberWiki> wiki_;
  std::shared_ptr<testing::OwnPolicyFixture> joomla_;
  opreg::Ctx admin_{.Actor = "cli"};
  std::vector<std::string> logs_, warnings_, progress_;
};

TEST(AppBulkParts, PickedIdsAndSeconds) {
  // The text splits at commas into five pieces. Two are blank and dropped; the other three are
  // trimmed and lower-cased, and two of those become the same id, which leaves two.
  EXPECT_EQ(appBulkPicked(" PHPBB:Shop.Test, ,wiki:x,,phpbb:shop.test "),
            (std::set<std::string>{"phpbb:shop.test", "wiki:x"}));
  EXPECT_TRUE(appBulkPicked(" , ").empty());
  using std::chrono::milliseconds;
  // Rounds to the nearest second with halves going up: 499 ms gives 0, 500 gives 1, 1499 still 1,
  // and 61200 gives 61.
  for (auto [ms, want] : {std::pair{0, 0}, {499, 0}, {500, 1}, {1499, 1}, {1500, 2}, {61200, 61}})
    EXPECT_EQ(appBulkSeconds(milliseconds(ms)), want) << ms;
}

TEST_F(AppBulk, TheChecksBeforeAnythingIsListed) {
  // A recipe whose listing fails shows whether the selection was reached.
  testing::UseRecipes({phpbb_, testing::Fixture({.Slug = "broken"}, [](std::string_view) -> base::Result<std::vector<AppRecord>> {
                         // This error can appear only once the installations are being listed, so
                         // a case that ends in another message was stopped before that.
                         return base::Fail(base::New("the broken listing"));
                       })});
  // Naming neither an account nor all, and naming both, get the same refusal.
  const std::string exactlyOne =
      "invalid_parameter/account: name exactly one of --account <user> or --all: a bulk run over every installation on "
      "the node is something to type, not something to default to";
  // The first three cases fail on their parameters. The last has valid ones and gets the listing's
  // error, which fails the whole operation rather than one row.
  struct Case {
    AppBulkParams p;
    std::string want;
  } cases[] = {
      {{.Action = "inspect"}, exactlyOne},
      {{.Action = "inspect", .Account = "bob", .All = "on"}, exactlyOne},
      {{.Action = "policy", .All = "on"}, "invalid_parameter/updates: a policy run needs --updates none|security|all"},
      {{.Action = "inspect", .Account = "bob"}, "the broken listing"},
  };
  for (const Case& c : cases) {
    auto r = appBulkOp(admin_, c.p);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(testing::FailureText(r.error()), c.want);
  }
  // Not even the "bulk inspect over" heading was written.
  EXPECT_TRUE(logs_.empty());
}

TEST_F(AppBulk, NamedInstancesInIdOrderAfterTheUnknownOnes) {
  // The list is out of order, in mixed case and has a blank piece. The unknown ids come back first
  // and sorted, then the known ones in id order, although the wiki was named first.
  auto r = appBulkOp(admin_, {.Action = "inspect", .All = "on", .Instances = "wiki:shop.test/wiki, ZZZ:gone ,PHPBB:Shop.Test,,aaa:x"});
  ASSERT_TRUE(r) << testing::FailureText(r.error());
  EXPECT_EQ(rowsOf(*r), (std::vector<std::string>{"aaa:x skipped not a managed installation of this selection",
                                                  "zzz:gone skipped not a managed installation of this selection",
                                                  "phpbb:shop.test ok card re-measured",
                                                  "wiki:shop.test/wiki ok card re-measured"}));
  EXPECT_EQ(r->OK, 2);
  EXPECT_EQ(r->Skipped, 2);
  // An inspection counts as a change, because the card was measured again.
  EXPECT_TRUE(r->Rows[2].Changed);
  // The total is 2, not 4: unknown ids get a row but no number and no log line.
  EXPECT_EQ(logs_, (std::vector<std::string>{"bulk inspect over 2 installation(s)", "[1/2] phpbb:shop.test: inspect",
                                             "[1/2] phpbb:shop.test: ok — card re-measured",
                                             "[2/2] wiki:shop.test/wiki: inspect",
                                             "[2/2] wiki:shop.test/wiki: ok — card re-measured"}));
  // One report comes before the first installation and one after each, so n installations give n +
  // 1 reports.
  EXPECT_EQ(progress_, (std::vector<std::string>{"0/2 installations", "1/2 installations", "2/2 installations"}));

  // Another account's installation is outside bob's selection: only its row.
  logs_.clear();
  progress_.clear();
  // The phpBB of blog.test is managed, but it belongs to carol.
  auto other = appBulkOp(admin_, {.Action = "inspect", .Account = "bob", .Instances = "phpbb:blog.test"});
  ASSERT_TRUE(other);
  EXPECT_EQ(rowsOf(*other), (std::vector<std::string>{"phpbb:blog.test skipped not a managed installation of this selection"}));
  // The row leaves out its empty fields, and the result has no "planned" key here, while ok,
  // skipped and failed are written even when 0.
  EXPECT_EQ(base::ToJSON(*other),
            R"({"action":"inspect","rows":[{"instance":"phpbb:blog.test","status":"skipped","detail":"not a managed installation of this selection"}],"ok":0,"skipped":1,"failed":0})");
  EXPECT_TRUE(logs_.empty());
  EXPECT_TRUE(progress_.empty());
}

TEST_F(AppBulk, TheLimitSkipsTheRestInIdOrder) {
  // Seven installations with a limit of 2: the first two by id are inspected and the other five
  // keep a row that names the limit.
  auto r = appBulkOp(admin_, {.Action = "inspect", .All = "on", .Limit = 2});
  ASSERT_TRUE(r) << testing::FailureText(r.error());
  EXPECT_EQ(rowsOf(*r), (std::vector<std::string>{
                            "drupal:blog.test/cms ok card re-measured", "joomla:bobby.test ok card re-measured",
                            "phpbb:blog.test skipped --limit 2 was reached", "phpbb:cust.test skipped --limit 2 was reached",
                            "phpbb:shop.test skipped --limit 2 was reached",
                            "phpbb:shop.test/forum skipped --limit 2 was reached",
                            "wiki:shop.test/wiki skipped --limit 2 was reached"}));
  // A row past the limit still says which application and account it stands for.
  EXPECT_EQ(r->Rows[2].App, "phpbb");
  EXPECT_EQ(r->Rows[2].Account, "carol");
  EXPECT_EQ(r->OK, 2);
  EXPECT_EQ(r->Skipped, 5);
  // From 0/7 to 7/7: rows past the limit advance the progress too.
  EXPECT_EQ(progress_.size(), 8u);
  // One heading plus two lines for each of the two inspected installations.
  EXPECT_EQ(logs_.size(), 5u) << "a row past the limit logs nothing";
}

TEST_F(AppBulk, DryRunsOfEachAction) {
  // The fixtures other than the wiki declare no maintenance support, so this text becomes their
  // reason to be skipped.
  const std::string noSwitch = "this recipe has not said whether the application has a maintenance switch";
  // In the third case the limit of 3 is used up by installations that are skipped for lacking a
  // switch. It counts the installations looked at, not those changed, so the wiki in seventh place
  // is not reached. The wiki's planned line ends with the How text of its recipe.
  struct Case {
    AppBulkParams p;
    std::vector<std::string> rows;
  } cases[] = {
      {{.Action = "policy", .Account = "bob", .Updates = "all", .DryRun = "on"},
       {"phpbb:shop.test planned its auto-update policy would become `all`",
        "phpbb:shop.test/forum planned its auto-update policy would become `all`",
        "wiki:shop.test/wiki planned its auto-update policy would become `all`"}},
      {{.Action = "inspect", .Account = "carol", .DryRun = "on"},
       {"drupal:blog.test/cms planned its card would be re-measured", "phpbb:blog.test planned its card would be re-measured"}},
      {{.Action = "maintenance", .All = "on", .DryRun = "on", .Limit = 3},
       {"drupal:blog.test/cms skipped " + noSwitch, "joomla:bobby.test skipped " + noSwitch,
        "phpbb:blog.test skipped " + noSwitch, "phpbb:cust.test skipped --limit 3 was reached",
        "phpbb:shop.test skipped --limit 3 was reached", "phpbb:shop.test/forum skipped --limit 3 was reached",
        "wiki:shop.test/wiki skipped --limit 3 was reached"}},
      {{.Action = "maintenance", .Account = "bob", .State = "off", .DryRun = "on"},
       {"phpbb:shop.test skipped " + noSwitch, "phpbb:shop.test/forum skipped " + noSwitch,
        "wiki:shop.test/wiki planned would go off through a read-only lock"}},
  };
  for (const Case& c : cases) {
    auto r = appBulkOp(admin_, c.p);
    ASSERT_TRUE(r) << testing::FailureText(r.error());
    EXPECT_TRUE(r->DryRun);
    EXPECT_EQ(rowsOf(*r), c.rows) << c.p.Action;
  }
  // Checked on shop.test because the forum already got a policy in SetUp.
  EXPECT_FALSE(LoadAppRegistry()->Get("phpbb:shop.test")->Policy);
  EXPECT_TRUE(wiki_->calls.empty());

  auto update = appBulkOp(admin_, {.Action = "update", .All = "on", .DryRun = "on"});
  ASSERT_TRUE(update) << testing::FailureText(update.error());
  EXPECT_EQ(update->Text() + "\n", bulkGolden("app-bulk-update-dry.txt"));
  EXPECT_EQ(update->Planned, 4);
  EXPECT_EQ(update->Rows[0].From, "4.1");
  EXPECT_EQ(update->Rows[0].To, "4.2");
  // A sum of zero covers both recipes, since neither counter goes below zero.
  EXPECT_EQ(phpbb_->upgrades + drupal_->upgrades, 0);
  EXPECT_TRUE(wiki_->reasons.empty());
  // The engine saves a "nothing-to-do" run even for a dry run of its own, so an empty list shows
  // that the plan was made without calling it.
  EXPECT_TRUE(ListAppRuns("", 0)->empty()) << "a dry run calls no engine";
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(AppBulk, AnUpdateRunOverEveryInstallation) {
  auto r = appBulkOp(admin_, {.Action = "update", .All = "on"});
  ASSERT_TRUE(r) << testing::FailureText(r.error());
  std::string text = r->Text() + "\n";
  // The id of the restore point differs between runs, so it is read from the stored run and
  // replaced by a fixed placeholder before the comparison.
  const std::string point = ListAppRuns("drupal:blog.test/cms", 1)->front().Snapshot;
  // An empty id would be found at position 0 and put the placeholder in front of the text.
  ASSERT_FALSE(point.empty());
  if (size_t at = text.find(point); at != std::string::npos) text.replace(at, point.size(), "{point}");
  EXPECT_EQ(text, bulkGolden("app-bulk-update.txt"));
  // Amber counts as failed: the wiki and Drupal make up the two failures, and all seven rows are
  // accounted for.
  EXPECT_EQ(r->OK, 2);
  EXPECT_EQ(r->Failed, 2);
  EXPECT_EQ(r->Skipped, 3);
  const AppBulkRow& cms = r->Rows[0];
  EXPECT_EQ(cms.Status, "failed");
  EXPECT_TRUE(cms.Run.starts_with("run-")) << cms.Run;
  EXPECT_EQ(cms.From, "4.1");
  const AppBulkRow& shop = r->Rows[4];
  EXPECT_EQ(shop.Instance, "phpbb:shop.test");
  EXPECT_TRUE(shop.Changed);
  // The engine reads the version again after a green verdict, so 4.3 is what the upgraded files
  // report.
  EXPECT_EQ(shop.From + " " + shop.To, "4.1 4.3");
  // The row's run id leads to the stored run, where the checks and the log can be read.
  EXPECT_EQ(ListAppRuns("phpbb:shop.test", 1)->front().ID, shop.Run);
  const AppBulkRow& wiki = r->Rows[6];
  // These values come straight from the run that AmberWiki returned.
  EXPECT_EQ(wiki.Run + " " + wiki.From + " " + wiki.To, "run-wiki 1.0 2.0");
  EXPECT_EQ(wiki_->reasons, (std::vector<std::string>{"bulk"}));
  ASSERT_EQ(warnings_.size(), 2u);
  // A failed row warns with its own detail, while the amber run warns with its verdict.
  EXPECT_EQ(warnings_[0], "warning: drupal:blog.test/cms: " + cms.Detail);
  EXPECT_EQ(warnings_[1], "warning: wiki:shop.test/wiki: verdict amber");
  EXPECT_EQ(phpbb_->upgrades, 2);
}

TEST_F(AppBulk, PolicyAndMaintenanceRuns) {
  auto policy = appBulkOp(admin_, {.Action = "policy", .All = "on", .Updates = "all"});
  ASSERT_TRUE(policy) << testing::FailureText(policy.error());
  // Joomla's refusal fails its own row, and the six others still get the policy.
  EXPECT_EQ(policy->OK, 6);
  EXPECT_EQ(policy->Failed, 1);
  EXPECT_EQ(policy->Rows[1].Detail,
            "joomla keeps its own auto-update policy; set it with `kelvctl wp policy set`");
  EXPECT_EQ(policy->Rows[2].Detail, "its auto-update policy is now `all`");
  EXPECT_EQ(warnings_, (std::vector<std::string>{"warning: joomla:bobby.test: " + policy->Rows[1].Detail}));
  // Copied by value because the loaded registry is a temporary that is gone after this statement.
  const AppPolicy forum = *LoadAppRegistry()->Get("phpbb:shop.test/forum")->Policy;
  EXPECT_EQ(forum.Updates, "all");
  EXPECT_TRUE(forum.Unsafe) << "the unsafe switch stays as it was";

  // The message the wiki cannot carry is dropped without a word in the row.
  for (const char* want : {"maintenance mode on", "maintenance mode on (it already was)"}) {
    // No state is given, and the run switches maintenance on. The second pass finds it on already:
    // the row is still ok, but Changed is false.
    auto on = appBulkOp(admin_, {.Action = "maintenance", .Account = "bob", .Instances = "wiki:shop.test/wiki",
                                 .Message = "Back at noon"});
    ASSERT_TRUE(on) << testing::FailureText(on.error());
    ASSERT_EQ(on->Rows.size(), 1u);
    EXPECT_EQ(on->Rows[0].Detail, want);
    EXPECT_EQ(on->Rows[0].Changed, std::string(want) == "maintenance mode on");
  }
  // Both passes reached the recipe, so the "already was" answer was not given without asking it.
  ASSERT_EQ(wiki_->calls.size(), 2u);
  EXPECT_EQ(wiki_->calls[0].Note.Message, "");
  wiki_->setError = "the lock file is read-only";
  // Both phpBB installations of bob are skipped for having no switch, so the wiki's failure is the
  // last row.
  auto off = appBulkOp(admin_, {.Action = "maintenance", .Account = "bob", .State = "off"});
  ASSERT_TRUE(off);
  EXPECT_EQ(rowsOf(*off).back(), "wiki:shop.test/wiki failed the lock file is read-only");
  EXPECT_EQ(warnings_.back(), "warning: wiki:shop.test/wiki: the lock file is read-only");
  // The details start in one column whatever the length of the id, and the heading counts skipped
  // and failed rows too.
  EXPECT_EQ(off->Text(), "APPLICATION BULK MAINTENANCE — 3 installation(s)\n"
                         "  skip phpbb:shop.test                        this recipe has not said whether the application "
                         "has a maintenance switch\n"
                         "  skip phpbb:shop.test/forum                  this recipe has not said whether the application "
                         "has a maintenance switch\n"
                         "  FAIL wiki:shop.test/wiki                    the lock file is read-only\n"
                         "\n"
                         "  ok: 0   skipped: 2   failed: 1");
}

}  // namespace
}  // namespace kelvra::apps
