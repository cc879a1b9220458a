/*
 * Drives the schedule and policy operations against account records written as YAML, then compares
 * the returned result, the saved record and the full error text. Before each test the fixture
 * writes a node file and three accounts, and puts a counter in place of the UserBackups reconcile
 * step, so a test can tell whether an operation converged the node. Most tests call the operations
 * directly with a Ctx whose Actor is "cli" or "user:ann". The last one registers the operations
 * and goes through the command line's dispatch, where flags, enums and validators also take part.
 */
#include "userbackup/schedule.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/paths.hpp"
#include "cli/dispatch.hpp"
#include "opreg/registry_testing.hpp"
#include "opreg/validator.hpp"
#include "lifecycle/reconcile.hpp"
#include "state/account.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"
#include "textfmt/text.hpp"
#include "userbackup/register.hpp"
#include "userbackup/userbackup_testing.hpp"

namespace kelvra::userbackup {
namespace {

using testing::codeOf;
namespace ts = kelvra::testing;

// Kept outside the fixture because countReconcile is a free function with no access to it. The
// reference lets the step increment the same number that SetUp resets and the tests read.
int& reconciles() {
  static int n = 0;
  return n;
}

// Stands in the schedule units' step: the units are the bed suite's matter,
// here only that the operations converge the node after saving.
base::Error countReconcile(lifecycle::ReconcileInput&) {
  reconciles()++;
  // A null error means success, so counting never makes the reconcile fail.
  return nullptr;
}

// Each test gets a new fixture object, so one test's changes to ann do not reach the next. Tests
// call account() again when they need other starting layers.
class ScheduleOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter goes in before the remaining steps are filled, and it is still in place
    // afterwards: the tests that expect 1 or 4 reconciles depend on that.
    lifecycle::SetStep(lifecycle::Step::UserBackups, countReconcile);
    ts::FillReconcileSteps();
    // The counter is a static that outlives a single test, and the tests assert exact totals, so
    // it has to start from zero here.
    reconciles() = 0;
    ts::WriteFile(paths::Etc() + "/node.yaml", "hostname: n.test\n");
    // ann has no policy layer, so the built-in floor applies: one run a day, three backups kept.
    // adm is an administrator without limits. off has its allowance disabled but already holds a
    // local schedule, so a refused removal there is due to the allowance and not to a missing
    // entry.
    account("ann", "");
    account("adm", "type: admin\n");
    account("off", "backup_policy:\n  enabled: false\nbackup_schedules:\n- dest: local\n  cron: 0 3 * * *\n");
  }
  // Overwrites the whole record. The extra text is appended as it stands, so it must be complete
  // top-level YAML lines, each ending in a newline.
  static void account(const std::string& name, const std::string& extra) {
    ts::WriteFile(recordPath(name), "username: " + name + "\nstate: active\n" + extra);
  }
  static std::string recordPath(const std::string& name) { return paths::Etc() + "/accounts/" + name + ".yaml"; }
  // Dereferences the result unchecked, so the account must exist. Returned by value: a test may
  // edit its copy, and nothing reaches the record until Save().
  static state::Account load(const std::string& name) { return *state::LoadAccount(name); }
  // Joins code, parameter and message, as in "forbidden/keep: ...". When an error names no
  // parameter the slash stays with nothing after it, as in "forbidden/: ...".
  static std::string failure(const base::Error& err) { return codeOf(err) + ": " + err.Message(); }

  ts::ScopedRoot root_;
};

