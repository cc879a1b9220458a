// The platform settings with stand-in detectors and a stand-in systemctl
// (the bed suite runs them under real systemd): detection, the guest rule,
// discard devices, the two reconcile steps, the handler's refusals and the
// text of every state.
#include "update/platform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::update {
namespace platform_test {

// Only the stand-ins are on PATH, so no detector of this machine answers.
// systemctl knows the units in $UNITS, finds those in $ENABLED enabled and
// those in $ACTIVE active, and logs every other call.
class Platform : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", bin.dir().c_str(), 1);
    // Queries answer from the environment and exit before the log line, so calls() shows only
    // commands that would change something. has() pads both sides with spaces, so a unit matches
    // as a whole word. With --quiet the unit is the third argument, without it the second, and
    // only that second form can answer "masked". FAIL is matched as a whole word against the full
    // command, so it can name a verb or a unit.
    bin.Add("systemctl", R"(has() { case " $1 " in *" $2 "*) return 0 ;; esac; return 1; }
case "$1" in
  cat) has "$UNITS" "$2" && exit 0; exit 1 ;;
  is-enabled) [ "$2" != --quiet ] && has "$MASKED" "$2" && echo masked && exit 1
    has "$ENABLED" "$3" && exit 0; exit 1 ;;
  is-active) has "$ACTIVE" "$3" && exit 0; exit 3 ;;
  show) case "$*" in *NextElapse*) echo "Thu 2026-12-17 00:00:00 UTC"; exit 0 ;; esac
    shift
    for u in "$@"; do
      case "$u" in -*) continue ;; esac
      echo "Id=$u"
      if has "$ENABLED" "$u"; then echo UnitFileState=enabled; else echo UnitFileState=disabled; fi
      if has "$ACTIVE" "$u"; then echo ActiveState=active; else echo ActiveState=inactive; fi
      echo
    done
    exit 0 ;;
esac
echo "systemctl $*" >> "$LOG"
case " $* " in *" $FAIL "*) echo "failed" >&2; exit 1 ;; esac
exit 0)");
    // Every package install is logged and then fails, so a test that wants something installed has
    // to add the program or the unit itself.
    bin.Add("apt-get", "echo \"apt-get $*\" >> \"$LOG\"; exit 100");
    // Values set in the environment outlive a test in the same process, so they are cleared both
    // before and after.
    for (const char* v : {"UNITS", "ENABLED", "ACTIVE", "FAIL", "MASKED"}) ::unsetenv(v);
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
    ctx.Warn = [this](const std::string& l) { warnings.push_back(l); };
  }
  void TearDown() override {
    ::setenv("PATH", saved_.c_str(), 1);
    for (const char* v : {"UNITS", "ENABLED", "ACTIVE", "FAIL", "MASKED"}) ::unsetenv(v);
  }
  // Reading also empties the log, so each check sees only the calls made since the previous one.
  std::string calls() {
    std::string c = kelvra::testing::ReadFile(bin.Log());
    kelvra::testing::WriteFile(bin.Log(), "");
    return c;
  }
  // Replaces all three lists at once: an argument left out means that no unit is enabled or
  // active. MASKED and FAIL keep their values.
  void units(const char* all, const char* enabled = "", const char* active = "") {
    std::string names = all;
    std::replace(names.begin(), names.end(), ' ', '\n');
    bin.Units(names);
    ::setenv("UNITS", all, 1);
    ::setenv("ENABLED", enabled, 1);
    ::setenv("ACTIVE", active, 1);
  }

  // The tests write through paths::At and read the same paths back, so the files they lay out
  // belong to this root.
  kelvra::testing::ScopedRoot root;
  sys::StandIns bin;
  opreg::Ctx ctx;
  std::vector<std::string> logs, warnings;

 private:
  std::string saved_;
};

