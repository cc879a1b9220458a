// The package layer and the restarts after updates against the real dpkg,
// apt-get, apt-mark, needrestart and systemd of the daemon test bed. The
// packages are tiny ones the suite builds with dpkg-deb: two product
// packages, two ordinary ones (one of them held) and one left unpacked but
// not configured by `dpkg --unpack`. Debian's needrestart 3.6 runs for real
// once; which units run replaced code cannot be staged in a container, so
// the restart test puts a stand-in needrestart in its place that names
// nginx.service and ssh.service (the test says so). systemd, nginx and ssh
// are the real ones.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "testsupport/bed.hpp"
#include "testsupport/undo.hpp"

namespace kelvra::update {
namespace {

using kelvra::testing::Bed;
using kelvra::testing::BedResult;

constexpr const char* kBuild = R"(set -e
mk() {  # name version
  d=/srv/kv-build/$1; mkdir -p $d/DEBIAN $d/usr/share/doc/$1
  printf 'Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: t <t@t>\nDescription: test package\n' $1 $2 > $d/DEBIAN/control
  echo $1 > $d/usr/share/doc/$1/README
  dpkg-deb -Zgzip --build $d /srv/kv-build/$1.deb >/dev/null
}
for p in kelvra-kvone kelvra-kvtwo kv-ab kv-held kv-half; do mk $p 1.0; done
cd /srv/kv-build
dpkg -i kelvra-kvone.deb kelvra-kvtwo.deb kv-ab.deb kv-held.deb >/dev/null
dpkg --unpack kv-half.deb >/dev/null
apt-mark hold kv-held kelvra-kvone >/dev/null
)";

// Prints what a needrestart that found nginx and ssh running replaced code
// prints in batch mode.
constexpr const char* kStandIn = R"(#!/bin/sh
[ "$1" = -b ] || exit 2
cat <<'EOF'
NEEDRESTART-VER: 3.6
NEEDRESTART-KCUR: 6.1.0-18-amd64
NEEDRESTART-KEXP: 6.1.0-18-amd64
NEEDRESTART-KSTA: 1
NEEDRESTART-SVC: ssh.service
NEEDRESTART-SVC: nginx.service
NEEDRESTART-SVC: nginx.service
EOF
)";

class UpdateBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    b.WriteFile("/srv/kv-build.sh", kBuild, 0755);
    BedResult r = b.Sh("rm -rf /srv/kv-build /etc/kelvra; bash /srv/kv-build.sh 2>&1");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // The bed is shared with the signed-repository suite, whose node update
  // counts every kelvra-* package installed: the test packages go again.
  static void TearDownTestSuite() {
    BedResult r = Bed::Shared().Sh(
        "apt-mark unhold kelvra-kvone kelvra-kvtwo kv-held >/dev/null; "
        "dpkg --purge kelvra-kvone kelvra-kvtwo kv-ab kv-held kv-half >/dev/null 2>&1; "
        "dpkg-query -W -f '${Package} ${Status}\\n' 'kelvra-kv*' 'kv-*' 2>/dev/null | grep -v not-installed || true");
    EXPECT_EQ(r.out, "") << r.err;
  }
  Bed& bed() { return Bed::Shared(); }
  BedResult testbed(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "testbed"};
    argv.insert(argv.end(), args.begin(), args.end());
    return bed().Exec(argv);
  }
  BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), bed().Kelvctl());
    return bed().Exec(args);
  }
  // kelvctl's indented JSON on one line, as the writer emits it compact.
  static std::string compact(std::string json) {
    RE2::GlobalReplace(&json, "\\n\\s*", "");
    RE2::GlobalReplace(&json, "\": ", "\":");
    return json;
  }
  std::string mainPID(const std::string& unit) {
    return bed().Sh("systemctl show -p MainPID --value " + unit).out;
  }
  static int64_t field(const std::string& json, const std::string& unit, const std::string& key) {
    std::string entry;
    if (!RE2::PartialMatch(json, "(\\{\"unit\":\"" + RE2::QuoteMeta(unit) + "\"[^}]*\\})", &entry)) return -1;
    int64_t value = 0;
    if (!RE2::PartialMatch(entry, "\"" + key + "\":(\\d+)", &value)) return 0;
    return value;
  }
};

