// OS maintenance with the shipped kelvctl against the real apt, dpkg and
// systemd of the daemon test bed. The bed's own package sources are set
// aside; the packages come from a local flat repository the suite builds in
// the bed with dpkg-deb: an ordinary upgradable package, kelvra-dummy, three
// fake kernels and a meta-package that depends on the oldest. The kernel
// release cannot be changed in a container, so `uname` is a stand-in that
// names 6.1.0-2-amd64 (the suite says so), and `shutdown` is a recording
// stand-in: a real one would end the bed mid-suite. Everything else is real.
#include <gtest/gtest.h>

#include "testsupport/bed.hpp"

namespace kelvra::testing {
namespace {

constexpr const char* kCalls = "/run/kv-systemctl.log";
constexpr const char* kUname =
    "#!/bin/sh\nif [ \"$1\" = -r ]; then echo 6.1.0-2-amd64; else exec /usr/bin/uname \"$@\"; fi\n";
constexpr const char* kShutdown = "#!/bin/sh\necho \"shutdown $*\" >> /run/kv-shutdown.log\n";
constexpr const char* kNode = "hostname: bed.host.test\nroles: []\n";
// The suite's packages, whose versions, holds and marks a test may change.
constexpr const char* kPackages =
    "kv-hello kelvra-dummy linux-image-6.1.0-1-amd64 linux-image-6.1.0-2-amd64 linux-image-6.1.0-3-amd64 "
    "linux-image-amd64";

class MaintenanceInBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    bed.WriteFile("/usr/local/bin/uname", kUname, 0755);
    bed.WriteFile("/usr/local/sbin/shutdown", kShutdown, 0755);
    bed.WriteFile("/usr/local/sbin/systemctl",
                  std::string("#!/bin/sh\necho \"$*\" >> ") + kCalls + "\nexec /usr/bin/systemctl \"$@\"\n", 0755);
    // A flat repository of tiny packages; version 1.0 of each is installed
    // from it first, then 1.1 of the ordinary and the Kelvra package appear.
    bed.WriteFile("/srv/mkrepo.sh", R"(set -e
mk() {  # name version [depends]
  d=/srv/build/$1-$2; mkdir -p $d/DEBIAN $d/usr/share/doc/$1
  printf 'Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: t <t@t>\nDescription: test package\n' $1 $2 > $d/DEBIAN/control
  [ -z "$3" ] || echo "Depends: $3" >> $d/DEBIAN/control
  echo $1 > $d/usr/share/doc/$1/README
  dpkg-deb -Zgzip --build $d /srv/repo/$1_$2_all.deb >/dev/null
}
index() {
  cd /srv/repo; : > Packages
  for f in *.deb; do
    dpkg-deb -f $f >> Packages
    printf 'Filename: ./%s\nSize: %s\nSHA256: %s\n\n' $f $(stat -c %s $f) $(sha256sum $f | cut -d' ' -f1) >> Packages
  done
}
mkdir -p /srv/repo /srv/build
case "$1" in
  first)
    mk kv-hello 1.0; mk kelvra-dummy 1.0
    mk linux-image-6.1.0-1-amd64 6.1.1-1; mk linux-image-6.1.0-2-amd64 6.1.2-1; mk linux-image-6.1.0-3-amd64 6.1.3-1
    mk linux-image-amd64 1.0 linux-image-6.1.0-1-amd64 ;;
  second) mk kv-hello 1.1; mk kelvra-dummy 1.1 ;;
esac
index
)");
    BedResult r = bed.Sh(
        "set -e; mkdir -p /srv/aside; mv /etc/apt/sources.list /etc/apt/sources.list.d/* /srv/aside/ 2>/dev/null || true;"
        "echo 'deb [trusted=yes] file:/srv/repo ./' > /etc/apt/sources.list.d/kv-test.list;"
        "bash /srv/mkrepo.sh first; apt-get update -qq;"
        "apt-get install -y -qq kv-hello kelvra-dummy linux-image-6.1.0-1-amd64 linux-image-6.1.0-2-amd64 "
        "linux-image-6.1.0-3-amd64 linux-image-amd64 >/dev/null;"
        "bash /srv/mkrepo.sh second; apt-get update -qq");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    bed.WriteFile("/etc/kelvra/node.yaml", kNode);
  }

  // Each test starts from the suite's node record and leaves the packages as
  // it found them: an upgrade or a removal taken back from the flat
  // repository, the holds and the automatic marks as they were.
  void SetUp() override {
    bed().WriteFile("/etc/kelvra/node.yaml", kNode);
    installed_ = sh(std::string("dpkg-query -W -f '${db:Status-Status} ${Package}=${Version}\\n' ") + kPackages +
                    " 2>/dev/null | sed -n 's/^installed //p' | tr '\\n' ' '");
    holds_ = sh(std::string("apt-mark showhold ") + kPackages + " | tr '\\n' ' '");
    autos_ = sh(std::string("apt-mark showauto ") + kPackages + " | tr '\\n' ' '");
  }
  void TearDown() override {
    kelvctl({"maintenance", "disable"});
    bed().WriteFile("/usr/local/bin/uname", kUname, 0755);
    bed().WriteFile("/usr/local/sbin/shutdown", kShutdown, 0755);
    bed().WriteFile("/etc/kelvra/node.yaml", kNode);
    BedResult r = bed().Sh(std::string("set -e; apt-mark unhold ") + kPackages + " >/dev/null; " +
                           "apt-get install -y -qq --allow-downgrades " + installed_ + " >/dev/null; " +
                           "apt-mark manual " + kPackages + " >/dev/null; " +
                           (autos_.empty() ? "" : "apt-mark auto " + autos_ + " >/dev/null; ") +
                           (holds_.empty() ? "" : "apt-mark hold " + holds_ + " >/dev/null; ") +
                           "rm -f /run/kv-shutdown.log " + kCalls);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }

  static Bed& bed() { return Bed::Shared(); }
  static BedResult kelvctl(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(bed().Kelvctl());
    argv.insert(argv.end(), args.begin(), args.end());
    return bed().Exec(argv);
  }
  static std::string sh(const std::string& script) { return bed().Sh(script).out; }
  static std::string status() { return bed().ReadFile("/var/lib/kelvra/maintenance.yaml"); }
  static std::vector<std::string> takeCalls() {
    std::string log = bed().ReadFile(kCalls);
    bed().Sh(std::string("rm -f ") + kCalls);
    std::vector<std::string> out;
    for (size_t pos = 0; pos < log.size();) {
      size_t nl = log.find('\n', pos);
      out.push_back(log.substr(pos, nl - pos));
      pos = nl == std::string::npos ? log.size() : nl + 1;
    }
    return out;
  }
  // A window around the bed's current time, so that "now" lies inside.
  static std::string openWindow() {
    int hour = std::stoi(sh("date +%H"));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:00-%02d:00", (hour + 23) % 24, (hour + 2) % 24);
    return buf;
  }
  std::string installed_, holds_, autos_;

  static std::string closedWindow() {
    int hour = std::stoi(sh("date +%H"));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:00-%02d:00", (hour + 3) % 24, (hour + 5) % 24);
    return buf;
  }
};