TEST_F(ScheduleOps, RefusalsLeaveTheRecordUntouched) {
  struct Case {
    const char* what;
    std::string actor;
    UserBackupScheduleParams p;
    std::string failure;
  } cases[] = {
      {"no cron", "cli", {.Account = "ann", .Cron = "  "},
       "parameter_required/cron: name when the backup runs: --cron \"30 3 * * *\" (or --off to remove the schedule)"},
      {"unreadable cron", "cli", {.Account = "ann", .Cron = "30 3 * *"},
       "invalid_parameter/cron: a cron expression has five fields (minute hour day-of-month month day-of-week), got 4 "
       "in \"30 3 * *\""},
      {"above the runs a day", "cli", {.Account = "ann", .Cron = "0  */12 * * *"},
       "forbidden/cron: \"0 */12 * * *\" runs 2 times a day and ann's package allows 1 — pick a less frequent "
       "schedule, or ask your provider to raise the limit"},
      {"above the retention", "cli", {.Account = "ann", .Cron = "0 3 * * *", .Keep = 5},
       "forbidden/keep: ann's package allows keeping at most 3 backup(s), not 5"},
      {"unknown destination", "cli", {.Account = "ann", .Dest = "nas", .Cron = "0 3 * * *"},
       "not_found/dest: account ann has no backup destination named \"nas\" (kelvctl userbackup dest list)"},
      {"off without a schedule", "cli", {.Account = "ann", .Dest = "local", .Off = true},
       "not_found/dest: ann has no schedule for destination local"},
      {"allowance off: set", "cli", {.Account = "off", .Cron = "0 3 * * *"},
       "forbidden/: customer backups are not included in off's package"},
      {"allowance off: remove", "cli", {.Account = "off", .Off = true},
       "forbidden/: customer backups are not included in off's package"},
      {"another account from the socket", "user:ann", {.Account = "adm", .Cron = "0 3 * * *"},
       "forbidden/account: account \"adm\" is not yours"},
      {"no account from the command line", "cli", {.Cron = "0 3 * * *"},
       "parameter_required/account: name the account: --account <user>"},
  };
  for (Case& c : cases) {
    // A case without an account still needs some record to compare, so it falls back to ann's.
    // Comparing the raw bytes also catches a save that would only reformat the file.
    const std::string before = ts::ReadFile(recordPath(c.p.Account.empty() ? "ann" : c.p.Account));
    opreg::Ctx ctx{.Actor = c.actor};
    auto r = userBackupSchedule(ctx, c.p);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(failure(r.error()), c.failure) << c.what;
    EXPECT_EQ(ts::ReadFile(recordPath(c.p.Account.empty() ? "ann" : c.p.Account)), before) << c.what;
  }
  // SetUp ran once for the whole table, so this covers every case together: no refusal got as far
  // as the reconcile.
  EXPECT_EQ(reconciles(), 0);
}

// One record passes through four successful changes, and each block starts from what the one
// before it left behind, so their order matters.
TEST_F(ScheduleOps, SetsReplacesAndRemoves) {
  opreg::Ctx ann{.Actor = "user:ann"};
  // The caller's own account; the text normalised; the floor's retention.
  auto r = userBackupSchedule(ann, {.Cron = "30  3 * * *", .NoDB = true});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Schedules.size(), 1u);
  EXPECT_EQ(r->Schedules[0].Cron, "30 3 * * *");
  // Minute 30 and hour 3 become 03:30:00, and the three stars stand for any year, month and day.
  EXPECT_EQ(r->Schedules[0].OnCalendar, "*-*-* 03:30:00");
  // Keep was not given and arrives as 0; the entry takes the 3 that ann's allowance permits.
  EXPECT_EQ(r->Schedules[0].Keep, 3);
  EXPECT_TRUE(r->Schedules[0].Enabled);
  EXPECT_FALSE(r->Schedules[0].TimerOK);  // no systemd here: the query only leaves it false
  EXPECT_EQ(reconciles(), 1);
  state::Account saved = load("ann");
  ASSERT_EQ(saved.BackupSchedules.size(), 1u);
  const std::string created = saved.BackupSchedules[0].Created;
  EXPECT_FALSE(created.empty());
  EXPECT_TRUE(saved.BackupSchedules[0].NoDB);

  // Again for the same destination: one entry, the first creation time,
  // switched on again.
  saved.BackupSchedules[0].Disabled = true;
  // A date long past tells a kept creation time from a new one. Two calls made in quick succession
  // could otherwise carry the same time and hide a replaced value.
  saved.BackupSchedules[0].Created = "2020-01-01T00:00:00Z";
  ASSERT_TRUE(saved.Save());
  r = userBackupSchedule(ann, {.Dest = "local", .Cron = "0 4 * * 1-5", .Keep = 2});
  ASSERT_TRUE(r) << r.error().Message();
  saved = load("ann");
  ASSERT_EQ(saved.BackupSchedules.size(), 1u);
  EXPECT_EQ(saved.BackupSchedules[0].Created, "2020-01-01T00:00:00Z");
  EXPECT_FALSE(saved.BackupSchedules[0].Disabled);
  // The earlier call set NoDB and this one did not mention it. The options are taken whole from
  // the new call and not merged with the old entry; only the creation time survives.
  EXPECT_FALSE(saved.BackupSchedules[0].NoDB);
  EXPECT_EQ(saved.BackupSchedules[0].Keep, 2);
  // The weekday range 1-5 is spelled out as Mon to Fri in front of the date pattern.
  EXPECT_EQ(r->Text(),
            "DESTINATION  CRON             KEEP   STATE    RUNS AT\n"
            "local        0 4 * * 1-5      2      on       Mon,Tue,Wed,Thu,Fri *-*-* 04:00:00");

  // A destination that left the store still loses its schedule.
  saved.BackupSchedules.push_back({.Dest = "gone", .Cron = "0 5 * * *"});
  // The entry is written straight into the record because the operation refuses to set a schedule
  // for a destination it cannot find.
  ASSERT_TRUE(saved.Save());
  r = userBackupSchedule(ann, {.Dest = "gone", .Off = true});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Removed, "gone");
  // Without a destination the operation itself falls back to "local"; no command-line default is
  // involved in a direct call.
  r = userBackupSchedule(ann, {.Off = true});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(load("ann").BackupSchedules.empty());
  EXPECT_EQ(r->Text(), "schedule for destination local removed\nann has no scheduled backups");
  // One for the first set, one for the replacement and two for the removals. The direct Save()
  // calls above do not reconcile.
  EXPECT_EQ(reconciles(), 4);
}

