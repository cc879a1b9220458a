// The update engine over the fixture recipe in a temporary root: the
// dispatch and its refusals, the contract on a recipe's own pipeline, and
// the engine's own pipeline from the choice of the release to the verdict
// and the rollback. The real catalogue file names the releases; the staging
// is a stand-in that lays the release out as the test asks (downloads are
// the bed's); the site is a loopback server that runs nothing and answers
// from the installation's index.php: 500 once it throws, else the page.
#include "apps/engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "appengine/catalog.hpp"
#include "appengine/stage.hpp"
#include "apps/fixture_testing.hpp"
#include "apps/ops.hpp"
#include "apps/snapshot.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "nodelock/lock.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "testsupport/loopback_server.hpp"
#include "testsupport/testsupport.hpp"
#include "textfmt/text.hpp"

namespace kelvra::apps {
namespace {

namespace fs = std::filesystem;
using apps::testing::UpgradingFixture;

// Flattens an error into one comparable string: empty for no error, "code/field: message" for an
// opreg::Failure, and the bare message for anything else. A failure without a field keeps its
// slash, so a busy node reads "node_busy/: ...", while an error made with base::New shows its text
// alone.
std::string engineFailure(const base::Error& err) {
  if (!err) return "";
  auto* f = base::As<opreg::Failure>(err);
  return f ? f->Code + "/" + f->Field + ": " + f->Message : err.Message();
}

// Gives each check as "name:status" in the order the run holds them, so one comparison pins the
// order of the checks as well as their results.
std::vector<std::string> names(const AppRun& run) {
  std::vector<std::string> out;
  for (const AppCheck& c : run.Checks) out.push_back(c.Name + ":" + c.Status);
  return out;
}

// The recipe variants below share this slug, "phpbb", with the installation SetUp places, so a
// test can hand any of them to run() in place of recipe_.
AppRecipeMeta phpbbMeta() { return UpgradingFixture::Complete({.Slug = "phpbb", .Name = "phpBB"}); }

// Turns down whatever release it is asked about and names it in the reason, which lets a test read
// from the message which release was chosen: 2.0 when no version is asked for, 1.0 when that one
// is.
class Gated : public UpgradingFixture, public appReleaseGate {
 public:
  Gated() : UpgradingFixture(phpbbMeta()) {}
  std::string refuseRelease(const appInstance&, const appengine::AppRelease& r) const override {
    consulted++;
    return "release " + r.Version + " needs PHP 8.3";
  }
  // Mutable because refuseRelease is const; it tells a gate that was never asked from one whose
  // answer was not used.
  mutable int consulted = 0;
};

// Blocks through appUpdateBlocker: the reason it returns ends up in the setup_pending failure,
// after the installation's name.
class Pending : public UpgradingFixture, public appUpdateBlocker {
 public:
  Pending() : UpgradingFixture(phpbbMeta()) {}
  std::string notUpdatable(const appInstance&) const override { return "its web installer has not been run yet"; }
};

// A recipe with its own pipeline that does no work: it returns whatever outcome the test set and
// saves no record, so what comes out of appSafeUpgrade differs from `outcome` only by what the
// contract adds.
class OwnPipeline : public UpgradingFixture, public appSafeUpgrader {
 public:
  OwnPipeline() : UpgradingFixture(phpbbMeta()) {}
  appUpgradeOutcome safeUpgrade(opreg::Ctx&, appInstance&, const appChangeOptions& opts) const override {
    // Kept so the test can see that the caller's options reach the recipe's pipeline.
    seen = opts;
    return outcome;
  }
  appUpgradeOutcome outcome;
  mutable appChangeOptions seen;
};

// Two releases: 1.0, which SetUp installs, and 2.0, the one chosen when no version is asked for.
// No archive is fetched for either, since the staging override lays out its own tree.
constexpr const char* kCatalog = R"({"format": 1, "channel": "stable", "generated_at": "2026-12-01T00:00:00Z",
  "apps": {"phpbb": {"name": "phpBB", "versions": [
    {"version": "2.0", "file": "/apps/phpbb-2.0.tar.gz", "sha256": "ab", "bytes": 10, "released_at": "2026-11-01T00:00:00Z"},
    {"version": "1.0", "file": "/apps/phpbb-1.0.tar.gz", "sha256": "cd", "bytes": 10, "released_at": "2026-01-01T00:00:00Z"}]}}})";

