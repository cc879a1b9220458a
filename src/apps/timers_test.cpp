// The unattended updates' unit files against the files under testdata/
// (the documentation address is the build's): the update service, the
// update timer of four windows, and the three refresh rows.
#include "apps/timers.hpp"

#include <gtest/gtest.h>

#include "opreg/version.hpp"
#include "testsupport/source_dir.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::apps {
namespace {

std::string unitGolden(const std::string& name) {
  std::string want = kelvra::testing::ReadFile(std::string(KELVRA_SOURCE_DIR) + "/src/apps/testdata/" + name);
  if (size_t at = want.find("{docs}"); at != std::string::npos) want.replace(at, 6, opreg::DocsURL());
  return want;
}

TEST(AppUpdateUnits, TheServiceAndTheTimerOfEachWindow) {
  EXPECT_EQ(appUpdateServiceUnit(), unitGolden("kelvra-app-updates.service"));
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

TEST(AppUpdateUnits, TheRefreshRows) {
  for (const appRefreshRow& row : kAppRefreshRows) {
    auto [service, timer] = appRefreshUnitFiles(row);
    EXPECT_EQ(service, unitGolden(std::string(row.Service))) << row.Service;
    EXPECT_EQ(timer, unitGolden(std::string(row.Timer))) << row.Timer;
  }
}

}  // namespace
}  // namespace kelvra::apps
