// The safe update on a real WordPress and MariaDB behind Apache in the
// daemon test bed, through the test-bed binary's command line as root.
// WP-CLI is the stand-in of tests/wpcli (WP-CLI itself is not packaged for
// Debian and cannot be fetched here): its plugin updates unpack the zips the
// test leaves in /srv/wpcli/plugins, and its core update writes a zip's tree
// over the installation in place. The application mirror is PHP's own web
// server on loopback, serving Debian's WordPress tree repacked by the test.
// The clone-based update tries its updates on a staging copy made by
// wp.clone on another domain of the account, served beside production.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/undo.hpp"
#include "testsupport/wordpress.hpp"
#include "wpupdate/point_ops.hpp"
#include "wpupdate/records.hpp"
#include "wpupdate/snapshot.hpp"

namespace kelvra::wpupdate {
namespace {

using testing::Bed;
using testing::BedResult;
using Strings = std::vector<std::string>;

constexpr const char* kUpdDomain = "upd.example";
constexpr const char* kUpdAccount = "upd";
constexpr const char* kUpdMirror = "http://127.0.0.1:8931";

// The site's core tree repacked as /srv/mirror/apps/wordpress/<zip> with
// version.php saying $1 and, with $3 "broken", a front page that dies; the
// catalogue names it with its SHA-256 (or $4 in its place). The files are
// stored, not deflated: what the node does with the archive is the same, and
// packing and unpacking the tree costs a fraction of the CPU.
constexpr const char* kUpdCore = R"~(set -e
version=$1; docroot=$2; mode=$3; digest=${4:-}
d=$(mktemp -d)
mkdir -p "$d/wordpress" /srv/mirror/apps/wordpress /var/lib/kelvra/apps
(cd "$docroot" && tar cf - --exclude=./wp-content --exclude=./wp-config.php --exclude=./.maintenance .) | tar xf - -C "$d/wordpress"
sed -i "s/^\$wp_version = '.*';/\$wp_version = '$version';/" "$d/wordpress/wp-includes/version.php"
[ "$mode" = broken ] && printf '<?php\nthrow new Error("broken core");\n' >"$d/wordpress/wp-blog-header.php"
rm -f "/srv/mirror/apps/wordpress/wordpress-$version.zip"
(cd "$d" && php8.2 -r '$z = new ZipArchive(); $z->open($argv[1], ZipArchive::CREATE);
  $it = new RecursiveIteratorIterator(new RecursiveDirectoryIterator("wordpress", FilesystemIterator::SKIP_DOTS));
  foreach ($it as $f) { $z->addFile($f->getPathname()); $z->setCompressionName($f->getPathname(), ZipArchive::CM_STORE); }
  $z->close();' "/srv/mirror/apps/wordpress/wordpress-$version.zip")
sum=$(openssl dgst -sha256 -r "/srv/mirror/apps/wordpress/wordpress-$version.zip" | cut -d' ' -f1)
[ -n "$digest" ] && sum=$digest
cat >/var/lib/kelvra/apps/catalog-1.json <<CAT
{"format": 1, "channel": "stable", "generated_at": "2026-12-17T05:00:00Z", "apps": {"wordpress": {"name": "wordpress",
 "versions": [{"version": "$version", "file": "/apps/wordpress/wordpress-$version.zip", "sha256": "$sum",
 "bytes": 1, "released_at": "2026-12-01T00:00:00Z"}]}}}
CAT
rm -rf "$d"
)~";

class WPSafeUpdateBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    files() = testing::ManagedWordPress(b, kUpdAccount, kUpdDomain);
    ASSERT_FALSE(files().Password.empty());
    ASSERT_TRUE(serve(kUpdDomain));
    // The bed serves the site over plain HTTP.
    ASSERT_EQ(b.Sh("sed -i 's#https://upd.example#http://upd.example#' /var/lib/kelvra/wp/registry.json").status, 0);
    // The mirror: the node's package repository on loopback.
    ASSERT_EQ(b.Sh(std::string("mkdir -p /srv/mirror && sed -i '/^updates:/,/^    url:/d' /etc/kelvra/node.yaml && "
                               "printf 'updates:\\n  repo:\\n    url: ") +
                   kUpdMirror + "\\n' >>/etc/kelvra/node.yaml && "
                             "systemd-run --unit=kelvra-test-mirror php8.2 -S 127.0.0.1:8931 -t /srv/mirror")
                  .status,
              0);
    for (int i = 0; i < 50 && b.Exec({"curl", "-s", "-o", "/dev/null", kUpdMirror}).status != 0; i++)
      b.Exec({"sleep", "0.1"});
  }
  static void TearDownTestSuite() {
    Bed::Shared().Exec({"systemctl", "stop", "kelvra-test-mirror"});
  }
  static testing::WordPressFiles& files() {
    static testing::WordPressFiles f;
    return f;
  }
  static Bed& bed() { return Bed::Shared(); }
  // Apache serves the domain from the account's pool with Debian's opcache
  // settings, as a node does: the update itself has to make the pool serve
  // the new code before it is checked.
  static bool serve(const std::string& domain) { return testing::ServeWordPress(bed(), kUpdAccount, domain); }
  static std::string docroot() { return testing::ManagedDocroot(kUpdAccount, kUpdDomain); }
  static void plugin(const std::string& slug, const std::string& version, const std::string& where,
                     const std::string& body = "") {
    ASSERT_TRUE(testing::WordPressPlugin(bed(), kUpdAccount, docroot(), slug, version, where == "install", body));
  }
  static BedResult wp(const Strings& args) {
    Strings argv = {"runuser", "-u", kUpdAccount, "--", "php8.2", "/usr/local/lib/kelvra/wp-cli-2.12.0.phar",
                    "--path=" + docroot(), std::string("--url=http://") + kUpdDomain};
    argv.insert(argv.end(), args.begin(), args.end());
    return bed().Exec(argv);
  }
  static std::string version(const std::string& slug) {
    return std::string(base::ascii::TrimSpace(wp({"plugin", "get", slug, "--field=version"}).out));
  }
  // An update on offer, as WordPress.org would announce it.
  static void offer(const std::string& php) {
    ASSERT_TRUE(testing::OfferWordPressUpdates(bed(), files().Database, php));
  }
  static int front(const std::string& domain = kUpdDomain) {
    return std::atoi(
        bed().Exec({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://" + domain + "/"}).out.c_str());
  }
  static WPRunList runsOf(const std::string& site) {
    return testing::KelvctlJSON<WPRunList>(bed(), {"wp", "runs", "--site", site});
  }
  static WPRun update(const Strings& extra) {
    Strings args = {"wp", "safe-update", kUpdDomain};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::KelvctlJSON<WPRunResult>(bed(), args).Run;
  }
  static std::string check(const WPRun& run, const std::string& name) {
    for (const WPCheck& c : run.Checks)
      if (c.Name == name) return c.Status;
    return "(none)";
  }
  // The SHA-256 of every file the find expression selects under the document
  // root, sorted by name; OpenSSL's digest, about seven times cheaper than
  // coreutils' here.
  static std::string treeSums(const std::string& find) {
    return bed().Sh("cd " + docroot() + " && find . -type f " + find + " | sort | xargs openssl dgst -sha256 -r").out;
  }
  static std::string coreSums() { return treeSums("-not -path './wp-content/*' -not -name .maintenance"); }
};

const std::string kUpdFatal = "add_action('template_redirect', function () { throw new Error('broken plugin'); });";

TEST_F(WPSafeUpdateBed, AFatalPluginUpdateIsRolledBackFromTheRestorePoint) {
  plugin("breaker", "1.0", "install");
  ASSERT_EQ(wp({"plugin", "activate", "breaker"}).status, 0);
  plugin("breaker", "2.0", "zip", kUpdFatal);
  offer("'breaker' => '2.0'");
  ASSERT_EQ(front(), 200);
  WPRun run = update({"--type", "plugin", "--slug", "breaker"});
  EXPECT_EQ(run.Verdict, "red");
  EXPECT_TRUE(run.RolledBack);
  ASSERT_EQ(run.Targets.size(), 1u);
  EXPECT_EQ(run.Targets[0].From + "→" + run.Targets[0].To, "1.0→2.0");
  EXPECT_FALSE(run.Snapshot.empty());
  EXPECT_EQ(check(run, "http"), "fail");
  EXPECT_EQ(check(run, "boot"), "pass");
  EXPECT_EQ(check(run, "after-rollback"), "pass");
  EXPECT_EQ(run.RollbackDetail, "restored files from restore point " + run.Snapshot);
  EXPECT_EQ(version("breaker"), "1.0");
  EXPECT_EQ(front(), 200);
  EXPECT_EQ(bed().Exec({"test", "-e", docroot() + "/.maintenance"}).status, 1);
  // The record is in the run list.
  auto runs = testing::KelvctlJSON<WPRunList>(bed(), {"wp", "runs", "--site", kUpdDomain});
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.front().ID, run.ID);
  EXPECT_TRUE(runs.front().RolledBack);
}

// The pool keeps compiled code for opcache.revalidate_freq seconds: Debian's
// 2, and the minute an administrator may raise it to. Whatever the window,
// a good update is served and checked as the new code, and a fatal one is
// caught, rolled back, and the old code served again at once.
TEST_F(WPSafeUpdateBed, UnderTheNodesOpcacheTheChecksMeetTheNewCode) {
  struct Window {
    const char* name;
    const char* poolLine;  // added to the pool's file for the case, "" for Debian's setting
  };
  const Window windows[] = {{"debian", ""}, {"raised", "php_admin_value[opcache.revalidate_freq] = 60"}};
  const std::string pool = "/etc/php/8.2/fpm/pool.d/upd.conf";
  for (const Window& w : windows) {
    SCOPED_TRACE(w.name);
    const std::string slug = std::string("cached-") + w.name;
    auto says = [&](const std::string& v) {
      return "add_action('init', function () { if (isset($_GET['which'])) { echo '" + slug + " " + v +
             "'; exit; } });" + (v == "2.0" ? kUpdFatal : "");
    };
    auto which = [&] { return bed().Exec({"curl", "-s", std::string("http://") + kUpdDomain + "/?which=1"}).out; };
    const std::string restart = " && { systemctl reset-failed php8.2-fpm 2>/dev/null || true; systemctl restart php8.2-fpm; }";
    if (*w.poolLine) { ASSERT_EQ(bed().Sh(std::string("echo '") + w.poolLine + "' >>" + pool + restart).status, 0); }
    plugin(slug, "1.0", "install", says("1.0"));
    ASSERT_EQ(wp({"plugin", "activate", slug}).status, 0);
    for (int i = 0; i < 3; i++) ASSERT_EQ(which(), slug + " 1.0");  // compiled and cached by the pool
    plugin(slug, "1.1", "zip", says("1.1"));
    offer("'" + slug + "' => '1.1'");
    WPRun good = update({"--type", "plugin", "--slug", slug});
    EXPECT_EQ(good.Verdict, "green") << good.RollbackDetail;
    EXPECT_EQ(which(), slug + " 1.1");

    plugin(slug, "2.0", "zip", says("2.0"));
    offer("'" + slug + "' => '2.0'");
    ASSERT_EQ(front(), 200);
    WPRun bad = update({"--type", "plugin", "--slug", slug});
    EXPECT_EQ(bad.Verdict, "red");
    EXPECT_TRUE(bad.RolledBack);
    EXPECT_EQ(check(bad, "http"), "fail");
    EXPECT_EQ(check(bad, "after-rollback"), "pass");
    EXPECT_EQ(version(slug), "1.1");
    EXPECT_EQ(which(), slug + " 1.1");
    EXPECT_EQ(front(), 200);
    for (const std::string& line : good.Log) EXPECT_EQ(line.find("opcache"), std::string::npos) << line;

    ASSERT_EQ(wp({"plugin", "deactivate", slug}).status, 0);
    offer("");
    if (*w.poolLine) { ASSERT_EQ(bed().Sh("sed -i '/opcache.revalidate_freq/d' " + pool + restart).status, 0); }
  }
}

// A pool that refuses the cache reset and never looks at changed files: the
// checks cannot be sure to meet the new code. The node restarts the site's
// own pool unit; this pool is the stock FPM's, which has none of ours, so
// the restart fails, and the update is red and rolled back, never green on
// the code as it was.
TEST_F(WPSafeUpdateBed, APoolThatKeepsTheOldCodeCannotPassAnUpdate) {
  const std::string pool = "/etc/php/8.2/fpm/pool.d/upd.conf";
  ASSERT_EQ(bed().Sh("printf 'php_admin_value[opcache.restrict_api] = /nowhere\\n"
                     "php_admin_flag[opcache.validate_timestamps] = off\\n' >>" + pool +
                     " && { systemctl reset-failed php8.2-fpm 2>/dev/null || true; systemctl restart php8.2-fpm; }").status,
            0);
  plugin("stale", "1.0", "install");
  ASSERT_EQ(wp({"plugin", "activate", "stale"}).status, 0);
  plugin("stale", "1.1", "zip");
  offer("'stale' => '1.1'");
  WPRun run = update({"--type", "plugin", "--slug", "stale"});
  ASSERT_EQ(bed().Sh("sed -i '/opcache/d' " + pool + " && { systemctl reset-failed php8.2-fpm 2>/dev/null || true; systemctl restart php8.2-fpm; }").status, 0);
  EXPECT_EQ(run.Verdict, "red") << run.RollbackDetail;
  EXPECT_EQ(check(run, "fresh-code"), "fail");
  EXPECT_TRUE(run.RolledBack);
  EXPECT_EQ(version("stale"), "1.0");
  ASSERT_EQ(wp({"plugin", "deactivate", "stale"}).status, 0);
  offer("");
}

TEST_F(WPSafeUpdateBed, WithoutARestorePointTheOldVersionIsPinnedBack) {
  plugin("pinned", "1.0", "install");
  ASSERT_EQ(wp({"plugin", "activate", "pinned"}).status, 0);
  plugin("pinned", "1.0", "zip");
  plugin("pinned", "2.0", "zip", kUpdFatal);
  offer("'pinned' => '2.0'");
  WPRun run = update({"--type", "plugin", "--slug", "pinned", "--snapshot", "off"});
  EXPECT_EQ(run.Verdict, "red");
  EXPECT_TRUE(run.Snapshot.empty());
  EXPECT_EQ(run.RollbackDetail, "pinned plugin pinned back to 1.0 (no restore point was available)");
  EXPECT_EQ(version("pinned"), "1.0");
  EXPECT_EQ(front(), 200);
}

TEST_F(WPSafeUpdateBed, ABrokenCoreUpdateIsPutBackByteForByte) {
  const std::string before = coreSums();
  ASSERT_FALSE(before.empty());
  BedResult made = bed().Exec({"bash", "-s", "--", "9.9.1", docroot(), "broken"}, kUpdCore);
  ASSERT_EQ(made.status, 0) << made.err;
  WPRun run = update({"--type", "core"});
  EXPECT_EQ(run.Verdict, "red");
  ASSERT_EQ(run.Targets.size(), 1u);
  EXPECT_EQ(run.Targets[0].To, "9.9.1");
  EXPECT_TRUE(run.Targets[0].Changed);
  EXPECT_EQ(check(run, "checksums"), "pass");
  EXPECT_EQ(run.RollbackDetail, "restored files and database from restore point " + run.Snapshot);
  EXPECT_EQ(coreSums(), before);
  EXPECT_EQ(front(), 200);
  // The staged archive went with the run; the restore point's copies share
  // no inode with the site.
  EXPECT_EQ(bed().Sh("ls -d /home/upd/.kelvra-wp-* 2>/dev/null").out, "");
  BedResult links = bed().Sh("find " + docroot() + " -type f -links +1 -not -path '*/wp-content/*' | head -3");
  EXPECT_EQ(links.out, "");
}

TEST_F(WPSafeUpdateBed, ADigestMismatchSkipsCoreAndLeavesItAlone) {
  const std::string before = coreSums();
  BedResult made = bed().Exec({"bash", "-s", "--", "9.9.2", docroot(), "fine", std::string(64, 'a')}, kUpdCore);
  ASSERT_EQ(made.status, 0) << made.err;
  WPRun run = update({"--type", "core"});
  EXPECT_EQ(run.Verdict, "green");
  ASSERT_EQ(run.Targets.size(), 1u);
  EXPECT_TRUE(run.Targets[0].Skipped);
  EXPECT_NE(run.Targets[0].Error.find("the signed catalogue records " + std::string(64, 'a')), std::string::npos)
      << run.Targets[0].Error;
  EXPECT_EQ(check(run, "checksums"), "skipped");
  EXPECT_EQ(coreSums(), before);
}

TEST_F(WPSafeUpdateBed, AnOlderCatalogueReleaseIsNeverApplied) {
  const std::string before = coreSums();
  BedResult made = bed().Exec({"bash", "-s", "--", "1.0.0", docroot(), "fine"}, kUpdCore);
  ASSERT_EQ(made.status, 0) << made.err;
  WPRun run = update({"--type", "core"});
  ASSERT_EQ(run.Targets.size(), 1u);
  EXPECT_TRUE(run.Targets[0].Skipped);
  EXPECT_NE(run.Targets[0].Error.find("the catalogue's newest WordPress 1.0.0 is older than the installed"),
            std::string::npos)
      << run.Targets[0].Error;
  EXPECT_EQ(coreSums(), before);
}

TEST_F(WPSafeUpdateBed, AnExistingMaintenanceFileStays) {
  plugin("calm", "1.0", "install");
  plugin("calm", "1.1", "zip");
  offer("'calm' => '1.1'");
  bed().WriteFile(docroot() + "/.maintenance", "<?php $upgrading = 1; ?>");
  WPRun run = update({"--type", "plugin", "--slug", "calm", "--snapshot", "off"});
  EXPECT_EQ(bed().Exec({"cat", docroot() + "/.maintenance"}).out, "<?php $upgrading = 1; ?>");
  bed().Exec({"rm", "-f", docroot() + "/.maintenance"});
  EXPECT_EQ(run.Verdict, "green") << run.RollbackDetail;
  EXPECT_EQ(version("calm"), "1.1");
}

TEST_F(WPSafeUpdateBed, ADryRunWithThreeUpdatesChangesNothing) {
  plugin("one", "1.0", "install");
  plugin("two", "1.0", "install");
  plugin("three", "1.0", "install");
  offer("'one' => '1.1', 'two' => '1.2', 'three' => '1.3'");
  // No core release on offer.
  bed().Exec({"rm", "-f", "/var/lib/kelvra/apps/catalog-1.json"});
  const std::string before = treeSums("");
  const size_t points = testing::KelvctlJSON<WPSnapshotList>(bed(), {"wp", "snapshots", "--site", kUpdDomain}).size();
  WPRun run = update({"--all", "on", "--dry-run", "on"});
  EXPECT_EQ(run.Verdict, "nothing-to-do");
  EXPECT_TRUE(run.DryRun);
  EXPECT_EQ(run.Log, (Strings{"dry run: 3 component(s) would be updated"}));
  ASSERT_EQ(run.Targets.size(), 3u);
  EXPECT_EQ(run.Targets[0].Slug + " " + run.Targets[0].From + "→" + run.Targets[0].To + " " + run.Targets[0].Why,
            "one 1.0→1.1 all");
  EXPECT_EQ(treeSums(""), before);
  EXPECT_EQ(testing::KelvctlJSON<WPSnapshotList>(bed(), {"wp", "snapshots", "--site", kUpdDomain}).size(), points);
  offer("");
}


constexpr const char* kUpdCopy = "staging.upd.example";

// A clone record of the test's own, for the refusals that only read the
// clone store.
std::string cloneRecord(const std::string& source, const std::string& target, const std::string& createdAt) {
  return R"({"id":")" + target + R"(","source":")" + source + R"(","target":")" + target +
         R"(","account":"upd","created_at":")" + createdAt + R"(","source_url":"","target_url":""})";
}