TEST_F(Platform, DetectionAndTheGuestRule) {
  // With no detector on PATH the answer is "unknown", which differs from the "none" a detector
  // reports for bare metal.
  EXPECT_EQ(detectVirtualisation(false), (std::pair<std::string, std::string>{"unknown", "none"}));
  // The exit status is 1 here, yet the printed "none" has to count as an answer.
  bin.Add("systemd-detect-virt", "echo none; exit 1");
  EXPECT_EQ(detectVirtualisation(false), (std::pair<std::string, std::string>{"none", "systemd-detect-virt"}));
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(detectVirtualisation(true).second, "systemd-detect-virt");
  EXPECT_EQ(calls(), "apt-get -o DPkg::Lock::Timeout=600 install -y -qq virt-what\n") << "a failed install is no error";
  // Tried once per boot: the next reconciles read the platform without it.
  EXPECT_EQ(detectVirtualisation(true), (std::pair<std::string, std::string>{"none", "systemd-detect-virt"}));
  EXPECT_EQ(calls(), "") << "the install is tried again in the same boot";
  // Removing the marker stands for a reboot, since /run starts empty.
  std::filesystem::remove(paths::At(kVirtWhatInstallFailed));
  EXPECT_EQ(detectVirtualisation(true).second, "systemd-detect-virt");
  EXPECT_EQ(calls(), "apt-get -o DPkg::Lock::Timeout=600 install -y -qq virt-what\n") << "a new boot tries again";
  // The two lines of output are joined with a comma, in the order they were printed.
  bin.Add("virt-what", "printf 'hyperv\\nkvm\\n'");
  EXPECT_EQ(detectVirtualisation(true), (std::pair<std::string, std::string>{"hyperv,kvm", "virt-what"}));
  EXPECT_EQ(calls(), "") << "nothing installed when virt-what is there";
  // Success with no output means that virt-what found no virtualisation, so the text becomes
  // "none" and the second detector is not asked.
  bin.Add("virt-what", "exit 0");
  EXPECT_EQ(detectVirtualisation(false), (std::pair<std::string, std::string>{"none", "virt-what"}));
  bin.Add("virt-what", "exit 1");
  EXPECT_EQ(detectVirtualisation(false).second, "systemd-detect-virt") << "a failing virt-what falls through";

  // A kvm or qemu entry makes a guest, unless a container entry such as lxc or docker stands
  // beside it. Blanks around entries are ignored, but case counts: "KVM" is no match.
  for (auto [text, guest] : {std::pair{"hyperv,kvm", true}, {"qemu", true}, {"kvm,lxc", false}, {" kvm , docker", false},
                             {"none", false}, {"KVM", false}, {"systemd-nspawn", false}, {"vmware", false}, {"", false}})
    EXPECT_EQ(qemuGuest(text), guest) << text;
}

TEST_F(Platform, DiscardDevices) {
  // A missing /sys/block gives an empty list, not a failure.
  EXPECT_TRUE(discardDevices().empty());
  auto dev = [&](const std::string& name, const std::string& value) {
    kelvra::testing::WriteFile(paths::At("/sys/block/" + name + "/queue/discard_max_bytes"), value);
  };
  // Only a positive number on a real disk counts. That leaves out sda with 0, nvme0n1 with -1 and
  // xvda with junk, and also loop0, ram1 and sr0, whose 4096 would be enough but whose names rule
  // them out. vdb is written before vda to show that the result is sorted, and the value may end
  // in a newline or not.
  dev("vdb", "2147483136\n");
  dev("sda", "0\n");
  dev("vda", "4096");
  dev("loop0", "4096");
  dev("ram1", "4096");
  dev("sr0", "4096");
  dev("nvme0n1", "-1");
  dev("xvda", "junk");
  EXPECT_EQ(discardDevices(), (std::vector<std::string>{"vda", "vdb"}));
}

