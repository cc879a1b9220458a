// The wastebasket sweep timer under the bed's real systemd, put in place by
// the node reconcile run in-process inside the bed (the test binary runs
// itself there), every command it starts counted through the process
// runner's observer; the units checked by systemd-analyze verify.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/purge_timer.hpp"
#include "files/register.hpp"
#include "lifecycle/reconcile.hpp"
#include "state/node.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/bed_units.hpp"
#include "testsupport/command_log.hpp"
#include "testsupport/inbed.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::files {
namespace {

using kelvra::testing::Bed;
using kelvra::testing::CommandLog;
using kelvra::testing::InBed;
using kelvra::testing::ShellInBed;

constexpr const char* kService = "/etc/systemd/system/kelvra-trash-purge.service";
constexpr const char* kTimer = "/etc/systemd/system/kelvra-trash-purge.timer";

std::string sh(const std::string& script) { return ShellInBed(script).out; }

// A node with no role: of the reconcile's slots only the files subsystem's
// does anything in this binary.
base::Error reconcileOnce(std::vector<std::string>& warnings) {
  testing::FillReconcileSteps();
  opreg::Ctx ctx;
  ctx.Warn = [&](const std::string& line) { warnings.push_back(line); };
  state::NodeState node{.Hostname = "web1.bed.test"};
  return lifecycle::reconcile(ctx, node);
}

void forgetTimer() {
  sys::Completed r = ShellInBed("systemctl disable --now kelvra-trash-purge.timer >/dev/null 2>&1; rm -rf " +
                                std::string(kService) + " " + kTimer + "; systemctl daemon-reload");
  ASSERT_FALSE(r.err) << r.errout;
}

TEST(TrashPurgeTimerInBed, TheReconcileInstallsTheTimerOnceAndThenLeavesItAlone) {
  if (!InBed()) {
    // Back on the host: systemd's own verifier over the files the run left.
    EXPECT_EQ(kelvra::testing::VerifyBedUnits(Bed::Shared(), {kService, kTimer}), "");
    return;
  }
  forgetTimer();
  registerFilesHooks();
  ASSERT_TRUE(lifecycle::StepFilled(lifecycle::Step::TrashPurgeTimer));
  std::vector<std::string> warnings;
  {
    CommandLog log;
    ASSERT_FALSE(reconcileOnce(warnings));
    // The enable reloads systemd before it starts the timer: no reload of its own.
    EXPECT_EQ(log.with("systemctl daemon-reload"), std::vector<std::string>{});
    EXPECT_EQ(log.with("systemctl enable --now"),
              std::vector<std::string>{"systemctl enable --now kelvra-trash-purge.timer"});
  }
  EXPECT_EQ(warnings, std::vector<std::string>{});
  EXPECT_EQ(sh(std::string("cat ") + kService),
            "[Unit]\nDescription=Kelvra wastebasket retention sweep\n\n[Service]\nType=oneshot\n"
            "ExecStart=/usr/bin/kelvctl files trash purge --days 30\n");
  EXPECT_EQ(sh(std::string("cat ") + kTimer),
            "[Unit]\nDescription=Kelvra daily wastebasket retention sweep\n\n[Timer]\nOnCalendar=daily\n"
            "RandomizedDelaySec=1h\nPersistent=true\n\n[Install]\nWantedBy=timers.target\n");
  EXPECT_EQ(sh(std::string("stat -c %a ") + kService + " " + kTimer), "644\n644\n");
  EXPECT_EQ(sh("systemctl is-enabled kelvra-trash-purge.timer; systemctl is-active kelvra-trash-purge.timer"),
            "enabled\nactive\n");
  EXPECT_NE(sh("systemctl list-timers --all --no-legend --plain kelvra-trash-purge.timer")
                .find("kelvra-trash-purge.timer"),
            std::string::npos);

  // A second run: no daemon-reload, no enable, no file written, and no
  // question to systemd either (the timer's link says it is enabled).
  const std::string stamps = std::string("stat -c '%i %Y %n' ") + kService + " " + kTimer;
  const std::string before = sh(stamps);
  {
    CommandLog log;
    ASSERT_FALSE(reconcileOnce(warnings));
    EXPECT_EQ(log.with("systemctl daemon-reload"), std::vector<std::string>{});
    EXPECT_EQ(log.with("systemctl enable"), std::vector<std::string>{});
    EXPECT_EQ(log.with("systemctl is-enabled"), std::vector<std::string>{});
  }
  EXPECT_EQ(sh(stamps), before);
  EXPECT_EQ(warnings, std::vector<std::string>{});
}

TEST(TrashPurgeTimerInBed, ADisabledTimerIsPutBackAndAFailedInstallOnlyWarns) {
  if (!InBed()) return;
  registerFilesHooks();
  std::vector<std::string> warnings;
  // Switched off by hand: the next run enables and starts it again.
  forgetTimer();
  ASSERT_FALSE(InstallTrashPurgeTimer());
  ASSERT_FALSE(ShellInBed("systemctl disable --now kelvra-trash-purge.timer").err);
  ASSERT_FALSE(reconcileOnce(warnings));
  EXPECT_EQ(warnings, std::vector<std::string>{});
  EXPECT_EQ(sh("systemctl is-enabled kelvra-trash-purge.timer; systemctl is-active kelvra-trash-purge.timer"),
            "enabled\nactive\n");

  // The timer's file cannot be written (a directory stands in its place):
  // the run warns and goes on to succeed.
  forgetTimer();
  ASSERT_FALSE(ShellInBed(std::string("mkdir ") + kTimer + " && touch " + kTimer + "/x").err);
  ASSERT_FALSE(reconcileOnce(warnings));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("warning: the wastebasket sweep timer could not be installed: "))
      << warnings[0];
  forgetTimer();
}

}  // namespace
}  // namespace kelvra::files
