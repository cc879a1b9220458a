// The update engine inside the test bed, end to end against real parts:
// the fixture recipe as a tiny PHP application of the real account user
// "erin", served by Apache on 127.0.0.1:8090 through PHP-FPM as erin, with
// its database in the real MariaDB; the releases in a catalogue signed by
// the test's root key and served, with their archives, over loopback HTTPS,
// synced, downloaded, checked and unpacked as on a node. A good release
// moves the site; a release that dies half-way through its page is red by
// its status, its log and its page and is rolled back with its database; a
// drill breaks the entry point for real and is rolled back; a bulk run moves
// one installation and sees the engine roll the other back. OPcache looks
// at the files on every request here: left at its default it serves the
// page it compiled up to two seconds after a change, longer than a run of
// this tiny application takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "appengine/catalog.hpp"
#include "apps/bulk.hpp"
#include "apps/fixture_testing.hpp"
#include "apps/ops.hpp"
#include "apps/policy.hpp"
#include "apps/update.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "testsupport/https_files.hpp"
#include "testsupport/inbed.hpp"
#include "update/signer_testing.hpp"

namespace kelvra::apps {
namespace {

// The document root in the Apache site below and the folder the fixture application is placed in;
// the two have to agree.
constexpr const char* kForumDir = "/home/erin/domains/forum.test/public_html";
constexpr const char* kForumID = "forum:forum.test";

// The page prints the version its marker holds; 3.0 dies half-way through.
std::string indexOf(const std::string& version) {
  // The undefined function ends the request after the heading has been echoed, so one release
  // gives the status check, the error log check and the page check something to find.
  if (version == "3.0")
    return "<?php echo '<!doctype html><html><body><h1>Forum 3.0'; forum_render_the_rest();\n";
  // The version is read from the marker file on each request, so 1.0 and 2.0 share the same
  // index.php and the heading tells which release's marker is on disk.
  return "<?php echo '<!doctype html><html><body><h1>Forum ', trim(file_get_contents(__DIR__ . "
         "'/.kelvra-fixture-forum')), '</h1>', str_repeat('<p>post</p>', 200), '</body></html>';\n";
}

// Builds the site once per bed. `set -e` stops at the first failing step and the ready file is
// touched last, so a half-built site is built again by the next case; the steps allow for that by
// testing first or by overwriting. Apache's user owns the pool's socket and may pass through
// erin's folders, without which no page is served. PHP errors go to erin's log and not into the
// page, which is where the error log check meets them. `reset-failed` clears systemd's count of
// starts, which frequent restarts would otherwise exhaust.
constexpr const char* kForumSite = R"~(set -e
id erin >/dev/null 2>&1 || useradd -m -s /bin/sh erin
mkdir -p /home/erin/logs /home/erin/domains/forum.test/public_html
chown erin:erin /home/erin/logs
chmod o+x /home/erin /home/erin/domains /home/erin/domains/forum.test
install -d /run/kelvra/php
cat >/etc/php/8.2/fpm/pool.d/erin.conf <<'EOF'
[erin]
user = erin
group = erin
listen = /run/kelvra/php/erin-82.sock
listen.owner = www-data
listen.group = www-data
pm = ondemand
pm.max_children = 4
php_admin_flag[log_errors] = on
php_admin_flag[display_errors] = off
php_admin_value[error_log] = /home/erin/logs/php-82.error.log
EOF
{ systemctl reset-failed php8.2-fpm 2>/dev/null || true; systemctl restart php8.2-fpm; }
a2enmod -q proxy_fcgi >/dev/null
cat >/etc/apache2/sites-available/erin-forum.conf <<'EOF'
Listen 127.0.0.1:8090
<VirtualHost 127.0.0.1:8090>
  ServerName forum.test
  DocumentRoot /home/erin/domains/forum.test/public_html
  ErrorLog /home/erin/logs/forum.test.error.log
  <Directory /home/erin/domains/forum.test/public_html>
    Require all granted
    AllowOverride None
    DirectoryIndex index.php
  </Directory>
  <FilesMatch "\.php$">
    SetHandler "proxy:unix:/run/kelvra/php/erin-82.sock|fcgi://localhost"
  </FilesMatch>
</VirtualHost>
EOF
a2ensite -q erin-forum >/dev/null
systemctl restart apache2
systemctl start mariadb
mysql --protocol=socket -e "CREATE DATABASE IF NOT EXISTS erin_forum; CREATE TABLE IF NOT EXISTS erin_forum.meta (k VARCHAR(20) PRIMARY KEY, v VARCHAR(20))"
touch /root/erin-forum-ready
)~";

// The statement is pasted between double quotes in a shell command, so it must keep to single
// quotes and hold no `$` or backtick. `-N -B` drops headings and frames: a single value comes back
// as `2.0` and a newline.
std::string sql(const std::string& q) {
  return kelvra::testing::ShellInBed("mysql --protocol=socket -N -B -e \"" + q + "\"").out;
}
std::string page() { return kelvra::testing::ShellInBed("curl -s http://127.0.0.1:8090/").out; }

// The fixture whose upgrade also migrates its database, as real ones do.
class MigratingFixture : public testing::UpgradingFixture {
 public:
  using UpgradingFixture::UpgradingFixture;
  // The schema moves before the files do, so a failed or rolled back upgrade has a database change
  // to undo as well. The row it updates is the one installed() plants.
  base::Error upgrade(opreg::Ctx& ctx, appInstance& inst, const appengine::AppRelease& release,
                      const std::string& staged) const override {
    sql("UPDATE erin_forum.meta SET v = '" + release.Version + "' WHERE k = 'schema'");
    return UpgradingFixture::upgrade(ctx, inst, release, staged);
  }
};

// A case first returns if it is outside the bed, then calls prepare(), installed() and the update,
// in that order. The preparation is not in SetUp(), which would run outside the bed too. An ASSERT
// in a helper leaves only that helper, hence the ASSERT_NO_FATAL_FAILURE around prepare().
class AppUpdateInBed : public ::testing::Test {
 protected:
  // Inside the bed, at the start of every case: the site, the node's
  // mirror and the synced catalogue.
  void prepare() {
    // The site outlives a case, so later cases find this file and skip the script. What a case
    // changes in the pool or on disk therefore stays for the next one unless the case puts it
    // back.
    if (!base::ReadFile("/root/erin-forum-ready")) {
      sys::Completed up = kelvra::testing::ShellInBed(std::string(kelvra::testing::kBedPHP82Layout) + kForumSite);
      ASSERT_FALSE(up.err) << up.out << up.errout;
    }
    ASSERT_TRUE(testing::SaveInstallSite("erin", "forum.test", "82", {"web", "db"}));
    auto node = state::LoadNode();
    ASSERT_TRUE(node);
    // The mirror lives as long as this fixture object, so the node record is pointed at the new
    // one in each case.
    mirror_ = std::make_unique<kelvra::testing::HttpsFiles>();
    node->Updates.Repo.URL = mirror_->base() + "/";
    // publish() signs with this same key, which makes the catalogue acceptable to the node.
    node->Updates.Repo.TrustRoots = {key_.KeyLine()};
    ASSERT_TRUE(node->Save());
    // This has to come before the sync, whose HTTPS requests are answered with a certificate of
    // the mirror's own authority.
    appengine::appSetMirrorCAForTesting(mirror_->caFile());
    recipe_ = std::make_shared<MigratingFixture>(testing::FixtureRecipe::Complete({.Slug = "forum", .Name = "Forum", .NeedsDB = true}));
    // The restore point covers the whole folder and the database; without the database a rollback
    // would leave the schema on the newer version.
    recipe_->spec = {.Paths = {"."}, .Database = true};
    testing::UseRecipes({recipe_});
    // The catalogue must be on the mirror before the sync below asks for it.
    publish();
    ctx_.Actor = "cli";
    // The engine's lines are kept for the cases that look for one of them, and for the output of a
    // failed assertion.
    ctx_.Log = [this](const std::string& l) { logs_ += l + "\n"; };
    auto synced = appengine::appSyncCatalog(ctx_, true);
    ASSERT_TRUE(synced) << synced.error().Message();
  }
  // The setting belongs to the process and not to the fixture, so it is cleared before the next
  // test.
  void TearDown() override { appengine::appSetMirrorCAForTesting(""); }

