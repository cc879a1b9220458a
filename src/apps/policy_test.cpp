// Auto-update policies and the unattended pass over fixture recipes in a
// temporary root: the major-version rule, the policy gate and the window
// gate as tables (the clock and the trigger given), app.policy, and
// app.update.all over installations on several policies, dry and for real
// (the staging a stand-in, the sites unprobed).
#include "apps/policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "appengine/stage.hpp"
#include "apps/fixture_testing.hpp"
#include "apps/sites_testing.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "state/maintenance_window.hpp"
#include "state/scope_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::apps {
namespace {

// Flattens an error to "code/field: message", so that one string comparison checks all three
// parts. Errors that are not an opreg::Failure give their plain message.
std::string policyFailure(const base::Error& err) {
  auto* f = base::As<opreg::Failure>(err);
  return f ? f->Code + "/" + f->Field + ": " + f->Message : err.Message();
}

TEST(AppPolicyRules, MajorVersions) {
  // The rows cover trimming (" 4.2.1 " gives 4), a version without a dot ("7" is all head), a head
  // that does not start with a digit ("v4.1"), and the two ways to an empty head: "" and ".5".
  struct Case {
    const char* version;
    int64_t major;
    bool known;
  } majors[] = {{"10.0", 10, true}, {" 4.2.1 ", 4, true}, {"7", 7, true}, {"v4.1", 0, false}, {"", 0, false}, {".5", 0, false}};
  for (const Case& c : majors) EXPECT_EQ(appMajorOf(c.version), std::make_pair(c.major, c.known)) << c.version;
  EXPECT_TRUE(appCrossesMajor("9.5", "10.0"));
  EXPECT_FALSE(appCrossesMajor("4.2.1", "4.3"));
  // An unreadable side, whether empty or "v4", yields false, so these two rows mean "cannot tell"
  // rather than "same major".
  EXPECT_FALSE(appCrossesMajor("", "5.0"));
  EXPECT_FALSE(appCrossesMajor("v4", "5.0"));
}

TEST(AppPolicyRules, TheCatalogueGate) {
  const std::string major =
      "5.0 is a major step up from 4.1, which is a migration rather than an update: this platform does not take one "
      "unattended";
  // `security` and `known` stand for the catalogue's answer and are given directly, so no
  // catalogue is needed. The last two rows have `known` false: there the release's own flag
  // decides, and the `security` argument is ignored even when it is true. The 5.0 rows show that
  // the major rule binds the "security" policy but not "all", and that an empty installed version
  // crosses no major.
  struct Case {
    std::string updates, installed;
    appengine::AppRelease release;
    bool security, known;
    std::string want;
  } cases[] = {
      {"all", "4.3", {.Version = "4.3"}, false, false, "it is already on 4.3"},
      {"security", "4.1", {.Version = "4.3"}, true, true, ""},
      {"security", "4.1", {.Version = "4.3"}, false, true, "its policy takes security releases only and 4.3 is not one"},
      {"security", "4.1", {.Version = "5.0", .Security = true}, true, true, major},
      {"all", "4.1", {.Version = "5.0", .Security = true}, true, true, ""},
      {"all", "4.1", {.Version = "4.3"}, false, true, ""},
      {"security", "", {.Version = "5.0"}, true, true, ""},
      {"security", "4.1", {.Version = "4.3", .Security = true}, false, false, ""},
      {"security", "4.1", {.Version = "4.3"}, true, false, "its policy takes security releases only and 4.3 is not one"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(appCatalogGate({.Updates = c.updates}, c.installed, c.release, c.security, c.known), c.want)
        << c.updates << " " << c.installed << " → " << c.release.Version;
}

TEST(AppPolicyRules, TheWindowGate) {
  const int64_t midnight = 1765929600;  // 2025-12-17 00:00 UTC
  // Builds a UTC time on that day from hour and minute: at(6, 59) is midnight plus 21600 plus 3540
  // seconds.
  auto at = [&](int h, int m) { return base::Time::Unix(midnight + h * 3600 + m * 60).UTC(); };
  // `on` sets no window of its own, so its rows run against the default 05:00-07:00. `late` has a
  // window that wraps past midnight, and `broken` one whose start lacks the leading zero.
  state::NodeState on, off, late, broken;
  on.Apps.Auto = true;
  late.Apps = {.Auto = true, .Window = "22:00-02:00"};
  broken.Apps = {.Auto = true, .Window = "7:00-09:00"};
  // The switch is consulted only for the exact trigger "timer": with it off, an empty trigger,
  // "Timer" and a forced run all pass. The window includes its start and excludes its end, so
  // 05:00 and 06:59 are inside while 07:00 is outside. In the wrapped window 23:30 and 01:59 are
  // inside and 02:00 is not.
  struct Case {
    const state::NodeState& node;
    bool now;
    std::string trigger;
    base::Time at;
    std::string want;
  } cases[] = {
      {off, false, "timer", at(6, 0), "application auto-updates are switched off on this node"},
      {off, false, "", at(6, 0), ""},
      {off, false, "Timer", at(6, 0), ""},
      {off, true, "timer", at(12, 0), ""},
      {on, false, "timer", at(7, 0), "outside the application update window (05:00-07:00)"},
      {on, false, "timer", at(6, 59), ""},
      {on, false, "timer", at(5, 0), ""},
      {late, false, "timer", at(23, 30), ""},
      {late, false, "timer", at(1, 59), ""},
      {late, false, "timer", at(2, 0), "outside the application update window (22:00-02:00)"},
      {broken, false, "timer", at(8, 0),
       "invalid application update window \"7:00-09:00\": " + state::ParseMaintenanceWindow("7:00-09:00").error().Message()},
  };
  // `node` is a reference in each row, so the four states above must outlive the table.
  for (const Case& c : cases)
    EXPECT_EQ(appUpdateWindowSkipAt(c.node, c.now, c.trigger, c.at), c.want) << c.trigger << " " << c.at.RFC3339();
}

// Two recipes on the scope accounts' sites: phpbb's releases are 4.3, 4.2
// (security) and 4.1; drupal's 5.0 (security) and 4.1.
class AppUnattended : public ::testing::Test {
 protected:
  // Builds a registry whose installations each meet a different rule. The order matters: recipes,
  // sites and catalogue come first, then the files, then the scan that registers them, and only
  // then the policies, which appPolicyOp can set only on installations it can resolve.
  void SetUp() override {
    phpbb_ = std::make_shared<testing::UpgradingFixture>(testing::FixtureRecipe::Complete({.Slug = "phpbb", .Name = "phpBB"}));
    drupal_ = std::make_shared<testing::UpgradingFixture>(testing::FixtureRecipe::Complete({.Slug = "drupal", .Name = "Drupal"}));
    testing::UseRecipes({phpbb_, drupal_});
    ASSERT_NO_FATAL_FAILURE(apps::testing::SaveScopeSites("84"));
    ASSERT_FALSE(appengine::SaveAppCatalog(R"({"format": 1, "channel": "stable", "apps": {
      "phpbb": {"name": "phpBB", "versions": [{"version": "4.3"}, {"version": "4.2", "security": true}, {"version": "4.1"}]},
      "drupal": {"name": "Drupal", "versions": [{"version": "5.0", "security": true}, {"version": "4.1"}]}}})"));
    const std::string shop = "/home/bob/domains/shop.test/public_html";
    // The versions are chosen against the catalogue: phpBB 4.1 has the security release 4.2 on its
    // way to 4.3, 4.3 is already the newest, Drupal 4.1 faces a major step, and the empty version
    // stands for one that cannot be detected.
    for (auto [dir, slug, version] : std::initializer_list<std::tuple<std::string, const char*, const char*>>{
             {shop, "phpbb", "4.1"}, {shop + "/forum", "phpbb", "4.1"},
             {"/home/carol/domains/blog.test/public_html", "phpbb", "4.3"},
             {"/home/carol/domains/blog.test/public_html/cms", "drupal", "4.1"},
             {"/home/cust/domains/cust.test/public_html", "drupal", "4.1"},
             {"/home/cust/domains/cust.test/public_html/shop", "phpbb", "4.1"},
             {"/home/bobby/domains/bobby.test/public_html", "phpbb", ""}})
      testing::PlaceFixtureApp(dir, slug, version);
    admin_.Actor = "cli";
    admin_.Log = [this](const std::string& l) { logs_.push_back(l); };
    admin_.Warn = [this](const std::string& l) { warnings_.push_back(l); };
    ASSERT_TRUE(appScan(admin_, {}));
    // No probes: the records name no address.
    ASSERT_FALSE(appRegistryUpdate([](AppRegistry& reg) -> base::Result<bool> {
      for (auto& [id, rec] : reg.Apps) rec.URL = "";
      return true;
    }));
    // The three phpBB installations not named here (the forum, blog.test and bobby.test) keep no
    // stored policy and so run under the default, "security".
    for (auto [id, updates, unsafe] : std::initializer_list<std::tuple<const char*, const char*, const char*>>{
             {"phpbb:shop.test", "none", ""}, {"drupal:blog.test/cms", "security", ""}, {"drupal:cust.test", "all", ""},
             {"phpbb:cust.test/shop", "all", "on"}})
      ASSERT_TRUE(appPolicyOp(admin_, {.Instance = id, .Updates = updates, .Unsafe = unsafe}));
    // The two applications share no newest version, so the version alone tells which slug to
    // stage: 5.0 is Drupal's, and anything else phpBB's.
    testing::StageFixtureReleases(
        [](const appengine::AppRelease& r) { return std::string(r.Version == "5.0" ? "drupal" : "phpbb"); });
    // Drops what the setup logged, because one test compares the complete list of log lines.
    logs_.clear();
  }
  // The override is set through a free function and is no member of the fixture, so no destructor
  // here would undo it for the next test.
  void TearDown() override { appengine::appSetMirrorOverrideForTesting({}); }

  // Declared first, so it is set up before the other members and destroyed after them.
  kelvra::testing::ScopedRoot root_;
  std::shared_ptr<testing::UpgradingFixture> phpbb_, drupal_;
  opreg::Ctx admin_;
  std::vector<std::string> logs_, warnings_;
};

TEST_F(AppUnattended, EachPolicyDecidesAndADryRunDeclinesWhatARealPassWould) {
  const std::string major =
      "5.0 is a major step up from 4.1, which is a migration rather than an update: this platform does not take one "
      "unattended";
  auto dry = appUpdateAllOp(admin_, {.DryRun = true});
  ASSERT_TRUE(dry) << policyFailure(dry.error());
  EXPECT_EQ(dry->Window, "05:00-07:00");
  // The forum goes from 4.1 to 4.3 under the default "security" policy because 4.2 in between is a
  // security release. Drupal's 5.0 is allowed for cust.test, whose policy is "all", and declined
  // for blog.test/cms, whose policy is "security".
  EXPECT_EQ(dry->Text(),
            "[kelvra] application auto-update run (window 05:00-07:00)\n"
            "  would-run  drupal:cust.test 4.1 → 5.0 (dry run)\n"
            "  would-run  phpbb:bobby.test an unknown version → 4.3 (dry run)\n"
            "  would-run  phpbb:shop.test/forum 4.1 → 4.3 (dry run)\n"
            "  declined   drupal:blog.test/cms — " + major + "\n"
            "  declined   phpbb:blog.test — it is already on 4.3\n"
            "  declined   phpbb:cust.test/shop — its policy switches off the restore point, which an unattended run will not do\n"
            "  declined   phpbb:shop.test — its policy is `none`");
  EXPECT_EQ(phpbb_->upgrades + drupal_->upgrades, 0);
  EXPECT_TRUE(ListAppRuns("", 0)->empty()) << "a dry run calls no engine";

  auto real = appUpdateAllOp(admin_, {});
  ASSERT_TRUE(real) << policyFailure(real.error());
  // Compared as JSON, so that instances, reasons and order must all match: the dry pass has to
  // predict the refusals of the real one exactly.
  EXPECT_EQ(base::ToJSON(real->Declined), base::ToJSON(dry->Declined));
  ASSERT_EQ(real->Runs.size(), 3u);
  for (const AppUpdateRunEntry& e : real->Runs) {
    EXPECT_EQ(e.Verdict, "green") << e.Instance << " " << e.Detail;
    EXPECT_TRUE(e.Run.starts_with("run-")) << e.Run;
  }
  // The runs keep the order of the dry report: index 0 is drupal:cust.test, and index 2 is
  // phpbb:shop.test/forum.
  EXPECT_EQ(real->Runs[0].To, "5.0");
  EXPECT_EQ(real->Runs[2].From, "4.1");
  EXPECT_EQ(real->Runs[2].To, "4.3");
  // The two phpBB upgrades are bobby.test and the forum; the single Drupal one is cust.test.
  EXPECT_EQ(phpbb_->upgrades, 2);
  EXPECT_EQ(drupal_->upgrades, 1);
  EXPECT_NE(std::find(logs_.begin(), logs_.end(), "policy: updating phpbb:bobby.test from an unknown version to 4.3"),
            logs_.end());
  // A pass over one account; and the same installations are now on the newest.
  auto bob = appUpdateAllOp(admin_, {.Account = "bob"});
  ASSERT_TRUE(bob);
  // The filter matches the whole account name: bobby's installation appears in neither list. The
  // forum, updated by the pass above, is now declined as current.
  EXPECT_TRUE(bob->Runs.empty());
  EXPECT_EQ(bob->Text(), "[kelvra] application auto-update run (window 05:00-07:00)\n  nothing to update\n"
                         "  declined   phpbb:shop.test — its policy is `none`\n"
                         "  declined   phpbb:shop.test/forum — it is already on 4.3");
}

TEST_F(AppUnattended, APassOverNothingAndATimerPassWithTheSwitchOff) {
  // No application was placed for this account, so the pass runs normally and finds nothing. That
  // differs from a skipped pass, whose text is a single line.
  auto none = appUpdateAllOp(admin_, {.Account = "res"});
  ASSERT_TRUE(none) << policyFailure(none.error());
  EXPECT_EQ(none->Text(), "[kelvra] application auto-update run (window 05:00-07:00)\n  nothing to update");
  const std::string json = base::ToJSON(*none);
  // Empty lists and an empty skip reason must be left out of the JSON altogether, not written as
  // empty values.
  EXPECT_EQ(json.find("runs"), std::string::npos) << json;
  EXPECT_EQ(json.find("declined"), std::string::npos) << json;
  EXPECT_EQ(json.find("skipped"), std::string::npos) << json;

  ::setenv("KELVRA_APPUPDATE_TRIGGER", "timer", 1);
  // The trigger is read from the process environment, so it is set for just these two calls and
  // cleared before any assertion can leave the test.
  auto timer = appUpdateAllOp(admin_, {});
  auto now = appUpdateAllOp(admin_, {.DryRun = true, .Now = true});
  ::unsetenv("KELVRA_APPUPDATE_TRIGGER");
  ASSERT_TRUE(timer);
  EXPECT_EQ(timer->Text(), "[kelvra] nothing was updated: application auto-updates are switched off on this node");
  // Exactly one line for both calls: the timer pass logs its skip reason, and the forced pass is a
  // dry run, which returns before it logs an update.
  EXPECT_EQ(logs_, (std::vector<std::string>{"application auto-updates are switched off on this node"}));
  EXPECT_TRUE(ListAppRuns("", 0)->empty());
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Skipped, "");
  // With Now set, the switched-off node no longer matters, and the same three installations
  // qualify as in an ordinary pass.
  EXPECT_EQ(now->Runs.size(), 3u);
}

TEST_F(AppUnattended, SettingAPolicy) {
  auto before = LoadAppRegistry()->Get("drupal:cust.test")->Policy;
  ASSERT_TRUE(before);
  opreg::Ctx panel{.Actor = "api:panel"};
  // Neither field is named, so the choices stay as they were and only the stamp changes, here to
  // the new actor.
  auto same = appPolicyOp(panel, {.Instance = "drupal:cust.test"});
  ASSERT_TRUE(same) << policyFailure(same.error());
  ASSERT_TRUE(same->Records && same->Records->size() == 1u);
  const AppPolicy after = *LoadAppRegistry()->Get("drupal:cust.test")->Policy;
  EXPECT_EQ(after.Updates, "all");
  EXPECT_EQ(after.UpdatedBy, "api:panel");
  // "Not before" instead of "after", since both changes may fall on the same clock reading.
  EXPECT_FALSE(after.UpdatedAt.Before(before->UpdatedAt));
  EXPECT_EQ((*same->Records)[0].Policy->UpdatedBy, "api:panel");

  // No stored policy reads "security"; unsafe goes on and off again.
  ASSERT_FALSE(LoadAppRegistry()->Get("phpbb:blog.test")->Policy);
  auto unsafe = appPolicyOp(admin_, {.Instance = "phpbb:blog.test", .Unsafe = "on"});
  ASSERT_TRUE(unsafe);
  EXPECT_EQ((*unsafe->Records)[0].Policy->Updates, "security");
  EXPECT_TRUE((*unsafe->Records)[0].Policy->Unsafe);
  EXPECT_FALSE((*appPolicyOp(admin_, {.Instance = "phpbb:blog.test", .Unsafe = "off"})->Records)[0].Policy->Unsafe);

  // The values are matched case-sensitively, and the check comes before the record is touched.
  EXPECT_EQ(policyFailure(appPolicyOp(admin_, {.Instance = "phpbb:blog.test", .Updates = "Security"}).error()),
            "invalid_parameter/updates: \"Security\" is not one of none, security, all");
  // Only the code and the field are compared: "not_found/instance:" is 19 characters long.
  EXPECT_EQ(policyFailure(appPolicyOp(admin_, {.Instance = "phpbb:none.test", .Updates = "all"}).error()).substr(0, 19),
            "not_found/instance:");
  EXPECT_TRUE(warnings_.empty());
}

// Two changes of one policy at the same moment, each naming one field: both
// are kept, whichever writes last.
TEST_F(AppUnattended, TwoPolicyChangesAtOnceAreBothKept) {
  const char* id = "phpbb:blog.test";
  // A lost update depends on timing, so the race is repeated. Each round first resets both fields
  // to "none" and "off"; otherwise the values left by the round before would hide a loss.
  for (int round = 0; round < 25; round++) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(appPolicyOp(admin_, {.Instance = id, .Updates = "none", .Unsafe = "off"}));
    // Both threads count themselves in and spin until the counter reaches 2, so that the two calls
    // start as close together as possible.
    std::atomic<int> ready{0};
    auto change = [&](AppPolicyParams p) {
      opreg::Ctx ctx{.Actor = "cli"};
      ready++;
      while (ready.load() < 2) std::this_thread::yield();
      return appPolicyOp(ctx, p).has_value();
    };
    // launch::async is needed here: a deferred task would run inside get() and spin forever,
    // waiting for a partner that has not started.
    auto updates = std::async(std::launch::async, change, AppPolicyParams{.Instance = id, .Updates = "all"});
    auto unsafe = std::async(std::launch::async, change, AppPolicyParams{.Instance = id, .Unsafe = "on"});
    ASSERT_TRUE(updates.get());
    ASSERT_TRUE(unsafe.get());
    // Read afresh from the registry, because either call's own result may predate the other's
    // write.
    const AppPolicy now = *LoadAppRegistry()->Get(id)->Policy;
    ASSERT_EQ(now.Updates, "all");
    ASSERT_TRUE(now.Unsafe);
  }
}