// The site's own code holds an application update as long as it likes (a
// must-use plugin that sleeps whenever WP-CLI loads WordPress): the update
// runs beside the node write lock, so the administrator's domain add
// meanwhile takes its ordinary few seconds, and the update ends once the
// plugin lets go.
TEST_F(WPSafeUpdateBed, AnUpdateWhoseSiteCodeSleepsHoldsUpNoAdministrator) {
  const std::string dir = std::string("/home/") + kUpdAccount + "/.kv-slow";
  // The plugin holds the update for as long as its gate is shut, up to
  // kHold: the administrator's step must end while it still holds, however
  // slowly the machine runs it, so the bound is a share of that hold.
  constexpr int kHold = 300;
  const std::string mu = docroot() + "/wp-content/mu-plugins";
  const std::string side = "side.upd.example";
  BedResult r = bed().Sh("set -e; install -d -o upd -g upd " + dir + " " + mu + "; cat >" + mu +
                         "/kv-slow.php <<'EOF'\n<?php\nif (PHP_SAPI === 'cli' && file_exists('" + dir +
                         "/on')) {\n  @touch('" + dir + "/entered');\n  for ($i = 0; $i < " + std::to_string(kHold * 10) + " && !file_exists('" + dir +
                         "/gate'); $i++) usleep(100000);\n}\nEOF\nchown upd:upd " + mu + "/kv-slow.php; touch " + dir +
                         "/on");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The domain's reconcile would point apt at the suite's mirror, which
  // serves applications only: the node names no package repository
  // meanwhile.
  ASSERT_EQ(bed().Sh("cp /etc/kelvra/node.yaml /etc/kelvra/node.yaml.kv-slow && "
                     "sed -i '/^updates:/,/^    url:/d' /etc/kelvra/node.yaml")
                .status,
            0);
  testing::Undo putBack([&] {
    bed().Sh("touch " + dir + "/gate; for i in $(seq 600); do systemctl -q is-active kv-slow-update.service || "
             "break; sleep 0.1; done; systemctl stop kv-slow-update.service; systemctl reset-failed "
             "kv-slow-update.service; rm -rf " + dir + " " + mu + "/kv-slow.php; rmdir " + mu + " 2>/dev/null; true");
    testing::Kelvctl(bed(), {"domain", "remove", side});
    bed().Sh("mv /etc/kelvra/node.yaml.kv-slow /etc/kelvra/node.yaml");
  });
  r = bed().Exec({"systemd-run", "--unit=kv-slow-update", "--setenv=KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "app",
                  "update", std::string("wordpress:") + kUpdDomain});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = bed().Sh("for i in $(seq 600); do test -e " + dir + "/entered && exit 0; sleep 0.1; done; exit 1");
  ASSERT_EQ(r.status, 0) << "WP-CLI never loaded the site: " << bed().Sh("journalctl -q -u kv-slow-update --no-pager").out;
  const auto asked = std::chrono::steady_clock::now();
  BedResult add = testing::Kelvctl(bed(), {"domain", "add", side, "--account", kUpdAccount, "--php", "82", "--no-ssl", "--no-mail"});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_EQ(add.status, 0) << add.out << add.err;
  EXPECT_LT(took, kHold / 2) << "the administrator waited for the site's own code";
  EXPECT_EQ(bed().Exec({"systemctl", "-q", "is-active", "kv-slow-update.service"}).status, 0)
      << "the update ended before its plugin let go";
  bed().Exec({"touch", dir + "/gate"});
  r = bed().Sh("for i in $(seq 600); do systemctl -q is-active kv-slow-update.service || exit 0; sleep 0.1; done; exit 1");
  EXPECT_EQ(r.status, 0) << "the update did not end once the plugin let go";
}

