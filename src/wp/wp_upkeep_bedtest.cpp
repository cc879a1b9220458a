// Plain updates and plugin switches, the system cron takeover and the site
// thumbnails on a real WordPress served by Apache on the bed's loopback,
// under the bed's real systemd, run by the test-bed binary's command line
// as root. WP-CLI is the stand-in of tests/wpcli (not packaged for Debian,
// not fetchable here), which logs every call it gets. The thumbnails are
// taken by small fake browsers put on PATH (who runs them, the deadline, a
// missing image and a planted link) and once by Debian's chromium.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"
#include "testsupport/wordpress.hpp"
#include "wp/cron.hpp"
#include "wp/registry.hpp"
#include "wp/remediate.hpp"
#include "wp/screenshot.hpp"

namespace kelvra::wp {
namespace {

using testing::Bed;
using testing::BedResult;
using Strings = std::vector<std::string>;

constexpr const char* kUpDomain = "up.example";
constexpr const char* kUpAccount = "up";
constexpr const char* kUpPhar = "/usr/local/lib/kelvra/wp-cli-2.12.0.phar";
// Tests remember the length of this log and look at what was added after it, which shows the
// WP-CLI calls that one command made.
constexpr const char* kUpCalls = "/tmp/wpcli-calls-up.log";
constexpr const char* kUpShot = "/var/lib/kelvra/wp/screenshots/up.example.jpg";
constexpr const char* kUpRegistry = "/var/lib/kelvra/wp/registry.json";

// A plugin, a must-use plugin that lets only the cron test's own events be
// scheduled, and a drop-in; the fake browsers, each alone in a directory of
// its own.
constexpr const char* kUpFixture = R"~(set -e
c=/home/up/domains/up.example/public_html/wp-content
install -d -o up -g up $c/plugins/kelvra-switch $c/mu-plugins
printf '<?php\n/*\nPlugin Name: Kelvra Switch\nVersion: 1.0.0\n*/\n' >$c/plugins/kelvra-switch/kelvra-switch.php
cat >$c/mu-plugins/kelvra-mu.php <<'EOF'
<?php
// Only the test's own events are scheduled here, so what is due is known.
add_filter('pre_schedule_event', function ($pre, $event) {
  return in_array($event->hook, ['kelvra_probe_event', 'kelvra_later_event'], true) ? $pre : false;
}, 10, 2);
add_action('kelvra_probe_event', function () { file_put_contents('/tmp/kelvra-probe-event', 'ran'); });
EOF
printf '<?php\n' >$c/db-error.php
chown -R up:up $c
shot() { install -d /srv/fake/$1; printf '#!/bin/sh\nfor a; do case $a in --screenshot=*) f=${a#--screenshot=};; esac; done\n%s\n' "$3" >/srv/fake/$1/$2; chmod 0755 /srv/fake/$1/$2; }
install -d /srv/fake/none
shot stable google-chrome-stable 'printf "\211PNG\r\n\032\nstable" >"$f"'
shot who chromium '{ id -un; id -Gn; env; pwd; } >"$f"'
shot slow chromium 'sleep 60 & wait'
shot blank chromium 'exit 0'
shot link chromium 'ln -s /etc/shadow "$f"'
shot broken chromium 'echo "first line" >&2; echo "second line" >&2; echo "third line" >&2; exit 3'
)~";

// The tests share one site and its registry. Some count on the state the fixture creates: the
// plugin starts inactive and at version 1.0.0, so PluginSwitches and PlainUpdatesKeepThePicture
// fit a fresh bed and not a second pass over the same one.
class WPUpkeepBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    files() = testing::ManagedWordPress(b, kUpAccount, kUpDomain);
    ASSERT_FALSE(files().Password.empty());
    ASSERT_TRUE(testing::ServeWordPress(b, kUpAccount, kUpDomain));
    // The fixture comes last because it writes into the wp-content of the finished site and hands
    // files to its account. Its "set -e" turns the first failing step into a non-zero status.
    BedResult f = b.Sh(kUpFixture);
    ASSERT_EQ(f.status, 0) << f.out << f.err;
  }
  static testing::WordPressFiles& files() {
    static testing::WordPressFiles f;
    return f;
  }
  static Bed& bed() { return Bed::Shared(); }
  template <class T>
  static T run(const Strings& args) {
    return testing::KelvctlJSON<T>(bed(), args);
  }
  // A refused run's whole answer.
  static std::string refused(const Strings& args) {
    BedResult r = testing::Kelvctl(bed(), args);
    // The check is non-fatal because a fatal one needs a function that returns void. A run that
    // unexpectedly succeeds is recorded, and the caller still searches its output.
    EXPECT_NE(r.status, 0) << r.out;
    return r.out + r.err;
  }
  // The command line in its text form.
  static std::string text(const Strings& args) {
    // No --json is passed, so the answer is the sentence a person would see, which some tests
    // compare word for word.
    Strings argv = {"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return bed().Exec(argv).out;
  }
  // WP-CLI as the account, straight through the stand-in.
  static BedResult wp(const Strings& args) {
    // These calls land in the call log too, so a test that examines the log takes its calls()
    // snapshot after them.
    Strings argv = {"runuser", "-u", kUpAccount, "--", "php8.2", kUpPhar,
                    "--path=" + testing::ManagedDocroot(kUpAccount, kUpDomain)};
    argv.insert(argv.end(), args.begin(), args.end());
    return bed().Exec(argv);
  }
  static std::string calls() { return bed().ReadFile(kUpCalls); }
  // The file is read afresh on every call, so records taken before and after a command can be
  // compared.
  static WPRecord record() {
    WPRegistry reg;
    EXPECT_TRUE(base::UnmarshalJSON(bed().ReadFile(kUpRegistry), reg));
    return reg.Sites[kUpDomain];
  }
  // %y gives the modification time with its fraction of a second, so a rewrite with identical
  // content shows as well.
  static std::string registryStamp() { return bed().Exec({"stat", "-c", "%y", kUpRegistry}).out; }
  // wp screenshot of the site with PATH set to one directory.
  static BedResult shoot(const std::string& path) {
    // PATH holds just the directory given, which decides the browser that is found. The deadline
    // of 3s keeps the case of the browser that never finishes short.
    return bed().Exec({"env", "KELVCTL_TESTBED_CLI=1", "KELVCTL_TESTBED_SHOT_DEADLINE=3s", "PATH=" + path,
                       bed().TestbedBinary(), "wp", "screenshot", "--site", kUpDomain, "--json"});
  }
  static WPScreenshotResult shot(const std::string& path) {
    BedResult r = shoot(path);
    // Status 0 is expected even when no picture was taken: a capture that fails is told in the
    // Error of its entry, and a missing browser in Available and Hint.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    WPScreenshotResult out;
    EXPECT_TRUE(base::UnmarshalJSON(r.out, out)) << r.out << r.err;
    return out;
  }
};