TEST_F(UpdateBed, DpkgAndHoldReaders) {
  BedResult r = testbed({"packages-read", "--names", "kv-*,kelvra-*,nothing-here-*,kv-ab,kv-a,kv-a*"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "installed: kelvra-kvone|kelvra-kvtwo|kv-ab|kv-held\n"
            "unfinished: kv-half (install ok unpacked)\n"
            "exact kv-*: no\n"
            "exact kelvra-*: no\n"
            "exact nothing-here-*: no\n"
            "exact kv-ab: yes\n"
            "exact kv-a: no\n"
            "exact kv-a*: no\n"
            "holds: kelvra-kvone\n");
  // Nothing matches: an empty answer, not a failure.
  r = testbed({"packages-read", "--names", "nothing-here-*"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("\nexact")), "installed: \nunfinished: ");
}

TEST_F(UpdateBed, ProductPackagesAreHeldOnce) {
  // As the suite's set-up holds them, before and after.
  ASSERT_EQ(bed().Sh("apt-mark unhold kelvra-kvtwo >/dev/null").status, 0);
  const kelvra::testing::Undo unheld([this] {
    bed().Sh("apt-mark unhold kelvra-kvtwo >/dev/null; rm -f /etc/apt/preferences.d/50-kelvra.pref");
  });
  bed().WriteFile("/etc/apt/preferences.d/50-kelvra.pref", "Package: kelvra-*\nPin: version *\nPin-Priority: 1001\n");
  BedResult r = testbed({"packages-hold"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "log: held 1 Kelvra package(s) back from OS updates: kelvra-kvtwo (kelvctl update is what upgrades them)\n"
            "holds: kelvra-kvone|kelvra-kvtwo\n");
  EXPECT_EQ(bed().Sh("test -e /etc/apt/preferences.d/50-kelvra.pref || echo gone").out, "gone\n");
  EXPECT_EQ(bed().Sh("apt-mark showhold").out, "kelvra-kvone\nkelvra-kvtwo\nkv-held\n");
  // All held: nothing runs and nothing is logged.
  r = testbed({"packages-hold"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "holds: kelvra-kvone|kelvra-kvtwo\n");
}

TEST_F(UpdateBed, AptSimulations) {
  BedResult r = testbed({"packages-simulate", "--names", "purge,kv-ab"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "removals: kv-ab\n");
  r = testbed({"packages-simulate", "--names", "purge,kv-no-such-package"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("apt-get -s -qq purge kv-no-such-package: exit status 100\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("DPkg::Lock"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Unable to locate package kv-no-such-package"), std::string::npos) << r.err;
}

TEST_F(UpdateBed, RestartsAfterUpdates) {
  // Debian's own needrestart, in batch mode, as the operation reads it.
  BedResult r = kelvctl({"node", "restart-services", "--dry-run", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string json = compact(r.out);
  EXPECT_NE(json.find("{\"dry_run\":true,\"available\":true,\"version\":\"3.6\""), std::string::npos) << r.out;

  // Stand-in: which units run replaced code cannot be staged here.
  const kelvra::testing::KeptInBed real(bed(), {"/usr/sbin/needrestart"});
  const kelvra::testing::Undo stopped([this] { bed().Sh("systemctl stop nginx.service ssh.service"); });
  bed().WriteFile("/usr/sbin/needrestart", kStandIn, 0755);
  ASSERT_EQ(bed().Sh("systemctl start nginx.service ssh.service").status, 0) << bed().Diagnose("ssh.service");
  const std::string nginx = mainPID("nginx.service"), ssh = mainPID("ssh.service");
  ASSERT_NE(nginx, "0\n");

  r = kelvctl({"node", "restart-services", "--only", "mysql"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("mysql.service is not on needrestart's list for this machine, so this operation will not "
                       "restart it; the list is: nginx.service ssh.service"),
            std::string::npos)
      << r.err;

  r = kelvctl({"node", "restart-services", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  json = compact(r.out);
  EXPECT_NE(json.find("\"listed\":[\"nginx.service\",\"ssh.service\"]"), std::string::npos) << json;
  EXPECT_NE(json.find("\"restarted\":1,\"deferred\":1,\"failed\":0"), std::string::npos) << json;
  EXPECT_NE(json.find("{\"unit\":\"ssh.service\",\"restarted\":false,\"deferred\":\"it is the way back into this "
                       "machine if anything else here goes wrong\"}"),
            std::string::npos)
      << json;
  const int64_t before = field(json, "nginx.service", "pid_before"), after = field(json, "nginx.service", "pid_after");
  EXPECT_EQ(std::to_string(before) + "\n", nginx);
  EXPECT_GT(after, 0);
  EXPECT_NE(before, after);
  EXPECT_EQ(std::to_string(after) + "\n", mainPID("nginx.service"));
  EXPECT_EQ(bed().Sh("systemctl is-active nginx.service").out, "active\n");
  EXPECT_EQ(mainPID("ssh.service"), ssh) << "ssh was left alone";

  // The text form of a dry run.
  r = kelvctl({"node", "restart-services", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("needrestart 3.6: 2 service(s) running replaced code (dry run — nothing was restarted)\n"
                       "  would restart nginx.service\n"
                       "  deferred   ssh.service "),
            std::string::npos)
      << r.out;
}

// The release gate on a node whose nginx serves two sites: a baseline
// while it runs, then nginx stopped. The suite's half-installed kv-half
// makes dpkg --audit report damage, so the apt/dpkg row fails too.
TEST_F(UpdateBed, ReleaseGateSeesAStoppedWebServer) {
  const kelvra::testing::Undo gone([this] {
    bed().Sh("systemctl stop nginx.service; rm -rf /etc/kelvra /var/lib/kelvra/release-baseline.json "
             "/var/lib/kelvra/release-exposure.json*");
  });
  bed().Sh("mkdir -p /etc/kelvra/domains");
  bed().WriteFile("/etc/kelvra/node.yaml", "hostname: bed.example\nroles: [web]\nwebserver: nginx\nipv4: 127.0.0.1\n");
  for (const char* site : {"a.test", "b.test"})
    bed().WriteFile(std::string("/etc/kelvra/domains/") + site + ".yaml",
                    std::string("name: ") + site + "\naccount: web1\nphp: \"8.2\"\nipv4: 127.0.0.1\n");
  ASSERT_EQ(bed().Sh("systemctl start nginx.service").status, 0) << bed().Diagnose("nginx.service");

  // Through the test-bed binary, whose baseline watches the error logs for a
  // second rather than 15.
  BedResult r = bed().Exec({"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "release", "baseline", "--force"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("synthetics    2/2 sampled sites answering, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("service       nginx.service            active, 0 restart(s)"), std::string::npos) << r.out;
  EXPECT_EQ(bed().Sh("stat -c %a /var/lib/kelvra/release-baseline.json").out, "600\n");

  ASSERT_EQ(bed().Sh("systemctl stop nginx.service").status, 0);
  r = kelvctl({"release", "gate"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  for (const char* want :
       {"FAIL\x1b[0m] node       nginx.service          was active before the update and is not now (journalctl -u "
        "nginx.service)\n",
        "FAIL\x1b[0m] node       apt/dpkg               dpkg --audit reports a broken package state: ",
        "FAIL\x1b[0m] customer   HTTP synthetics        0 of 2 sampled sites answer, 2 did before the update: a.test (",
        "\nexposure      0 synthetic successes since the baseline, ", "\nverdict       RED \u2014 nginx.service: "})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
}

// The fstrim schedule under the bed's real systemd: daily through the
// drop-in (the shipped weekly calendar cleared), again without a restart,
// back to weekly, then off. The shipped timer has
// ConditionVirtualization=!container, so in the bed it is enabled but never
// armed (and every reconcile asks systemd to start it again, so a restart
// cannot be told from that start here; the unchanged drop-in shows it).
TEST_F(UpdateBed, FSTrimScheduleUnderSystemd) {
  const kelvra::testing::Undo masked([this] {
    bed().Sh("rm -f /etc/systemd/system/fstrim.timer.d/10-kelvra.conf; systemctl disable --now fstrim.timer; "
             "systemctl mask fstrim.timer; rm -rf /etc/kelvra");
  });
  bed().Sh("mkdir -p /etc/kelvra");
  bed().WriteFile("/etc/kelvra/node.yaml", "hostname: bed.example\nroles: [web]\nwebserver: nginx\n");
  // The image masks the timer to keep beds quiet; this test takes the mask
  // off and puts it back.
  ASSERT_EQ(bed().Sh("systemctl unmask fstrim.timer && systemctl cat fstrim.timer >/dev/null").status, 0)
      << "util-linux ships fstrim.timer";
  auto calendar = [&] { return bed().Sh("systemctl show fstrim.timer -p TimersCalendar --value").out; };
  auto started = [&] { return bed().Sh("systemctl show fstrim.timer -p ConditionTimestampMonotonic --value").out; };

  BedResult r = kelvctl({"platform", "set", "--fstrim", "daily"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string dropin = "/etc/systemd/system/fstrim.timer.d/10-kelvra.conf";
  EXPECT_EQ(bed().Sh("wc -c < " + dropin).out, "331\n");
  EXPECT_NE((r.out + r.err).find("fstrim schedule set to daily"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(bed().Sh("systemctl is-enabled fstrim.timer").out, "enabled\n");
  EXPECT_NE(calendar().find("OnCalendar=*-*-* 00:00:00 ;"), std::string::npos) << calendar();
  EXPECT_EQ(calendar().find("Mon"), std::string::npos) << "the weekly entry was cleared: " << calendar();
  EXPECT_EQ(bed().Sh("systemd-analyze verify --man=no fstrim.timer 2>&1").out, "");

  const std::string written = bed().Sh("stat -c %Y.%y " + dropin).out;
  ::sleep(1);
  r = kelvctl({"platform", "set", "--fstrim", "daily"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find("fstrim schedule set to"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(bed().Sh("stat -c %Y.%y " + dropin).out, written) << "unchanged: not written again";
  const std::string since = started();

  r = kelvctl({"platform", "set", "--fstrim", "weekly"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(bed().Sh("test -e " + dropin + " || echo gone").out, "gone\n");
  EXPECT_NE(calendar().find("Mon *-*-* 00:00:00"), std::string::npos) << calendar();
  EXPECT_NE(started(), since) << "changed: restarted";
  EXPECT_NE(r.out.find("fstrim          weekly \u2014 enabled, not armed\n"), std::string::npos) << r.out;

  r = kelvctl({"platform", "set", "--fstrim", "off"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(bed().Sh("systemctl is-enabled fstrim.timer; systemctl is-active fstrim.timer").out, "disabled\ninactive\n");
  r = kelvctl({"platform"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("virtualisation  systemd-nspawn (systemd-detect-virt)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("fstrim          off \u2014 disabled\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("guest agent     auto \u2014 not wanted here, not installed\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kelvra::update
