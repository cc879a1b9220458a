// A staging copy of a real WordPress on MariaDB in the daemon test bed,
// through the test-bed binary's command line as root: the target website
// made by domain add, the files copied as the account by rsync, the copy
// pointed at its own database, its URLs rewritten, and the registry and
// clone record written. WP-CLI is the stand-in of tests/wpcli (not packaged
// for Debian); its search-replace rewrites every text column as WP-CLI's
// --precise mode does. The certificate attempt's pause is shortened in the
// test-bed binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/undo.hpp"
#include "testsupport/wordpress.hpp"
#include "wp/registry.hpp"
#include "wpupdate/records.hpp"
#include "wpupdate/point_ops.hpp"

namespace kelvra::wpupdate {
namespace {

using testing::Bed;
using testing::BedResult;
using Strings = std::vector<std::string>;

constexpr const char* kStageAccount = "stage";
constexpr const char* kStageDomain = "stage.example";
constexpr const char* kStageCopy = "staging.stage.example";

class WPCloneBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    files() = testing::ManagedWordPress(b, kStageAccount, kStageDomain);
    ASSERT_FALSE(files().Password.empty());
    // Apache serves production, so the look at the site that ends every
    // push is answered at once instead of being tried five times over 8 s.
    ASSERT_TRUE(testing::ServeWordPress(b, kStageAccount, kStageDomain));
    // No case here reads the look at a new copy that ends each clone.
    ASSERT_TRUE(testing::NamesOnLoopback(b, {kStageCopy, "refresh.stage.example"}));
    ASSERT_EQ(b.Sh("grep -q '^roles: .*db' /etc/kelvra/node.yaml || "
                   "sed -i 's/^roles: \\[\\(.*\\)\\]$/roles: [\\1, db]/' /etc/kelvra/node.yaml; "
                   "grep -q '^roles: .*db' /etc/kelvra/node.yaml")
                  .status,
              0);
  }
  static testing::WordPressFiles& files() {
    static testing::WordPressFiles f;
    return f;
  }
  static Bed& bed() { return Bed::Shared(); }
  static std::string sql(const std::string& q) {
    return bed().Exec({"mysql", "--protocol=socket", "-N", "-B", "-e", q}).out;
  }
  static std::string copyDir() { return testing::ManagedDocroot(kStageAccount, kStageCopy); }
  static BedResult clone(const Strings& extra) {
    Strings args = {"wp", "clone", kStageDomain, "--to", kStageCopy};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::Kelvctl(bed(), args);
  }
  static WPCloneResult cloned(const Strings& extra) {
    BedResult r = clone(extra);
    WPCloneResult out;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(base::UnmarshalJSON(r.out, out)) << r.out;
    return out;
  }
  // A copy of production a case made, gone again whatever the case did: its
  // clone record, its registry entry, its website and its own database.
  [[nodiscard]] static testing::Undo copyGoes(const std::string& domain) {
    return testing::Undo([domain] {
      const std::string db = configOf(testing::ManagedDocroot(kStageAccount, domain), "DB_NAME");
      testing::Kelvctl(bed(), {"wp", "clone", "forget", domain});
      testing::Kelvctl(bed(), {"wp", "detach", domain});
      testing::Kelvctl(bed(), {"domain", "remove", domain, "--purge"});
      if (!db.empty() && db != files().Database) sql("DROP DATABASE IF EXISTS `" + db + "`");
    });
  }
  static std::string configOf(const std::string& dir, const std::string& name) {
    return bed().Exec({"php8.2", "-r", "define('ABSPATH', '/nonexistent/'); $c = file_get_contents($argv[1]); "
                       "preg_match(\"/define\\\\(\\\\s*'\" . $argv[2] . \"'\\\\s*,\\\\s*(.*?)\\\\s*\\\\);/\", $c, $m); "
                       "echo eval('return ' . $m[1] . ';');",
                       dir + "/wp-config.php", name})
        .out;
  }
};

