#include "userbackup/create.hpp"
#include "userbackup/restore.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "nodelock/lock.hpp"
#include "testsupport/testsupport.hpp"
#include "userbackup/data.hpp"
#include "userbackup/userbackup_testing.hpp"

namespace kelvra::userbackup {
namespace {

base::Time at(const char* rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

// A wait shortened for one test, and put back after it.
struct ShortWait {
  ShortWait(base::Duration& wait, base::Duration shorter) : wait_(wait), saved_(wait) { wait = shorter; }
  ~ShortWait() { wait_ = saved_; }
  base::Duration& wait_;
  base::Duration saved_;
};

// A node with the account ann; the path of her run lock.
base::Result<std::string> nodeWithAnn() {
  kelvra::testing::WriteFile(paths::Etc() + "/node.yaml", "hostname: n.test\n");
  kelvra::testing::WriteFile(paths::Etc() + "/accounts/ann.yaml", "username: ann\nstate: active\n");
  if (base::Error err = base::MkdirAll(paths::VarLib() + "/userbackup", 0700)) return base::Fail(err);
  return userBackupRunPath("ann");
}

TEST(UserBackupRate, TheWindowCountsOnlySuccessfulRunsOfThatDestination) {
  kelvra::testing::ScopedRoot root;
  ::setenv("TZ", "UTC", 1);
  const base::Time now = at("2024-05-02T10:00:00Z");
  struct Case {
    const char* what;
    std::vector<UserBackupRun> runs;
    int64_t maxPerDay;
    std::string want;  // "" allowed
    std::vector<UserBackupRun> unrecorded = {};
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
      {"a run the node was too busy to record",
       {},
       1,
       "rate_limited/: ann's package allows 1 backup(s) per day to local and 1 were taken in the last 24 hours; the "
       "next one can be taken after 2024-05-03 03:30",
       {{.ID = "a", .Dest = "local", .At = "2024-05-02T03:30:00Z"}}},
  };
  for (const Case& c : cases) {
    UserBackupState st{.Runs = c.runs};
    ASSERT_TRUE(st.Save("ann"));
    UserBackupState unrecorded{.Runs = c.unrecorded};
    ASSERT_TRUE(unrecorded.SaveUnrecorded("ann"));
    base::Error err = checkUserBackupRate("ann", "local", {.MaxPerDay = c.maxPerDay}, now);
    const std::string got = err ? testing::codeOf(err) + ": " + err.Message() : "";
    EXPECT_EQ(got, c.want) << c.what;
  }
  ::unsetenv("TZ");
}

// An account runs one backup at a time: while its run lock is held another
// create (or a removal) waits for it, and past the wait is refused before it
// takes the node or records anything; once the first ends within the wait, the
// second runs and is recorded (here its gather fails: the account has no
// home). Another account is not held by it.
TEST(UserBackupCreate, ASecondRunOfAnAccountWaitsForTheFirst) {
  kelvra::testing::ScopedRoot root;
  auto path = nodeWithAnn();
  ASSERT_TRUE(path);
  ShortWait runWait(userBackupRunWait(), base::Duration{300 * base::Duration::Millisecond});
  int held = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  opreg::Ctx ctx{.Actor = "cli"};
  auto r = userBackupCreate(ctx, {.Account = "ann"});
  ASSERT_FALSE(r);
  EXPECT_EQ(testing::codeOf(r.error()) + ": " + r.error().Message(),
            "conflict/: a backup of ann was still running after 300ms; this one did not start");
  // A removal waits for the run too (its retention may be deleting at the
  // same destination), and starts nothing past the wait.
  auto removed = userBackupRemove(ctx, {.Account = "ann", .ID = "ann-20240101T000000Z", .Dest = "local"});
  ASSERT_FALSE(removed);
  EXPECT_EQ(testing::codeOf(removed.error()) + ": " + removed.error().Message(),
            "conflict/: a backup of ann was still running after 300ms; the removal did not start");
  // So does a restore's fetch: no removal deletes the archive it reads.
  auto restored = userBackupRestore(ctx, {.Account = "ann", .ID = "ann-20240101T000000Z", .Dest = "local"});
  ASSERT_FALSE(restored);
  EXPECT_EQ(testing::codeOf(restored.error()) + ": " + restored.error().Message(),
            "conflict/: a backup of ann was still running after 300ms; the restore did not start");
  EXPECT_NE(::access((paths::VarLib() + "/userbackup/ann.yaml").c_str(), F_OK), 0);
  EXPECT_NE(::access((paths::Tasks() + "/.lock.holder").c_str(), F_OK), 0);

  // The first ends while the second waits (a wait far longer than the
  // first's hold, so a loaded machine meets it too).
  userBackupRunWait() = base::Duration{600 * base::Duration::Second};
  std::thread first([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(held);
  });
  r = userBackupCreate(ctx, {.Account = "ann"});
  first.join();
  ASSERT_FALSE(r);
  EXPECT_NE(testing::codeOf(r.error()).substr(0, 9), "conflict/") << r.error().Message();
  auto st = LoadUserBackupState("ann");
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(st->Runs.size(), 1u) << "the second ran and was recorded";
  EXPECT_FALSE(st->Runs[0].Error.empty());
  EXPECT_FALSE(userBackupRunPath("../bob"));
}

// Her removal takes the run lock without waiting: refused while a run of
// hers holds it, and held while her customer backup data goes. The lock
// file stays, so a run asked for meanwhile (or one of a later account of her
// name) waits on the lock the removal holds, never on a file made beside it;
// a run that waited for her removal finds no account once it has the lock.
TEST(UserBackupCreate, HerRemovalKeepsHerRunsOffWhileItRemoves) {
  kelvra::testing::ScopedRoot root;
  auto path = nodeWithAnn();
  ASSERT_TRUE(path);
  ShortWait runWait(userBackupRunWait(), base::Duration{300 * base::Duration::Millisecond});
  const int running = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(running, 0);
  ASSERT_EQ(::flock(running, LOCK_EX | LOCK_NB), 0);
  auto refused = holdUserBackupRuns("ann", "remove the account");
  ASSERT_FALSE(refused);
  EXPECT_EQ(testing::codeOf(refused.error()) + ": " + refused.error().Message(),
            "conflict/: a customer backup of account ann is running; remove the account once it is done");
  ::close(running);

  auto taken = holdUserBackupRuns("ann", "remove the account");
  ASSERT_TRUE(taken) << taken.error().Message();
  std::optional<base::FileLock> removal;
  removal.emplace(std::move(*taken));
  UserBackupState st{.Runs = {{.ID = "ann-20240101T000000Z", .Dest = "local", .At = "2024-01-01T00:00:00Z"}}};
  ASSERT_TRUE(st.Save("ann"));
  ASSERT_TRUE(st.SaveUnrecorded("ann"));
  ASSERT_FALSE(RemoveUserBackupData("ann"));
  const std::string dir = paths::VarLib() + "/userbackup/";
  EXPECT_NE(::access((dir + "ann.yaml").c_str(), F_OK), 0);
  EXPECT_NE(::access((dir + "ann.unrecorded.yaml").c_str(), F_OK), 0);
  EXPECT_EQ(::access(path->c_str(), F_OK), 0) << "the run-lock file went from under its holder";
  opreg::Ctx ctx{.Actor = "cli"};
  auto r = userBackupCreate(ctx, {.Account = "ann"});
  ASSERT_FALSE(r);
  EXPECT_EQ(testing::codeOf(r.error()) + ": " + r.error().Message(),
            "conflict/: a backup of ann was still running after 300ms; this one did not start");

  // Her record goes last, then the removal lets go.
  ASSERT_EQ(::unlink((paths::Etc() + "/accounts/ann.yaml").c_str()), 0);
  removal.reset();
  auto late = lockUserBackupRuns(ctx, "ann", "this one");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "account \"ann\" does not exist");
  EXPECT_NE(::access((dir + "ann.yaml").c_str(), F_OK), 0) << "a ledger was made for a removed account";
}

// A run that cannot have the node write lock to record itself is kept
// beside the ledger (counted by the rate test above), and the account's next
// run that gets the lock records both, in order. Here the gathers fail: the
// account has no home.
TEST(UserBackupCreate, ARunTheNodeWasTooBusyToRecordIsRecordedByTheNext) {
  kelvra::testing::ScopedRoot root;
  kelvra::testing::WriteFile(paths::Etc() + "/node.yaml", "hostname: n.test\n");
  kelvra::testing::WriteFile(paths::Etc() + "/accounts/ann.yaml", "username: ann\nstate: active\n");
  ShortWait recordWait(userBackupRecordWait(), base::Duration{300 * base::Duration::Millisecond});
  opreg::Ctx ctx{.Actor = "cli"};
  {
    auto node = nodelock::AcquireWait(paths::Tasks(), base::Duration(base::Duration::Second));
    ASSERT_TRUE(node) << node.error().Message();
    ASSERT_FALSE(userBackupCreate(ctx, {.Account = "ann"}));
  }
  auto ledger = LoadUserBackupState("ann");
  ASSERT_TRUE(ledger);
  EXPECT_TRUE(ledger->Runs.empty());
  auto kept = LoadUnrecordedRuns("ann");
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->Runs.size(), 1u);
  EXPECT_FALSE(kept->Runs[0].Error.empty());