// bob's shop.test carries the fixture "phpbb" 1.0 in forum/, its record
// pointing at the loopback site.
class AppEngine : public ::testing::Test {
 protected:
  // The order matters. The recipe, the site, the catalogue and the application's files must be
  // there before appScan, which finds the installation and records it; the URL is then changed in
  // the registry, and only after that is the record copied and the instance opened.
  void SetUp() override {
    recipe_ = std::make_shared<UpgradingFixture>(phpbbMeta());
    // One passing check of the recipe's own, which is why the expected lists carry "own:pass"
    // after the engine's three.
    recipe_->ownChecks = {{"own", "pass", "the recipe's own look", 3}};
    apps::testing::UseRecipes({recipe_});
    ASSERT_TRUE(apps::testing::SaveInstallSite("bob", "shop.test", "84", {"web"}));
    for (const char* f : {"/opt/kelvra/php/84/sbin/php-fpm", "/opt/kelvra/php/84/bin/php"}) {
      kelvra::testing::WriteFile(paths::At(f), "");
      ::chmod(paths::At(f).c_str(), 0755);
    }
    ASSERT_FALSE(appengine::SaveAppCatalog(kCatalog));
    apps::testing::PlaceFixtureApp(kForum, "phpbb", "1.0");
    // Written after the fixture is placed, so this content is what stands. The version in the text
    // shows which release is on disk, both in the file and in the page the site serves.
    kelvra::testing::WriteFile(paths::At(index()), "<?php echo 'forum 1.0';");
    admin_.Actor = "cli";
    admin_.Log = [this](const std::string& l) { logs_.push_back(l); };
    ASSERT_TRUE(appScan(admin_, {}));
    // Has to happen before rec_ is read: rec_ is a copy and inst_ is opened from it, so an address
    // set later would not reach the instance the tests run on.
    ASSERT_FALSE(appRegistryUpdate([this](AppRegistry& reg) -> base::Result<bool> {
      reg.Get("phpbb:shop.test/forum")->URL = "http://" + site_.address() + "/forum";
      return true;
    }));
    rec_ = *LoadAppRegistry()->Get("phpbb:shop.test/forum");
    auto inst = appOpenInstance(admin_, rec_);
    ASSERT_TRUE(inst) << engineFailure(inst.error());
    inst_ = std::move(*inst);
    // Drops what the scan and the opening logged, so that a test can compare logs_ with the lines
    // of its own run.
    logs_.clear();
    // The lambda reads the fixture's members at each call, so a test steers the staging by setting
    // stageError_ or stagedIndex_ before it calls run().
    appengine::appSetMirrorOverrideForTesting({.StageRelease = [this](opreg::Ctx&, const appengine::AppRelease& r,
                                                                      std::string_view locale)
                                                   -> base::Result<appengine::appStagedRelease> {
      // Counted before the error is looked at, so a staging that fails counts too; zero means the
      // engine never got as far as asking.
      stages_++;
      locale_ = std::string(locale);
      if (!stageError_.empty()) return base::Fail(base::New(stageError_));
      const std::string root = "/var/lib/kelvra/apps/stage/stage-test";
      apps::testing::PlaceFixtureApp(root + "/tree", "phpbb", r.Version);
      // With stagedIndex_ empty, a staged 2.0 gets the page "forum 2.0"; otherwise the test's own
      // code becomes the entry point of the new release, which is how a broken release is made.
      kelvra::testing::WriteFile(paths::At(root + "/tree/index.php"), stagedIndex_.empty()
                                                                          ? "<?php echo 'forum " + r.Version + "';"
                                                                          : stagedIndex_);
      // Carries both the release tree and the directory around it; the green run checks that this
      // outer directory is gone afterwards.
      return appengine::appStagedRelease::ForTesting(paths::At(root + "/tree"), r, paths::At(root));
    }});
  }
  // The override holds a pointer to this fixture and would outlive it, so it has to be emptied
  // before the next test builds its own.
  void TearDown() override { appengine::appSetMirrorOverrideForTesting({}); }

  // A path as the node would see it, without the temporary root. Wrap it in paths::At for direct
  // file access; read() does that itself.
  static std::string index() { return std::string(kForum) + "/index.php"; }
  static std::string read(const std::string& p) { return kelvra::testing::ReadFile(paths::At(p)); }
  // Goes in through appSafeUpgrade, so the refusals and the dispatch are part of every test that
  // uses it. inst_ is passed by reference and shared by all runs of one test.
  appUpgradeOutcome run(const appChangeOptions& opts, const appRecipe* recipe = nullptr) {
    return appSafeUpgrade(admin_, inst_, recipe ? *recipe : *recipe_, opts);
  }
  std::vector<AppRun> stored() { return ListAppRuns("", 0).value(); }