TEST_F(Platform, FSTrimScheduleOnAndOff) {
  state::NodeState node;
  // The exact size makes an accidental edit of the drop-in text show up, as the later comparison
  // uses the same constant on both sides.
  EXPECT_EQ(kFSTrimDropinText.size(), 331u);
  const std::string dropin = paths::At(kFSTrimDropin);

  // No timer: a warning unless the schedule is off.
  ASSERT_FALSE(reconcileFSTrim(ctx, node));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "[kelvra] warning: fstrim.timer is not on this machine, so nothing trims the filesystems.\n"
                         "         It comes with util-linux.");
  node.Platform.FSTrim = "off";
  ASSERT_FALSE(reconcileFSTrim(ctx, node));
  // Still the one warning from before: with the schedule off, a missing timer is nothing to
  // report.
  EXPECT_EQ(warnings.size(), 1u);

  // The timer is already enabled and active, so the calls that follow come from the changed
  // drop-in alone.
  units("fstrim.timer", "fstrim.timer", "fstrim.timer");
  node.Platform.FSTrim = "daily";
  ASSERT_FALSE(reconcileFSTrim(ctx, node));
  EXPECT_EQ(kelvra::testing::ReadFile(dropin), kFSTrimDropinText);
  // The order matters: systemd must reload its unit files before a restart can pick up the new
  // schedule.
  EXPECT_EQ(calls(), "systemctl daemon-reload\nsystemctl restart fstrim.timer\n");
  EXPECT_EQ(logs, std::vector<std::string>{"fstrim schedule set to daily"});
  ASSERT_FALSE(reconcileFSTrim(ctx, node));
  EXPECT_EQ(calls(), "") << "unchanged: no reload, no restart";

  // An empty setting is the weekly default, which needs no drop-in. The file and its directory
  // both go, and the timer is reloaded as after a write.
  node.Platform.FSTrim = "";
  ASSERT_FALSE(reconcileFSTrim(ctx, node));
  EXPECT_FALSE(::access(dropin.c_str(), F_OK) == 0);
  EXPECT_FALSE(::access(paths::At(kFSTrimDropinDir).c_str(), F_OK) == 0);
  EXPECT_EQ(calls(), "systemctl daemon-reload\nsystemctl restart fstrim.timer\n");

  // The unit lists still say enabled and active from the earlier call, so there is something to
  // disable.
  node.Platform.FSTrim = "off";
  ASSERT_FALSE(reconcileFSTrim(ctx, node));
  EXPECT_EQ(calls(), "systemctl disable --now fstrim.timer\n");
  units("fstrim.timer");
  ASSERT_FALSE(reconcileFSTrim(ctx, node));
  EXPECT_EQ(calls(), "") << "neither enabled nor active: nothing to disable";

  // A masked timer is the administrator's choice: a warning, no error, nothing written.
  // Masked as systemctl mask leaves it: a link to /dev/null ahead of the unit's file.
  node.Platform.FSTrim = "daily";
  ::setenv("MASKED", "fstrim.timer", 1);
  const std::string mask = paths::At("/etc/systemd/system/fstrim.timer");
  std::filesystem::create_directories(paths::At("/etc/systemd/system"));
  std::filesystem::create_symlink("/dev/null", mask);
  // Cleared so that the whole vector can be compared with the single warning expected.
  warnings.clear();
  ASSERT_FALSE(reconcileFSTrim(ctx, node));
  EXPECT_EQ(warnings, std::vector<std::string>{"[kelvra] warning: fstrim.timer is masked on this machine, so the "
                                               "fstrim schedule daily is not applied (systemctl unmask fstrim.timer)"});
  EXPECT_EQ(calls(), "");
  EXPECT_FALSE(::access(dropin.c_str(), F_OK) == 0);
  ::unsetenv("MASKED");
  // With the mask gone the timer is present but neither enabled nor active, as the last units()
  // call left it, so the next step has to enable it.
  std::filesystem::remove(mask);

  // A timer enabled by nobody is enabled and started; a failing start is the step's error.
  node.Platform.FSTrim = "weekly";
  ::setenv("FAIL", "fstrim.timer", 1);
  // FAIL names the unit here, so any logged command on fstrim.timer fails, while the error text
  // must still say which step it came from.
  base::Error err = reconcileFSTrim(ctx, node);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("enable fstrim.timer: ")) << err.Message();
}

