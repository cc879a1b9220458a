// The unattended updates' unit files against the files under testdata/
// (the documentation address is the build's): the update service, the
// update timer of four windows, and the three refresh rows.
#include "apps/timers.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "opreg/failure.hpp"
#include "opreg/version.hpp"
#include "state/node.hpp"
#include "testsupport/source_dir.hpp"
#include "base/paths.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::apps {
namespace {

// The expected unit text comes from the source tree, with the first `{docs}`, six characters long,
// replaced by the address this build reports, so the stored files stay right when that address
// changes. A file without the placeholder is compared as it stands.
std::string unitGolden(const std::string& name) {
  std::string want = kelvra::testing::ReadFile(std::string(KELVRA_SOURCE_DIR) + "/src/apps/testdata/" + name);
  if (size_t at = want.find("{docs}"); at != std::string::npos) want.replace(at, 6, opreg::DocsURL());
  return want;
}

TEST(AppUpdateUnits, TheServiceAndTheTimerOfEachWindow) {
  EXPECT_EQ(appUpdateServiceUnit(), unitGolden("kelvra-app-updates.service"));
  // `delay` is the window's length less 15, held to 0..60. 05:00-07:00 is 120 minutes, so 105 is
  // cut to 60; 22:30-01:00 runs over midnight for 150 minutes and is cut too; 04:00-04:40 gives 40
  // - 15 = 25; 03:00-03:10 would give -5 and is raised to 0.
  struct Case {
    const char* window;
    const char* file;
    int delay;
  } cases[] = {
      {"05:00-07:00", "0500-0700", 60},
      {"22:30-01:00", "2230-0100", 60},
      {"04:00-04:40", "0400-0440", 25},
      {"03:00-03:10", "0300-0310", 0},
      {" 05:00 - 07:00 ", "0500-0700", 60},  // rendered in its normal form
  };
  for (const Case& c : cases) {
    auto window = state::ParseMaintenanceWindow(c.window);
    ASSERT_TRUE(window) << c.window;
    EXPECT_EQ(appUpdateDelayMinutes(*window), c.delay) << c.window;
    EXPECT_EQ(appUpdateTimerUnit(*window), unitGolden(std::string("kelvra-app-updates.timer.") + c.file)) << c.window;
  }
}

// The expected files carry the unit names themselves, so a row added to kAppRefreshRows needs a
// service and a timer file of its names under testdata/.
TEST(AppUpdateUnits, TheRefreshRows) {
  for (const appRefreshRow& row : kAppRefreshRows) {
    auto [service, timer] = appRefreshUnitFiles(row);
    EXPECT_EQ(service, unitGolden(std::string(row.Service))) << row.Service;
    EXPECT_EQ(timer, unitGolden(std::string(row.Timer))) << row.Timer;
  }
}

// A first run writes every refresh row's units and enables the timers in one
// call, whose own reload is the only one; a timer systemd refuses is warned of
// alone, the others stay installed.
TEST(AppRefreshTimers, OneEnableForThemAllAndAWarningATimer) {
  kelvra::testing::ScopedRoot root;
  sys::StandIns bin;
  bin.Add("systemctl", R"(echo "systemctl $*" >> "$LOG"
case "$1" in
  is-enabled) exit 1 ;;
  show) for u in "$@"; do case "$u" in kelvra-*) printf 'Id=%s\nUnitFileState=disabled\nActiveState=inactive\n\n' "$u" ;; esac; done; exit 0 ;;