TEST_F(WPUpkeepBed, PluginSwitches) {
  const std::string stamp = registryStamp();
  // The fixture only places the plugin's files, so it starts out inactive and this call has
  // nothing to do.
  auto idle = run<WPPluginStateResult>({"wp", "plugin", "deactivate", kUpDomain, "kelvra-switch"});
  EXPECT_FALSE(idle.Changed);
  EXPECT_EQ(idle.Status, "inactive");
  EXPECT_EQ(registryStamp(), stamp) << "nothing to do writes nothing";

  // Spaces and capitals in the slug are deliberate; the answer has to carry the plain form
  // "kelvra-switch".
  auto on = run<WPPluginStateResult>({"wp", "plugin", "activate", kUpDomain, " Kelvra-Switch "});
  EXPECT_TRUE(on.Changed);
  EXPECT_EQ(on.Slug, "kelvra-switch");
  EXPECT_EQ(on.Status, "active");
  auto card = Component(record().Card, "plugin", "kelvra-switch");
  ASSERT_TRUE(card) << "the card is measured again";
  EXPECT_EQ(card->Status, "active");

  // Log and stamp are both taken before the two repeated activations, so the checks below cover
  // the JSON call and the text call together.
  const std::string before = calls();
  const std::string again = registryStamp();
  auto still = run<WPPluginStateResult>({"wp", "plugin", "activate", kUpDomain, "kelvra-switch"});
  EXPECT_FALSE(still.Changed);
  EXPECT_EQ(still.Status, "active");
  EXPECT_EQ(text({"wp", "plugin", "activate", kUpDomain, "kelvra-switch"}),
            "[kelvra] kelvra-switch on up.example was already active\n");
  EXPECT_EQ(registryStamp(), again);
  const std::string since = calls().substr(before.size());
  // The new part of the log must hold a status query and no activation: the command asks WordPress
  // itself for the state and stops when it is already the wanted one.
  EXPECT_EQ(since.find("plugin activate"), std::string::npos) << since;
  EXPECT_NE(since.find("plugin get kelvra-switch --field=status"), std::string::npos) << since;

  // Must-use plugins and drop-ins are refused before anything runs.
  const std::string guarded = calls();
  EXPECT_NE(refused({"wp", "plugin", "deactivate", kUpDomain, "kelvra-mu"})
                .find("kelvra-mu is a must-use plugin on up.example: it runs unconditionally and cannot be "
                      "deactivated from here. It is a file in wp-content/mu-plugins; removing it is a file-manager "
                      "action."),
            std::string::npos);
  EXPECT_NE(refused({"wp", "plugin", "activate", kUpDomain, "db-error"}).find("db-error is a dropin plugin on up.example"),
            std::string::npos);
  EXPECT_NE(refused({"wp", "plugin", "activate", kUpDomain, "nope"}).find("up.example has no plugin called \\\"nope\\\""),
            std::string::npos);
  // The log since the snapshot covers all three refusals: the must-use plugin, the drop-in and the
  // unknown name. None of them may have led to a switch.
  const std::string tried = calls().substr(guarded.size());
  EXPECT_EQ(tried.find("plugin activate"), std::string::npos) << tried;
  EXPECT_EQ(tried.find("plugin deactivate"), std::string::npos) << tried;

  auto off = run<WPPluginStateResult>({"wp", "plugin", "deactivate", kUpDomain, "kelvra-switch"});
  EXPECT_TRUE(off.Changed);
  EXPECT_EQ(off.Status, "inactive");
}