  ASSERT_FALSE(userBackupCreate(ctx, {.Account = "ann"}));
  ledger = LoadUserBackupState("ann");
  ASSERT_TRUE(ledger);
  ASSERT_EQ(ledger->Runs.size(), 2u);
  EXPECT_EQ(ledger->Runs[0].At, kept->Runs[0].At);
  auto path = userBackupUnrecordedPath("ann");
  ASSERT_TRUE(path);
  EXPECT_NE(::access(path->c_str(), F_OK), 0) << "the recorded run was left beside the ledger too";
  EXPECT_FALSE(userBackupUnrecordedPath("../bob"));
}

// Each backup of an account has an id of its own: one that would not sort
// after the account's newest is a second after it.
TEST(UserBackupCreate, IDsOfOneAccountNeverMeet) {
  const base::Time now = at("2025-03-14T09:30:05.700Z");
  struct {
    std::string last, want;
  } cases[] = {
      {"", "ann-20250314T093005Z"},
      {"ann-20250314T093004Z", "ann-20250314T093005Z"},
      {"ann-20250314T093005Z", "ann-20250314T093006Z"},  // two runs within one second
      {"ann-20250314T093006Z", "ann-20250314T093007Z"},
      {"ann-20250315T000000Z", "ann-20250315T000001Z"},  // a clock set back
      {"ann-garbage", "ann-20250314T093005Z"},
      {"bob-20260101T000000Z", "ann-20250314T093005Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(nextBackupID("ann", now, c.last), c.want) << c.last;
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

namespace kelvra::userbackup {
namespace {

TEST(UserBackupStatus, NewestFiveRunsAndAllowedFlags) {
  kelvra::testing::ScopedRoot root;
  kelvra::testing::WriteFile(paths::Etc() + "/node.yaml", "hostname: n1.test\n");
  kelvra::testing::WriteFile(paths::Etc() + "/accounts/ann.yaml",
                             "username: ann\nstate: active\nbackup_package:\n  dests: [local, sftp]\n");
  ASSERT_TRUE(newUserDestStore("ann").Put({.Name = "drop", .Type = "dropbox", .RefreshToken = "t"}));
  opreg::Ctx ctx;
  ctx.Actor = "root";
  auto empty = userBackupStatus(ctx, {.Account = "ann"});
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(base::ToJSON(*empty).find("recent_runs"), std::string::npos);
  ASSERT_EQ(empty->Dests.size(), 2u);
  EXPECT_TRUE(empty->Dests[0].Allowed);
  EXPECT_FALSE(empty->Dests[1].Allowed);  // dropbox is no longer in the package

  UserBackupState st;
  for (int i = 1; i <= 7; ++i) st.Runs.push_back({.ID = "r" + std::to_string(i), .Dest = "local", .At = "x"});
  ASSERT_TRUE(st.Save("ann"));
  auto seven = userBackupStatus(ctx, {.Account = "ann"});
  ASSERT_TRUE(seven);
  std::vector<std::string> ids;
  for (const UserBackupRun& r : seven->Recent) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"r7", "r6", "r5", "r4", "r3"}));

  // An allowance that is off still answers, in full.
  kelvra::testing::WriteFile(paths::Etc() + "/accounts/ann.yaml",
                             "username: ann\nstate: active\nbackup_package:\n  enabled: false\n");
  auto off = userBackupStatus(ctx, {.Account = "ann"});
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_FALSE(off->Policy.Enabled);
  EXPECT_EQ(off->Recent.size(), 5u);
  EXPECT_EQ(off->Text(), "account       ann\ncustomer backups are switched off for this account");
}

}  // namespace
}  // namespace kelvra::userbackup
