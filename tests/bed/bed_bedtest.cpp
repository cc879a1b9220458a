// The daemon test bed itself: a real systemd boots, runs units, drop-ins,
// slices and sockets, and leaves nothing behind on the host.
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::testing {
namespace {

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// systemctl show -p NAME --value UNIT
std::string Show(Bed& bed, const std::string& unit, const std::string& prop) {
  return Trim(bed.Exec({"systemctl", "show", "-p", prop, "--value", unit}).out);
}

TEST(Bed, BootsARealSystemd) {
  Bed& bed = Bed::Shared();
  std::cerr << "bed booted in " << bed.BootSeconds() << " s\n";
  BedResult state = bed.Exec({"systemctl", "is-system-running"});
  EXPECT_TRUE(Trim(state.out) == "running" || Trim(state.out) == "degraded") << state.out << state.err;
  EXPECT_EQ(Trim(bed.ReadFile("/proc/1/comm")), "systemd");
  // The build directory is there, read-only; the kelvctl the tests run is
  // the build's, and runs also where a session cage or a unit's sandbox
  // covers /tmp, /home and the checkout's own path. A checkout under /home
  // is not among the bed's homes, where its node would take it for an
  // account's.
  EXPECT_NE(bed.Sh("touch " + bed.BuildDir() + "/.kb-write-probe").status, 0);
  EXPECT_EQ(bed.Exec({"test", bed.Kelvctl(), "-ef", bed.BuildDir() + "/src/app/kelvctl"}).status, 0) << bed.Kelvctl();
  const std::string hostBuild = testing::BuildDir();
  const bool ownPath = bed.BuildDir() == hostBuild;
  EXPECT_EQ(bed.Exec({"test", "-e", hostBuild}).status == 0, ownPath) << hostBuild;
  if (hostBuild.starts_with("/home/")) {
    EXPECT_FALSE(ownPath) << "the bed sees " << hostBuild << " among its homes";
  }
  BedResult caged = bed.Sh("unshare -m sh -c 'for d in " + std::string(ownPath ? hostBuild : "") +
                           " /tmp /home; do mount -t tmpfs cage $d || exit; done; " + bed.Kelvctl() +
                           " version >/dev/null && echo ran'");
  EXPECT_EQ(caged.out, "ran\n") << caged.err;
  // Its network is its own: loopback only.
  BedResult links = bed.Sh("ls /sys/class/net");
  EXPECT_EQ(Trim(links.out), "lo") << links.out;
  // Its root stands as deep as the kernel stacks overlays, as over an image
  // on an overlay: one more, laid by a test, is refused on every machine.
  BedResult stacked = bed.Sh(
      "mkdir -p /tmp/stack/up /tmp/stack/work && unshare -m mount -t overlay "
      "-o lowerdir=/etc,upperdir=/tmp/stack/up,workdir=/tmp/stack/work overlay /etc");
  EXPECT_NE(stacked.status, 0) << stacked.out;
  EXPECT_NE(stacked.err.find("wrong fs type"), std::string::npos) << stacked.err;
}

TEST(Bed, ExecGivesStatusOutputAndInput) {
  Bed& bed = Bed::Shared();
  BedResult r = bed.Exec({"sh", "-c", "read l; echo \"got $l\"; echo oops >&2; exit 3"}, "x y\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "got x y\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_EQ(bed.Sh("id -u").out, "0\n");
  bed.WriteFile("/etc/kb/secret.conf", "a 'quoted' line\n", 0600);
  EXPECT_EQ(bed.ReadFile("/etc/kb/secret.conf"), "a 'quoted' line\n");
  EXPECT_EQ(bed.Sh("stat -c %a /etc/kb/secret.conf").out, "600\n");
  EXPECT_EQ(bed.ReadFile("/etc/kb/missing"), "");
}

TEST(Bed, UnitEnabledStartedAndDropInAfterDaemonReload) {
  Bed& bed = Bed::Shared();
  bed.WriteFile("/etc/systemd/system/kb-hello.service",
                "[Unit]\nDescription=test bed hello\n[Service]\nType=simple\n"
                "Environment=GREETING=hello\n"
                "ExecStart=/bin/sh -c 'echo \"$GREETING\" > /run/kb-hello; exec sleep infinity'\n"
                "[Install]\nWantedBy=multi-user.target\n");
  ASSERT_EQ(bed.Exec({"systemctl", "daemon-reload"}).status, 0);
  BedResult en = bed.Exec({"systemctl", "enable", "--now", "kb-hello.service"});
  ASSERT_EQ(en.status, 0) << en.err << bed.Diagnose("kb-hello.service");
  EXPECT_EQ(Trim(bed.Exec({"systemctl", "is-enabled", "kb-hello.service"}).out), "enabled");
  EXPECT_EQ(Trim(bed.Exec({"systemctl", "is-active", "kb-hello.service"}).out), "active");
  EXPECT_EQ(bed.Sh("for i in $(seq 50); do [ -s /run/kb-hello ] && break; sleep 0.1; done; cat /run/kb-hello").out,
            "hello\n");

  bed.WriteFile("/etc/systemd/system/kb-hello.service.d/10-greeting.conf", "[Service]\nEnvironment=GREETING=drop-in\n");
  // Before daemon-reload systemd still has the old definition.
  EXPECT_EQ(Show(bed, "kb-hello.service", "DropInPaths"), "");
  ASSERT_EQ(bed.Exec({"systemctl", "daemon-reload"}).status, 0);
  EXPECT_NE(Show(bed, "kb-hello.service", "DropInPaths").find("10-greeting.conf"), std::string::npos);
  BedResult re = bed.Exec({"systemctl", "restart", "kb-hello.service"});
  ASSERT_EQ(re.status, 0) << bed.Diagnose("kb-hello.service");
  EXPECT_EQ(bed.Sh("for i in $(seq 50); do grep -q drop-in /run/kb-hello && break; sleep 0.1; done; cat /run/kb-hello")
                .out,
            "drop-in\n")
      << bed.Diagnose("kb-hello.service");
  bed.Exec({"systemctl", "disable", "--now", "kb-hello.service"});
}

// The kernel here keeps memory, cpu and pids on cgroup v1, read-only in the
// bed: the limits reach systemd (and show), but are not enforced.
TEST(Bed, SlicePropertiesReachSystemd) {
  Bed& bed = Bed::Shared();
  bed.WriteFile("/etc/systemd/system/kb-accounts.slice",
                "[Slice]\nMemoryMax=64M\nCPUQuota=50%\nTasksMax=32\n");
  bed.WriteFile("/etc/systemd/system/kb-sleeper.service",
                "[Service]\nSlice=kb-accounts.slice\nExecStart=/bin/sleep infinity\n");
  ASSERT_EQ(bed.Exec({"systemctl", "daemon-reload"}).status, 0);
  BedResult st = bed.Exec({"systemctl", "start", "kb-sleeper.service"});
  ASSERT_EQ(st.status, 0) << bed.Diagnose("kb-sleeper.service");
  EXPECT_EQ(Show(bed, "kb-accounts.slice", "MemoryMax"), std::to_string(64 * 1024 * 1024));
  EXPECT_EQ(Show(bed, "kb-accounts.slice", "CPUQuotaPerSecUSec"), "500ms");
  EXPECT_EQ(Show(bed, "kb-accounts.slice", "TasksMax"), "32");
  EXPECT_EQ(Show(bed, "kb-accounts.slice", "ActiveState"), "active");
  EXPECT_EQ(Show(bed, "kb-sleeper.service", "ControlGroup"), "/kb.slice/kb-accounts.slice/kb-sleeper.service");
  // A transient unit placed in the slice runs there, with the unit's settings.
  BedResult in = bed.RunUnit({"sh", "-c", "read l; echo \"$l $KB\"; grep -c kb-accounts.slice /proc/self/cgroup"},
                             {"Slice=kb-accounts.slice", "Environment=KB=unit"}, "hi\n");
  EXPECT_EQ(in.status, 0) << in.err;
  EXPECT_TRUE(in.out.starts_with("hi unit\n")) << in.out;
  EXPECT_NE(in.out, "hi unit\n0\n") << "not in the slice's cgroup";
  EXPECT_EQ(bed.RunUnit({"false"}).status, 1);
  bed.Exec({"systemctl", "stop", "kb-sleeper.service"});
}

TEST(Bed, SocketActivatedServiceAnswersInsideOnly) {
  Bed& bed = Bed::Shared();
  bed.WriteFile("/etc/systemd/system/kb-echo.socket",
                "[Socket]\nListenStream=127.0.0.1:7077\nAccept=yes\n[Install]\nWantedBy=sockets.target\n");
  bed.WriteFile("/etc/systemd/system/kb-echo@.service",
                "[Service]\nStandardInput=socket\nStandardOutput=socket\n"
                "ExecStart=/bin/sh -c 'read line; echo \"pong $line\"'\n");
  ASSERT_EQ(bed.Exec({"systemctl", "daemon-reload"}).status, 0);
  ASSERT_EQ(bed.Exec({"systemctl", "enable", "--now", "kb-echo.socket"}).status, 0) << bed.Diagnose("kb-echo.socket");
  // Nothing runs until the first connection.
  EXPECT_EQ(bed.Sh("systemctl list-units --no-legend 'kb-echo@*' | wc -l").out, "0\n");
  const std::string ask = "exec 3<>/dev/tcp/127.0.0.1/7077 && echo ping >&3 && timeout 5 head -n1 <&3";
  BedResult inside = bed.Sh(ask);
  EXPECT_EQ(inside.out, "pong ping\n") << inside.err << bed.Diagnose("kb-echo.socket");
  // The host reaches it only through the bed's network namespace.
  BedResult via = bed.HostNet({"bash", "-c", ask});
  EXPECT_EQ(via.out, "pong ping\n") << via.err;
  EXPECT_NE(system("timeout 2 bash -c 'exec 3<>/dev/tcp/127.0.0.1/7077' 2>/dev/null"), 0)
      << "the bed's socket is reachable from the host's own network";
}

bool Alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH); }

TEST(Bed, ShutdownLeavesNothingOnTheHost) {
  Bed bed;
  ASSERT_EQ(bed.Exec({"systemctl", "start", "cron.service"}).status, 0) << bed.Diagnose("cron.service");
  pid_t leader = bed.Leader(), nspawn = bed.Nspawn();
  std::vector<std::string> cgroups = bed.HostCgroups();
  ASSERT_FALSE(cgroups.empty());
  for (const auto& cg : cgroups) EXPECT_TRUE(std::filesystem::is_directory(cg)) << cg;
  EXPECT_TRUE(Alive(leader));
  EXPECT_TRUE(Alive(nspawn));

  bed.Down();
  EXPECT_FALSE(Alive(leader));
  EXPECT_FALSE(Alive(nspawn));
  for (const auto& cg : cgroups) EXPECT_FALSE(std::filesystem::exists(cg)) << cg << " left on the host";
  // No mount of the bed in the host's namespace, and no process left from the
  // image (a process of the bed has its root in the image or its overlay).
  std::string mounts = ReadFile("/proc/self/mountinfo");
  EXPECT_EQ(mounts.find(bed.ImageRoot()), std::string::npos) << mounts;
  EXPECT_EQ(mounts.find(bed.Name()), std::string::npos) << mounts;
  for (const auto& p : std::filesystem::directory_iterator("/proc")) {
    std::string cg = ReadFile(p.path().string() + "/cgroup");
    EXPECT_EQ(cg.find("kelvra-bed-" + bed.Name() + "/"), std::string::npos) << p.path();
  }
  EXPECT_EQ(bed.Exec({"true"}).status, -1);
}

// Debian 13's systemd 257 boots only on the unified cgroup hierarchy; its
// image has the newer Dovecot, MariaDB, PostgreSQL and Postfix.
TEST(Bed, TrixieImageBootsWithTheNewerDaemons) {
  Bed bed("trixie");
  std::cerr << "trixie bed booted in " << bed.BootSeconds() << " s\n";
  BedResult state = bed.Exec({"systemctl", "is-system-running"});
  EXPECT_TRUE(Trim(state.out) == "running" || Trim(state.out) == "degraded") << state.out << state.err;
  EXPECT_TRUE(bed.Exec({"dovecot", "--version"}).out.starts_with("2.4.")) << bed.Exec({"dovecot", "--version"}).out;
  EXPECT_NE(bed.Exec({"mariadb", "--version"}).out.find("11.8."), std::string::npos);
  EXPECT_TRUE(bed.Exec({"postconf", "-h", "mail_version"}).out.starts_with("3.10."));
  BedResult up = bed.Exec({"systemctl", "start", "dovecot.service", "postgresql@17-main.service"});
  EXPECT_EQ(up.status, 0) << up.err << bed.Diagnose("dovecot.service") << bed.Diagnose("postgresql@17-main.service");
  EXPECT_EQ(bed.Exec({"doveconf", "-n"}).status, 0);
  BedResult pg = bed.Exec({"runuser", "-u", "postgres", "--", "psql", "-Atc", "show server_version_num"});
  EXPECT_TRUE(pg.out.starts_with("17")) << pg.out << pg.err;
  bed.Down();
  for (const auto& cg : bed.HostCgroups()) EXPECT_FALSE(std::filesystem::exists(cg)) << cg;
}

TEST(Bed, VerifyUnitsReportsComplaints) {
  Bed& bed = Bed::Shared();
  TempDir dir;
  // nginx exists in the image only: its ExecStart resolves against the image.
  WriteFile(dir.path() + "/kb-good.service",
            "[Unit]\nDescription=good\n[Service]\nExecStart=/usr/sbin/nginx -g 'daemon off;'\n");
  WriteFile(dir.path() + "/kb-good.service.d/10-limits.conf", "[Service]\nLimitNOFILE=4096\n");
  WriteFile(dir.path() + "/kb-bad.service",
            "[Unit]\nDescription=bad\n[Service]\nExecStart=/usr/bin/kb-no-such-binary\nFrobnicate=yes\n");
  EXPECT_EQ(bed.VerifyUnits({dir.path() + "/kb-good.service", dir.path() + "/kb-good.service.d/10-limits.conf"}), "");
  WriteFile(dir.path() + "/kb-good.service.d/20-typo.conf", "[Service]\nLimitNOFILES=1\n");
  std::string dropin =
      bed.VerifyUnits({dir.path() + "/kb-good.service", dir.path() + "/kb-good.service.d/20-typo.conf"});
  EXPECT_NE(dropin.find(dir.path() + "/kb-good.service.d/20-typo.conf:2: Unknown key"), std::string::npos) << dropin;
  std::string bad = bed.VerifyUnits({dir.path() + "/kb-bad.service"});
  EXPECT_NE(bad.find(dir.path() + "/kb-bad.service:5: Unknown key 'Frobnicate'"), std::string::npos) << bad;
  EXPECT_NE(bad.find("kb-no-such-binary"), std::string::npos) << bad;
}

}  // namespace
}  // namespace kelvra::testing