  // Releases 3.0 (broken), 2.0 and 1.0, newest first.
  void publish() {
    std::string versions;
    // The order matters to the cases that name no version: they expect 3.0 as the newest.
    for (const std::string v : {"3.0", "2.0", "1.0"}) {
      const std::string tree = "/root/forum-release/forum-" + v;
      // The parent folder is emptied for each release, and the archive below holds the single top
      // folder `forum-<version>`.
      ASSERT_FALSE(kelvra::testing::ShellInBed("rm -rf /root/forum-release && mkdir -p " + tree).err);
      ASSERT_TRUE(base::WriteFileAtomic(tree + "/index.php", indexOf(v), 0644));
      ASSERT_TRUE(base::WriteFileAtomic(tree + "/" + testing::FixtureMarker("forum"), v + "\n", 0644));
      const std::string archive = "/root/forum-" + v + ".tar.gz";
      ASSERT_FALSE(kelvra::testing::ShellInBed("tar -czf " + archive + " -C /root/forum-release forum-" + v).err);
      const std::string bytes = base::ReadFile(archive).value();
      mirror_->Put("/apps/forum-" + v + ".tar.gz", bytes);
      // The digest and the size are taken from the archive just packed, since a new tar.gz carries
      // new file times and its digest differs from one run to the next.
      versions += base::Sprintf(
          "%s{\"version\": \"%s\", \"file\": \"/apps/forum-%s.tar.gz\", \"sha256\": \"%s\", \"bytes\": %d, "
          "\"released_at\": \"2026-12-01T00:00:00Z\"}",
          versions.empty() ? "" : ", ", v, v, appengine::appSHA256(archive).value(), bytes.size());
    }
    const std::string doc = "{\"format\": 1, \"channel\": \"stable\", \"generated_at\": \"2026-12-01T10:00:00Z\", "
                            "\"apps\": {\"forum\": {\"name\": \"Forum\", \"versions\": [" + versions + "]}}}\n";
    mirror_->Put("/apps/stable/catalog-1.json", doc);
    // The signature covers the exact bytes of `doc`, the final newline included, so the text must
    // not be changed between the two Puts.
    mirror_->Put("/apps/stable/catalog-1.json.minisig", key_.SignFile(doc, "kelvra-manifest app catalogue"));
  }
  // erin's forum on `version`, managed, its schema on that version too.
  void installed(const std::string& version) {
    ASSERT_TRUE(base::WriteFileAtomic(std::string(kForumDir) + "/index.php", indexOf(version), 0644));
    testing::PlaceFixtureApp(kForumDir, "forum", version);
    // The test writes the files as root, while the site and its PHP run as erin.
    ASSERT_FALSE(kelvra::testing::ShellInBed(std::string("chown -R erin:erin ") + kForumDir).err);
    // `k` is the primary key, so REPLACE also overwrites the row an earlier case left behind. It
    // prints nothing when it succeeds.
    ASSERT_EQ(sql("REPLACE INTO erin_forum.meta VALUES ('schema', '" + version + "')"), "");
    // The scan has to attach the installation first, because the update below only amends a record
    // that is already there.
    ASSERT_TRUE(appScan(ctx_, {}));
    ASSERT_FALSE(appRegistryUpdate([](AppRegistry& reg) -> base::Result<bool> {
      AppRecord* rec = reg.Get(kForumID);
      if (!rec) return base::Fail(base::New("the forum was not attached"));
      // forum.test need not resolve: the record names the loopback address Apache listens on, so
      // the engine's checks reach this very site. The database name lets BoardBreakingFixture tell
      // the forum from the board.
      rec->URL = "http://127.0.0.1:8090";
      rec->Database = "erin_forum";
      return true;
    }));
    // The page is seen working before the case goes on, so a red check later comes from the update
    // and not from the setup.
    ASSERT_NE(page().find("<h1>Forum " + version + "</h1>"), std::string::npos) << page();
  }
  appUpgradeOutcome update(AppUpdateParams p) {
    p.Instance = kForumID;
    return appUpdateRun(ctx_, p);
  }
  // Turns a failure into one comparable string, such as `not_supported/drill: Forum has no single
  // entry point...`; an error of another kind gives its plain message, and no error gives an empty
  // string.
  static std::string failure(const base::Error& err) {
    if (!err) return "";
    auto* f = base::As<opreg::Failure>(err);
    return f ? f->Code + "/" + f->Field + ": " + f->Message : err.Message();
  }
  // Gives `name:status` in the order the engine recorded the checks, so comparing the whole list
  // also catches a check that is added, lost or moved.
  static std::vector<std::string> checks(const AppRun& run) {
    std::vector<std::string> out;
    for (const AppCheck& c : run.Checks) out.push_back(c.Name + ":" + c.Status);
    return out;
  }

