// The unattended updates' eight unit files checked by systemd-analyze
// verify against the bed's image. The image carries no kelvctl of its own,
// so the services name /usr/bin/true in its place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/timers.hpp"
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

}  // namespace
}  // namespace kelvra::apps
