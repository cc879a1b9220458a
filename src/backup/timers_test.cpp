// The backup units' texts, the schedule check against the real
// systemd-analyze (it needs no systemd running) and the reading of
// systemctl's timer states. Writing, enabling and removing the units runs
// under real systemd in the bed (backup_bedtest.cpp).
#include "backup/timers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "backup/restic_testing.hpp"
#include "base/paths.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::backup {
namespace {

using testing::codeOf;

// Both units are compared as whole texts, so a reordered line or a lost blank line fails as surely
// as a wrong value. Index 0 is taken to be the node row; reordering the rows of backupUnits breaks
// this test.
TEST(BackupUnits, TheServiceAndTimerTextsOfTheNodeRow) {
  // The config holds a bare time of day, "03:30", while the timer is expected to carry "*-*-*
  // 03:30:00": the short form is expanded somewhere between cfgSchedule and backupTimerUnit.
  const state::BackupConfig b{.Schedule = {.Node = "03:30"}};
  EXPECT_EQ(backupServiceUnit(backupUnits[0]),
            "[Unit]\n"
            "Description=Kelvra node backup\n"
            "Documentation=https://docs.kelvra.io/node\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=oneshot\n"
            "Environment=KELVRA_BACKUP_TRIGGER=timer\n"
            "EnvironmentFile=/etc/kelvra/secrets/backup.env\n"
            "ExecStart=/usr/bin/kelvctl backup node\n"
            "# A backup must not compete with the sites it is backing up.\n"
            "Nice=10\n"
            "IOSchedulingClass=idle\n");
  // The effective schedule shows up twice in the timer, in Description and in OnCalendar, and both
  // places must agree.
  EXPECT_EQ(backupTimerUnit(backupUnits[0], cfgSchedule("node", b)),
            "[Unit]\n"
            "Description=Kelvra node backup (*-*-* 03:30:00)\n"
            "Documentation=https://docs.kelvra.io/node\n"
            "\n"
            "[Timer]\n"
            "OnCalendar=*-*-* 03:30:00\n"
            "RandomizedDelaySec=15m\n"
            "Persistent=true\n"
            "AccuracySec=1m\n"
            "Unit=kelvra-backup-node.service\n"
            "\n"
            "[Install]\n"
            "WantedBy=timers.target\n");
}

TEST(BackupUnits, WantedRowsAndEffectiveSchedules) {
  const state::BackupConfig defaults{.Target = "s3"};
  // Read in step with backupUnits, whose size bounds the loop: a new row there needs its default
  // schedule here, at the same position.
  const char* want[] = {"*-*-* 01:00:00", "*-*-* 02:30:00", "Sun 04:00", "Sun 05:00"};
  for (size_t i = 0; i < std::size(backupUnits); ++i) {
    EXPECT_TRUE(backupTimerWanted(backupUnits[i], defaults)) << backupUnits[i].timer;
    EXPECT_EQ(cfgSchedule(backupUnits[i].kind, defaults), want[i]);
  }
  // A kind that names no row is answered with the prune schedule, so prune is the fall-through
  // case of cfgSchedule.
  EXPECT_EQ(cfgSchedule("anything", {.Schedule = {.Prune = "Sat 03:00"}}), "Sat 03:00");
  // Each case turns off exactly one row, by its target or by a switch set to false; all other rows
  // must stay wanted.
  struct Case {
    state::BackupConfig b;
    const char* unwanted;
  } cases[] = {
      {{.Target = "rest-append-only"}, "kelvra-backup-prune.timer"},
      {{.Target = "rest", .Accounts = false}, "kelvra-backup-accounts.timer"},
      {{.Target = "sftp", .RestoreTest = false}, "kelvra-backup-restoretest.timer"},
  };
  // The expected answer is worked out per pair: a row is wanted unless its timer is the one the
  // case names. The string_view makes this a comparison of text, not of pointers.
  for (const Case& c : cases)
    for (const BackupUnit& u : backupUnits)
      EXPECT_EQ(backupTimerWanted(u, c.b), std::string_view(u.timer) != c.unwanted) << u.timer << " " << c.unwanted;
}

TEST(BackupSchedules, CheckedThroughSystemdAnalyze) {
  ASSERT_TRUE(calendarCheckAvailable()) << "systemd-analyze is part of the build machine's systemd package";
  // An Error is true when it holds a failure, so EXPECT_FALSE means the expression was accepted.
  EXPECT_FALSE(checkCalendar("03:30"));
  EXPECT_FALSE(checkCalendar("Mon..Fri *-*-* 22:15:00"));
  base::Error bad = checkCalendar("25:61");
  ASSERT_TRUE(bad);
  // systemd's own message comes first, followed by the accepted forms as a hint.
  EXPECT_EQ(bad.Message(),
            "Failed to parse calendar specification '25:61': Invalid argument — a time of day (\"03:30\") or a "
            "systemd calendar expression (\"*-*-* 03:30:00\", \"Sun *-*-* 04:00:00\")");
  // A leading dash is the expression, never an option.
  EXPECT_TRUE(checkCalendar("--help"));

  // A blank schedule such as "  " passes. The null byte case gives its length, 7, because a plain
  // literal would end at the null: five characters, the null and "x".
  struct Case {
    BackupConfigureParams p;
    std::string want;  // "code/field: message" prefix, or empty
  } cases[] = {
      {{.NodeAt = "02:00", .AccountAt = "  ", .PruneAt = "Sun 03:00"}, ""},
      {{.NodeAt = "01:00\n02:00"},
       "invalid_parameter/node_schedule: a schedule is one line: it may not contain a line break or a null byte"},
      {{.AccountAt = std::string("01:00\0x", 7)}, "invalid_parameter/account_schedule: a schedule is one line"},
      {{.NodeAt = "01:00", .PruneAt = "every tuesday"},
       "invalid_parameter/prune_schedule: Failed to parse calendar specification 'every tuesday': Invalid argument — "
       "a time of day"},
      // The restore test schedule is stored without systemd's check, but
      // as one line only: it becomes lines of its unit.
      {{.DrillAt = "never ever"}, ""},
      {{.DrillAt = "Sun 05:00\nUnit=other.service"},
       "invalid_parameter/restore_test_schedule: a schedule is one line"},
  };
  // Only the start of "code/field: message" is compared, which is why some cases stop in the
  // middle of the message.
  for (const Case& c : cases) {
    base::Error err = validateSchedules(c.p);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err) << c.want;
      EXPECT_TRUE(codeOf(err).starts_with(c.want)) << codeOf(err);
    }
  }

  // Without systemd-analyze only the one-line rule holds.
  sys::StandIns standins;
  // 127 is the shell's exit code for a command it cannot find, so the fake tool looks like one
  // that is not installed.
  standins.Add("systemd-analyze", "exit 127");
  EXPECT_FALSE(calendarCheckAvailable());
  // The same words were refused above, when the real tool could judge them; here they pass.
  EXPECT_FALSE(validateSchedules({.NodeAt = "every tuesday"}));
  // A lone carriage return counts as a line break too.
  EXPECT_TRUE(validateSchedules({.NodeAt = "01:00\r02:00"}));
}