  static constexpr const char* kForum = "/home/bob/domains/shop.test/public_html/forum";
  // Declared ahead of site_, whose handler reads files under this root: members are destroyed in
  // reverse order, so the server goes first.
  kelvra::testing::ScopedRoot root_;
  // When set, the site answers the same page whatever index.php holds, as if the checks were
  // looking at the wrong place. Atomic because the handler reads it while the test may write it,
  // and declared before site_ for the same reason as root_.
  std::atomic<bool> serveStatic_{false};
  // The site: the page while index.php runs, 500 once it throws.
  kelvra::testing::LoopbackServer site_{[this](const std::string&) {
    // Read afresh at every request, so replacing the file is all it takes to change the site's
    // answer: a release that throws turns 200 into 500, and a rollback turns it back.
    const std::string code = kelvra::testing::ReadFile(paths::At(index()));
    if (!serveStatic_ && code.find("throw new Error") != std::string::npos)
      return std::string("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const std::string body = "<html><body>" + (serveStatic_ ? std::string("static") : code) + "</body></html>";
    return base::Sprintf("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
                         body.size(), body);
  }};
  std::shared_ptr<UpgradingFixture> recipe_;
  opreg::Ctx admin_;
  std::vector<std::string> logs_;
  AppRecord rec_;
  appInstance inst_;
  int stages_ = 0;
  // locale_ starts as "unset" so that an empty locale handed over by the engine can be told from a
  // staging that was never called.
  std::string locale_ = "unset", stageError_, stagedIndex_;
};

// Each refusal must come back without a run. The cases share one fixture, so the counts after the
// loop prove that none of them left a record, a restore point or a staged release.
TEST_F(AppEngine, RefusalsComeBeforeAnythingIsChosenStagedOrRecorded) {
  auto owner = std::make_shared<UpgradingFixture>(
      UpgradingFixture::Complete({.Slug = "phpbb", .Name = "phpBB", .Upgrade = "owner"}));
  auto noted = std::make_shared<UpgradingFixture>(UpgradingFixture::Complete(
      {.Slug = "phpbb", .Name = "phpBB", .Upgrade = "owner", .UpgradeNote = "its own updater moves it"}));
  Pending pending;
  Gated gated;
  // Follows both owner refusals: the recipe's own note stands before it when there is one, the
  // general sentence when there is not.
  const std::string kept = ". Kelvra still takes restore points for it (`kelvctl app snapshots`) and still puts it "
                           "back (`kelvctl app restore`)";
  // The first case is a dry run on purpose: a recipe moved by its owner is refused even when
  // nothing would be changed.
  struct Case {
    const appRecipe* recipe;
    appChangeOptions opts;
    std::string want;
  } cases[] = {
      {owner.get(), {.Snapshot = true, .DryRun = true},
       "not_supported/app: phpBB: this platform does not move its releases" + kept},
      {noted.get(), {.Snapshot = true}, "not_supported/app: phpBB: its own updater moves it" + kept},
      {&pending, {.Snapshot = true}, "setup_pending/app: phpbb:shop.test/forum: its web installer has not been run yet"},
      {&gated, {.Snapshot = true}, "upgrade_refused/app: phpbb:shop.test/forum: release 2.0 needs PHP 8.3"},
      {&gated, {.Version = "1.0", .Snapshot = true}, "upgrade_refused/app: phpbb:shop.test/forum: release 1.0 needs PHP 8.3"},
      {recipe_.get(), {.Snapshot = false, .Drill = true},
       "invalid_parameter/drill: a rollback drill needs a restore point to take its fault away; run it without "
       "--snapshot off"},
  };
  for (const Case& c : cases) {
    appUpgradeOutcome out = run(c.opts, c.recipe);
    EXPECT_EQ(engineFailure(out.Err), c.want);
    EXPECT_FALSE(out.Run) << c.want;
  }
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(ListAppSnapshots("")->empty());
  EXPECT_EQ(stages_, 0);
  EXPECT_EQ(read(index()), "<?php echo 'forum 1.0';");
}

// A change of the site that holds the node when an update begins (its
// removal, a new PHP version) is waited for, and the update, finding the site
// other than it was, changes nothing; while the update holds the
// installation's lock, such a change refuses at once.
TEST_F(AppEngine, AnUpdateBesideAChangeOfItsSite) {
  struct Case {
    const char* name;
    // Applied while the update waits for the node, so the instance the update holds was opened
    // before the change.
    std::function<void()> change;
    std::string want;
  } cases[] = {
      {"the site removed", [] { std::filesystem::remove(paths::At("/etc/kelvra/domains/shop.test.yaml")); },
       "not_found/instance: the site shop.test of phpbb:shop.test/forum was removed; nothing was changed"},
      {"its PHP version changed",
       [] {
         // Only the saved site changes, from PHP 84 to 83; inst_ still describes the site as it
         // was, and that difference is what the update must notice.
         auto site = state::LoadDomain("shop.test");
         ASSERT_TRUE(site);
         site->PHP = "83";
         ASSERT_TRUE(site->Save());
       },
       "conflict/instance: the site shop.test changed (its account, PHP version, document root or state) before "
       "phpbb:shop.test/forum began; nothing was changed — run it again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The site as it was before the change, saved again at the end of the pass so that the next
    // case starts from the same state.
    auto domain = state::LoadDomain("shop.test");
    ASSERT_TRUE(domain);
    // Taken before the update starts, which makes the update wait for its turn instead of going
    // straight through.
    auto holder = nodelock::AcquireWait(paths::Tasks(), base::Duration(3 * base::Duration::Second));
    ASSERT_TRUE(holder) << holder.error().Message();
    (*holder)->Describe({.Op = "domain.remove", .Actor = "root"});
    std::promise<void> waiting;
    // A promise can be set only once and a second set_value throws; the exchange lets the first
    // waiting line through and ignores any later one.
    std::atomic<bool> said{false};
    // Called on the update's thread. The waiting line shows that the update has reached its turn
    // and already holds the installation's lock, so the test needs no guess at a delay.
    admin_.Log = [&](const std::string& l) {
      if (l.starts_with("waiting for the node") && !said.exchange(true)) waiting.set_value();
    };
    // Written by the update thread and read only after join().
    appUpgradeOutcome out;
    std::thread update([&] { out = run({.Snapshot = true}); });
    // Only EXPECT is used in this body until the join. A failed ASSERT would return with the
    // thread still joinable, and destroying such a thread ends the process.
    const bool waited = waiting.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(waited) << "the update did not wait for the node write lock";
    // Asked while the update is still waiting, as another operation on the site would ask. It
    // answers at once with a conflict instead of queueing behind the update.
    base::Error refused = appRefuseWhileChanging("bob", "shop.test", "remove the domain");
    EXPECT_EQ(engineFailure(refused),
              "conflict/: an install, update or restore of phpbb:shop.test/forum is running; remove the domain once it "
              "is done");
    // The change has to be complete before the node is released; released first, the update could
    // take its turn and find the site still as it knew it.
    c.change();
    (*holder)->Release();
    update.join();
    EXPECT_EQ(engineFailure(out.Err), c.want);
    EXPECT_FALSE(out.Run);
    EXPECT_EQ(stages_, 0);
    EXPECT_EQ(read(index()), "<?php echo 'forum 1.0';");
    // The installation's lock must be given up on the refused way out as well, or the site could
    // no longer be changed.
    EXPECT_FALSE(appRefuseWhileChanging("bob", "shop.test", "remove the domain")) << "the lock went with the update";
    EXPECT_FALSE(appRefuseWhileChanging("bob", "", "suspend the account"));
    // Puts back the file the first case removed, or PHP 84 in place of the second case's 83.
    ASSERT_TRUE(domain->Save());
  }
  EXPECT_TRUE(stored().empty());
  // The last callback refers to `waiting` and `said`, which ended with the loop body, so it must
  // not stay installed.
  admin_.Log = nullptr;
}

// A caller that waits a moment for the node (KELVCTL_LOCK_WAIT=1 on the
// command line) is told the node is busy before the update changes anything.
TEST_F(AppEngine, WithTheNodeHeldACallerWhoWaitsAMomentIsToldItIsBusy) {
  auto holder = nodelock::AcquireWait(paths::Tasks(), base::Duration(3 * base::Duration::Second));
  ASSERT_TRUE(holder) << holder.error().Message();
  (*holder)->Describe({.Op = "domain.remove", .Actor = "root"});
  // Far shorter than the time the node stays held here, so the wait is certain to run out: the
  // lock is released only after run() returns.
  admin_.LockWait = base::Duration(200 * base::Duration::Millisecond);
  appUpgradeOutcome out = run({.Snapshot = true});
  admin_.LockWait.reset();
  (*holder)->Release();
  // "domain.remove" comes from the description the holder gave above. Only the start of the
  // message is compared.
  EXPECT_TRUE(engineFailure(out.Err).starts_with("node_busy/: this node is busy with domain.remove"))
      << engineFailure(out.Err);
  // A busy node counts as a refusal: it leaves no run, unlike a release that cannot be chosen or
  // staged, which is recorded as blocked.
  EXPECT_FALSE(out.Run);
  EXPECT_EQ(stages_, 0);
  EXPECT_EQ(read(index()), "<?php echo 'forum 1.0';");
  EXPECT_FALSE(appRefuseWhileChanging("bob", "shop.test", "remove the domain")) << "the lock went with the update";
}

// The catalogue holds 1.0 and 2.0, so asking for 9.9 fails at the choice and there is no release
// to show the gate. Unlike the gate's own refusal this one is recorded: a blocked run with From
// filled in, To empty and the error's text in RollbackDetail.
TEST_F(AppEngine, TheGateIsNotAskedWhenNoReleaseCanBeChosen) {
  Gated gated;
  appUpgradeOutcome out = run({.Version = "9.9", .Snapshot = true}, &gated);
  EXPECT_EQ(gated.consulted, 0);
  EXPECT_TRUE(engineFailure(out.Err).starts_with("not_found/version: the mirror does not carry phpbb 9.9")) << engineFailure(out.Err);
  ASSERT_TRUE(out.Run);
  EXPECT_EQ(out.Run->Verdict, "blocked");
  EXPECT_EQ(out.Run->RollbackDetail, "no release could be chosen: " + out.Err.Message());
  EXPECT_EQ(out.Run->From, "1.0");
  EXPECT_EQ(out.Run->To, "");
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].Verdict, "blocked");
  EXPECT_EQ(gated.upgrades, 0);
}

