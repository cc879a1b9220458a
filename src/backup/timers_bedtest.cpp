// The backup units under the bed's real systemd: the reconcile step run
// in-process inside the bed (the test binary runs itself there), every
// command it starts counted through the process runner's observer; the
// units checked by systemd-analyze verify and read back through systemctl.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backup/policy.hpp"
#include "backup/timers.hpp"
#include "state/node.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/bed_units.hpp"
#include "testsupport/command_log.hpp"
#include "testsupport/inbed.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::backup {
namespace {

using kelvra::testing::Bed;
using kelvra::testing::CommandLog;
using kelvra::testing::InBed;
using kelvra::testing::ShellInBed;

// The default role makes the node eligible for backups; a test passes other roles to see the units
// withdrawn.
state::NodeState backupNode(state::BackupConfig b, std::vector<std::string> roles = {"backup"}) {
  state::NodeState n{.Hostname = "web1.bed.test", .Roles = std::move(roles)};
  n.Backup = std::move(b);
  return n;
}
// The account and restore test switches and the schedules are left at their defaults, with which
// all four rows are wanted.
const state::BackupConfig kS3{.Target = "s3", .Endpoint = "s3.example.com", .Repo = "bucket/web1"};

// The unit files of the eight that are on disk, in table order.
std::vector<std::string> unitFiles() {
  std::vector<std::string> out;
  // The table is walked service first, so the result has a fixed order and at most eight names.
  for (const BackupUnit& u : backupUnits)
    for (const char* unit : {u.service, u.timer})
      if (::access((std::string(kUnitDir) + "/" + unit).c_str(), F_OK) == 0) out.push_back(unit);
  return out;
}

// Hands back the output alone. A test that needs the exit status calls ShellInBed itself.
std::string sh(const std::string& script) { return ShellInBed(script).out; }

TEST(BackupTimersInBed, DefaultSettingsWriteAndEnableTheFourTimers) {
  // The body runs in two places: the copy inside the bed does the reconcile and its checks, and
  // the host side then verifies the files that copy left behind.
  if (!InBed()) {
    // Back on the host: systemd's own verifier over the files the run left.
    std::vector<std::string> paths;
    for (const BackupUnit& u : backupUnits)
      for (const char* unit : {u.service, u.timer}) paths.push_back(std::string(kUnitDir) + "/" + unit);
    // An empty string means the verifier had no complaint about any of the eight files.
    EXPECT_EQ(kelvra::testing::VerifyBedUnits(Bed::Shared(), paths), "");
    return;
  }
  opreg::Ctx ctx;
  CommandLog log;
  ASSERT_FALSE(reconcileBackup(ctx, backupNode(kS3)));
  EXPECT_EQ(unitFiles().size(), 8u);
  // Eight files were written, but the reload waits until all of them are in place, so there is
  // one.
  EXPECT_EQ(log.with("systemctl daemon-reload").size(), 1u);
  // All timers go into a single command, in name order rather than table order.
  EXPECT_EQ(log.with("systemctl enable --now"),
            std::vector<std::string>{"systemctl enable --now kelvra-backup-accounts.timer kelvra-backup-node.timer "
                                     "kelvra-backup-prune.timer kelvra-backup-restoretest.timer"});
  EXPECT_EQ(sh("systemctl is-enabled kelvra-backup-node.timer kelvra-backup-accounts.timer kelvra-backup-prune.timer "
               "kelvra-backup-restoretest.timer"),
            "enabled\nenabled\nenabled\nenabled\n");
  // The four directories are made by the step itself, before the units. The mode 700 has to hold
  // for the parent and for accounts below it.
  EXPECT_EQ(sh("stat -c '%a %n' /var/lib/kelvra/backup /var/lib/kelvra/backup/accounts /var/lib/kelvra/restore "
               "/var/cache/kelvra/restic"),
            "700 /var/lib/kelvra/backup\n700 /var/lib/kelvra/backup/accounts\n700 /var/lib/kelvra/restore\n"
            "700 /var/cache/kelvra/restic\n");
  EXPECT_EQ(sh("stat -c %a /etc/systemd/system/kelvra-backup-node.timer"), "644\n");
  TimerHealthText health = backupTimerHealth(kS3);
  EXPECT_TRUE(health.ok) << health.problem;
  EXPECT_EQ(health.problem, "");
  ASSERT_TRUE(health.states.contains("kelvra-backup-node.timer"));
  EXPECT_TRUE(health.states["kelvra-backup-node.timer"].Enabled);
  // The leading @ shows that the time arrived as unix seconds, either straight from systemctl or
  // through unixStamp where the option is ignored.
  EXPECT_TRUE(health.states["kelvra-backup-node.timer"].NextUSec.starts_with("@"))
      << health.states["kelvra-backup-node.timer"].NextUSec;
}

TEST(BackupTimersInBed, EachSwitchRemovesItsPairAndAQuietRunWritesNothing) {
  if (!InBed()) return;
  opreg::Ctx ctx;
  ASSERT_FALSE(reconcileBackup(ctx, backupNode(kS3)));
  {
    // The log sees commands from its construction on, so the run above that wrote the files is not
    // counted.
    CommandLog log;
    ASSERT_FALSE(reconcileBackup(ctx, backupNode(kS3)));
    EXPECT_TRUE(log.with("systemctl daemon-reload").empty()) << "nothing changed";
    EXPECT_TRUE(log.with("systemctl enable").empty());
    EXPECT_TRUE(log.with("systemctl start").empty());
  }
  // A timer that is enabled but stopped is started again, and only that.
  ASSERT_FALSE(ShellInBed("systemctl stop kelvra-backup-node.timer").err);
  {
    CommandLog log;
    ASSERT_FALSE(reconcileBackup(ctx, backupNode(kS3)));
    // The unit files are unchanged and the timer is still enabled, so a plain start of that one
    // timer is expected, without a reload or another enable.
    EXPECT_EQ(log.with("systemctl start"), std::vector<std::string>{"systemctl start kelvra-backup-node.timer"});
    EXPECT_TRUE(log.with("systemctl daemon-reload").empty());
  }
  EXPECT_EQ(sh("systemctl is-active kelvra-backup-node.timer"), "active\n");

  // Each case turns off one row: accounts by its switch, the restore test by its switch, and prune
  // by an append-only target, where PrunesOnTarget holds.
  struct Case {
    state::BackupConfig b;
    const char* gone;  // the row whose two files go
  } cases[] = {
      {{.Target = "s3", .Endpoint = "s3.example.com", .Repo = "b", .Accounts = false}, "kelvra-backup-accounts"},
      {{.Target = "s3", .Endpoint = "s3.example.com", .Repo = "b", .RestoreTest = false}, "kelvra-backup-restoretest"},
      {{.Target = "rest-append-only", .Endpoint = "https://backup.example.com", .Repo = "web1"}, "kelvra-backup-prune"},
  };
  for (const Case& c : cases) {
    // Starting again from all eight files makes the count of six below the effect of this case
    // alone, whatever the previous case removed.
    ASSERT_FALSE(reconcileBackup(ctx, backupNode(kS3)));
    ASSERT_EQ(unitFiles().size(), 8u);
    CommandLog log;
    ASSERT_FALSE(reconcileBackup(ctx, backupNode(c.b)));
    const std::string gone = c.gone;
    EXPECT_EQ(unitFiles().size(), 6u) << gone;
    // The dot closes the name, so the prefix matches exactly the row's service and timer files.
    for (const std::string& f : unitFiles()) EXPECT_FALSE(f.starts_with(gone + ".")) << f;
    // One disable for two removed files: the timer is the unit that was enabled, the service is
    // just unlinked.
    EXPECT_EQ(log.with("systemctl disable --now"), std::vector<std::string>{"systemctl disable --now " + gone + ".timer"});
    EXPECT_EQ(log.with("systemctl daemon-reload").size(), 1u) << gone;
    // For a unit that is gone the complaint goes to standard error, which is dropped, and the
    // final true keeps the script's status at 0.
    EXPECT_EQ(sh("systemctl is-enabled " + gone + ".timer 2>/dev/null; true"), "") << gone;
  }

  // Losing the role, or the repository, takes all eight away; a second
  // run finds nothing to remove and reloads nothing.
  for (const state::NodeState& node : {backupNode(kS3, {"web"}), backupNode({.Target = "s3", .Endpoint = "h"})}) {
    ASSERT_FALSE(reconcileBackup(ctx, backupNode(kS3)));
    ASSERT_FALSE(reconcileBackup(ctx, node));
    EXPECT_TRUE(unitFiles().empty());
    // Created after the run that removed the units, so it records the second run alone.
    CommandLog log;
    ASSERT_FALSE(reconcileBackup(ctx, node));
    EXPECT_TRUE(log.with("systemctl daemon-reload").empty());
    EXPECT_TRUE(log.with("systemctl disable").empty());
  }
  // With --all inactive timers would be listed too, so empty output means systemd has forgotten
  // the removed timers and not merely stopped them.
  EXPECT_EQ(sh("systemctl list-timers --all --no-legend 'kelvra-backup-*'"), "");
}

TEST(BackupTimersInBed, AScheduleSystemdRefusesCannotRun) {
  if (!InBed()) return;
  opreg::Ctx ctx;
  ASSERT_FALSE(reconcileBackup(ctx, backupNode(kS3)));
  state::BackupConfig bad = kS3;
  // The text is a single line, so it passes the one test the reconcile step makes and reaches the
  // unit file.
  bad.Schedule.Node = "every tuesday";
  // The step does not test schedules: the unit is written, and systemd
  // refuses it when asked to start it.
  base::Error err = reconcileBackup(ctx, backupNode(bad));
  EXPECT_NE(sh("cat /etc/systemd/system/kelvra-backup-node.timer").find("OnCalendar=every tuesday\n"),
            std::string::npos);
  TimerHealth health = backupTimerHealthMsgs(bad);
  EXPECT_FALSE(health.ok);
  // Indexing a map adds a default entry for a missing key, and its Loaded is false as well. The
  // checks on Problem below are what prove that systemd reported this timer.
  const backupTimerState& st = health.states["kelvra-backup-node.timer"];
  EXPECT_FALSE(st.Loaded);
  ASSERT_EQ(health.msgs.size(), 1u) << (err ? err.Message() : "") << "\n"
                                    << sh("systemctl show kelvra-backup-node.timer -p LoadState -p LoadError "
                                          "-p UnitFileState; systemctl is-enabled kelvra-backup-node.timer");
  const opreg::Message& m = health.msgs[0];
  EXPECT_EQ(m.Key, "check.detail.backup-timer-unloaded");
  EXPECT_EQ(m.Args.at("reason"), st.Problem);
  // The quotation marks belong to the argument, since the schedule is formatted with %q.
  EXPECT_EQ(m.Args.at("schedule"), "\"every tuesday\"");
  EXPECT_EQ(m.Text, "kelvra-backup-node.timer cannot run: systemd will not load it (" + st.Problem +
                        "); its schedule reads \"every tuesday\"");
  // The reason is systemd's sentence from LoadError, not the bare LoadState.
  EXPECT_NE(st.Problem.find("kelvra-backup-node.timer"), std::string::npos) << st.Problem;
  // This would fail if the LoadState word were kept in place of the sentence quoted in LoadError.
  EXPECT_NE(st.Problem, "bad-setting");

  // Two refused timers: the first, the separator, the second, in one line.
  bad.Schedule.Prune = "never on sunday";
  (void)reconcileBackup(ctx, backupNode(bad));
  TimerHealthText text = backupTimerHealth(bad);
  EXPECT_FALSE(text.ok);
  // Two refusals and the separator between them make three messages.
  EXPECT_EQ(backupTimerHealthMsgs(bad).msgs.size(), 3u);
  // The node timer is named before prune because the messages follow the table, not the sorted
  // order of the enable command.
  EXPECT_NE(text.problem.find("\"every tuesday\"; kelvra-backup-prune.timer cannot run"), std::string::npos)
      << text.problem;

  // Writing the good schedules back is enough to recover: the changed files bring a reload, and
  // systemd then loads both timers.
  ASSERT_FALSE(reconcileBackup(ctx, backupNode(kS3)));
  EXPECT_TRUE(backupTimerHealth(kS3).ok);
  // A wanted timer that is missing clears ok without a message.
  ASSERT_FALSE(ShellInBed("systemctl disable --now kelvra-backup-node.timer && rm "
                          "/etc/systemd/system/kelvra-backup-node.timer && systemctl daemon-reload")
                   .err);
  TimerHealth missing = backupTimerHealthMsgs(kS3);
  EXPECT_FALSE(missing.ok);
  // timerInstalled fails first, so the loop moves on before it looks at the load state and no
  // message is made.
  EXPECT_TRUE(missing.msgs.empty());
  // A target without a repository takes all units away, which leaves the bed without them at the
  // end.
  ASSERT_FALSE(reconcileBackup(ctx, backupNode({.Target = "s3", .Endpoint = "h"})));
}

// The shipped kelvctl: the credential read from standard input, the
// settings changed and the node converged, the status view over the timers.
TEST(BackupTimersInBed, TheOperationsThroughTheShippedKelvctl) {
  // There is no InBed branch here: the test stays on the host and drives the bed through its
  // commands.
  Bed& bed = Bed::Shared();
  bed.WriteFile("/etc/kelvra/node.yaml",
                "hostname: web1.bed.test\nroles: [backup]\n"
                "backup:\n  target: s3\n  endpoint: s3.example.com\n  repo: bucket/web1\n");
  // Any earlier credentials file goes first, so that the content and mode checked below come from
  // this command.
  ASSERT_EQ(bed.Exec({"rm", "-f", "/etc/kelvra/secrets/backup.env"}).status, 0);
  auto kelvctl = [&](std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), bed.Kelvctl());
    return bed.Exec(args, input);
  };
  kelvra::testing::BedResult r = kelvctl({"backup", "credential", "set", "--repo-password-stdin"}, "from stdin\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The line breaks on both sides pin the whole line: the password is stored with its inner blank
  // and nothing added after it.
  EXPECT_NE(bed.ReadFile("/etc/kelvra/secrets/backup.env").find("\nRESTIC_PASSWORD=from stdin\n"), std::string::npos);
  EXPECT_EQ(bed.Sh("stat -c %a /etc/kelvra/secrets/backup.env").out, "600\n");

  r = kelvctl({"backup", "configure", "--accounts", "off", "--node-at", "03:30"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("backup policy updated (backup)"), std::string::npos) << r.out << r.err;
  // The clock time 03:30 given on the command line reaches the unit as a daily calendar
  // expression.
  EXPECT_NE(bed.ReadFile("/etc/systemd/system/kelvra-backup-node.timer").find("OnCalendar=*-*-* 03:30:00\n"),
            std::string::npos);
  // The file is expected to be gone, which ReadFile shows here as an empty text.
  EXPECT_EQ(bed.ReadFile("/etc/systemd/system/kelvra-backup-accounts.timer"), "");
  r = kelvctl({"backup", "configure", "--prune-at", "every tuesday"});
  EXPECT_NE(r.status, 0);
  // This is systemd-analyze's own sentence, which checkCalendar captures from standard error and
  // passes on as the parameter's error.
  EXPECT_NE((r.out + r.err).find("Failed to parse calendar specification 'every tuesday'"), std::string::npos)
      << r.out << r.err;

  r = kelvctl({"backup", "show", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The indented JSON on one line: no line breaks or indents, no blank after a key.
  std::string compact;
  // A line break is skipped along with the blanks that follow it, so the searches below do not
  // depend on the indentation.
  for (size_t i = 0; i < r.out.size(); ++i) {
    if (r.out[i] == '\n') {
      while (i + 1 < r.out.size() && r.out[i + 1] == ' ') ++i;
      continue;
    }
    compact += r.out[i];
    // Only a colon right after a quotation mark loses its blank: `"a": 1` becomes `"a":1`, while
    // the colons in 03:30:00 follow digits and are left alone.
    if (r.out[i] == ':' && i > 0 && r.out[i - 1] == '"' && i + 1 < r.out.size() && r.out[i + 1] == ' ') ++i;
  }
  r.out = compact;
  // The accounts timer is absent because the switch is off; the other three keep the table's
  // order.
  EXPECT_NE(r.out.find(R"("timers":["kelvra-backup-node.timer","kelvra-backup-prune.timer","kelvra-backup-restoretest.timer"])"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(R"("timers_ok":true)"), std::string::npos) << r.out;
  // The pattern stops at the opening quote of next_run_at, as the time itself differs from run to
  // run.
  EXPECT_NE(r.out.find(R"("timer":"node","unit":"kelvra-backup-node.timer","loaded":true,"schedule":"*-*-* 03:30:00","next_run_at":")"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(R"("append_only":"unsupported")"), std::string::npos) << r.out;
  r = kelvctl({"backup", "status"});
  EXPECT_NE(r.out.find("\ntimers        installed, next run "), std::string::npos) << r.out;
  // Prune still reads Sun 04:00, so the refused "every tuesday" was not saved.
  EXPECT_NE(r.out.find("\nschedule      node *-*-* 03:30:00 · accounts off · prune Sun 04:00\n"), std::string::npos)
      << r.out;

  // Losing the target takes the units away again.
  bed.WriteFile("/etc/kelvra/node.yaml", "hostname: web1.bed.test\nroles: [backup]\n");
  r = kelvctl({"reconcile"});
  // grep -c prints 0 but exits with 1 when nothing matches, hence the final true. The output of
  // reconcile is attached to help explain any files left over.
  EXPECT_EQ(bed.Sh("ls /etc/systemd/system/ | grep -c kelvra-backup-; true").out, "0\n") << r.out << r.err;
}

}  // namespace
}  // namespace kelvra::backup
