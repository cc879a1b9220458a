// The safe update on a real WordPress and MariaDB behind Apache in the
// daemon test bed, through the test-bed binary's command line as root.
// WP-CLI is the stand-in of tests/wpcli (WP-CLI itself is not packaged for
// Debian and cannot be fetched here): its plugin updates unpack the zips the
// test leaves in /srv/wpcli/plugins, and its core update writes a zip's tree
// over the installation in place. The application mirror is PHP's own web
// server on loopback, serving Debian's WordPress tree repacked by the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/wordpress.hpp"
#include "wpupdate/point_ops.hpp"
#include "wpupdate/records.hpp"

namespace kelvra::wpupdate {
namespace {

using testing::Bed;
using testing::BedResult;
using Strings = std::vector<std::string>;

constexpr const char* kUpdDomain = "upd.example";
constexpr const char* kUpdAccount = "upd";
constexpr const char* kUpdMirror = "http://127.0.0.1:8931";

// Writes a plugin directory <slug>/<slug>.php with the body and packs it as
// /srv/wpcli/plugins/<slug>-<version>.zip; with $2 "install" it also goes
// into the site.
constexpr const char* kUpdPlugin = R"~(set -e
slug=$1; version=$2; where=$3; docroot=$4; body=$5
d=$(mktemp -d)
mkdir -p "$d/$slug" /srv/wpcli/plugins
printf '<?php\n/*\nPlugin Name: %s\nVersion: %s\n*/\n%s\n' "$slug" "$version" "$body" >"$d/$slug/$slug.php"
(cd "$d" && php8.2 -r '$z = new ZipArchive(); $z->open($argv[1], ZipArchive::CREATE | ZipArchive::OVERWRITE);
  $z->addFile($argv[2] . "/" . $argv[2] . ".php"); $z->close();' "/srv/wpcli/plugins/$slug-$version.zip" "$slug")
if [ "$where" = install ]; then
  rm -rf "$docroot/wp-content/plugins/$slug"; cp -r "$d/$slug" "$docroot/wp-content/plugins/"
  chown -R upd:upd "$docroot/wp-content/plugins/$slug"
fi
rm -rf "$d"
)~";

// The site's core tree repacked as /srv/mirror/apps/wordpress/<zip> with
// version.php saying $1 and, with $3 "broken", a front page that dies; the
// catalogue names it with its SHA-256 (or $4 in its place).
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
  foreach ($it as $f) $z->addFile($f->getPathname()); $z->close();' "/srv/mirror/apps/wordpress/wordpress-$version.zip")
sum=$(sha256sum "/srv/mirror/apps/wordpress/wordpress-$version.zip" | cut -d' ' -f1)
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
    ASSERT_TRUE(testing::ServeWordPress(b, kUpdAccount, kUpdDomain));
    // PHP-FPM looks at a changed file at once, so the checks right after an
    // update meet the new code rather than opcache's copy of the old.
    ASSERT_EQ(b.Sh("echo 'php_admin_value[opcache.revalidate_freq] = 0' >>/etc/php/8.2/fpm/pool.d/upd.conf && "
                   "systemctl restart php8.2-fpm")
                  .status,
              0);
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
  static std::string docroot() { return testing::ManagedDocroot(kUpdAccount, kUpdDomain); }
  static void plugin(const std::string& slug, const std::string& version, const std::string& where,
                     const std::string& body = "") {
    BedResult r = bed().Exec({"bash", "-s", "--", slug, version, where, docroot(), body}, kUpdPlugin);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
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
    ASSERT_EQ(wp({"eval", "update_option('standin_updates', [" + php + "]);"}).status, 0);
  }
  static int front() {
    return std::atoi(bed()
                         .Exec({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                std::string("http://") + kUpdDomain + "/"})
                         .out.c_str());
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
  static std::string coreSums() {
    return bed()
        .Sh("cd " + docroot() +
            " && find . -type f -not -path './wp-content/*' -not -name .maintenance | sort | xargs sha256sum")
        .out;
  }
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
  const std::string before = bed().Sh("cd " + docroot() + " && find . -type f | sort | xargs sha256sum").out;
  const size_t points = testing::KelvctlJSON<WPSnapshotList>(bed(), {"wp", "snapshots", "--site", kUpdDomain}).size();
  WPRun run = update({"--all", "on", "--dry-run", "on"});
  EXPECT_EQ(run.Verdict, "nothing-to-do");
  EXPECT_TRUE(run.DryRun);
  EXPECT_EQ(run.Log, (Strings{"dry run: 3 component(s) would be updated"}));
  ASSERT_EQ(run.Targets.size(), 3u);
  EXPECT_EQ(run.Targets[0].Slug + " " + run.Targets[0].From + "→" + run.Targets[0].To + " " + run.Targets[0].Why,
            "one 1.0→1.1 all");
  EXPECT_EQ(bed().Sh("cd " + docroot() + " && find . -type f | sort | xargs sha256sum").out, before);
  EXPECT_EQ(testing::KelvctlJSON<WPSnapshotList>(bed(), {"wp", "snapshots", "--site", kUpdDomain}).size(), points);
  offer("");
}

}  // namespace
}  // namespace kelvra::wpupdate