TEST_F(Platform, GuestAgent) {
  state::NodeState node;
  node.Platform.QemuGuestAgent = "on";
  // "on" asks for the agent even where the machine is no guest. The unit is unknown, so an install
  // is tried; its failure becomes a warning and the reconcile goes on.
  ASSERT_FALSE(reconcileGuestAgent(ctx, node, false));
  EXPECT_EQ(calls(), "apt-get -o DPkg::Lock::Timeout=600 install -y -qq qemu-guest-agent\n");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("[kelvra] warning: qemu-guest-agent could not be installed: ")) << warnings[0];
  EXPECT_NE(warnings[0].find("exit status 100\n         The Proxmox host cannot shut this machine down gracefully or\n"
                             "         freeze its filesystems for a snapshot until it is.\n"
                             "         Add qemu-guest-agent to the package list"),
            std::string::npos)
      << warnings[0];

  // Installed: enabled and started; "auto" follows the guest rule.
  units("qemu-guest-agent.service");
  // An empty setting means auto, so from here the guest argument decides.
  node.Platform.QemuGuestAgent = "";
  ASSERT_FALSE(reconcileGuestAgent(ctx, node, false));
  EXPECT_EQ(calls(), "") << "auto on bare metal wants nothing";
  ASSERT_FALSE(reconcileGuestAgent(ctx, node, true));
  EXPECT_NE(calls().find("qemu-guest-agent.service"), std::string::npos);

  // Off: a running unit that is not enabled is left alone; an enabled one is disabled.
  node.Platform.QemuGuestAgent = "off";
  units("qemu-guest-agent.service", "", "qemu-guest-agent.service");
  ASSERT_FALSE(reconcileGuestAgent(ctx, node, true));
  EXPECT_EQ(calls(), "");
  units("qemu-guest-agent.service", "qemu-guest-agent.service", "qemu-guest-agent.service");
  ASSERT_FALSE(reconcileGuestAgent(ctx, node, true));
  EXPECT_EQ(calls(), "systemctl disable --now qemu-guest-agent.service\n");
  EXPECT_EQ(logs.back(), "qemu-guest-agent disabled (platform.qemu_guest_agent = off)");
  ::setenv("FAIL", "disable", 1);
  // FAIL names the verb this time. Unlike a failed install, a failed disable is returned as an
  // error.
  base::Error err = reconcileGuestAgent(ctx, node, true);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("disable qemu-guest-agent.service: ")) << err.Message();

  // A hand-edited "yes" counts as auto.
  node.Platform.QemuGuestAgent = "yes";
  EXPECT_EQ(node.GuestAgentMode(), "auto");
}

TEST_F(Platform, SetRefusalsAndNormalising) {
  // The handler changes a saved node record, so one has to exist before the first case.
  ASSERT_TRUE((state::NodeState{.Hostname = "n1.example"}.Save()));
  units("fstrim.timer");
  // The cases run in order on one saved record. " ON " stores "on"; "Default" then clears it to
  // empty while "DAILY" stores "daily"; the last case names no fstrim and so must find "daily"
  // kept. Its blank agent value still counts as given, unlike the first case, where nothing is
  // named and the call is refused.
  struct {
    PlatformSetParams in;
    std::string field, message, agent, fstrim;
  } cases[] = {
      {{}, "guest-agent", "name what to change: --guest-agent auto|on|off, --fstrim weekly|daily|off", "", ""},
      {{.GuestAgent = "yes"}, "guest-agent", "guest-agent is auto, on or off; got \"yes\"", "", ""},
      {{.FSTrim = "hourly"}, "fstrim", "fstrim is weekly, daily or off; got \"hourly\"", "", ""},
      {{.GuestAgent = " ON "}, "", "", "on", ""},
      {{.GuestAgent = "Default", .FSTrim = "DAILY"}, "", "", "", "daily"},
      {{.GuestAgent = "  "}, "", "", "", "daily"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.GuestAgent + "/" + c.in.FSTrim);
    auto v = nodePlatformSet(ctx, c.in);
    if (!c.field.empty()) {
      ASSERT_FALSE(v);
      // The error must carry a typed Failure, so that code, field and message can be checked one
      // by one.
      const opreg::Failure* f = base::As<opreg::Failure>(v.error());
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->Code, "invalid_parameter");
      EXPECT_EQ(f->Field, c.field);
      EXPECT_EQ(f->Message, c.message);
      continue;
    }
    ASSERT_TRUE(v) << v.error().Message();
    // Read back from disk, so the check is on what was saved and not on the view returned.
    auto node = state::LoadNode();
    ASSERT_TRUE(node);
    EXPECT_EQ(node->Platform.QemuGuestAgent, c.agent);
    EXPECT_EQ(node->Platform.FSTrim, c.fstrim);
  }
}

