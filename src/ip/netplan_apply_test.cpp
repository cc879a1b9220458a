// The netplan step against the machine's real network stack: the process
// moves into a network namespace of its own (once, for the rest of the test
// program) with a veth pair carrying the management addresses and the
// default routes of both families, since this kernel has no dummy driver.
// `netplan`, `systemd-run` and `systemctl` are recording stand-ins on the
// front of PATH: this machine has no netplan and no systemd as PID 1 (the
// bed test applies for real). A stand-in fails when a file "fail-<word>"
// exists beside it and runs the shell file "on-<word>" when there is one,
// so `netplan apply` can really add an address or drop a route. `ip` is the
// real one.
#include "ip/netplan.hpp"
#include "ip/ip_testing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "opreg/ctx.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::ip {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The default routes as the tests start them.
void resetNetwork() {
  sh("ip addr del 192.0.2.20/24 dev k0; ip addr del 192.0.2.21/24 dev k0");
  sh("ip route replace default via 192.0.2.1 dev k0");
  sh("ip -6 route replace default via 2001:db8::1 dev k0");
}

// A clock that moves only when the verification sleeps.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  std::vector<std::chrono::milliseconds> sleeps;
};

class NetplanStep : public ::testing::Test {
 public:
  void SetUp() override {
    if (std::string why = ownNetwork(); !why.empty()) GTEST_SKIP() << why;
    resetNetwork();
    bin = root.path() + "/bin";
    makeStandIns();
    path = std::getenv("PATH");
    ::setenv("PATH", (bin + ":" + path).c_str(), 1);
    fs::create_directories(paths::At("/etc/netplan"));
    saved = verifyClock();
    verifyClock() = {[this] { return clock.t; },
                     [this](std::chrono::milliseconds d) {
                       clock.sleeps.push_back(d);
                       clock.t += d;
                     }};
    ctx.Log = [this](const std::string& l) { lines.push_back(l); };
    ctx.Warn = [this](const std::string& l) { lines.push_back("W " + l); };
    node.IPv4 = "192.0.2.10";
    node.IPs = {{.Address = "192.0.2.10", .Prefix = 24, .Iface = "k0", .Type = "shared", .Primary = true},
                {.Address = "192.0.2.20", .Iface = "k0", .Type = "shared"}};
  }
  void TearDown() override {
    if (!path.empty()) ::setenv("PATH", path.c_str(), 1);
    if (saved.now) verifyClock() = saved;
  }
  // The stand-ins afresh: no log, no fail- or on- files.
  void makeStandIns() {
    fs::remove_all(bin);
    for (const char* tool : {"netplan", "systemd-run", "systemctl"}) {
      const std::string path = bin + "/" + tool;
      testing::WriteFile(path, "#!/bin/sh\n"
                               "d=$(dirname \"$0\"); w=$(basename \"$0\"); [ \"$w\" = netplan ] && w=$1\n"
                               "echo \"$(basename \"$0\") $*\" >>\"$d/log\"\n"
                               "[ -f \"$d/on-$w\" ] && sh \"$d/on-$w\"\n"
                               "if [ -f \"$d/fail-$w\" ]; then echo \"$w broke\" >&2; exit 1; fi\n"
                               "exit 0\n");
      ::chmod(path.c_str(), 0755);
    }
  }
  std::string log() {
    std::string l = testing::ReadFile(bin + "/log");
    fs::remove(bin + "/log");
    return l;
  }
  void when(const std::string& word, const std::string& script) { testing::WriteFile(bin + "/on-" + word, script); }
  void fail(const std::string& word) { testing::WriteFile(bin + "/fail-" + word, ""); }
  std::string live() { return testing::ReadFile(netplanLiveFile()); }
  bool liveExists() { return fs::exists(netplanLiveFile()); }

  testing::ScopedRoot root;
  std::string bin, path;
  FakeClock clock;
  VerifyClock saved;
  opreg::Ctx ctx;
  std::vector<std::string> lines;
  state::NodeState node;
};

const std::string kArm =
    "systemctl stop kelvra-netplan-rollback.timer\n"
    "systemctl reset-failed kelvra-netplan-rollback.timer kelvra-netplan-rollback.service\n";

TEST_F(NetplanStep, AppliesUnderTheTimerAndChecksTheResult) {
  testing::WriteFile(netplanLiveFile(), "old file\n");
  when("apply", "ip addr add 192.0.2.20/24 dev k0");
  base::Error e = applyNetplan(ctx, node, "new file\n");
  ASSERT_FALSE(e) << e.Message();
  const std::string prev = netplanPreviousFile(), lf = netplanLiveFile();
  EXPECT_EQ(log(), "netplan try --config-file " + netplanStagedFile() + " --timeout 5\n" + kArm +
                       "systemd-run --collect --unit kelvra-netplan-rollback --on-active=90 --timer-property=AccuracySec=1s /bin/sh -c cp " + prev +
                       " " + lf + " && chmod 600 " + lf + "; netplan apply\n"
                       "netplan generate\nnetplan apply\n" +
                       kArm);
  EXPECT_EQ(live(), "new file\n");
  EXPECT_EQ(testing::ReadFile(prev), "old file\n");
  EXPECT_EQ(testing::ReadFile(netplanStagedFile()), "new file\n");
  for (const std::string& f : {lf, prev, netplanStagedFile()}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"netplan try accepted the configuration and rolled itself back",
                                             "network: 1 extra address(es) configured, management address intact"}));
  EXPECT_TRUE(clock.sleeps.empty());
}