// A recipe without the record store keeps its policies itself: app.policy
// sends the caller to the WordPress command and stores nothing.
TEST(AppPolicyOwnStore, ARecipeWithoutTheStoreIsNotSupported) {
  kelvra::testing::ScopedRoot root;
  testing::UseRecipes({std::make_shared<testing::OwnPolicyFixture>(testing::Fixture({.Slug = "joomla", .Name = "Joomla"}))});
  ASSERT_NO_FATAL_FAILURE(apps::testing::SaveScopeSites("84"));
  testing::PlaceFixtureApp("/home/bob/domains/shop.test/public_html", "joomla", "5.1");
  opreg::Ctx admin{.Actor = "cli"};
  ASSERT_TRUE(appScan(admin, {}));
  // Makes sure the scan registered the installation, so that the refusal below comes from the
  // recipe and not from a failed lookup.
  ASSERT_TRUE(LoadAppRegistry()->Get("joomla:shop.test"));
  auto refused = appPolicyOp(admin, {.Instance = "joomla:shop.test", .Updates = "all"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(policyFailure(refused.error()),
            "not_supported/app: joomla keeps its own auto-update policy; set it with `kelvctl wp policy set`");
  // The refusal comes before any write, so the record still has no policy.
  EXPECT_FALSE(LoadAppRegistry()->Get("joomla:shop.test")->Policy);
}

}  // namespace
}  // namespace kelvra::apps