TEST_F(WPCloneBed, RefusalsAndADryRunChangeNothing) {
  BedResult self = testing::Kelvctl(bed(), {"wp", "clone", kStageDomain, "--to", "stage.example"});
  EXPECT_NE(self.status, 0);
  EXPECT_NE(self.err.find("a site cannot be cloned onto itself; --to needs a different domain, for example "
                          "staging.stage.example"),
            std::string::npos)
      << self.err;
  // Under --json the missing target is said as the API says it.
  BedResult missing = testing::Kelvctl(bed(), {"wp", "clone", kStageDomain});
  EXPECT_NE(missing.err.find("{\"error\":{\"code\":\"parameter_required\",\"message\":\"a target is required: "
                             "kelvctl wp clone \\u003csite\\u003e --to staging.example.com\",\"field\":\"to\"}}"),
            std::string::npos)
      << missing.err;

  // A website of another account is never a target.
  bed().WriteFile("/etc/kelvra/domains/theirs.example.yaml",
                  "name: theirs.example\naccount: someone\nphp: \"82\"\nssl: false\n", 0640);
  BedResult foreign = testing::Kelvctl(bed(), {"wp", "clone", kStageDomain, "--to", "theirs.example"});
  bed().Exec({"rm", "-f", "/etc/kelvra/domains/theirs.example.yaml"});
  EXPECT_NE(foreign.err.find("\"account_mismatch\""), std::string::npos) << foreign.err;
  EXPECT_NE(foreign.err.find("theirs.example belongs to account someone and stage.example to stage"),
            std::string::npos)
      << foreign.err;

  WPCloneResult dry = cloned({"--dry-run", "on"});
  EXPECT_TRUE(dry.DryRun);
  ASSERT_FALSE(dry.Plan.empty());
  EXPECT_EQ(dry.Plan.front(), std::string("create the domain ") + kStageCopy + " for account " + kStageAccount +
                                  " (vhost, DNS record in the parent zone, certificate)");
  EXPECT_NE(bed().Exec({"test", "-e", std::string("/etc/kelvra/domains/") + kStageCopy + ".yaml"}).status, 0);
  EXPECT_EQ(sql("SHOW DATABASES LIKE 'stage\\_wp%'"), files().Database + "\n");
}