TEST_F(WPUpkeepBed, PlainUpdatesKeepThePicture) {
  // A picture has to exist before the update, or there would be nothing whose survival could be
  // checked.
  auto pictured = shot("/srv/fake/stable");
  ASSERT_EQ(pictured.Shots.size(), 1u);
  ASSERT_EQ(pictured.Shots[0].Error, "");
  const WPRecord withPicture = record();
  ASSERT_TRUE(withPicture.Card);
  ASSERT_EQ(withPicture.Card->Screenshot, kUpShot);

  // The offer is one entry of a PHP array, from slug to new version. It makes 1.1.0 available over
  // the fixture's 1.0.0.
  ASSERT_TRUE(testing::OfferWordPressUpdates(bed(), files().Database, "'kelvra-switch' => '1.1.0'"));
  auto up = run<WPUpdateResult>({"wp", "update", kUpDomain, "--slug", "Kelvra-Switch"});
  EXPECT_EQ(up.Slug, "kelvra-switch");
  EXPECT_EQ(up.From, "1.0.0");
  EXPECT_EQ(up.To, "1.1.0");
  EXPECT_TRUE(up.Changed);
  EXPECT_NE(up.Output.find("Success: Updated 1 of 1 plugins."), std::string::npos) << up.Output;
  const WPRecord after = record();
  auto card = Component(after.Card, "plugin", "kelvra-switch");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->Version, "1.1.0");
  // The card is measured again after the update, as its new version shows. A card built purely
  // from that measurement would lose the picture, so path and time must equal those from before,
  // down to the fraction of a second.
  EXPECT_EQ(after.Card->Screenshot, withPicture.Card->Screenshot);
  EXPECT_EQ(after.Card->ScreenshotAt.RFC3339Nano(), withPicture.Card->ScreenshotAt.RFC3339Nano());

  auto current = run<WPUpdateResult>({"wp", "update", kUpDomain, "--slug", "kelvra-switch"});
  EXPECT_FALSE(current.Changed);
  EXPECT_EQ(current.From, "1.1.0");
  EXPECT_EQ(current.To, "1.1.0");

  // Core ignores the slug; the version goes as one trimmed argument.
  const std::string version = std::string(base::ascii::TrimSpace(wp({"core", "version"}).out));
  // Taken after the version query above, which would otherwise appear in the part of the log that
  // is examined.
  const std::string before = calls();
  // Asking for the version already installed exercises the whole path without replacing core, so
  // Changed stays false.
  auto core = run<WPUpdateResult>({"wp", "update", kUpDomain, "--type", "core", "--slug", "x.y", "--version",
                                   " " + version + " "});
  EXPECT_EQ(core.Slug, "wordpress");
  EXPECT_EQ(core.From, version);
  EXPECT_FALSE(core.Changed);
  // The newline in the search text shows that nothing follows the version. If it were 6.5, the
  // argument " 6.5 " would have to arrive as "--version=6.5" at the end of the logged line.
  EXPECT_NE(calls().substr(before.size()).find(" core update --version=" + version + "\n"), std::string::npos)
      << calls().substr(before.size());
  EXPECT_NE(refused({"wp", "update", kUpDomain})
                .find("a plugin update needs a slug; `kelvctl wp updates` lists what is available"),
            std::string::npos);
}

