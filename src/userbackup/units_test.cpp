/*
 * Checks the parts of the schedule units that need no running systemd: the generated texts,
 * compared by fragments, and the doctor's row where it returns before asking about a unit.
 */
#include "userbackup/units.hpp"

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::userbackup {
namespace {

namespace ts = kelvra::testing;

TEST(ScheduleUnits, TheServiceRunsTheCreateOperationWithTheEntrysOptions) {
  // Together the cases cover each option present and absent. The expected line ends in a newline,
  // so an extra option at its end fails the test; Keep = -1 must add no --keep.
  struct Case {
    state::UserBackupSchedule s;
    const char* exec;
  } cases[] = {
      {{.Dest = "d", .Cron = "0 3 * * *", .NoMail = true, .NoDB = true},
       "ExecStart=/usr/bin/kelvctl userbackup create --account a --dest d --no-mail --no-db\n"},
      {{.Dest = "nas.1", .Cron = "0 3 * * *", .Keep = 7, .NoDB = true},
       "ExecStart=/usr/bin/kelvctl userbackup create --account a --dest nas.1 --keep 7 --no-db\n"},
      {{.Dest = "local", .Cron = "0 3 * * *", .Keep = -1},
       "ExecStart=/usr/bin/kelvctl userbackup create --account a --dest local\n"},
  };
  for (const Case& c : cases) {
    const std::string unit = userBackupServiceUnit("a", c.s);
    EXPECT_NE(unit.find(c.exec), std::string::npos) << unit;
    // An [Install] section would let the service be enabled by itself, beside its timer.
    EXPECT_EQ(unit.find("[Install]"), std::string::npos) << unit;
    EXPECT_EQ(unit.find("User="), std::string::npos) << unit;
  }
  const std::string timer = userBackupTimerUnit("a", "Mon *-*-* 01:00:00", {.Dest = "nas.1", .Cron = "0 1 * * 1"});
  // The newlines on both sides make this match a whole line, not part of another.
  EXPECT_NE(timer.find("\nOnCalendar=Mon *-*-* 01:00:00\n"), std::string::npos) << timer;
  EXPECT_NE(timer.find("\nUnit=kelvra-userbackup-a-nas.1.service\n"), std::string::npos) << timer;
}

// The two outcomes that come before systemd is asked; the others are the
// bed suite's.
TEST(ScheduleUnits, DoctorRowWithoutAccountsOrWithAnUnreadableOne) {
  // The scoped root holds no account records at first, so the listing succeeds and is empty.
  ts::ScopedRoot root;
  advisor::NodeCheck row = checkUserBackups({});
  EXPECT_EQ(row.Name, "userbackups");
  EXPECT_TRUE(row.OK);
  EXPECT_EQ(row.Detail, "no hosting accounts on this node");
  ASSERT_EQ(row.DetailMsgs.size(), 1u);
  EXPECT_EQ(row.DetailMsgs[0].Key, "check.detail.userbackup-no-accounts");
  EXPECT_TRUE(row.DetailMsgs[0].Args.empty());

  // The bracket is never closed, so the YAML cannot be parsed and the account listing fails.
  ts::WriteFile(paths::Etc() + "/accounts/ann.yaml", "username: [\n");
  row = checkUserBackups({});
  EXPECT_FALSE(row.OK);
  EXPECT_FALSE(row.Detail.empty());
  // A listing error is put straight into Detail, with no keyed message beside it.
  EXPECT_TRUE(row.DetailMsgs.empty());
}

}  // namespace
}  // namespace kelvra::userbackup