// The same two runs a day that ann is refused are accepted for adm.
TEST_F(ScheduleOps, AnAdministratorAccountHasNoLimits) {
  opreg::Ctx cli{.Actor = "cli"};
  auto r = userBackupSchedule(cli, {.Account = "adm", .Cron = "0 */12 * * *"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Schedules[0].Keep, 0);
  // A retention of 0 is left out of the saved YAML altogether. The search covers the whole record,
  // so no other key in it may contain "keep".
  EXPECT_EQ(ts::ReadFile(recordPath("adm")).find("keep"), std::string::npos) << ts::ReadFile(recordPath("adm"));
}

// The layers are the built-in floor, node.yaml, the package and the account, and for each limit
// the last one that sets it wins. Each case writes its own node file and record first, so the
// cases do not depend on each other.
TEST_F(ScheduleOps, PolicySetWritesTheLayers) {
  struct Case {
    const char* what;
    std::string node;     // user_backups section of node.yaml
    std::string layers;   // extra lines of ann's record
    UserBackupPolicySetParams p;
    std::string failure;  // or empty
    std::function<void(const UserBackupPolicyView&, const state::Account&)> check;
  } cases[] = {
      {"package keep above 14", "", "", {.MaxKeep = 30, .Source = "package"}, "",
       [](const UserBackupPolicyView& v, const state::Account& a) {
         // The package layer may go above 14, the value at which the next case sees the node layer
         // capped.
         EXPECT_EQ(v.MaxKeep, 30);
         EXPECT_EQ(v.Origin.MaxKeep, "package");
         EXPECT_TRUE(v.PackageApplied);
         EXPECT_FALSE(v.AccountOverride);
         EXPECT_EQ(a.BackupPackage->MaxKeep, 30);
       }},
      {"node keep capped", "user_backups:\n  max_keep: 30\n", "", {.MaxPerDay = 2}, "",
       [](const UserBackupPolicyView& v, const state::Account&) {
         // The node asks for 30 and gets 14, yet the origin still names the node as the layer that
         // decided.
         EXPECT_EQ(v.MaxKeep, 14);
         EXPECT_EQ(v.Origin.MaxKeep, "node");
         EXPECT_EQ(v.MaxPerDay, 2);
         EXPECT_EQ(v.Origin.MaxPerDay, "account");
       }},
      {"replace alone drops the layer", "", "backup_policy:\n  max_keep: 5\n", {.Replace = true}, "",
       [](const UserBackupPolicyView& v, const state::Account& a) {
         // Replace with no limits given leaves nothing to store, so the layer goes away and
         // max_keep drops from 5 to the floor's 3.
         EXPECT_FALSE(a.BackupPolicy.has_value());
         EXPECT_FALSE(v.AccountOverride);
         EXPECT_EQ(v.MaxKeep, 3);
       }},
      {"nothing given stores an empty layer", "", "", {}, "",
       [](const UserBackupPolicyView& v, const state::Account& a) {
         // Without replace, the same empty call stores a layer that sets nothing, and it still
         // counts as an override.
         EXPECT_TRUE(a.BackupPolicy.has_value());
         EXPECT_TRUE(v.AccountOverride);
       }},
      {"merges into the layer", "", "backup_policy:\n  max_keep: 5\n", {.Enabled = "off", .MaxKeep = -1}, "",
       [](const UserBackupPolicyView& v, const state::Account& a) {
         // A negative limit is treated as not given: -1 leaves the stored 5 alone while enabled is
         // merged in.
         EXPECT_EQ(a.BackupPolicy->MaxKeep, 5);
         EXPECT_FALSE(v.Enabled);
         EXPECT_EQ(v.Origin.Enabled, "account");
       }},
      {"replace writes the layer whole", "", "backup_policy:\n  max_keep: 5\n", {.MaxDests = 2, .Replace = true}, "",
       [](const UserBackupPolicyView&, const state::Account& a) {
         EXPECT_EQ(a.BackupPolicy->MaxKeep, 0);
         EXPECT_EQ(a.BackupPolicy->MaxDests, 2);
       }},
      {"clear wins", "", "backup_package:\n  max_keep: 5\n", {.MaxKeep = 9, .Source = "package", .Clear = true}, "",
       [](const UserBackupPolicyView& v, const state::Account& a) {
         // Clear takes precedence over the MaxKeep of 9 in the same call.
         EXPECT_FALSE(a.BackupPackage.has_value());
         EXPECT_FALSE(v.PackageApplied);
       }},
      {"types trimmed", "", "", {.Dests = " s3 , sftp "}, "",
       [](const UserBackupPolicyView& v, const state::Account&) {
         EXPECT_EQ(v.Dests, (std::vector<std::string>{"s3", "sftp"}));
       }},
      {"only commas empty the list", "", "backup_policy:\n  dests: [s3]\n", {.Dests = " , ,"}, "",
       [](const UserBackupPolicyView& v, const state::Account& a) {
         // " , ," holds no type name, so the stored [s3] becomes an empty list. An empty list sets
         // no restriction of its own, and the view shows the six built-in types.
         EXPECT_TRUE(a.BackupPolicy->Dests.empty());
         EXPECT_EQ(v.Dests.size(), 6u);
       }},
      {"unknown type", "", "backup_policy:\n  dests: [s3]\n", {.Dests = "s3,nfs"},
       "invalid_parameter/dests: unknown destination type \"nfs\" (valid: local, s3, ftp, sftp, dropbox, gdrive)"},
      {"unknown layer", "", "", {.Source = "node"},
       "invalid_parameter/source: a policy layer is account or package, not \"node\""},
  };
  // Not const, because the account name is filled in below and not repeated in the table.
  for (Case& c : cases) {
    ts::WriteFile(paths::Etc() + "/node.yaml", "hostname: n.test\n" + c.node);
    account("ann", c.layers);
    const std::string before = ts::ReadFile(recordPath("ann"));
    c.p.Account = "ann";
    opreg::Ctx cli{.Actor = "cli"};
    auto r = userBackupPolicySet(cli, c.p);
    if (!c.failure.empty()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(failure(r.error()), c.failure) << c.what;
      EXPECT_EQ(ts::ReadFile(recordPath("ann")), before) << c.what;
      // Failing cases carry no check, and calling an empty std::function throws, so the loop must
      // move on here.
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
    c.check(*r, load("ann"));
  }
}

// ann is refused even for her own account, since the policy belongs to administrators.
TEST_F(ScheduleOps, PolicyRefusals) {
  const std::string before = ts::ReadFile(recordPath("ann"));
  opreg::Ctx ann{.Actor = "user:ann"};
  auto r = userBackupPolicySet(ann, {.Account = "ann", .MaxPerDay = 20});
  ASSERT_FALSE(r);
  EXPECT_EQ(failure(r.error()), "forbidden/: only an administrator can change the backup policy");
  opreg::Ctx cli{.Actor = "cli"};
  r = userBackupPolicySet(cli, {.MaxPerDay = 20});
  ASSERT_FALSE(r);
  EXPECT_EQ(failure(r.error()), "parameter_required/account: name the account: --account <user>");
  r = userBackupPolicySet(cli, {.Account = "nobody"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "account \"nobody\" does not exist");
  auto shown = userBackupPolicyShow(cli, {});
  ASSERT_FALSE(shown);
  EXPECT_EQ(failure(shown.error()), "parameter_required/account: name the account: --account <user>");
  EXPECT_EQ(ts::ReadFile(recordPath("ann")), before);
  EXPECT_EQ(reconciles(), 0);
}

// As a reseller ann gets a floor of 2 runs a day. Each line names in brackets the layer that
// decided its value, here three different ones.
TEST_F(ScheduleOps, PolicyViewText) {
  account("ann", "type: reseller\nbackup_package:\n  max_keep: 30\nbackup_policy:\n  enabled: false\n");
  opreg::Ctx cli{.Actor = "cli"};
  auto v = userBackupPolicyShow(cli, {.Account = "ann"});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Text(),
            "account       ann (reseller)\n"
            "customer backups off [account]\n"
            "max per day   2 per destination [builtin]\n"
            "max keep      30 [package]\n"
            "max dests     6 [builtin]\n"
            "dest types    local, s3, ftp, sftp, dropbox, gdrive [builtin]\n"
            "layers        built-in floor for a reseller account → node.yaml: user_backups → package allowance "
            "(applied by the panel) → account override (kelvctl userbackup policy set)");
  v = userBackupPolicyShow(cli, {.Account = "adm"});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Text(),
            "account       adm (admin)\n"
            "customer backups on [builtin]\n"
            "max per day   unlimited per destination [builtin]\n"
            "max keep      unlimited [builtin]\n"
            "max dests     unlimited [builtin]\n"
            "dest types    local, s3, ftp, sftp, dropbox, gdrive [builtin]\n"
            "layers        built-in floor for a admin account → node.yaml: user_backups");
}

// The flags, defaults, enums and validators the registry gives the three
// operations, through the command line's own dispatch.
TEST_F(ScheduleOps, OnTheCommandLine) {
  // The registry is shared by the whole process, so it is emptied first and again at the end,
  // leaving no operations behind for other tests.
  opreg::ResetRegistryForTesting();
  opreg::registerValidators();
  registerUserBackups();
  // The cases run in order on one record: the second removes the schedule the first made, and the
  // last shows the 7 set just before it. The source "node" meets the enum check here, whose
  // wording differs from the operation's own refusal in PolicySetWritesTheLayers.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string want;  // in the output, or in the error when the status is not 0
  } cases[] = {
      {{"userbackup", "schedule", "--account", "ann", "--cron", "30 3 * * *", "--no-mail"}, 0,
       "local        30 3 * * *       3      on       *-*-* 03:30:00"},
      {{"userbackup", "schedule", "--account", "ann", "--dest", "local", "--off"}, 0,
       "schedule for destination local removed\nann has no scheduled backups"},
      {{"userbackup", "schedule", "--account", "../ann", "--cron", "30 3 * * *"}, 1,
       "invalid account name \"../ann\" (3-16 chars, a-z0-9, must start with a letter)"},
      {{"userbackup", "policy", "set", "--account", "ann", "--source", "node"}, 1, "is not one of"},
      {{"userbackup", "policy", "set", "--account", "ann", "--enabled", "yes"}, 1, "is not one of"},
      {{"userbackup", "policy", "set", "--account", "ann", "--source", "package", "--max-keep", "7"}, 0,
       "max keep      7 [package]"},
      {{"userbackup", "policy", "show", "--account", "ann"}, 0, "max keep      7 [package]"},
  };
  for (const Case& c : cases) {
    std::string out;
    cli::Dispatched d = cli::DispatchCLI([&](std::string_view s) { out += s; }, c.args);
    const std::string what = textfmt::Join(c.args, " ");
    ASSERT_TRUE(d.handled) << what;
    // Folds a nonzero status and a returned error into 1, so the table need not tell them apart.
    EXPECT_EQ(d.status == 0 && !d.err ? 0 : 1, c.status) << what << ": " << out << (d.err ? d.err.Message() : "");
    const std::string got = c.status == 0 ? out : (d.err ? d.err.Message() : out);
    EXPECT_NE(got.find(c.want), std::string::npos) << what << ": " << got;
  }
  const state::Account ann = load("ann");
  // The record holds the sum of the run: no schedule is left, and the limit went to the package
  // layer.
  EXPECT_TRUE(ann.BackupSchedules.empty());
  ASSERT_TRUE(ann.BackupPackage.has_value());
  EXPECT_EQ(ann.BackupPackage->MaxKeep, 7);
  opreg::ResetRegistryForTesting();
}

}  // namespace
}  // namespace kelvra::userbackup