TEST_F(WPCloneBed, AWholeCopyThenAReplaceOverTheRecordedClone) {
  const auto gone = copyGoes(kStageCopy);
  const std::string salt = configOf(testing::ManagedDocroot(kStageAccount, kStageDomain), "AUTH_KEY");
  bed().Exec({"install", "-d", "-o", kStageAccount, "-g", kStageAccount,
              testing::ManagedDocroot(kStageAccount, kStageDomain) + "/wp-content/cache"});
  bed().WriteFile(testing::ManagedDocroot(kStageAccount, kStageDomain) + "/wp-content/cache/page.html", "cached");

  WPCloneResult r = cloned({});
  ASSERT_FALSE(r.Database.empty());
  EXPECT_EQ(r.Target, kStageCopy);
  EXPECT_EQ(r.CopyMode, "copy");
  EXPECT_GT(r.Files, 100);
  EXPECT_TRUE(r.Salts);
  EXPECT_TRUE(r.NoIndex);
  EXPECT_TRUE(r.CronOff);
  EXPECT_EQ(r.TargetURL, std::string("http://") + kStageCopy) << "no certificate in the bed";
  ASSERT_FALSE(r.Replacements.empty());
  EXPECT_EQ(r.Replacements.front().rfind("http://stage.example → http://staging.stage.example: ", 0), 0u)
      << r.Replacements.front();

  // The copy serves its own database, with its own URLs.
  EXPECT_EQ(configOf(copyDir(), "DB_NAME"), r.Database);
  EXPECT_NE(configOf(copyDir(), "AUTH_KEY"), salt);
  EXPECT_EQ(configOf(copyDir(), "DISABLE_WP_CRON"), "1");
  EXPECT_EQ(sql("SELECT option_value FROM " + r.Database + ".wp_options WHERE option_name = 'siteurl'"),
            std::string("http://") + kStageCopy + "\n");
  EXPECT_EQ(sql("SELECT option_value FROM " + r.Database + ".wp_options WHERE option_name = 'blog_public'"), "0\n");
  EXPECT_EQ(sql("SELECT option_value FROM " + files().Database + ".wp_options WHERE option_name = 'siteurl'"),
            std::string("http://") + kStageDomain + "\n");
  EXPECT_NE(bed().Exec({"test", "-e", copyDir() + "/wp-content/cache"}).status, 0) << "excluded paths stay behind";
  EXPECT_EQ(bed().Sh("find " + copyDir() + " ! -user " + kStageAccount + " | head -3").out, "");
  // Served from here on, as production is: the replace below looks at it.
  ASSERT_TRUE(testing::ServeWordPress(bed(), kStageAccount, kStageCopy));

  // Registered, labelled, and recorded with a baseline.
  wp::WPRegistry reg;
  ASSERT_TRUE(base::UnmarshalJSON(bed().Exec({"cat", "/var/lib/kelvra/wp/registry.json"}).out, reg));
  ASSERT_TRUE(reg.Sites.count(kStageCopy));
  EXPECT_EQ(reg.Sites[kStageCopy].Label, "staging");
  EXPECT_EQ(reg.Sites[kStageCopy].Source, "clone");
  EXPECT_EQ(reg.Sites[kStageDomain].Label, "production");
  auto list = testing::KelvctlJSON<WPCloneList>(bed(), {"wp", "clones", "--source", "STAGE.example"});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Database, r.Database);
  EXPECT_EQ(list[0].SourceDatabase, files().Database);
  EXPECT_EQ(list[0].BaselineReason, "clone");
  EXPECT_TRUE(list[0].Baseline.count("wp_options"));

  // A second clone is refused without --replace on; with it, the recorded
  // copy is put behind a restore point and its database dropped.
  BedResult again = clone({});
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.err.find("there is already a WordPress at"), std::string::npos) << again.err;
  sql("CREATE TABLE " + r.Database + ".marker (id INT)");
  WPCloneResult replaced = cloned({"--replace", "on"});
  EXPECT_FALSE(replaced.Snapshot.empty());
  ASSERT_FALSE(replaced.Database.empty());
  EXPECT_EQ(sql("SHOW TABLES FROM " + replaced.Database + " LIKE 'marker'"), "") << "the old copy's database went";
  EXPECT_EQ(configOf(copyDir(), "DB_NAME"), replaced.Database);
  EXPECT_EQ(bed().Exec({"grep", "-Eq", "\"reason\": *\"pre-clone\"",
                        "/var/lib/kelvra/wp/snapshots/" + replaced.Snapshot + "/snapshot.json"})
                .status,
            0);

  // A files-only push brings a theme change across and leaves what is
  // production's own alone: its wp-config.php, .htaccess, uploads and
  // maintenance file are never copied over nor deleted, also with
  // --delete on, which removes only what the copy does not have.
  const std::string prod = testing::ManagedDocroot(kStageAccount, kStageDomain);
  bed().Exec({"install", "-d", "-o", kStageAccount, "-g", kStageAccount, copyDir() + "/wp-content/themes/pushed",
              copyDir() + "/wp-content/uploads/2026", prod + "/wp-content/uploads/2026",
              prod + "/wp-content/themes/stale"});
  bed().WriteFile(copyDir() + "/wp-content/themes/pushed/style.css", "/* Theme Name: Pushed */");
  bed().WriteFile(copyDir() + "/wp-content/uploads/2026/staged.jpg", "the copy's media");
  bed().WriteFile(prod + "/wp-content/uploads/2026/new.jpg", "production's media");
  bed().WriteFile(prod + "/wp-content/themes/stale/style.css", "/* Theme Name: Stale */");
  bed().WriteFile(prod + "/.htaccess", "# production's rules\n");
  // Long past, so WordPress serves both sites as usual.
  const std::string prodHold = "<?php $upgrading = 0; // production's ?>";
  bed().WriteFile(copyDir() + "/.maintenance", "<?php $upgrading = 0; // the copy's ?>");
  bed().WriteFile(prod + "/.maintenance", prodHold);
  const std::string config = bed().Exec({"sha256sum", prod + "/wp-config.php"}).out;
  auto kept = testing::KelvctlJSON<WPPushResult>(bed(), {"wp", "push", kStageCopy});
  EXPECT_GT(kept.FileCount, 0);
  EXPECT_FALSE(kept.Snapshot.empty());
  EXPECT_EQ(bed().Exec({"cat", prod + "/wp-content/themes/pushed/style.css"}).out, "/* Theme Name: Pushed */");
  EXPECT_EQ(bed().Exec({"cat", prod + "/wp-content/themes/stale/style.css"}).out, "/* Theme Name: Stale */")
      << "nothing is removed without --delete on";
  EXPECT_EQ(bed().Exec({"cat", prod + "/.maintenance"}).out, prodHold) << "the copy's maintenance file stays behind";
  bed().Exec({"rm", "-f", copyDir() + "/.maintenance"});
  auto pushed = testing::KelvctlJSON<WPPushResult>(bed(), {"wp", "push", kStageCopy, "--delete", "on"});
  EXPECT_GT(pushed.FileCount, 0);
  EXPECT_FALSE(pushed.Snapshot.empty());
  EXPECT_NE(bed().Exec({"test", "-e", prod + "/wp-content/themes/stale"}).status, 0) << "--delete on removes it";
  EXPECT_EQ(bed().Exec({"cat", prod + "/wp-content/themes/pushed/style.css"}).out, "/* Theme Name: Pushed */");
  EXPECT_EQ(bed().Exec({"cat", prod + "/wp-content/uploads/2026/new.jpg"}).out, "production's media");
  EXPECT_NE(bed().Exec({"test", "-e", prod + "/wp-content/uploads/2026/staged.jpg"}).status, 0);
  EXPECT_EQ(bed().Exec({"cat", prod + "/.htaccess"}).out, "# production's rules\n");
  EXPECT_EQ(bed().Exec({"sha256sum", prod + "/wp-config.php"}).out, config);
  EXPECT_EQ(bed().Exec({"cat", prod + "/.maintenance"}).out, prodHold) << "--delete on leaves it too";
  bed().Exec({"rm", "-f", prod + "/.maintenance"});
  EXPECT_EQ(bed().Sh("find " + prod + " ! -user " + kStageAccount + " | head -3").out, "");

  // Drift on production blocks a table push of the options unless forced.
  auto still = testing::KelvctlJSON<WPDrift>(bed(), {"wp", "drift", kStageCopy});
  EXPECT_TRUE(still.Changed.empty()) << still.Changed.front();
  EXPECT_EQ(still.Reason, "push");
  sql("UPDATE " + files().Database + ".wp_options SET option_value = 'Changed' WHERE option_name = 'blogname'");
  auto drift = testing::KelvctlJSON<WPDrift>(bed(), {"wp", "drift", kStageCopy});
  EXPECT_EQ(drift.Changed, Strings{"wp_options"});
  EXPECT_EQ(drift.Reason, "push");
  auto dryPush = testing::KelvctlJSON<WPPushResult>(
      bed(), {"wp", "push", kStageCopy, "--files", "off", "--tables", "options", "--dry-run", "on"});
  EXPECT_TRUE(dryPush.DryRun);
  EXPECT_EQ(dryPush.DriftBlocking, Strings{"wp_options"});
  EXPECT_EQ(dryPush.Plan.at(1), "overwrite 1 table(s) in " + files().Database + ": wp_options");
  EXPECT_TRUE(dryPush.Snapshot.empty());
  BedResult dryText = bed().Exec({"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "wp", "push", kStageCopy,
                                  "--files", "off", "--tables", "options", "--dry-run", "on"});
  EXPECT_EQ(dryText.status, 0) << dryText.err;
  EXPECT_NE(dryText.out.find("\n   ! wp_options\n    the ones marked ! are in this push and would be overwritten\n"),
            std::string::npos)
      << dryText.out;
  BedResult blocked = testing::Kelvctl(bed(), {"wp", "push", kStageCopy, "--files", "off", "--tables", "options"});
  EXPECT_NE(blocked.status, 0);
  EXPECT_NE(blocked.err.find("\"drift_detected\""), std::string::npos) << blocked.err;
  auto forced = testing::KelvctlJSON<WPPushResult>(
      bed(), {"wp", "push", kStageCopy, "--files", "off", "--tables", "options", "--force", "on"});
  EXPECT_TRUE(forced.Forced);
  EXPECT_EQ(forced.Tables, Strings{"wp_options"});
  EXPECT_EQ(sql("SELECT option_value FROM " + files().Database + ".wp_options WHERE option_name = 'blog_public'"),
            "1\n")
      << "the copy's noindex is put back";
  EXPECT_NE(std::find(forced.Hints.begin(), forced.Hints.end(),
                      "The copy is on noindex and production is not, so blog_public was put back to 1 after the "
                      "options landed."),
            forced.Hints.end());
  EXPECT_NE(bed().Exec({"test", "-e", prod + "/.maintenance"}).status, 0) << "the hold ended";
  EXPECT_EQ(sql("SELECT option_value FROM " + files().Database + ".wp_options WHERE option_name = 'siteurl'"),
            std::string("http://") + kStageDomain + "\n");
  auto record = testing::KelvctlJSON<WPCloneList>(bed(), {"wp", "clones", "--source", kStageDomain});
  ASSERT_EQ(record.size(), 1u);
  ASSERT_EQ(record[0].Pushes.size(), 3u);
  EXPECT_TRUE(record[0].Pushes[0].Forced);
  EXPECT_EQ(record[0].Pushes[0].Drift, Strings{"wp_options"});
  EXPECT_TRUE(testing::KelvctlJSON<WPDrift>(bed(), {"wp", "drift", kStageCopy}).Changed.empty());

  // Every table and no files: the restore point holds the database alone.
  auto tablesOnly =
      testing::KelvctlJSON<WPPushResult>(bed(), {"wp", "push", kStageCopy, "--files", "off", "--tables", "all"});
  EXPECT_FALSE(tablesOnly.Files);
  EXPECT_EQ(tablesOnly.FileCount, 0);
  EXPECT_TRUE(std::find(tablesOnly.Tables.begin(), tablesOnly.Tables.end(), "wp_posts") != tablesOnly.Tables.end());
  auto points = testing::KelvctlJSON<WPSnapshotList>(bed(), {"wp", "snapshots", "--site", kStageDomain});
  auto point = std::find_if(points.begin(), points.end(), [&](const WPSnapshot& s) { return s.ID == tablesOnly.Snapshot; });
  ASSERT_NE(point, points.end());
  EXPECT_EQ(point->Reason, "pre-push");
  EXPECT_TRUE(point->Paths.empty());
  EXPECT_EQ(point->Database, "database.sql.gz");
  EXPECT_EQ(sql("SELECT option_value FROM " + files().Database + ".wp_options WHERE option_name = 'home'"),
            std::string("http://") + kStageDomain + "\n")
      << "the copy's URLs are rewritten to production's";

  // A clone record without a baseline: wp.drift has nothing to compare
  // against, and a push goes ahead with a warning and takes one.
  const std::string recordFile = "/var/lib/kelvra/wp/clones/" + std::string(kStageCopy) + ".json";
  ASSERT_EQ(bed().Exec({"php8.2", "-r",
                        "$c = json_decode(file_get_contents($argv[1]), true); unset($c['baseline'], "
                        "$c['baseline_at'], $c['baseline_reason']); file_put_contents($argv[1], json_encode($c));",
                        recordFile})
                .status,
            0);
  BedResult unmeasured = testing::Kelvctl(bed(), {"wp", "drift", kStageCopy});
  EXPECT_NE(unmeasured.status, 0);
  EXPECT_NE(unmeasured.err.find("staging.stage.example has no drift baseline, so there is nothing to compare "
                                "against."),
            std::string::npos)
      << unmeasured.err;
  auto blind = testing::KelvctlJSON<WPPushResult>(bed(), {"wp", "push", kStageCopy});
  EXPECT_NE(std::find(blind.Warnings.begin(), blind.Warnings.end(),
                      "this clone has no drift baseline, so nothing can be said about what changed on stage.example "
                      "since it was taken"),
            blind.Warnings.end());
  auto measured = testing::KelvctlJSON<WPDrift>(bed(), {"wp", "drift", kStageCopy});
  EXPECT_EQ(measured.Reason, "push");
  EXPECT_TRUE(measured.Changed.empty()) << measured.Changed.front();

  // The clone-based update finds this copy: a dry run writes a clone run
  // with production's targets; --refresh off takes the copy as it is.
  auto dryUpdate = testing::KelvctlJSON<WPRun>(
      bed(), {"wp", "safe-update", kStageDomain, "--mode", "clone", "--all", "on", "--dry-run", "on"});
  EXPECT_EQ(dryUpdate.Mode, "clone");
  EXPECT_EQ(dryUpdate.Clone, kStageCopy);
  EXPECT_EQ(dryUpdate.Verdict, "nothing-to-do");
  ASSERT_FALSE(dryUpdate.Log.empty());
  EXPECT_EQ(dryUpdate.Log.back().rfind("dry run: ", 0), 0u) << dryUpdate.Log.back();
  auto asItIs = testing::KelvctlJSON<WPRun>(
      bed(), {"wp", "safe-update", kStageDomain, "--mode", "clone", "--all", "on", "--refresh", "off"});
  ASSERT_FALSE(asItIs.Log.empty());
  EXPECT_EQ(asItIs.Log.front().rfind(std::string("using the copy ") + kStageCopy +
                                         " as it is (--refresh off); it was taken ",
                                     0),
            0u)
      << asItIs.Log.front();
  EXPECT_FALSE(asItIs.CloneRun.empty()) << "the trial ran on the copy";

  // Forgotten, the copy is no recorded clone any more: a replace is refused.
  auto forgot = testing::KelvctlJSON<WPCloneForgetResult>(bed(), {"wp", "clone", "forget", kStageCopy});
  EXPECT_TRUE(forgot.Forgot);
  BedResult stranger = clone({"--replace", "on"});
  EXPECT_NE(stranger.status, 0);
  EXPECT_NE(stranger.err.find("is not a recorded clone, so --replace will not touch it"), std::string::npos)
      << stranger.err;
  BedResult noCopy = testing::Kelvctl(bed(), {"wp", "safe-update", kStageDomain, "--mode", "clone", "--all", "on"});
  EXPECT_NE(noCopy.status, 0);
  EXPECT_NE(noCopy.err.find("a clone-based update needs a copy to try it on"), std::string::npos) << noCopy.err;
}