esac
for a in "$@"; do [ "$a" = kelvra-app-cards.timer ] && [ -e "$(dirname "$0")/refuse" ] && exit 1; done
exit 0)");
  opreg::Ctx ctx;
  std::vector<std::string> warnings;
  ctx.Warn = [&](const std::string& l) { warnings.push_back(l); };
  // The names stand in the order of kAppRefreshRows, because the log below is compared word for
  // word.
  const std::string timers = "kelvra-app-catalog.timer kelvra-app-vulnfeed.timer kelvra-app-cards.timer";
  ensureAppRefreshTimers(ctx);
  EXPECT_TRUE(warnings.empty());
  for (const appRefreshRow& row : kAppRefreshRows)
    EXPECT_EQ(kelvra::testing::ReadFile(paths::At("/etc/systemd/system/" + std::string(row.Timer))),
              appRefreshUnitFiles(row).second);
  // Comparing the whole log also rules out a query or an enable of its own for each timer, and a
  // separate daemon-reload.
  EXPECT_EQ(bin.Calls(),
            "systemctl show --property=Id --property=UnitFileState --property=ActiveState " + timers +
                "\nsystemctl enable --now " + timers + "\n");

  kelvra::testing::WriteFile(bin.dir() + "/refuse", "");
  ::unlink(paths::At("/etc/systemd/system/kelvra-app-cards.timer").c_str());
  ensureAppRefreshTimers(ctx);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("warning: the Kelvra application card refresh timer could not be installed: "))
      << warnings[0];
}

TEST(AppAutoView, TheTextCountsEveryPolicy) {
  AppAutoView none{.Window = "05:00-07:00"};
  EXPECT_EQ(none.Text(),
            "APPLICATION AUTO-UPDATES\n  timer         off\n  window        05:00-07:00\n"
            "  installations 0 managed on this node\n    all         0\n    security    0\n    none        0\n\n"
            "Each installation's own policy decides what it takes; this decides whether\n"
            "and when anything runs unattended. Every unattended update takes a restore\n"
            "point first and rolls back by itself when the checks fail.");
  // An empty next run and an empty policy map are left out of the JSON, while false and 0 are
  // written.
  EXPECT_EQ(base::ToJSON(none), R"({"auto":false,"window":"05:00-07:00","timer_enabled":false,"managed":0})");
  // The map would list its keys as all, none, security; the text keeps its own order with none
  // last. TimerEnabled stays false here and the timer line still reads `on`, so that line follows
  // Auto.
  AppAutoView some{.Auto = true, .Window = "22:30-01:00", .NextRun = "Fri 2026-12-18 22:41:07 UTC", .Managed = 3,
                   .ByPolicy = {{"security", 2}, {"all", 1}}};
  EXPECT_TRUE(some.Text().starts_with("APPLICATION AUTO-UPDATES\n  timer         on\n  window        22:30-01:00\n"
                                      "  next run      Fri 2026-12-18 22:41:07 UTC\n  installations 3 managed on this node\n"
                                      "    all         1\n    security    2\n    none        0\n\n"))
      << some.Text();
}

// A malformed window is refused with the parser's own words before anything
// is stored or rendered.
TEST(AppAutoView, AMalformedWindowIsRefused) {
  kelvra::testing::ScopedRoot root;
  state::NodeState node;
  node.Hostname = "node1.host.test";
  ASSERT_TRUE(node.Save());
  const std::string before = kelvra::testing::ReadFile(paths::At("/etc/kelvra/node.yaml"));
  opreg::Ctx ctx;
  // A start without its leading zero, an end equal to the start, and a lone time.
  for (const char* window : {"7:00-09:00", "05:00-05:00", "05:00"}) {
    auto r = appAutoOp(ctx, {.Auto = "enable", .Window = window});
    ASSERT_FALSE(r) << window;
    auto* f = base::As<opreg::Failure>(r.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Code + "/" + f->Field + ": " + f->Message,
              "invalid_parameter/window: " + state::ParseMaintenanceWindow(window).error().Message());
  }
  // Each request also asked for `enable`, so a switch stored ahead of the window check would show
  // here as a changed record.
  EXPECT_EQ(kelvra::testing::ReadFile(paths::At("/etc/kelvra/node.yaml")), before);
}

}  // namespace
}  // namespace kelvra::apps
