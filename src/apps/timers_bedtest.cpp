// The unattended updates' units under the bed's systemd: the eight unit
// files checked by systemd-analyze verify against the image (which carries
// no kelvctl of its own, so the services name /usr/bin/true in its place),
// then, inside the bed, the update timer following the node's switch and
// the refresh timers installed once and left alone afterwards; last, the
// shipped kelvctl's node reconcile bringing all of them in line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/timers.hpp"
#include "base/files.hpp"
#include "opreg/failure.hpp"
#include "state/node.hpp"
#include "testsupport/inbed.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::apps {
namespace {

TEST(AppTimersBed, SystemdAcceptsEveryUnit) {
  kelvra::testing::TempDir host;
  std::vector<std::string> files;
  auto put = [&](std::string_view name, std::string text) {
    for (size_t at; (at = text.find("/usr/bin/kelvctl")) != std::string::npos;) text.replace(at, 16, "/usr/bin/true");
    files.push_back(host.path() + "/" + std::string(name));
    kelvra::testing::WriteFile(files.back(), text);
  };
  put(kAppUpdateService, appUpdateServiceUnit());
  put(kAppUpdateTimer, appUpdateTimerUnit(state::ParseMaintenanceWindow("22:30-01:00").value()));
  for (const appRefreshRow& row : kAppRefreshRows) {
    auto [service, timer] = appRefreshUnitFiles(row);
    put(row.Service, service);
    put(row.Timer, timer);
  }
  ASSERT_EQ(files.size(), 8u);
  EXPECT_EQ(kelvra::testing::Bed::Shared().VerifyUnits(files), "");
}

std::string systemctl(const std::string& args) {
  return kelvra::testing::ShellInBed("systemctl " + args + " 2>&1").out;
}

TEST(AppTimersInBed, TheUpdateTimerFollowsTheSwitchAndTheRefreshTimersStay) {
  if (!kelvra::testing::InBed()) return;
  const std::string timer = "/etc/systemd/system/kelvra-app-updates.timer";
  state::NodeState node;
  node.Apps = {.Auto = true, .Window = " 22:30 - 01:00 "};
  ASSERT_FALSE(appRenderUpdateTimer(node));
  EXPECT_EQ(systemctl("is-enabled kelvra-app-updates.timer"), "enabled\n");
  EXPECT_EQ(systemctl("is-active kelvra-app-updates.timer"), "active\n");
  EXPECT_EQ(base::ReadFile(timer).value_or(""), appUpdateTimerUnit(state::ParseMaintenanceWindow("22:30-01:00").value()));
  EXPECT_NE(systemctl("show kelvra-app-updates.timer --property=NextElapseUSecRealtime --value"), "\n");
  // Unchanged, nothing is written again; a timer stopped by hand is started.
  const std::string before = kelvra::testing::ShellInBed("stat -c %Y.%i " + timer).out;
  systemctl("stop kelvra-app-updates.timer");
  ASSERT_FALSE(appRenderUpdateTimer(node));
  EXPECT_EQ(kelvra::testing::ShellInBed("stat -c %Y.%i " + timer).out, before);
  EXPECT_EQ(systemctl("is-active kelvra-app-updates.timer"), "active\n");

  node.Apps.Window = "7:00-09:00";  // stored by hand, no longer a window
  base::Error stale = appRenderUpdateTimer(node);
  auto* f = base::As<opreg::Failure>(stale);
  ASSERT_NE(f, nullptr) << stale.Message();
  EXPECT_EQ(f->Code + "/" + f->Field, "invalid_state/window");

  node.Apps.Auto = false;
  ASSERT_FALSE(appRenderUpdateTimer(node));
  EXPECT_NE(systemctl("is-enabled kelvra-app-updates.timer"), "enabled\n");
  EXPECT_FALSE(base::ReadFile(timer));
  EXPECT_FALSE(base::ReadFile("/etc/systemd/system/kelvra-app-updates.service"));
  EXPECT_FALSE(appRenderUpdateTimer(node)) << "switching off again finds nothing to remove";

  // app.auto stores the switch and the window as given and renders from them.
  ASSERT_TRUE(state::NodeState{.Hostname = "node1.bed.test"}.Save());
  opreg::Ctx admin{.Actor = "cli"};
  auto on = appAutoOp(admin, {.Auto = "enable", .Window = " 04:00-04:40"});
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_TRUE(on->Auto);
  EXPECT_TRUE(on->TimerEnabled);
  EXPECT_FALSE(on->NextRun.empty());
  EXPECT_EQ(on->Window, " 04:00-04:40");
  EXPECT_EQ(state::LoadNode()->Apps.Window, " 04:00-04:40");
  EXPECT_NE(base::ReadFile(timer).value_or("").find("RandomizedDelaySec=25m"), std::string::npos);
  auto view = appAutoOp(admin, {});
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->TimerEnabled);
  auto offNow = appAutoOp(admin, {.Auto = "disable"});
  ASSERT_TRUE(offNow);
  EXPECT_FALSE(offNow->TimerEnabled);
  EXPECT_FALSE(base::ReadFile(timer));