// Everything that goes wrong after the timer is armed puts the previous file
// back (or removes the file when there was none), applies it and disarms.
TEST_F(NetplanStep, FailuresRollBack) {
  const std::string kWhy = "rolling the network configuration back: ";
  struct Case {
    std::string name;
    bool previous;
    std::function<void(NetplanStep&)> arrange;
    std::string error;
    std::string tail;  // the commands after the arm
  };
  const std::vector<Case> cases = {
      {"generate", true, [](NetplanStep& t) { t.fail("generate"); },
       "netplan generate failed: netplan generate: exit status 1\ngenerate broke\n", "netplan generate\n"},
      {"apply", false, [](NetplanStep& t) { t.fail("apply"); },
       "netplan apply failed: netplan apply: exit status 1\napply broke\n", "netplan generate\nnetplan apply\n"},
      {"route", true, [](NetplanStep& t) { t.when("apply", "ip addr add 192.0.2.20/24 dev k0; ip route del default"); },
       "the IPv4 default route disappeared", "netplan generate\nnetplan apply\n"},
      {"missing", false, [](NetplanStep&) {}, "address(es) not configured after apply: 192.0.2.20",
       "netplan generate\nnetplan apply\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetNetwork();
    makeStandIns();
    fs::remove(netplanLiveFile());
    if (c.previous) testing::WriteFile(netplanLiveFile(), "old file\n");
    lines.clear();
    c.arrange(*this);
    base::Error e = applyNetplan(ctx, node, "new file\n");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), c.error);
    std::string l = log();
    EXPECT_THAT(l, HasSubstr(kArm + "systemd-run "));
    EXPECT_TRUE(l.ends_with(c.tail + "netplan apply\n" + kArm)) << l;
    if (c.previous)
      EXPECT_EQ(live(), "old file\n");
    else
      EXPECT_FALSE(liveExists());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "W " + kWhy + c.error + "\n");
  }
}

TEST_F(NetplanStep, ARefusedTryChangesNothing) {
  testing::WriteFile(netplanLiveFile(), "old file\n");
  fail("try");
  base::Error e = applyNetplan(ctx, node, "new file\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "netplan refused the new addresses (nothing was changed): netplan try --config-file " +
                             netplanStagedFile() + " --timeout 5: exit status 1\ntry broke\n");
  EXPECT_EQ(log(), "netplan try --config-file " + netplanStagedFile() + " --timeout 5\n");
  EXPECT_EQ(live(), "old file\n");
  EXPECT_TRUE(lines.empty());
}

TEST_F(NetplanStep, ATimerThatCannotBeArmedIsAWarning) {
  fail("systemd-run");
  when("apply", "ip addr add 192.0.2.20/24 dev k0");
  base::Error e = applyNetplan(ctx, node, "new file\n");
  ASSERT_FALSE(e) << e.Message();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[1], HasSubstr("W the network rollback timer could not be armed"));
  EXPECT_THAT(lines[1], HasSubstr("exit status 1\nsystemd-run broke"));
  EXPECT_EQ(live(), "new file\n");
}

TEST_F(NetplanStep, TheReconcileStep) {
  // Only management entries, all live, no live file: the rendered copy goes,
  // netplan is not run, nothing is logged.
  node.IPs.resize(1);
  testing::WriteFile(netplanRenderedFile(), "stale\n");
  ASSERT_FALSE(reconcileNetwork(ctx, node));
  EXPECT_FALSE(fs::exists(netplanRenderedFile()));
  EXPECT_EQ(log(), "");
  EXPECT_TRUE(lines.empty());

  // A leftover live file: removed without a try, and the node checked.
  testing::WriteFile(netplanLiveFile(), "leftover\n");
  ASSERT_FALSE(reconcileNetwork(ctx, node));
  EXPECT_FALSE(liveExists());
  EXPECT_EQ(testing::ReadFile(netplanPreviousFile()), "leftover\n");
  EXPECT_THAT(log(), HasSubstr("/bin/sh -c cp " + netplanPreviousFile() + " "));  // the timer's restore
  EXPECT_EQ(lines, std::vector<std::string>{"network: 0 extra address(es) configured, management address intact"});

  // An extra address: rendered, applied; then nothing more to do.
  lines.clear();
  node.IPs.push_back({.Address = "192.0.2.20", .Iface = "k0", .Type = "shared"});
  when("apply", "ip addr add 192.0.2.20/24 dev k0");
  ASSERT_FALSE(reconcileNetwork(ctx, node));
  auto text = renderNetplan(node);
  ASSERT_TRUE(text);
  EXPECT_EQ(testing::ReadFile(netplanRenderedFile()), *text);
  EXPECT_EQ(live(), *text);
  EXPECT_THAT(log(), HasSubstr("netplan apply"));
  ASSERT_FALSE(reconcileNetwork(ctx, node));
  EXPECT_EQ(log(), "");

  // The file matches but a tracked address went missing: applied again.
  sh("ip addr del 192.0.2.20/24 dev k0");
  ASSERT_FALSE(reconcileNetwork(ctx, node));
  EXPECT_THAT(log(), HasSubstr("netplan generate\nnetplan apply\n"));

  // The primary marks brought up to date are saved.
  node.IPs[0].Primary = false;
  ASSERT_FALSE(reconcileNetwork(ctx, node));
  EXPECT_TRUE(node.IPs[0].Primary);
  EXPECT_THAT(testing::ReadFile(paths::At("/etc/kelvra/node.yaml")), HasSubstr("primary: true"));
}