TEST(BackupUnits, AScheduleOfSeveralLinesIsNeverWrittenIntoAUnit) {
  kelvra::testing::ScopedRoot root;
  sys::StandIns standins;
  standins.AddPrinter("systemctl");
  state::NodeState node{.Hostname = "web1.example.com", .Roles = {"backup"}};
  // Written out as it is, the second line would become a Unit= setting of the timer and make it
  // start x.service.
  node.Backup = {.Target = "s3", .Endpoint = "h", .Repo = "b", .Schedule = {.RestoreTest = "Sun 05:00\nUnit=x.service"}};
  opreg::Ctx ctx;
  base::Error err = reconcileBackup(ctx, node);
  ASSERT_TRUE(err);
  // The line break is shown escaped, as \n, so the message itself remains one line.
  EXPECT_EQ(err.Message(),
            "the restoretest schedule \"Sun 05:00\\nUnit=x.service\" is not one line; kelvra-backup-restoretest.timer is "
            "left as it is");
  // Not even the directory exists: the bad row stops the reconcile before the units of the other
  // rows are written.
  EXPECT_EQ(::access(paths::At("/etc/systemd/system").c_str(), F_OK), -1) << "no unit written";
  // An empty call log shows that systemctl was not run either.
  EXPECT_EQ(standins.Calls(), "");
  // Switched off, the row is not wanted and its schedule is not read.
  node.Backup.RestoreTest = false;
  // The two-line schedule is still in the config; only the switch changed, and the reconcile now
  // succeeds.
  EXPECT_FALSE(reconcileBackup(ctx, node));
}