  opreg::Ctx ctx;
  std::vector<std::string> warnings;
  ctx.Warn = [&](const std::string& l) { warnings.push_back(l); };
  ensureAppRefreshTimers(ctx);
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  for (const appRefreshRow& row : kAppRefreshRows) {
    EXPECT_EQ(systemctl("is-enabled " + std::string(row.Timer)), "enabled\n") << row.Timer;
    EXPECT_EQ(systemctl("is-active " + std::string(row.Timer)), "active\n") << row.Timer;
  }
  // A refresh timer edited by hand stays as it was edited.
  const std::string catalog = "/etc/systemd/system/kelvra-app-catalog.timer";
  const std::string edited = base::ReadFile(catalog).value() + "# tuned by hand\n";
  ASSERT_TRUE(base::WriteFileAtomic(catalog, edited, 0644));
  ensureAppRefreshTimers(ctx);
  EXPECT_EQ(base::ReadFile(catalog).value_or(""), edited);
}

// The node-wide reconcile of the shipped kelvctl: the refresh timers and the
// update timer installed from the node record, a refresh timer edited by hand
// left as it is on the next run, the update timer gone with the switch.
TEST(AppTimersBed, TheNodeReconcileInstallsTheTimers) {
  kelvra::testing::Bed& bed = kelvra::testing::Bed::Shared();
  std::string units;
  for (const appRefreshRow& row : kAppRefreshRows) units += " " + std::string(row.Timer) + " " + std::string(row.Service);
  // Whatever an earlier test of this bed left goes first.
  bed.Sh("systemctl disable --now kelvra-app-updates.timer" + units + " 2>/dev/null; cd /etc/systemd/system && rm -f "
         "kelvra-app-updates.timer kelvra-app-updates.service" + units + "; systemctl daemon-reload");
  bed.WriteFile("/etc/kelvra/node.yaml", "hostname: node1.bed.test\napps:\n  auto: true\n  window: 22:30-01:00\n");
  auto reconcile = [&] { return bed.Exec({bed.Kelvctl(), "reconcile"}); };
  auto state = [&](std::string_view unit) {
    return bed.Sh("systemctl is-enabled " + std::string(unit) + "; systemctl is-active " + std::string(unit)).out;
  };

  kelvra::testing::BedResult r = reconcile();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const appRefreshRow& row : kAppRefreshRows) {
    EXPECT_EQ(state(row.Timer), "enabled\nactive\n") << row.Timer;
    auto [service, timer] = appRefreshUnitFiles(row);
    EXPECT_EQ(bed.ReadFile("/etc/systemd/system/" + std::string(row.Timer)), timer);
    EXPECT_EQ(bed.ReadFile("/etc/systemd/system/" + std::string(row.Service)), service);
  }
  EXPECT_EQ(state(kAppUpdateTimer), "enabled\nactive\n");
  EXPECT_EQ(bed.ReadFile("/etc/systemd/system/kelvra-app-updates.timer"),
            appUpdateTimerUnit(state::ParseMaintenanceWindow("22:30-01:00").value()));

  const std::string cards = "/etc/systemd/system/kelvra-app-cards.timer";
  const std::string edited = bed.ReadFile(cards) + "# tuned by hand\n";
  bed.WriteFile(cards, edited);
  bed.WriteFile("/etc/kelvra/node.yaml", "hostname: node1.bed.test\n");
  r = reconcile();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(bed.ReadFile(cards), edited);
  EXPECT_EQ(state("kelvra-app-cards.timer"), "enabled\nactive\n");
  EXPECT_EQ(bed.ReadFile("/etc/systemd/system/kelvra-app-updates.timer"), "");
  EXPECT_EQ(bed.ReadFile("/etc/systemd/system/kelvra-app-updates.service"), "");
  EXPECT_NE(state(kAppUpdateTimer).substr(0, 8), "enabled\n");
}

}  // namespace
}  // namespace kelvra::apps