TEST_F(NetplanStep, WithoutNetplanTheAddressesAreOnlyTracked) {
  node.IPs.push_back({.Address = "192.0.2.21", .Type = "shared"});
  fs::remove_all(paths::At("/etc/netplan"));
  ASSERT_FALSE(netplanAvailable());
  ASSERT_FALSE(reconcileNetwork(ctx, node));
  EXPECT_EQ(log(), "");
  EXPECT_THAT(testing::ReadFile(netplanRenderedFile()), HasSubstr("- \"192.0.2.21/24\""));
  for (const auto& [path, mode] : {std::pair{netplanRenderedFile(), 0600u}, {base::DirOf(netplanRenderedFile()), 0700u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }
  EXPECT_EQ(lines, std::vector<std::string>{"W this node is not configured by netplan; 2 extra address(es) are "
                                            "tracked in /etc/kelvra but not configured on an interface\n"});
  fs::create_directories(paths::At("/etc/netplan"));
  EXPECT_TRUE(netplanAvailable());
}

TEST_F(NetplanStep, AnExtraAddressWithoutInterfaceFails) {
  node.IPv4 = "192.0.2.250";  // on no interface
  node.IPs = {{.Address = "192.0.2.250", .Type = "shared", .Primary = true}, {.Address = "192.0.2.21", .Type = "shared"}};
  base::Error e = reconcileNetwork(ctx, node);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "no interface known for 192.0.2.21 \xE2\x80\x94 add it again with --iface <name>");
  EXPECT_FALSE(fs::exists(netplanRenderedFile()));
  EXPECT_EQ(log(), "");
}

TEST_F(NetplanStep, DefaultRoutesAndTheVerdictsInOrder) {
  DefaultRoutes r = defaultRoutes();
  EXPECT_TRUE(r.v4);
  EXPECT_TRUE(r.v6);
  struct Case {
    std::string name, drop;
    std::vector<state::NodeIP> extra;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"both routes gone", "ip route del default; ip -6 route del default", {{.Address = "192.0.2.99"}},
       "the IPv4 default route disappeared"},
      {"v6 route gone", "ip -6 route del default", {{.Address = "192.0.2.99"}}, "the IPv6 default route disappeared"},
      {"extras missing", "", {{.Address = "192.0.2.99"}, {.Address = "2001:db8::99"}},
       "address(es) not configured after apply: 192.0.2.99, 2001:db8::99"},
      {"management first", "ip route del default", {{.Address = "192.0.2.99"}},
       "the management address 2001:db8::77 is no longer configured"},
      {"all there", "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetNetwork();
    if (!c.drop.empty()) sh(c.drop);
    state::NodeState n = node;
    n.IPs.resize(1);
    n.IPv6 = c.name == "management first" ? "2001:db8::77" : "2001:db8::10";
    for (const auto& e : c.extra) n.IPs.push_back(e);
    clock.sleeps.clear();
    base::Error e = verifyNetwork(n, {true, true});
    EXPECT_EQ(e ? e.Message() : "", c.error);
    // Polled every half second for eight seconds when something is missing.
    EXPECT_EQ(clock.sleeps.size(), c.extra.empty() ? 0u : 16u);
  }
  sh("ip route del default; ip -6 route del default");
  r = defaultRoutes();
  EXPECT_FALSE(r.v4);
  EXPECT_FALSE(r.v6);
}

// The real clock: an address that shows up three seconds after the apply is
// waited for.
TEST_F(NetplanStep, AnAddressThatComesLateIsWaitedFor) {
  verifyClock() = saved;
  ASSERT_EQ(std::system("(sleep 3; ip addr add 192.0.2.21/24 dev k0) >/dev/null 2>&1 &"), 0);
  node.IPs.push_back({.Address = "192.0.2.21"});
  node.IPs.erase(node.IPs.begin() + 1);
  const auto start = std::chrono::steady_clock::now();
  base::Error e = verifyNetwork(node, defaultRoutes());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(e) << e.Message();
  EXPECT_GE(took, std::chrono::milliseconds(2500));
  EXPECT_LT(took, std::chrono::seconds(6));
}

}  // namespace
}  // namespace kelvra::ip