TEST(BackupTimerStates, SystemctlShowBlocksAndQuotedReasons) {
  // The text between two quotes, trimmed; with no quote or just one there is no quoted part and
  // the result is empty.
  EXPECT_EQ(quotedPart("  org.freedesktop.systemd1.BadUnitSetting \"Unit has a bad setting.\" "),
            "Unit has a bad setting.");
  EXPECT_EQ(quotedPart("no quotes"), "");
  EXPECT_EQ(quotedPart("one \" quote"), "");
  EXPECT_EQ(quotedPart("\"  padded  \""), "padded");

  // Blocks are parted by blank lines and keyed by their Id. The last two, one without an Id and
  // one that is no property line, must add no entry.
  auto states = parseBackupTimerStates(
      "Id=kelvra-backup-node.timer\nLoadState=loaded\nLoadError=\nUnitFileState=enabled\n"
      "NextElapseUSecRealtime=@1765933200\n\n"
      "Id=kelvra-backup-prune.timer\nLoadState=bad-setting\n"
      "LoadError=org.freedesktop.systemd1.BadUnitSetting \"Unit kelvra-backup-prune.timer has a bad unit file "
      "setting.\"\nUnitFileState=enabled-runtime\nNextElapseUSecRealtime=\n\n"
      "Id=kelvra-backup-accounts.timer\nLoadError=x \"first\"\nLoadState=not-found\nUnitFileState=\n\n"
      "LoadState=loaded\n\nnot a property line");
  ASSERT_EQ(states.size(), 3u);
  const backupTimerState& node = states["kelvra-backup-node.timer"];
  EXPECT_TRUE(node.Loaded);
  EXPECT_TRUE(node.Enabled);
  EXPECT_EQ(node.NextUSec, "@1765933200");
  EXPECT_EQ(node.Problem, "");
  const backupTimerState& prune = states["kelvra-backup-prune.timer"];
  // Any LoadState but "loaded" leaves Loaded false, whereas Enabled is read from UnitFileState on
  // its own: "enabled-runtime" counts as enabled.
  EXPECT_FALSE(prune.Loaded);
  EXPECT_TRUE(prune.Enabled);
  EXPECT_EQ(prune.Problem, "Unit kelvra-backup-prune.timer has a bad unit file setting.");
  // A later LoadState line overwrites the reason of an earlier LoadError.
  EXPECT_EQ(states["kelvra-backup-accounts.timer"].Problem, "not-found");
  // An empty UnitFileState means not enabled.
  EXPECT_FALSE(states["kelvra-backup-accounts.timer"].Enabled);

  EXPECT_TRUE(backupTimerStates({}).empty());

  // systemd 252 prints the time whatever --timestamp says; under TZ=UTC it
  // reads back as the same instant.
  struct Stamp {
    // Only a time ending in UTC is turned into "@seconds": 01:00 on 2025-12-17 is 1765933200
    // seconds after the epoch. Another zone, "n/a" and empty text come back unchanged.
    std::string in, out;
  } stamps[] = {{"@1765933200", "@1765933200"},
                {"Wed 2025-12-17 01:00:00 UTC", "@1765933200"},
                {" Wed 2025-12-17 01:00:00 UTC ", "@1765933200"},
                {"Wed 2025-12-17 01:00:00 CET", "Wed 2025-12-17 01:00:00 CET"},
                {"n/a", "n/a"},
                {"", ""}};
  for (const Stamp& s : stamps) EXPECT_EQ(unixStamp(s.in), s.out) << s.in;
  // The parser passes the property through the same conversion, so NextUSec has one form whichever
  // way systemctl printed it.
  EXPECT_EQ(parseBackupTimerStates("Id=t\nNextElapseUSecRealtime=Wed 2025-12-17 01:00:00 UTC")["t"].NextUSec,
            "@1765933200");
}

}  // namespace
}  // namespace kelvra::backup
