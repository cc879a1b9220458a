#include "userbackup/create.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testsupport/testsupport.hpp"
#include "userbackup/userbackup_testing.hpp"

namespace kelvra::userbackup {
namespace {

base::Time at(const char* rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

TEST(UserBackupRate, TheWindowCountsOnlySuccessfulRunsOfThatDestination) {
  kelvra::testing::ScopedRoot root;
  ::setenv("TZ", "UTC", 1);
  const base::Time now = at("2024-05-02T10:00:00Z");
  struct Case {
    const char* what;
    std::vector<UserBackupRun> runs;
    int64_t maxPerDay;
    std::string want;  // "" allowed
  };
  const std::vector<Case> cases = {
      {"one ok run this morning",
       {{.ID = "a", .Dest = "local", .At = "2024-05-02T03:30:00Z"}},
       1,
       "rate_limited/: ann's package allows 1 backup(s) per day to local and 1 were taken in the last 24 hours; the "
       "next one can be taken after 2024-05-03 03:30"},
      {"another destination", {{.ID = "a", .Dest = "offsite", .At = "2024-05-02T03:30:00Z"}}, 1, ""},
      {"three failed runs",
       {{.Dest = "local", .At = "2024-05-02T03:30:00Z", .Error = "x"},
        {.Dest = "local", .At = "2024-05-02T04:30:00Z", .Error = "x"},
        {.Dest = "local", .At = "2024-05-02T05:30:00Z", .Error = "x"}},
       1,
       ""},
      {"23h59m old counts",
       {{.ID = "a", .Dest = "local", .At = "2024-05-01T10:01:00Z"}},
       1,
       "rate_limited/: ann's package allows 1 backup(s) per day to local and 1 were taken in the last 24 hours; the "
       "next one can be taken after 2024-05-02 10:01"},
      {"24h1s old does not", {{.ID = "a", .Dest = "local", .At = "2024-05-01T09:59:59Z"}}, 1, ""},
      {"no limit", {{.ID = "a", .Dest = "local", .At = "2024-05-02T09:00:00Z"}}, 0, ""},
      {"unparsable time", {{.ID = "a", .Dest = "local", .At = "yesterday"}}, 1, ""},
  };
  for (const Case& c : cases) {
    UserBackupState st{.Runs = c.runs};
    ASSERT_TRUE(st.Save("ann"));
    base::Error err = checkUserBackupRate("ann", "local", {.MaxPerDay = c.maxPerDay}, now);
    const std::string got = err ? testing::codeOf(err) + ": " + err.Message() : "";
    EXPECT_EQ(got, c.want) << c.what;
  }
  ::unsetenv("TZ");
}

TEST(UserBackupKeep, ParameterScheduleAndCap) {
  state::Account a{.Username = "ann"};
  a.BackupSchedules = {{.Dest = "local", .Keep = 4}, {.Dest = "local", .Keep = 2, .Disabled = true},
                       {.Dest = "offsite", .Keep = 9}};
  EXPECT_EQ(resolveKeep(5, a, "local", {.MaxKeep = 3}), 3);
  EXPECT_EQ(resolveKeep(0, a, "local", {.MaxKeep = 0}), 2);  // the last schedule wins, switched off or not
  EXPECT_EQ(resolveKeep(0, a, "other", {.MaxKeep = 3}), 3);
  EXPECT_EQ(resolveKeep(0, a, "other", {.MaxKeep = 0}), 0);
  EXPECT_EQ(resolveKeep(0, a, "offsite", {.MaxKeep = 3}), 3);
}

// This kernel enforces no quotas: repquota's csv output is given as text.
TEST(UserBackupQuota, RoomFromRepquota) {
  const std::string head = "User,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,FileUsed\n";
  EXPECT_EQ(quotaFreeFromCSV(head + "root,ok,ok,100,0,0,5\nann,ok,ok,1500,0,2000,10\n", "ann"), 512000);
  EXPECT_EQ(quotaFreeFromCSV(head + "ann,ok,ok,1500,0,0,10\n", "ann"), 0);
  EXPECT_EQ(quotaFreeFromCSV(head + "ann,+-,ok,2500,0,2000,10\n", "ann"), 0);
  EXPECT_EQ(quotaFreeFromCSV(head + "anne,ok,ok,1,0,2000,10\n", "ann"), 0);
  EXPECT_EQ(quotaFreeFromCSV(head + "ann,ok,ok,x,0,2000,10\n", "ann"), 0);
}

}  // namespace
}  // namespace kelvra::userbackup