TEST_F(MaintenanceInBed, EnableWritesTheFilesAndARunningTimerDisableKeepsTheHolds) {
  BedResult r = kelvctl({"maintenance", "enable", "--window", "22:30-01:00", "--autoremove", "off"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("OS updates: full, window 22:30-01:00, reboot notify, autoremove off"), std::string::npos)
      << r.out;
  EXPECT_EQ(sh("apt-mark showhold"), "kelvra-dummy\n");
  EXPECT_EQ(sh("systemctl is-enabled kelvra-maintenance.timer; systemctl is-active kelvra-maintenance.timer"),
            "enabled\nactive\n");
  EXPECT_EQ(sh("grep -h '^OnCalendar\\|^RandomizedDelaySec' /etc/systemd/system/kelvra-maintenance.timer"),
            "OnCalendar=*-*-* 22:30:00\nRandomizedDelaySec=60m\n");
  EXPECT_EQ(sh("grep -A2 '^maintenance:' /etc/kelvra/node.yaml"),
            "maintenance:\n    os_updates: full\n    window: 22:30-01:00\n");
  EXPECT_NE(bed().ReadFile("/etc/kelvra/node.yaml").find("autoremove: false"), std::string::npos);
  // The units as systemd reads them, with the binary they name in place.
  EXPECT_EQ(bed().Sh("ln -sf " + bed().Kelvctl() +
                     " /usr/bin/kelvctl && systemd-analyze verify /etc/systemd/system/kelvra-maintenance.timer "
                     "/etc/systemd/system/kelvra-maintenance.service 2>&1")
                .out,
            "");
  BedResult status = kelvctl({"maintenance", "show"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("timer         enabled, next run "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("pending       1 package(s): kv-hello\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("kelvra        1 package(s) held back"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("kernel        running 6.1.0-2-amd64, keeping 6.1.0-2-amd64, 6.1.0-3-amd64\n"
                            "              removable: 6.1.0-1-amd64 (kelvctl maintenance clean)\n"
                            "reboot        REQUIRED — kernel 6.1.0-3-amd64 is installed, 6.1.0-2-amd64 is running"),
            std::string::npos)
      << status.out;

  // Nothing changed: no daemon-reload, the timer is only looked at.
  takeCalls();
  ASSERT_EQ(kelvctl({"maintenance", "enable"}).status, 0);
  for (const auto& c : takeCalls()) EXPECT_EQ(c.find("daemon-reload"), std::string::npos) << c;
  EXPECT_NE(bed().ReadFile("/etc/kelvra/node.yaml").find("autoremove: false"), std::string::npos);
  // Only apt's files changed: apt reads them itself, systemd is not reloaded.
  sh("rm /etc/apt/apt.conf.d/51kelvra-packages /etc/apt/apt.conf.d/53kelvra-periodic");
  ASSERT_EQ(kelvctl({"maintenance", "enable"}).status, 0);
  for (const auto& c : takeCalls()) EXPECT_EQ(c.find("daemon-reload"), std::string::npos) << c;
  EXPECT_EQ(sh("ls /etc/apt/apt.conf.d/ | grep '^5.kelvra'"),
            "51kelvra-packages\n52kelvra-window\n53kelvra-periodic\n");

  // A window that does not parse is refused and nothing is saved.
  BedResult bad = kelvctl({"maintenance", "enable", "--window", "7:00-9:00"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("invalid window \"7:00-9:00\": \"7:00\" is not HH:MM"), std::string::npos) << bad.err;
  EXPECT_NE(bed().ReadFile("/etc/kelvra/node.yaml").find("window: 22:30-01:00"), std::string::npos);

  r = kelvctl({"maintenance", "disable"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("ls /etc/apt/apt.conf.d/ | grep '^5.kelvra'; ls /etc/systemd/system | grep kelvra-maint; true"),
            "51kelvra-packages\n");
  EXPECT_EQ(sh("apt-mark showhold"), "kelvra-dummy\n");
  EXPECT_NE(bed().ReadFile("/etc/kelvra/node.yaml").find("window: 22:30-01:00"), std::string::npos);
  EXPECT_NE(bed().ReadFile("/etc/kelvra/node.yaml").find("os_updates: \"off\""), std::string::npos)
      << bed().ReadFile("/etc/kelvra/node.yaml");
}

TEST_F(MaintenanceInBed, SkipsOutsideTheWindowAndWithUpdatesOff) {
  ASSERT_EQ(kelvctl({"maintenance", "disable"}).status, 0);
  BedResult off = kelvctl({"maintenance", "run"}, {"KELVRA_MAINTENANCE_TRIGGER=timer"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_NE(off.out.find("skipped: OS updates are disabled (maintenance.os_updates: off) — kelvctl maintenance enable"),
            std::string::npos)
      << off.out;
  EXPECT_NE(status().find("trigger: timer\naction: run\nmode: \"off\"\nskipped: "), std::string::npos) << status();

  const std::string closed = closedWindow();
  ASSERT_EQ(kelvctl({"maintenance", "enable", "--window", closed}).status, 0);
  BedResult outside = kelvctl({"maintenance", "run"});
  ASSERT_EQ(outside.status, 0) << outside.err;
  EXPECT_NE(outside.out.find("skipped: outside the maintenance window (" + closed + "); run it anyway with --now"),
            std::string::npos)
      << outside.out;
  EXPECT_NE(status().find("trigger: manual\n"), std::string::npos) << status();
  EXPECT_EQ(sh("dpkg-query -W -f '${Version}' kv-hello"), "1.0");
}

TEST_F(MaintenanceInBed, ARunUpgradesOnlyTheOrdinaryPackageAndKeepsTheKernelsItMust) {
  ASSERT_EQ(kelvctl({"maintenance", "enable", "--window", openWindow(), "--autoremove", "on"}).status, 0);
  BedResult dry = kelvctl({"maintenance", "run", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("\nrun (dry run — nothing was changed)\nupgraded: kv-hello\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("[kelvra] dry run: using the package lists as they are, not refreshing them\n"),
            std::string::npos)
      << dry.out;
  EXPECT_NE(status().find("dry_run: true\n"), std::string::npos) << status();
  EXPECT_EQ(sh("dpkg-query -W -f '${Version}' kv-hello"), "1.0");

  BedResult r = kelvctl({"maintenance", "run"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(sh("dpkg-query -W -f '${Version}' kv-hello"), "1.1");
  EXPECT_EQ(sh("dpkg-query -W -f '${Version}' kelvra-dummy"), "1.0");
  // The meta-package still needs the old kernel: the purge is skipped whole.
  EXPECT_NE(r.out.find("warning: kernel cleanup would also remove linux-image-amd64 — skipped, remove them by hand "
                       "if that is what you want"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("kernels kept: 6.1.0-2-amd64 6.1.0-3-amd64"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("reboot required (kernel 6.1.0-3-amd64 is installed, 6.1.0-2-amd64 is running) — not "
                       "rebooting (reboot policy)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(sh("dpkg-query -W -f '${Status}' linux-image-6.1.0-1-amd64"), "install ok installed");
  EXPECT_NE(status().find("upgraded:\n    - kv-hello\n"), std::string::npos) << status();
  EXPECT_EQ(bed().ReadFile("/run/kv-shutdown.log"), "");
}

TEST_F(MaintenanceInBed, CleanGuardsAndThePurge) {
  // autoremove would take a Kelvra package (clean holds nothing itself).
  ASSERT_EQ(bed().Sh("apt-mark unhold kelvra-dummy && apt-mark auto kelvra-dummy").status, 0);
  BedResult r = kelvctl({"maintenance", "clean", "--no-kernels"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("warning: autoremove wanted to remove kelvra-dummy, a Kelvra package — skipped the whole step"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(sh("dpkg-query -W -f '${Status}' kelvra-dummy"), "install ok installed");
  ASSERT_EQ(bed().Sh("apt-mark manual kelvra-dummy").status, 0);

  // Neither step: no apt command at all, the reboot state and the record all the same.
  r = kelvctl({"maintenance", "clean", "--no-kernels", "--no-packages"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("kernels"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("reboot required (kernel 6.1.0-3-amd64 is installed"), std::string::npos) << r.out;
  EXPECT_NE(status().find("action: clean\n"), std::string::npos) << status();

  // Without the meta-package the oldest kernel is free to go; while it is the
  // running one, autoremove wanting it skips the whole step.
  ASSERT_EQ(bed().Sh("dpkg -r linux-image-amd64 >/dev/null && apt-mark auto linux-image-6.1.0-1-amd64").status, 0);
  bed().WriteFile("/usr/local/bin/uname",
                  "#!/bin/sh\nif [ \"$1\" = -r ]; then echo 6.1.0-1-amd64; else exec /usr/bin/uname \"$@\"; fi\n", 0755);
  r = kelvctl({"maintenance", "clean", "--no-kernels"});
  bed().WriteFile("/usr/local/bin/uname", kUname, 0755);
  EXPECT_NE(r.out.find("warning: autoremove wanted to remove kernel package linux-image-6.1.0-1-amd64, which the "
                       "retention rule keeps — skipped the whole step"),
            std::string::npos)
      << r.out;
  ASSERT_EQ(bed().Sh("apt-mark manual linux-image-6.1.0-1-amd64").status, 0);

  r = kelvctl({"maintenance", "clean", "--no-packages"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("kernels removed: 6.1.0-1-amd64\nkernels kept: 6.1.0-2-amd64 6.1.0-3-amd64"), std::string::npos)
      << r.out;
  EXPECT_EQ(sh("dpkg-query -W -f '${Status}' linux-image-6.1.0-1-amd64 2>/dev/null; true"), "");
}

TEST_F(MaintenanceInBed, AutoRebootInsideTheWindowSchedulesOne) {
  ASSERT_EQ(kelvctl({"maintenance", "enable", "--window", openWindow(), "--reboot", "auto", "--autoremove", "off"})
                .status,
            0);
  bed().Sh("rm -f /run/kv-shutdown.log");
  BedResult r = kelvctl({"maintenance", "run"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bed().ReadFile("/run/kv-shutdown.log"), "shutdown -r +1 Kelvra maintenance: reboot after an OS update\n");
  EXPECT_NE(r.out.find("— scheduled"), std::string::npos) << r.out;
  EXPECT_NE(status().find("rebooted: true"), std::string::npos) << status();
  // The stand-in fails: a warning, no reboot recorded.
  bed().WriteFile("/usr/local/sbin/shutdown", "#!/bin/sh\nexit 1\n", 0755);
  r = kelvctl({"maintenance", "run"});
  EXPECT_EQ(status().find("rebooted: true"), std::string::npos) << status();
  EXPECT_NE((r.out + r.err).find("could not schedule the reboot"), std::string::npos) << r.out << r.err;
  bed().WriteFile("/usr/local/sbin/shutdown", kShutdown, 0755);
  ASSERT_EQ(kelvctl({"maintenance", "disable"}).status, 0);
}

}  // namespace
}  // namespace kelvra::testing