// A refresh (--replace on over the recorded copy) whose file copy fails
// leaves the copy as it was: its files, its own database and what it
// points at; nothing of the half-made copy stays behind. The same refresh
// then goes through.
TEST_F(WPCloneBed, AFailedRefreshLeavesTheCopyAsItWas) {
  const std::string src = testing::ManagedDocroot(kStageAccount, kStageDomain);
  const std::string target = "refresh.stage.example";
  const std::string copy = testing::ManagedDocroot(kStageAccount, target);
  auto refresh = [&] {
    return testing::Kelvctl(bed(), {"wp", "clone", kStageDomain, "--to", target, "--replace", "on"});
  };
  const auto gone = copyGoes(target);
  BedResult made = refresh();
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  bed().WriteFile(copy + "/only-on-the-copy.txt", "kept");
  const std::string database = configOf(copy, "DB_NAME");
  ASSERT_FALSE(database.empty());
  const std::string sums = bed().Sh("cd " + copy + " && find . -type f | sort | xargs sha256sum").out;
  const std::string databases = sql("SHOW DATABASES LIKE 'stage\\_wp%'");

  bed().WriteFile(src + "/root-only.txt", "secret", 0600);  // the account's rsync cannot read it
  BedResult failed = refresh();
  bed().Exec({"rm", "-f", src + "/root-only.txt"});
  EXPECT_NE(failed.status, 0);
  EXPECT_NE(failed.err.find("failed"), std::string::npos) << failed.err;
  EXPECT_EQ(bed().Sh("cd " + copy + " && find . -type f | sort | xargs sha256sum").out, sums);
  EXPECT_EQ(configOf(copy, "DB_NAME"), database);
  EXPECT_EQ(sql("SHOW DATABASES LIKE 'stage\\_wp%'"), databases) << "the copy's database stays, no new one";
  EXPECT_EQ(bed().Sh("ls -A " + copy + "/.. | grep kelvra-refresh; true").out, "");

  BedResult again = refresh();
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  WPCloneResult fresh;
  ASSERT_TRUE(base::UnmarshalJSON(again.out, fresh)) << again.out;
  EXPECT_NE(fresh.Database, database);
  EXPECT_EQ(configOf(copy, "DB_NAME"), fresh.Database);
  EXPECT_NE(bed().Exec({"test", "-e", copy + "/only-on-the-copy.txt"}).status, 0) << "a fresh copy";
  EXPECT_EQ(sql("SHOW DATABASES LIKE '" + database + "'"), "") << "the replaced copy's database went with it";
  EXPECT_EQ(bed().Sh("ls -A " + copy + "/.. | grep kelvra-refresh; true").out, "");
}