  std::unique_ptr<kelvra::testing::HttpsFiles> mirror_;
  update::testing::TestSigner key_;
  std::shared_ptr<MigratingFixture> recipe_;
  opreg::Ctx ctx_;
  std::string logs_;
};

TEST_F(AppUpdateInBed, AGoodReleaseMovesTheSite) {
  if (!kelvra::testing::InBed()) return;
  ASSERT_NO_FATAL_FAILURE(prepare());
  installed("1.0");
  appUpgradeOutcome out = update({.Version = "2.0"});
  ASSERT_FALSE(out.Err) << failure(out.Err) << logs_;
  ASSERT_TRUE(out.Run);
  EXPECT_EQ(out.Run->Verdict, "green") << AppRunResult{*out.Run}.Text();
  EXPECT_EQ(out.Run->From, "1.0");
  EXPECT_EQ(out.Run->To, "2.0");
  // The list ends with the three site checks; an `after-rollback` entry would mean that the files
  // had been put back.
  EXPECT_EQ(checks(*out.Run), (std::vector<std::string>{"http:pass", "php-error-log:pass", "dom:pass"}));
  EXPECT_NE(page().find("<h1>Forum 2.0</h1>"), std::string::npos);
  // MigratingFixture moved the schema along with the files.
  EXPECT_EQ(sql("SELECT v FROM erin_forum.meta"), "2.0\n");
  EXPECT_NE(logs_.find("digest matches the signed catalogue"), std::string::npos) << logs_;
}

// A pool that refuses the cache reset and never looks at changed files: the
// checks cannot be sure to meet the new code. The node restarts the site's
// own pool unit; this pool is the stock FPM's, which has none of ours, so
// the restart fails and the update is red and rolled back, never green on
// the code as it was.
TEST_F(AppUpdateInBed, APoolThatKeepsTheOldCodeCannotPassAnUpdate) {
  if (!kelvra::testing::InBed()) return;
  ASSERT_NO_FATAL_FAILURE(prepare());
  installed("1.0");
  const std::string pool = "/etc/php/8.2/fpm/pool.d/erin.conf";
  // The closing request makes the pool compile and keep the 1.0 page before the update starts;
  // with an empty cache there would be no old code to hold on to.
  ASSERT_FALSE(kelvra::testing::ShellInBed("printf 'php_admin_value[opcache.restrict_api] = /nowhere\\n"
                                           "php_admin_flag[opcache.validate_timestamps] = off\\n' >> " + pool +
                                           " && { systemctl reset-failed php8.2-fpm 2>/dev/null || true; systemctl restart php8.2-fpm; } && curl -s http://127.0.0.1:8090/ >/dev/null")
                   .err);
  appUpgradeOutcome out = update({.Version = "2.0"});
  // The pool is put back before the first assertion, because a failing ASSERT would leave the case
  // here and later cases would run on the altered pool.
  kelvra::testing::ShellInBed("sed -i '/opcache/d' " + pool + " && { systemctl reset-failed php8.2-fpm 2>/dev/null || true; systemctl restart php8.2-fpm; }");
  ASSERT_FALSE(out.Err) << failure(out.Err) << logs_;
  ASSERT_TRUE(out.Run);
  const AppRun& r = *out.Run;
  const std::string text = AppRunResult{r}.Text();
  EXPECT_EQ(r.Verdict, "red") << text;
  std::vector<std::string> names = checks(r);
  EXPECT_NE(std::find(names.begin(), names.end(), "fresh-code:fail"), names.end()) << text;
  // The log shows that the restart was tried; the unit it names does not exist in this bed.
  EXPECT_NE(logs_.find("restarting kelvra-php82-fpm-erin.service"), std::string::npos) << logs_;
  EXPECT_TRUE(r.RolledBack) << text;
  // `To` tells where the installation ended, so after the rollback it is 1.0 and not the 2.0 that
  // was asked for.
  EXPECT_EQ(r.To, "1.0");
}

TEST_F(AppUpdateInBed, ABrokenReleaseIsRedAndRolledBackWithItsDatabase) {
  if (!kelvra::testing::InBed()) return;
  ASSERT_NO_FATAL_FAILURE(prepare());
  installed("2.0");
  appUpgradeOutcome out = update({});  // the newest: 3.0
  ASSERT_FALSE(out.Err) << failure(out.Err) << logs_;
  ASSERT_TRUE(out.Run);
  const AppRun& r = *out.Run;
  const std::string text = AppRunResult{r}.Text();
  EXPECT_EQ(r.Verdict, "red") << text;
  // The last entry is a fresh look at the site after the rollback, which is why a red run can end
  // in a pass.
  EXPECT_EQ(checks(r), (std::vector<std::string>{"http:fail", "php-error-log:fail", "dom:fail", "after-rollback:pass"}))
      << text;
  // Index 1 is the error log check of the list above. Its detail has to quote the function that
  // 3.0 calls and nobody defines, which ties the finding to this release.
  EXPECT_NE(r.Checks[1].Detail.find("forum_render_the_rest"), std::string::npos) << r.Checks[1].Detail;
  EXPECT_TRUE(r.RolledBack);
  EXPECT_EQ(r.RollbackDetail, "restored files and database from restore point " + r.Snapshot);
  EXPECT_EQ(r.To, "2.0");
  EXPECT_EQ(r.Checks.back().Detail, "http://127.0.0.1:8090/ answers 200 after the rollback");
  EXPECT_NE(page().find("<h1>Forum 2.0</h1>"), std::string::npos) << page();
  // The upgrade had already set the schema to 3.0, so this value can only come from the restore
  // point.
  EXPECT_EQ(sql("SELECT v FROM erin_forum.meta"), "2.0\n") << "the schema came back with the files";
}

TEST_F(AppUpdateInBed, ADrillIsCaughtAndRolledBack) {
  if (!kelvra::testing::InBed()) return;
  ASSERT_NO_FATAL_FAILURE(prepare());
  installed("2.0");
  // The release is the one already installed, and it works, so what turns the checks red is the
  // fault the drill puts in.
  appUpgradeOutcome out = update({.Version = "2.0", .Drill = true});
  ASSERT_FALSE(out.Err) << failure(out.Err) << logs_;
  const AppRun& r = *out.Run;
  const std::string text = AppRunResult{r}.Text();
  EXPECT_EQ(r.Verdict, "red") << text;
  // Three site checks, then `drill`, then `after-rollback` make five. The last two are addressed
  // from the end, and the ASSERT keeps `size() - 2` inside the list.
  ASSERT_GE(r.Checks.size(), 5u) << text;
  EXPECT_EQ(r.Checks[0].Status, "fail") << text;
  EXPECT_EQ(r.Checks[r.Checks.size() - 2].Name, "drill");
  EXPECT_EQ(r.Checks[r.Checks.size() - 2].Status, "pass");
  // The names of the checks that caught the fault follow the colon with http first, so only the
  // start of the text is compared.
  EXPECT_TRUE(r.Checks[r.Checks.size() - 2].Detail.starts_with("the injected fault was caught by: http")) << text;
  EXPECT_TRUE(r.RolledBack);
  EXPECT_EQ(r.Checks.back().Name + ":" + r.Checks.back().Status, "after-rollback:pass");
  EXPECT_NE(page().find("<h1>Forum 2.0</h1>"), std::string::npos) << page();
}

TEST_F(AppUpdateInBed, ADrillWithoutAnEntryPointStopsBlocked) {
  if (!kelvra::testing::InBed()) return;
  ASSERT_NO_FATAL_FAILURE(prepare());
  installed("1.0");
  // The engine uses this same recipe object, so clearing the entry point after the setup takes
  // effect in the update below.
  recipe_->entry = "";
  appUpgradeOutcome out = update({.Version = "2.0", .Drill = true});
  EXPECT_EQ(failure(out.Err), "not_supported/drill: Forum has no single entry point, so the rollback drill has nothing to break");
  // Here the outcome holds a failure and a run together, the pair that appUpdateOp joins through
  // appFailureWithRun.
  ASSERT_TRUE(out.Run);
  EXPECT_EQ(out.Run->Verdict, "blocked");
  EXPECT_TRUE(out.Run->RollbackDetail.starts_with("the drill could not break the entry point: ")) << out.Run->RollbackDetail;
  // The engine stops when the fault cannot be placed, so no site check has run.
  EXPECT_TRUE(out.Run->Checks.empty());
  EXPECT_NE(page().find("<h1>Forum 2.0</h1>"), std::string::npos) << "the upgrade stays as it went";
}

TEST_F(AppUpdateInBed, ADrillWithoutARestorePointIsRefusedBeforeAnythingChanges) {
  if (!kelvra::testing::InBed()) return;
  ASSERT_NO_FATAL_FAILURE(prepare());
  installed("1.0");
  // Cases before this one may have left runs and restore points under the same id, so the counts
  // are compared and not expected to be zero.
  const size_t runs = ListAppRuns(kForumID, 0)->size(), points = ListAppSnapshots(kForumID)->size();
  appUpgradeOutcome out = update({.Version = "2.0", .Snapshot = "off", .Drill = true});
  EXPECT_EQ(failure(out.Err),
            "invalid_parameter/drill: a rollback drill needs a restore point to take its fault away; run it without "
            "--snapshot off");
  EXPECT_FALSE(out.Run);
  EXPECT_EQ(ListAppRuns(kForumID, 0)->size(), runs);
  EXPECT_EQ(ListAppSnapshots(kForumID)->size(), points);
  // No download was started either: the refusal comes before the release is fetched.
  EXPECT_EQ(logs_.find("fetching"), std::string::npos) << logs_;
  EXPECT_NE(page().find("<h1>Forum 1.0</h1>"), std::string::npos);
  EXPECT_EQ(sql("SELECT v FROM erin_forum.meta"), "1.0\n");
}

TEST_F(AppUpdateInBed, TheUnattendedPassFollowsTheSwitchAndThePolicy) {
  if (!kelvra::testing::InBed()) return;
  ASSERT_NO_FATAL_FAILURE(prepare());
  installed("1.0");
  const size_t runs = ListAppRuns(kForumID, 0)->size();
  ::setenv("KELVRA_APPUPDATE_TRIGGER", "timer", 1);
  // The variable marks the pass as started by the timer, and only such a pass is held back by the
  // node's switch, which is off here. It is removed right after the call so that the passes below
  // count as started by hand.
  auto timer = appUpdateAllOp(ctx_, {.Account = "erin"});
  ::unsetenv("KELVRA_APPUPDATE_TRIGGER");
  ASSERT_TRUE(timer) << failure(timer.error());
  EXPECT_EQ(timer->Skipped, "application auto-updates are switched off on this node");
  EXPECT_EQ(ListAppRuns(kForumID, 0)->size(), runs);

  ASSERT_TRUE(appPolicyOp(ctx_, {.Instance = kForumID, .Updates = "none"}));
  // The switch is still off, but this pass was started by hand and gets as far as the
  // installation's own policy.
  auto none = appUpdateAllOp(ctx_, {.Account = "erin"});
  ASSERT_TRUE(none) << failure(none.error());
  EXPECT_EQ(none->Text(), "[kelvra] application auto-update run (window 05:00-07:00)\n  nothing to update\n"
                          "  declined   forum:forum.test — its policy is `none`");

  // Under "all" the pass takes the newest, 3.0, which breaks and is put back.
  ASSERT_TRUE(appPolicyOp(ctx_, {.Instance = kForumID, .Updates = "all"}));
  auto all = appUpdateAllOp(ctx_, {.Account = "erin"});
  ASSERT_TRUE(all) << failure(all.error());
  // An ASSERT, since the lines below index the first run.
  ASSERT_EQ(all->Runs.size(), 1u) << all->Text();
  EXPECT_EQ(all->Runs[0].Verdict, "red") << all->Text();
  EXPECT_EQ(all->Runs[0].From, "1.0");
  EXPECT_EQ(all->Runs[0].To, "1.0") << "rolled back";
  EXPECT_EQ(ListAppRuns(kForumID, 0)->front().ID, all->Runs[0].Run);
  EXPECT_NE(page().find("<h1>Forum 1.0</h1>"), std::string::npos) << page();
  // The registry record outlives this case and installed() does not set the policy, so `all` would
  // otherwise carry over to later cases.
  ASSERT_TRUE(appPolicyOp(ctx_, {.Instance = kForumID, .Updates = "security"}));
}

// The same application in board/ as well: its copy of a release lands with
// a page that dies, and it keeps no database of its own.
class BoardBreakingFixture : public MigratingFixture {
 public:
  using MigratingFixture::MigratingFixture;
  base::Error upgrade(opreg::Ctx& ctx, appInstance& inst, const appengine::AppRelease& release,
                      const std::string& staged) const override {
    // The real upgrade goes first; the broken page written before it would be replaced by the
    // files of the release.
    if (base::Error err = MigratingFixture::upgrade(ctx, inst, release, staged)) return err;
    // The forum at the top of the site ends here with a working release. Only the copy in board/
    // goes on to get the page of 3.0.
    if (inst.rec->Path != "board") return nullptr;
    auto broken = base::WriteFileAtomic(inst.dir + "/index.php", indexOf("3.0"), 0644);
    return broken ? nullptr : broken.error();
  }
  // The forum's record names a database and the board's does not, so the board's restore point
  // holds files alone and its rollback text speaks of files only.
  AppSnapshotSpec snapshotSpec(const AppRecord& rec) const override {
    return {.Paths = {"."}, .Database = !rec.Database.empty()};
  }
};

TEST_F(AppUpdateInBed, ABulkUpdateMovesOneAndTheEngineRollsTheOtherBack) {
  if (!kelvra::testing::InBed()) return;
  ASSERT_NO_FATAL_FAILURE(prepare());
  auto recipe = std::make_shared<BoardBreakingFixture>(testing::FixtureRecipe::Complete({.Slug = "forum", .Name = "Forum", .NeedsDB = true}));
  // This takes the place of the recipe prepare() registered, and it must happen before the
  // updates, which run whichever recipe is registered.
  testing::UseRecipes({recipe});
  installed("1.0");
  const std::string board = std::string(kForumDir) + "/board";
  ASSERT_FALSE(base::MkdirAll(board, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(board + "/index.php", indexOf("1.0"), 0644));
  testing::PlaceFixtureApp(board, "forum", "1.0");
  ASSERT_FALSE(kelvra::testing::ShellInBed("chown -R erin:erin " + board).err);
  // installed() scanned before board/ existed, so a second scan is needed to attach it.
  ASSERT_TRUE(appScan(ctx_, {}));
  ASSERT_FALSE(appRegistryUpdate([](AppRegistry& reg) -> base::Result<bool> {
    AppRecord* rec = reg.Get("forum:forum.test/board");
    if (!rec) return base::Fail(base::New("the board was not attached"));
    // Only the address is set. The database stays empty, which is what
    // BoardBreakingFixture::snapshotSpec looks at.
    rec->URL = "http://127.0.0.1:8090/board";
    return true;
  }));

  // Other cases of this bed leave installations of their own: the two are named.
  auto r = appBulkOp(ctx_, {.Action = "update", .All = "on", .Instances = "forum:forum.test/board,forum:forum.test",
                            .Version = "2.0"});
  // The bulk call itself succeeds although one of its installations fails; the failure is told in
  // that row and in the count.
  ASSERT_TRUE(r) << failure(r.error()) << logs_;
  const std::string text = r->Text();
  EXPECT_EQ(r->OK, 1) << text;
  EXPECT_EQ(r->Failed, 1) << text;
  EXPECT_EQ(r->Skipped, 0) << text;
  ASSERT_EQ(r->Rows.size(), 2u) << text;
  // The request names the board first, yet the forum's row comes first, so the rows do not follow
  // the order of the request.
  const AppBulkRow& forum = r->Rows[0];
  EXPECT_EQ(forum.Instance + " " + forum.Status + " " + forum.Detail, "forum:forum.test ok 1.0 → 2.0");
  EXPECT_TRUE(forum.Changed);
  EXPECT_EQ(forum.Run, ListAppRuns(kForumID, 1)->front().ID);
  const AppBulkRow& boardRow = r->Rows[1];
  EXPECT_EQ(boardRow.Instance + " " + boardRow.Status, "forum:forum.test/board failed");
  EXPECT_TRUE(boardRow.Detail.starts_with("the update was rolled back: restored files from restore point ")) << text;
  // A rolled back installation still has its run in the history, and the row points to it.
  EXPECT_EQ(boardRow.Run, ListAppRuns("forum:forum.test/board", 1)->front().ID);
  // Both ends read 1.0: the update began there and the rollback returned there.
  EXPECT_EQ(boardRow.From + " " + boardRow.To, "1.0 1.0");
  EXPECT_NE(text.find("\n  ok: 1   skipped: 0   failed: 1"), std::string::npos) << text;
  // The board lies inside the forum's folder, so this also shows that its rollback left the
  // forum's new release in place.
  EXPECT_NE(page().find("<h1>Forum 2.0</h1>"), std::string::npos) << page();
  const std::string boardPage = kelvra::testing::ShellInBed("curl -s http://127.0.0.1:8090/board/").out;
  EXPECT_NE(boardPage.find("<h1>Forum 1.0</h1>"), std::string::npos) << boardPage;
  // The other cases of this bed know erin's forum alone.
  ASSERT_FALSE(appRegistryUpdate([](AppRegistry& reg) -> base::Result<bool> { return reg.Apps.erase("forum:forum.test/board") > 0; }));
  // The files must go as well as the record: installed() scans in each later case and would attach
  // the board again.
  ASSERT_FALSE(kelvra::testing::ShellInBed("rm -rf " + board).err);
}

}  // namespace
}  // namespace kelvra::apps