TEST_F(WPSafeUpdateBed, ACloneBasedUpdateIsTriedOnTheCopyFirst) {
  // No core release on offer, so only the plugins below are updates.
  bed().Exec({"rm", "-f", "/var/lib/kelvra/apps/catalog-1.json"});
  ASSERT_EQ(bed().Sh("grep -q '^roles: .*db' /etc/kelvra/node.yaml || "
                     "sed -i 's/^roles: \\[\\(.*\\)\\]$/roles: [\\1, db]/' /etc/kelvra/node.yaml; "
                     "grep -q '^roles: .*db' /etc/kelvra/node.yaml")
                .status,
            0);
  plugin("carried", "1.0", "install");
  plugin("carried", "1.1", "zip");
  plugin("fragile", "1.0", "install");
  plugin("fragile", "2.0", "zip", kUpdFatal);
  ASSERT_EQ(wp({"plugin", "activate", "carried"}).status, 0);
  ASSERT_EQ(wp({"plugin", "activate", "fragile"}).status, 0);
  offer("'carried' => '1.1', 'fragile' => '2.0'");

  // Without a copy: refused on the mode, and no run is written.
  const size_t before = runsOf(kUpdDomain).size();
  BedResult none = testing::Kelvctl(bed(), {"wp", "safe-update", kUpdDomain, "--mode", "clone", "--all", "on"});
  EXPECT_NE(none.status, 0);
  EXPECT_NE(none.err.find(R"("code":"conflict")"), std::string::npos) << none.err;
  EXPECT_NE(none.err.find(R"("field":"mode")"), std::string::npos) << none.err;
  EXPECT_EQ(runsOf(kUpdDomain).size(), before);

  // The copy's website is made without the test's mirror as the node's
  // package repository: it serves no apt archive.
  ASSERT_EQ(bed().Sh("cp /etc/kelvra/node.yaml /root/node.yaml.mirror && "
                     "sed -i '/^updates:/,/^    url:/d' /etc/kelvra/node.yaml")
                .status,
            0);
  ASSERT_TRUE(testing::NamesOnLoopback(bed(), {kUpdCopy}));
  BedResult made = testing::Kelvctl(bed(), {"wp", "clone", kUpdDomain, "--to", kUpdCopy});
  bed().Exec({"cp", "/root/node.yaml.mirror", "/etc/kelvra/node.yaml"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  ASSERT_TRUE(serve(kUpdCopy));
  ASSERT_EQ(front(kUpdCopy), 200);
  const std::string taken =
      testing::KelvctlJSON<WPCloneList>(bed(), {"wp", "clones", "--source", kUpdDomain}).at(0).CreatedAt.RFC3339Nano();

  // A second copy, newer, makes the choice the caller's; a copy of another
  // site is never taken.
  bed().WriteFile("/var/lib/kelvra/wp/clones/staging2.upd.example.json",
                  cloneRecord(kUpdDomain, "staging2.upd.example", "2099-01-01T00:00:00Z"), 0600);
  bed().WriteFile("/var/lib/kelvra/wp/clones/copy.other.example.json",
                  cloneRecord("other.example", "copy.other.example", "2026-01-01T00:00:00Z"), 0600);
  BedResult two = testing::Kelvctl(bed(), {"wp", "safe-update", kUpdDomain, "--mode", "clone", "--all", "on"});
  BedResult foreign = testing::Kelvctl(
      bed(), {"wp", "safe-update", kUpdDomain, "--mode", "clone", "--all", "on", "--clone", " Copy.Other.example"});
  bed().Exec({"rm", "-f", "/var/lib/kelvra/wp/clones/staging2.upd.example.json",
              "/var/lib/kelvra/wp/clones/copy.other.example.json"});
  EXPECT_NE(two.err.find(R"("code":"invalid_parameter")"), std::string::npos) << two.err;
  EXPECT_NE(two.err.find("upd.example has 2 copies (staging2.upd.example, staging.upd.example); name the one to try "
                         "the update on with --clone"),
            std::string::npos)
      << two.err;
  EXPECT_NE(foreign.err.find(R"("field":"clone")"), std::string::npos) << foreign.err;
  EXPECT_NE(foreign.err.find("copy.other.example is a copy of other.example, not of upd.example"), std::string::npos)
      << foreign.err;
  EXPECT_EQ(runsOf(kUpdDomain).size(), before);

  // A dry run finds production's targets and neither refreshes nor tries.
  WPRun dry = update({"--mode", "clone", "--all", "on", "--dry-run", "on"});
  EXPECT_EQ(dry.Mode, "clone");
  EXPECT_EQ(dry.Verdict, "nothing-to-do");
  EXPECT_TRUE(dry.CloneRun.empty());
  Strings planned;
  for (const WPRunTarget& t : dry.Targets) planned.push_back(t.Slug + " " + t.From + "→" + t.To);
  EXPECT_EQ(planned, (Strings{"carried 1.0→1.1", "fragile 1.0→2.0"}));
  EXPECT_EQ(dry.Log.back(), "dry run: 2 component(s) would be tried on staging.upd.example first");
  EXPECT_EQ(runsOf(kUpdDomain).front().ID, dry.ID);
  EXPECT_TRUE(runsOf(kUpdCopy).empty());

  // Green on the refreshed copy, then applied to production at the copy's
  // version.
  WPRun green = update({"--mode", "clone", "--type", "plugin", "--slug", "carried"});
  EXPECT_EQ(green.Verdict, "green") << green.RollbackDetail;
  EXPECT_EQ(green.Mode, "clone");
  EXPECT_EQ(green.Site, kUpdDomain);
  EXPECT_EQ(green.Clone, kUpdCopy);
  ASSERT_EQ(green.Targets.size(), 1u);
  EXPECT_EQ(green.Targets[0].Why, "green on staging.upd.example");
  EXPECT_EQ(green.Targets[0].From + "→" + green.Targets[0].To, "1.0→1.1");
  EXPECT_FALSE(green.Snapshot.empty());
  ASSERT_FALSE(green.Checks.empty());
  EXPECT_EQ(green.Checks.front().Name.rfind("clone:", 0), 0u) << green.Checks.front().Name;
  EXPECT_NE(check(green, "http"), "(none)") << "production's own checks follow the copy's";
  EXPECT_EQ(green.Log.front(), "refreshing the copy staging.upd.example from upd.example before trying anything");
  EXPECT_EQ(version("carried"), "1.1");
  EXPECT_EQ(front(), 200);
  const WPRunList trials = runsOf(kUpdCopy);
  ASSERT_EQ(trials.size(), 1u);
  EXPECT_EQ(trials[0].ID, green.CloneRun);
  EXPECT_EQ(trials[0].Mode, "clone-trial");
  EXPECT_TRUE(trials[0].Snapshot.empty()) << "the trial takes no restore point";
  EXPECT_NE(testing::KelvctlJSON<WPCloneList>(bed(), {"wp", "clones", "--source", kUpdDomain}).at(0).CreatedAt.RFC3339Nano(),
            taken)
      << "the copy was taken again";

  // The same kind of update breaking the copy leaves production alone; the
  // copy as it is (--refresh off) still has the old version.
  WPRun broken = update({"--mode", "clone", "--type", "plugin", "--slug", "fragile", "--refresh", "off"});
  EXPECT_EQ(broken.Verdict, "blocked");
  EXPECT_EQ(broken.Mode, "clone");
  EXPECT_FALSE(broken.CloneRun.empty());
  EXPECT_EQ(broken.RollbackDetail.rfind("upd.example was not touched: the same update broke the copy at "
                                        "http://staging.upd.example (",
                                        0),
            0u)
      << broken.RollbackDetail;
  EXPECT_NE(broken.RollbackDetail.find("http: "), std::string::npos) << broken.RollbackDetail;
  EXPECT_EQ(broken.Log.front().rfind("using the copy staging.upd.example as it is (--refresh off); it was taken ", 0),
            0u)
      << broken.Log.front();
  EXPECT_EQ(broken.Log.back(), broken.RollbackDetail);
  EXPECT_EQ(check(broken, "clone:http"), "fail");
  EXPECT_EQ(version("fragile"), "1.0");
  EXPECT_EQ(front(), 200);
  EXPECT_EQ(runsOf(kUpdDomain).front().ID, broken.ID);
  EXPECT_EQ(runsOf(kUpdCopy).size(), 2u);

  // A refresh that fails (a file the account cannot read) tries nothing.
  bed().WriteFile(docroot() + "/root-only.txt", "secret", 0600);
  BedResult refused = testing::Kelvctl(bed(), {"wp", "safe-update", kUpdDomain, "--mode", "clone", "--type", "plugin",
                                               "--slug", "fragile"});
  bed().Exec({"rm", "-f", docroot() + "/root-only.txt"});
  EXPECT_NE(refused.status, 0);
  const WPRun blocked = runsOf(kUpdDomain).front();
  EXPECT_EQ(blocked.Mode, "clone");
  EXPECT_EQ(blocked.Verdict, "blocked");
  EXPECT_TRUE(blocked.CloneRun.empty());
  EXPECT_EQ(blocked.RollbackDetail.rfind(
                "the copy could not be refreshed, so nothing was tried and nothing was updated: ", 0),
            0u)
      << blocked.RollbackDetail;
  EXPECT_EQ(runsOf(kUpdCopy).size(), 2u) << "no trial ran";
  EXPECT_EQ(version("fragile"), "1.0");
  offer("");
}

}  // namespace
}  // namespace kelvra::wpupdate