// A copy in a subdirectory of its own source's document root: the copy
// leaves itself out, a refresh of it too, and a push back with --delete
// neither copies it into itself nor deletes it from production.
TEST_F(WPCloneBed, ACopyInsideItsSourceLeavesItselfOut) {
  const std::string src = testing::ManagedDocroot(kStageAccount, kStageDomain);
  const std::string inner = src + "/inner";
  const std::string target = std::string(kStageDomain) + "/inner";
  // WordPress's own tree, which no exclusion touches.
  auto count = [&](const std::string& dir) {
    return bed().Sh("cd " + dir + " && find wp-admin wp-includes -type f | wc -l").out;
  };
  const std::string sourceFiles = count(src);
  std::string database;
  // Put back as it was for the cases after this one.
  const testing::Undo gone([&] {
    bed().Exec({"rm", "-f", src + "/pushed.txt"});
    testing::Kelvctl(bed(), {"wp", "clone", "forget", target});
    testing::Kelvctl(bed(), {"wp", "detach", target});
    bed().Exec({"rm", "-rf", inner});
    if (!database.empty()) sql("DROP DATABASE IF EXISTS `" + database + "`");
  });
  for (const char* replace : {"off", "on"}) {
    SCOPED_TRACE(replace);
    BedResult r = testing::Kelvctl(bed(), {"wp", "clone", kStageDomain, "--to", kStageDomain, "--path", "inner",
                                           "--replace", replace});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    WPCloneResult made;
    ASSERT_TRUE(base::UnmarshalJSON(r.out, made)) << r.out;
    EXPECT_EQ(made.Target, target);
    EXPECT_NE(bed().Exec({"test", "-e", inner + "/inner"}).status, 0) << "no copy of the copy";
    EXPECT_EQ(count(inner), sourceFiles);
    EXPECT_EQ(configOf(inner, "DB_NAME"), made.Database);
    EXPECT_EQ(configOf(src, "DB_NAME"), files().Database) << "production keeps its own database";
    database = made.Database;
  }
  bed().WriteFile(inner + "/pushed.txt", "from the copy");
  ASSERT_EQ(bed().Exec({"chown", std::string(kStageAccount) + ":" + kStageAccount, inner + "/pushed.txt"}).status, 0);
  testing::KelvctlJSON<WPPushResult>(bed(), {"wp", "push", target, "--delete", "on"});
  EXPECT_EQ(bed().Exec({"cat", src + "/pushed.txt"}).out, "from the copy");
  EXPECT_EQ(bed().Exec({"test", "-s", inner + "/wp-includes/version.php"}).status, 0) << "the copy outlives the push";
  EXPECT_NE(bed().Exec({"test", "-e", inner + "/inner"}).status, 0);
  EXPECT_EQ(configOf(inner, "DB_NAME"), database);
  EXPECT_EQ(configOf(src, "DB_NAME"), files().Database);
}

TEST_F(WPCloneBed, AFailedFileCopyTakesTheNewDatabaseAndWebsiteAway) {
  const std::string src = testing::ManagedDocroot(kStageAccount, kStageDomain);
  // A file the account cannot read makes its rsync fail.
  bed().WriteFile(src + "/root-only.txt", "secret", 0600);
  const std::string before = sql("SHOW DATABASES LIKE 'stage\\_wp%'");
  BedResult r = testing::Kelvctl(bed(), {"wp", "clone", kStageDomain, "--to", "broken.stage.example"});
  bed().Exec({"rm", "-f", src + "/root-only.txt"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("failed"), std::string::npos) << r.err;
  EXPECT_EQ(sql("SHOW DATABASES LIKE 'stage\\_wp%'"), before);
  EXPECT_NE(bed().Exec({"test", "-e", "/etc/kelvra/domains/broken.stage.example.yaml"}).status, 0);
  EXPECT_NE(bed().Exec({"test", "-e", "/home/stage/domains/broken.stage.example"}).status, 0);
}

}  // namespace
}  // namespace kelvra::wpupdate