TEST_F(WPUpkeepBed, CronTakeoverUnderSystemd) {
  const std::string docroot = testing::ManagedDocroot(kUpAccount, kUpDomain);
  auto on = run<WPCronSetResult>({"wp", "cron", "set", kUpDomain, "--minutes", "10"});
  EXPECT_TRUE(on.Changed);
  EXPECT_TRUE(on.System);
  EXPECT_EQ(on.Minutes, 10);
  EXPECT_EQ(on.Detail, "wp-config.php now defines DISABLE_WP_CRON as true");
  EXPECT_NE(bed().ReadFile(docroot + "/wp-config.php").find("define( 'DISABLE_WP_CRON', true );"), std::string::npos);
  // The files on disk are compared with what the two generators return, so a change to the units'
  // text needs no change here.
  EXPECT_EQ(bed().ReadFile("/etc/systemd/system/kelvra-wp-cron.service"), wpCronServiceUnit());
  EXPECT_EQ(bed().ReadFile("/etc/systemd/system/kelvra-wp-cron.timer"), wpCronTimerUnit());
  EXPECT_EQ(bed().Sh("stat -c %a /etc/systemd/system/kelvra-wp-cron.service /etc/systemd/system/kelvra-wp-cron.timer").out,
            "644\n644\n");
  // Enabled means that the timer comes back after a boot, active that it is running now; either
  // can hold without the other.
  EXPECT_EQ(bed().Exec({"systemctl", "is-enabled", "kelvra-wp-cron.timer"}).out, "enabled\n");
  EXPECT_EQ(bed().Exec({"systemctl", "is-active", "kelvra-wp-cron.timer"}).out, "active\n");
  // Verified against the image, which has no kelvctl of its own.
  testing::TempDir host;
  std::string service = wpCronServiceUnit();
  // 16 is the length of "/usr/bin/kelvctl". If the unit stopped naming that path, find would
  // return npos and replace would throw.
  service.replace(service.find("/usr/bin/kelvctl"), 16, "/usr/bin/true");
  testing::WriteFile(host.path() + "/kelvra-wp-cron.service", service);
  testing::WriteFile(host.path() + "/kelvra-wp-cron.timer", wpCronTimerUnit());
  EXPECT_EQ(bed().VerifyUnits({host.path() + "/kelvra-wp-cron.service", host.path() + "/kelvra-wp-cron.timer"}), "");

  // Only the test's own event is due; another waits an hour.
  ASSERT_EQ(wp({"eval", "_set_cron_array([]); wp_schedule_single_event(time() - 60, 'kelvra_probe_event'); "
                        "wp_schedule_single_event(time() + 3600, 'kelvra_later_event');"})
                .status,
            0);
  // A marker left by an earlier run would make the later check pass without the event having run.
  bed().Exec({"rm", "-f", "/tmp/kelvra-probe-event"});
  auto status = run<WPCronStatus>({"wp", "cron", "--site", kUpDomain});
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status[0].System);
  EXPECT_FALSE(status[0].Visitor);
  EXPECT_EQ(status[0].Minutes, 10);
  // Of the two events, the one set 60 seconds back counts and the one an hour ahead does not. The
  // fixture's must-use plugin keeps WordPress from scheduling others, which would make this number
  // uncertain.
  EXPECT_EQ(status[0].Due, "1");
  EXPECT_EQ(status[0].LastRun, "");

  auto ran = run<WPCronRunResult>({"wp", "cron", "run"});
  EXPECT_EQ(ran.Ran, 1);
  ASSERT_EQ(ran.Sites.size(), 1u);
  EXPECT_TRUE(ran.Sites[0].Ran) << ran.Sites[0].Error;
  // The message goes on with the time the event took, which varies, so just its beginning is
  // compared.
  EXPECT_TRUE(ran.Sites[0].Events.starts_with("Executed the cron event 'kelvra_probe_event' in ")) << ran.Sites[0].Events;
  // The marker is written by the event's own hook, so it proves that the hook ran and not merely
  // that WP-CLI reported it.
  EXPECT_EQ(bed().ReadFile("/tmp/kelvra-probe-event"), "ran");
  const WPRecord first = record();
  ASSERT_TRUE(first.Cron);
  EXPECT_FALSE(first.Cron->LastRun.IsZero());

  // The previous run was moments ago, well inside the ten-minute cadence, so the site is listed
  // with a reason and not counted.
  auto early = run<WPCronRunResult>({"wp", "cron", "run"});
  EXPECT_EQ(early.Ran, 0);
  ASSERT_EQ(early.Sites.size(), 1u);
  EXPECT_EQ(early.Sites[0].Skipped, "not due (every 10 minutes)");
  // --force sets the cadence aside. The probe event has already run and the other is not due, so
  // WP-CLI executes nothing, yet the site counts as run.
  auto forced = run<WPCronRunResult>({"wp", "cron", "run", "--site", kUpDomain, "--force"});
  EXPECT_EQ(forced.Ran, 1);
  EXPECT_EQ(forced.Sites.at(0).Events, "Success: Executed a total of 0 cron events.");
  // Taken after the forced run, so that the comparisons below start from the latest LastRun.
  const WPRecord second = record();

  auto same = run<WPCronSetResult>({"wp", "cron", "set", kUpDomain, "--minutes", "10"});
  EXPECT_FALSE(same.Changed);
  // Setting the same cadence again reports no change but still renews SetAt. LastRun has to
  // survive this and the move to 15 minutes below, since the cadence is reckoned from it.
  const WPRecord renewed = record();
  EXPECT_EQ(renewed.Cron->LastRun.RFC3339Nano(), second.Cron->LastRun.RFC3339Nano());
  EXPECT_NE(renewed.Cron->SetAt.RFC3339Nano(), second.Cron->SetAt.RFC3339Nano());
  auto other = run<WPCronSetResult>({"wp", "cron", "set", kUpDomain, "--minutes", "15"});
  EXPECT_TRUE(other.Changed);
  EXPECT_EQ(record().Cron->LastRun.RFC3339Nano(), second.Cron->LastRun.RFC3339Nano());
  // The minutes are checked even when the takeover is being switched off, where no cadence is
  // needed: 3 lies under the minimum of 5.
  EXPECT_NE(refused({"wp", "cron", "set", kUpDomain, "--state", "off", "--minutes", "3"})
                .find("a site's cadence is between 5 and 1440 minutes"),
            std::string::npos);

  auto off = run<WPCronSetResult>({"wp", "cron", "set", kUpDomain, "--state", "off"});
  EXPECT_TRUE(off.Changed);
  EXPECT_FALSE(off.System);
  // The constant stays in wp-config.php with the value false; it is not taken out.
  EXPECT_EQ(off.Detail, "wp-config.php now defines DISABLE_WP_CRON as false");
  EXPECT_FALSE(record().Cron);
  EXPECT_NE(bed().ReadFile(docroot + "/wp-config.php").find("define( 'DISABLE_WP_CRON', false );"), std::string::npos);
  // This was the last site with the takeover, so the shared timer and service go as well.
  // systemctl reports a unit that no longer exists as inactive.
  EXPECT_NE(bed().Exec({"test", "-e", "/etc/systemd/system/kelvra-wp-cron.timer"}).status, 0);
  EXPECT_NE(bed().Exec({"test", "-e", "/etc/systemd/system/kelvra-wp-cron.service"}).status, 0);
  EXPECT_EQ(bed().Exec({"systemctl", "is-active", "kelvra-wp-cron.timer"}).out, "inactive\n");
  EXPECT_FALSE(run<WPCronSetResult>({"wp", "cron", "set", kUpDomain, "--state", "off"}).Changed);

  EXPECT_EQ(text({"wp", "cron", "run"}), "[kelvra] no site has the wp-cron takeover switched on\n");
  // Without a name, a run finds no sites and says so in one line. A site asked for by name gets
  // its own entry with the reason why it was skipped.
  auto named = run<WPCronRunResult>({"wp", "cron", "run", "--site", kUpDomain});
  ASSERT_EQ(named.Sites.size(), 1u);
  EXPECT_EQ(named.Sites[0].Skipped, "the takeover is not switched on for this site");
}