TEST_F(Platform, TheViewAndItsText) {
  state::NodeState node;
  // A kvm guest with the setting left at auto wants the agent, and no agent unit is listed below,
  // which gives "wanted but not installed yet".
  bin.Add("virt-what", "echo kvm");
  units("fstrim.timer", "fstrim.timer", "fstrim.timer");
  PlatformView v = platformView(node);
  EXPECT_TRUE(v.Virtualised);
  EXPECT_TRUE(v.GuestAgent.Wanted);
  EXPECT_EQ(v.FSTrim.NextRun, "Thu 2026-12-17 00:00:00 UTC");
  // The whole text is compared, so column widths, line order and the missing newline at the end
  // are all fixed by this check. The absent channel and the lack of discard devices each add a
  // note.
  EXPECT_EQ(v.Text(),
            "virtualisation  kvm (virt-what)\n"
            "guest agent     auto \u2014 wanted but not installed yet \u2014 the next reconcile installs it\n"
            "  channel       /dev/virtio-ports/org.qemu.guest_agent.0 is absent \u2014 the host has not enabled the guest agent for this VM\n"
            "fstrim          weekly \u2014 armed\n"
            "  next run      Thu 2026-12-17 00:00:00 UTC\n"
            "  discard       not offered by any block device here\n"
            "note            this VM has no guest-agent channel: switch the QEMU Guest Agent on in the VM's Options on "
            "the Proxmox host, then reboot the guest\n"
            "note            no block device here offers discard: set Discard on the VM's disk on the Proxmox host \u2014 "
            "until then a trim frees nothing, and Kelvra cannot set it from inside the guest");

  // These views are filled in by hand, so only the choice of words is tested. An active unit reads
  // as "running" even when Enabled is false.
  struct {
    GuestAgentStatus agent;
    std::string words;
  } agents[] = {
      {{.Wanted = true, .Installed = true, .Active = true}, "running"},
      {{.Wanted = true, .Installed = true, .Enabled = true}, "enabled but not running"},
      {{.Wanted = true, .Installed = true}, "installed, not running"},
      {{.Wanted = false}, "not wanted here, not installed"},
      {{.Wanted = false, .Installed = true, .Active = true}, "not wanted here; the package stays installed and the unit is stopped"},
  };
  for (const auto& a : agents) {
    PlatformView p{.Virtualisation = "none", .Detector = "virt-what", .GuestAgent = a.agent};
    p.GuestAgent.Mode = "auto";
    // The newline after the words makes the whole line match, so a longer phrase with the same
    // start would fail.
    EXPECT_NE(p.Text().find("guest agent     auto \u2014 " + a.words + "\n"), std::string::npos) << a.words;
  }
  // A missing timer is reported before anything else. For the rest, the wording depends on whether
  // the schedule asks for the timer and whether it is enabled; "enabled, not armed" is an enabled
  // timer that is not active.
  struct {
    FSTrimStatus timer;
    std::string words;
  } timers[] = {
      {{.Schedule = "weekly"}, "util-linux's fstrim.timer is not on this machine"},
      {{.Schedule = "off", .TimerPresent = true}, "disabled"},
      {{.Schedule = "off", .TimerPresent = true, .TimerEnabled = true}, "asked to be off but the timer is still enabled \u2014 run kelvctl reconcile"},
      {{.Schedule = "daily", .TimerPresent = true, .TimerEnabled = true}, "enabled, not armed"},
      {{.Schedule = "daily", .TimerPresent = true}, "not enabled \u2014 run kelvctl reconcile"},
  };
  for (const auto& t : timers) {
    PlatformView p{.Virtualisation = "none", .Detector = "virt-what", .FSTrim = t.timer};
    // DiscardSupported stays false here, so the text must go by the device list.
    p.FSTrim.DiscardDevices = {"vda", "vdb"};
    std::string text = p.Text();
    EXPECT_NE(text.find("fstrim          " + t.timer.Schedule + " \u2014 " + t.words + "\n"), std::string::npos) << text;
    // Without notes the discard line is the last one.
    EXPECT_TRUE(text.ends_with("  discard       supported by vda vdb")) << text;
  }

  // Bare metal: only the fstrim note can appear.
  bin.Add("virt-what", "exit 0");
  // No block device offers discard here either, but that note and the channel note are for virtual
  // machines, so only the missing timer is left.
  units("");
  v = platformView(node);
  EXPECT_FALSE(v.Virtualised);
  ASSERT_EQ(v.Notes.size(), 1u);
  EXPECT_EQ(v.Notes[0].Code, "fstrim_timer_missing");
}

}  // namespace platform_test
}  // namespace kelvra::update