TEST_F(AppEngine, OnTheNewestNothingToDoUnlessThatVersionIsAskedFor) {
  // The files move to 2.0 while inst_ was opened on 1.0, so "already on 2.0" can only come from
  // looking at the tree again when the run starts.
  apps::testing::PlaceFixtureApp(kForum, "phpbb", "2.0");
  appUpgradeOutcome same = run({.Snapshot = true});
  ASSERT_FALSE(same.Err) << engineFailure(same.Err);
  ASSERT_TRUE(same.Run);
  EXPECT_EQ(same.Run->Verdict, "nothing-to-do");
  EXPECT_EQ(same.Run->Log, (std::vector<std::string>{"phpbb:shop.test/forum is already on 2.0"}));
  EXPECT_EQ(logs_, same.Run->Log);
  EXPECT_EQ(same.Run->Snapshot, "");
  EXPECT_EQ(stages_, 0);

  // The blanks around the version are ignored. Naming the installed version applies it again, with
  // a full pipeline and one upgrade, where an empty version stops at nothing-to-do; both runs are
  // saved, hence two records.
  appUpgradeOutcome again = run({.Version = " 2.0 ", .Snapshot = true});
  ASSERT_FALSE(again.Err) << engineFailure(again.Err);
  EXPECT_EQ(again.Run->Verdict, "green");
  EXPECT_EQ(recipe_->upgrades, 1);
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(AppEngine, ADryRunOfAnUnknownVersionIsSavedWithOneLine) {
  // A blank version in the files: From stays empty in the record, and only the log line puts words
  // in its place.
  apps::testing::PlaceFixtureApp(kForum, "phpbb", "");
  appUpgradeOutcome out = run({.Snapshot = true, .DryRun = true});
  ASSERT_FALSE(out.Err) << engineFailure(out.Err);
  ASSERT_TRUE(out.Run);
  const AppRun& r = *out.Run;
  EXPECT_EQ(r.Verdict, "nothing-to-do");
  EXPECT_TRUE(r.DryRun);
  EXPECT_EQ(r.From, "");
  EXPECT_EQ(r.To, "2.0");
  EXPECT_EQ(r.Snapshot, "");
  EXPECT_EQ(r.Log, (std::vector<std::string>{"dry run: phpbb:shop.test/forum would move from an unknown version to 2.0"}));
  // The installation's name made fit for an ID: in "phpbb:shop.test/forum" the colon and the slash
  // both become underscores.
  EXPECT_TRUE(r.ID.starts_with("run-phpbb_shop.test_forum-")) << r.ID;
  EXPECT_EQ(r.Action, "upgrade");
  EXPECT_EQ(r.Targets, 1);
  EXPECT_FALSE(r.FinishedAt.Before(r.StartedAt));
  EXPECT_EQ(stages_, 0);
  EXPECT_TRUE(site_.requests().empty()) << "a dry run probes nothing";
  EXPECT_TRUE(ListAppSnapshots("")->empty());
  ASSERT_EQ(stored().size(), 1u);
  // Compared as JSON, so a field that was changed after the save, or lost by it, shows up here.
  EXPECT_EQ(base::ToJSON(stored()[0]), base::ToJSON(r));
}

TEST_F(AppEngine, AGreenUpgradeMovesTheInstallationAndRecordsIt) {
  // A warning is reported and never turns the run red.
  recipe_->ownChecks.push_back({"own-cache", "warn", "the cache is cold", 0});
  appUpgradeOutcome out = run({.Snapshot = true, .DBRollback = "auto", .Reason = "manual"});
  ASSERT_FALSE(out.Err) << engineFailure(out.Err);
  ASSERT_TRUE(out.Run);
  const AppRun& r = *out.Run;
  EXPECT_EQ(r.Verdict, "green");
  EXPECT_EQ(r.From, "1.0");
  EXPECT_EQ(r.To, "2.0");
  EXPECT_FALSE(r.RolledBack);
  EXPECT_EQ(names(r), (std::vector<std::string>{"http:pass", "php-error-log:pass", "dom:pass", "own:pass",
                                                "own-cache:warn"}));
  // The one probe is the base's "/", fetched once for the baseline and again for the check.
  EXPECT_EQ(r.Checks[0].Detail, "1 probe(s) answer as they did before");
  EXPECT_EQ(read(index()), "<?php echo 'forum 2.0';");
  // Empty rather than "unset": the staging was called, and with no locale.
  EXPECT_EQ(locale_, "");
  EXPECT_FALSE(fs::exists(paths::At("/var/lib/kelvra/apps/stage/stage-test"))) << "the staging is removed";

  auto snap = LoadAppSnapshot(r.Snapshot);
  ASSERT_TRUE(snap) << r.Snapshot;
  EXPECT_EQ(snap->Reason, "update");
  EXPECT_EQ(snap->Note, "before phpbb 2.0");
  // The whole log in order. The baseline comes before the upgrade because it has to describe the
  // old release, and the restore point has to hold the files before they are touched.
  EXPECT_EQ(r.Log, (std::vector<std::string>{
                       "baseline: 1 probe(s)",
                       base::Sprintf("restore point %s (%d files, %s)", snap->ID, snap->Files, textfmt::humanBytes(snap->Bytes)),
                       "upgrading phpbb:shop.test/forum from 1.0 to 2.0",
                       "verdict green — phpbb:shop.test/forum is on 2.0",
                   }));
  // Looked up one by one, since the operation's log may hold other lines besides the run's own.
  for (const std::string& line : r.Log)
    EXPECT_NE(std::find(logs_.begin(), logs_.end(), line), logs_.end()) << "not in the operation's log: " << line;
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(base::ToJSON(stored()[0]), base::ToJSON(r));
}

TEST_F(AppEngine, ARedChangeIsRolledBackFromTheRestorePoint) {
  // The baseline sees 1.0 answer 200; once this file is merged the same address answers 500, and
  // that difference fails the http check.
  stagedIndex_ = "<?php throw new Error('2.0 is broken');";
  appUpgradeOutcome out = run({.Snapshot = true, .DBRollback = "auto"});
  // A red verdict is not an error of the call: Err stays empty and the outcome is read from the
  // run.
  ASSERT_FALSE(out.Err) << engineFailure(out.Err);
  const AppRun& r = *out.Run;
  EXPECT_EQ(r.Verdict, "red");
  EXPECT_TRUE(r.RolledBack);
  EXPECT_EQ(r.RollbackDetail, "restored files from restore point " + r.Snapshot);
  EXPECT_EQ(r.To, "1.0") << "the version found after the rollback";
  // "after-rollback" is added once the files are back, behind the checks that led to the verdict.
  EXPECT_EQ(names(r), (std::vector<std::string>{"http:fail", "php-error-log:pass", "dom:pass", "own:pass",
                                                "after-rollback:pass"}));
  // The record's address ends in "/forum"; the base probe "/" adds the closing slash.
  const std::string page = "http://" + site_.address() + "/forum/";
  EXPECT_EQ(r.Checks[0].Detail, page + ": 200 → 500");
  EXPECT_EQ(r.Checks.back().Detail, page + " answers 200 after the rollback");
  EXPECT_EQ(r.Log.back(), "verdict red (http) — rolling back");
  EXPECT_EQ(read(index()), "<?php echo 'forum 1.0';");
}

TEST_F(AppEngine, AFailedUpgradeStepIsRedWhileEveryCheckPasses) {
  // Two lines on purpose: the check's detail and the log carry the first one only.
  recipe_->upgradeError = "merging the release stopped: no space left on device\nsecond line";
  appUpgradeOutcome out = run({.Snapshot = true, .DBRollback = "never"});
  ASSERT_FALSE(out.Err) << engineFailure(out.Err);
  const AppRun& r = *out.Run;
  EXPECT_EQ(r.Verdict, "red");
  // The checks still run after a failed step. They all pass here, so it is the added
  // "upgrade:fail" alone that makes the run red.
  EXPECT_EQ(names(r), (std::vector<std::string>{"http:pass", "php-error-log:pass", "dom:pass", "own:pass",
                                                "upgrade:fail", "after-rollback:pass"}));
  EXPECT_EQ(r.Checks[4].Detail, "merging the release stopped: no space left on device");
  EXPECT_NE(std::find(r.Log.begin(), r.Log.end(),
                      "the upgrade step failed: merging the release stopped: no space left on device"),
            r.Log.end());
  EXPECT_EQ(r.Log.back(), "verdict red (upgrade) — rolling back");
  EXPECT_TRUE(r.RolledBack);
  EXPECT_EQ(r.RollbackDetail, "restored files from restore point " + r.Snapshot);
}

TEST_F(AppEngine, RedWithoutARestorePointNeedsAPerson) {
  stagedIndex_ = "<?php throw new Error('broken');";
  appUpgradeOutcome out = run({.Snapshot = false});
  ASSERT_FALSE(out.Err) << engineFailure(out.Err);
  const AppRun& r = *out.Run;
  EXPECT_EQ(r.Verdict, "red");
  EXPECT_FALSE(r.RolledBack);
  EXPECT_EQ(r.Snapshot, "");
  EXPECT_EQ(r.RollbackDetail, "there was no restore point, so nothing could be put back; this installation needs a person");
  // Second line, right after the baseline's: the missing restore point is announced before the
  // upgrade begins.
  EXPECT_EQ(r.Log[1], "no restore point was taken; this change cannot be undone by the engine");
  // The broken release stays in place, since there was nothing to put back.
  EXPECT_EQ(read(index()), "<?php throw new Error('broken');");
  EXPECT_TRUE(ListAppSnapshots("")->empty());
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(AppEngine, AStagingFailureBlocksAndKeepsTheRestorePoint) {
  stageError_ = "release_unavailable: the mirror answered 503";
  appUpgradeOutcome out = run({.Snapshot = true});
  // Made with base::New, so there is no code or field in front; "release_unavailable:" is part of
  // the message itself.
  EXPECT_EQ(engineFailure(out.Err), "release_unavailable: the mirror answered 503");
  ASSERT_TRUE(out.Run);
  EXPECT_EQ(out.Run->Verdict, "blocked");
  EXPECT_EQ(out.Run->RollbackDetail,
            "the release could not be staged, so nothing was changed: release_unavailable: the mirror answered 503");
  // The restore point is taken before the staging, so it exists when the staging fails and is kept
  // although no file was changed.
  EXPECT_FALSE(out.Run->Snapshot.empty());
  EXPECT_EQ(ListAppSnapshots("phpbb:shop.test/forum")->size(), 1u);
  EXPECT_EQ(recipe_->upgrades, 0);
  EXPECT_EQ(stored().size(), 1u);
}

// A drill passes when a check notices the injected fault and fails when none does. Either way the
// run ends red and is rolled back, because the fault must not stay on the site.
TEST_F(AppEngine, DrillsAlwaysEndRedAndRollBack) {
  struct Case {
    // With false the site follows index.php and goes from 200 to 500. With true it answers the
    // same page before and after, so http passes and only "drill:fail" is left to make the run
    // red.
    bool serveStatic;
    std::vector<std::string> checks;
    std::string drill, verdictLine;
  } cases[] = {
      {false,
       {"http:fail", "php-error-log:pass", "dom:pass", "own:pass", "drill:pass", "after-rollback:pass"},
       "the injected fault was caught by: http",
       "verdict red (http) — rolling back"},
      {true,
       {"http:pass", "php-error-log:pass", "dom:pass", "own:pass", "drill:fail", "after-rollback:pass"},
       "the entry point was made to fail and every check still passed — the verification cannot see this installation "
       "(does its address resolve, and does the web server serve it?)",
       "verdict red (drill) — rolling back"},
  };
  // The second pass depends on the first one's rollback: with the installation back on 1.0 there
  // is again a move to 2.0 to make.
  for (const Case& c : cases) {
    serveStatic_ = c.serveStatic;
    appUpgradeOutcome out = run({.Snapshot = true, .Drill = true});
    ASSERT_FALSE(out.Err) << engineFailure(out.Err);
    const AppRun& r = *out.Run;
    EXPECT_EQ(r.Verdict, "red") << c.drill;
    EXPECT_EQ(names(r), c.checks);
    EXPECT_EQ(r.Checks[4].Detail, c.drill);
    EXPECT_TRUE(r.RolledBack);
    EXPECT_NE(std::find(r.Log.begin(), r.Log.end(),
                        "drill: index.php has been made to fail on purpose; the checks below are real"),
              r.Log.end());
    // The line names the failed checks, so a drill that was caught reads "http" and not "drill".
    EXPECT_EQ(r.Log.back(), c.verdictLine);
    EXPECT_EQ(read(index()), "<?php echo 'forum 1.0';") << "the rollback took the fault away";
  }
}

// The fault goes in after the upgrade, so a missing entry point is found out only then. The run
// stops before any check, hence the empty list, and is blocked without a rollback.
TEST_F(AppEngine, ADrillWithoutAnEntryPointUpgradesThenStopsBlocked) {
  recipe_->entry = "";
  appUpgradeOutcome out = run({.Snapshot = true, .Drill = true});
  EXPECT_EQ(engineFailure(out.Err), "not_supported/drill: phpBB has no single entry point, so the rollback drill has nothing to break");
  ASSERT_TRUE(out.Run);
  EXPECT_EQ(out.Run->Verdict, "blocked");
  EXPECT_EQ(out.Run->RollbackDetail,
            "the drill could not break the entry point: phpBB has no single entry point, so the rollback drill has "
            "nothing to break");
  EXPECT_TRUE(out.Run->Checks.empty());
  EXPECT_EQ(recipe_->upgrades, 1);
  EXPECT_EQ(read(index()), "<?php echo 'forum 2.0';") << "the upgrade stays as it went";
}

TEST_F(AppEngine, TheDrillFaultAndWhatItRefuses) {
  // An unusual mode, set beforehand to show that the drill rewrites the content and leaves the
  // permissions alone.
  ASSERT_EQ(::chmod(paths::At(index()).c_str(), 0640), 0);
  ASSERT_FALSE(appInjectDrillFault(inst_, *recipe_));
  // The text contains "throw new Error", the very words the loopback site looks for when it
  // decides to answer 500.
  EXPECT_EQ(read(index()),
            "<?php\n"
            "// kelvra-rollback-drill — written by `kelvctl app update --drill`.\n"
            "// The engine put this here on purpose and its own rollback removes it.\n"
            "throw new Error('kelvra-rollback-drill');\n");
  EXPECT_EQ(fs::status(paths::At(index())).permissions() & fs::perms::all, fs::perms(0640));

  // carol's file, reached through links bob planted in his tree.
  const std::string carol = "/home/carol/domains/blog.test/public_html/index.php";
  kelvra::testing::WriteFile(paths::At(carol), "carol's page");
  fs::create_directories(paths::At(std::string(kForum) + "/sub"));
  // Two different ways out of the tree: here the last name is itself a link, and below a directory
  // on the way is one. The first is refused as not a regular file, the second as not found,
  // because the walk does not leave the account's home.
  fs::create_symlink(paths::At(carol), paths::At(std::string(kForum) + "/link.php"));
  fs::create_directory_symlink(paths::At("/home/carol/domains/blog.test/public_html"),
                               paths::At(std::string(kForum) + "/out"));
  struct Case {
    std::string entry, want;
  } cases[] = {
      {"", "not_supported/drill: phpBB has no single entry point, so the rollback drill has nothing to break"},
      {"../index.php", "not_supported/drill: \"../index.php\" is not an installation-relative file"},
      {"/etc/passwd", "not_supported/drill: \"/etc/passwd\" is not an installation-relative file"},
      {"missing.php", "not_found/drill: phpbb:shop.test/forum has no missing.php to break"},
      {"sub", "not_supported/drill: sub is not a regular file at phpbb:shop.test/forum; the drill does not write through it"},
      {"link.php",
       "not_supported/drill: link.php is not a regular file at phpbb:shop.test/forum; the drill does not write through it"},
      {"out/index.php", "not_found/drill: phpbb:shop.test/forum has no out/index.php to break"},
  };
  for (const Case& c : cases) {
    // Only the recipe's entry changes between cases; the function is called directly, so no run or
    // rollback takes part.
    recipe_->entry = c.entry;
    EXPECT_EQ(engineFailure(appInjectDrillFault(inst_, *recipe_)), c.want) << c.entry;
  }
  // What the two link cases are really about: a refusal message would be worth little had the
  // write gone through to the other account's file.
  EXPECT_EQ(read(carol), "carol's page");
}

TEST_F(AppEngine, ARecipesOwnPipelineIsHeldToTheContract) {
  OwnPipeline own;
  // Sets just the fields that differ between the cases: the verdict, the restore point and what is
  // said of the rollback.
  auto runOf = [](std::string verdict, std::string snapshot, bool rolledBack, std::string detail) {
    return AppRun{.ID = "run-own", .Instance = "phpbb:shop.test/forum", .Snapshot = std::move(snapshot),
                  .Verdict = std::move(verdict), .RolledBack = rolledBack, .RollbackDetail = std::move(detail)};
  };
  const appChangeOptions snap{.Snapshot = true, .Reason = "policy"};
  // An empty `want` means the outcome is accepted. A green or red run needs a restore point, even
  // a red one that says it was rolled back; a blocked run, a dry run and a run with restore points
  // turned off do not. A red run must also either be rolled back or explain itself in its detail.
  struct Case {
    appUpgradeOutcome outcome;
    appChangeOptions opts;
    std::string want;
  } cases[] = {
      {{}, snap,
       "engine_contract/: the recipe's own pipeline returned no run record; nothing about this change can be verified"},
      {{runOf("", "p1", false, ""), {}}, snap,
       "engine_contract/: run run-own reached no verdict; the change is not reported as safe because nothing said it was"},
      {{runOf("green", "", false, ""), {}}, snap,
       "engine_contract/: run run-own changed phpbb:shop.test/forum without a restore point; the rollback guarantee was "
       "not kept"},
      {{runOf("red", "", true, "put back"), {}}, snap,
       "engine_contract/: run run-own changed phpbb:shop.test/forum without a restore point; the rollback guarantee was "
       "not kept"},
      {{runOf("red", "p1", false, ""), {}}, snap, "engine_contract/: run run-own went red and says nothing about a rollback"},
      {{runOf("green", "", false, ""), {}}, {.Snapshot = true, .DryRun = true}, ""},
      {{runOf("green", "", false, ""), {}}, {.Snapshot = false}, ""},
      {{runOf("blocked", "", false, "the clone failed"), {}}, snap, ""},
      {{runOf("red", "p1", false, "restoring failed; this site needs a person"), {}}, snap, ""},
      {{runOf("red", "p1", true, ""), {}}, snap, ""},
      {{runOf("blocked", "", false, "stopped"), opreg::Fail("not_found", "site", "the site is gone")}, snap,
       "not_found/site: the site is gone"},
  };
  for (const Case& c : cases) {
    own.outcome = c.outcome;
    appUpgradeOutcome out = run(c.opts, &own);
    EXPECT_EQ(engineFailure(out.Err), c.want);
    // Breaking the contract adds an error but does not take the run away, so the caller can still
    // see what the recipe reported.
    EXPECT_EQ(out.Run.has_value(), c.outcome.Run.has_value()) << c.want;
    if (out.Run) { EXPECT_EQ(out.Run->Verdict, c.outcome.Run->Verdict); }
    // Compared in each case, so it also shows that the pipeline was called every time and not just
    // judged.
    EXPECT_EQ(own.seen.Reason, c.opts.Reason);
  }
  EXPECT_TRUE(stored().empty()) << "the recipe's pipeline saves its own runs";
  // Neither the recipe's upgrade step nor the staging was touched: a recipe with its own pipeline
  // replaces the engine's entirely.
  EXPECT_EQ(own.upgrades, 0);
  EXPECT_EQ(stages_, 0);
}

}  // namespace
}  // namespace kelvra::apps