TEST_F(WPUpkeepBed, ThumbnailsFromFakeBrowsers) {
  // An earlier test may have left a picture, and the check below that none exists needs a clean
  // start.
  bed().Exec({"rm", "-f", kUpShot});
  const std::string stamp = registryStamp();
  // This directory exists but is empty, so no browser can be found. That is answered with a hint,
  // writes no picture and leaves the registry untouched.
  auto none = shot("/srv/fake/none");
  EXPECT_FALSE(none.Available);
  EXPECT_EQ(none.Hint,
            "install one with `apt-get install -y chromium` and run this again; nothing else in the toolkit depends "
            "on it");
  EXPECT_TRUE(none.Shots.empty());
  EXPECT_NE(bed().Exec({"test", "-e", kUpShot}).status, 0);
  EXPECT_EQ(registryStamp(), stamp);

  auto stable = shot("/srv/fake/stable");
  EXPECT_EQ(stable.Browser, "/srv/fake/stable/google-chrome-stable");
  ASSERT_EQ(stable.Shots.size(), 1u);
  EXPECT_EQ(stable.Shots[0].Path, kUpShot);
  // The fake writes the 8 bytes of the PNG signature and the 6 of "stable", 14 in all.
  EXPECT_EQ(stable.Shots[0].Bytes, 14);

  // As the account, with its one group, the four variables and the scratch
  // directory as home and working directory; the directory goes afterwards.
  auto who = shot("/srv/fake/who");
  ASSERT_EQ(who.Shots.size(), 1u);
  ASSERT_EQ(who.Shots[0].Error, "");
  // This fake writes its user, groups, environment and working directory into the image file, so
  // reading the stored picture shows how the browser was started.
  const std::string seen = bed().ReadFile(kUpShot);
  EXPECT_TRUE(seen.starts_with("up\nup\n")) << seen;
  // Line breaks around a text make it match a whole line. The two scratch directory entries have
  // no closing one because the rest of the name varies; the last, without a variable name, is the
  // output of pwd.
  for (const char* line : {"\nUSER=up\n", "\nLANG=C.UTF-8\n", "\nPATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n",
                           "\nHOME=/home/up/.kelvra-shot-", "\n/home/up/.kelvra-shot-"})
    EXPECT_NE(seen.find(line), std::string::npos) << line << seen;
  // The variables that steer the test binary must not be passed on to the browser.
  EXPECT_EQ(seen.find("KELVCTL"), std::string::npos) << seen;
  // The browser runs as the account, but the stored picture belongs to root and is readable by
  // root alone.
  EXPECT_EQ(bed().Sh("stat -c '%a %U' " + std::string(kUpShot)).out, "600 root\n");
  // The count is compared and not the status, because grep -c exits with 1 when it counts 0.
  EXPECT_EQ(bed().Sh("ls -a /home/up | grep -c kelvra-shot").out, "0\n");
  const WPRecord pictured = record();
  ASSERT_TRUE(pictured.Card);

  // Each failure keeps the earlier picture and the card's fields.
  struct Case {
    // Each fake fails in its own way: slow sleeps past the 3s deadline, blank exits with 0 and
    // writes nothing, link leaves a symbolic link where the image should be, and broken prints
    // three error lines, of which two are kept and the rest becomes "(…)".
    std::string fake, error;
  } cases[] = {
      {"slow", "the page did not render within 3s"},
      {"blank", "the browser exited cleanly but wrote no image"},
      {"link", "the browser exited cleanly but wrote no image"},
      {"broken", "first line\nsecond line\n  (…)"},
  };
  for (const Case& c : cases) {
    auto failed = shot("/srv/fake/" + c.fake);
    ASSERT_EQ(failed.Shots.size(), 1u) << c.fake;
    EXPECT_EQ(failed.Shots[0].Error, c.error) << c.fake;
    EXPECT_EQ(failed.Shots[0].Path, "") << c.fake;
    // The earlier picture, still the output of the "who" fake, has to be there byte for byte after
    // every failure.
    EXPECT_EQ(bed().ReadFile(kUpShot), seen) << c.fake;
    EXPECT_EQ(record().Card->ScreenshotAt.RFC3339Nano(), pictured.Card->ScreenshotAt.RFC3339Nano()) << c.fake;
  }
  // The slow fake starts its sleep as a child in the background. Killing the shell alone would
  // leave that child running, and pgrep would find it and return 0.
  EXPECT_NE(bed().Exec({"pgrep", "-u", kUpAccount, "-x", "sleep"}).status, 0) << "the whole group was killed";
  EXPECT_EQ(bed().Sh("ls -a /home/up | grep -c kelvra-shot").out, "0\n");
  // An unknown site fails the command itself, unlike a failed capture. PATH leads to a working
  // fake, so a missing browser cannot be the cause.
  BedResult unknown = bed().Exec({"env", "KELVCTL_TESTBED_CLI=1", "PATH=/srv/fake/stable", bed().TestbedBinary(), "wp",
                                   "screenshot", "--site", "nope.example", "--json"});
  EXPECT_NE(unknown.status, 0);
  EXPECT_NE((unknown.out + unknown.err).find("nope.example is not a managed WordPress site"), std::string::npos)
      << unknown.out << unknown.err;
}

// Debian's chromium from the image, found on the bed's own PATH, renders the
// site Apache serves on loopback, run as the account under the real deadline.
// The card addresses a site by https; this bed serves it on port 80 alone,
// so the record's address is put on http for the capture and back after.
TEST_F(WPUpkeepBed, ThumbnailFromTheRealBrowser) {
  bed().Exec({"rm", "-f", kUpShot});
  // The quotes in the pattern limit the change to values that are exactly the site's address. The
  // bar serves as separator because the address contains slashes.
  const std::string onHTTP = std::string("sed -i 's|\"https://") + kUpDomain + "\"|\"http://" + kUpDomain + "\"|' " + kUpRegistry;
  ASSERT_EQ(bed().Sh(onHTTP).status, 0);
  ASSERT_EQ(record().URL, std::string("http://") + kUpDomain);
  // shoot() is not used here, since it would replace PATH and shorten the deadline to 3s.
  BedResult r = bed().Exec({"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "wp", "screenshot", "--site",
                            kUpDomain, "--json"});
  // The address is put back before the result is checked, because a fatal check would leave the
  // test with the registry still on http.
  bed().Sh(std::string("sed -i 's|\"http://") + kUpDomain + "\"|\"https://" + kUpDomain + "\"|' " + kUpRegistry);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  WPScreenshotResult got;
  ASSERT_TRUE(base::UnmarshalJSON(r.out, got)) << r.out << r.err;
  EXPECT_EQ(got.Browser, "/usr/bin/chromium");
  ASSERT_EQ(got.Shots.size(), 1u);
  ASSERT_EQ(got.Shots[0].Error, "");
  EXPECT_EQ(got.Shots[0].Path, kUpShot);
  // The PNG signature, then the header chunk: 1200 by 900 pixels, the
  // browser's window.
  EXPECT_EQ(bed().Sh("head -c 24 " + std::string(kUpShot) + " | od -An -v -tx1 | tr -d ' \n'").out,
            "89504e470d0a1a0a0000000d49484452000004b000000384");
  EXPECT_EQ(bed().Sh("stat -c '%a %U %s' " + std::string(kUpShot)).out,
            "600 root " + std::to_string(got.Shots[0].Bytes) + "\n");
  EXPECT_EQ(record().Card->Screenshot, kUpShot);
  // A semicolon joins the two counts because grep -c exits with 1 on a count of 0, and && would
  // then skip the second one.
  EXPECT_EQ(bed().Sh("ls -a /home/up | grep -c kelvra-shot; pgrep -u up chromium | wc -l").out, "0\n0\n");
}

}  // namespace
}  // namespace kelvra::wp
