// The node backups on the machine: one oneshot service and one timer per
// kind of scheduled run, written, enabled and removed by the reconcile step
// to follow the node's backup settings; the schedule check the settings
// operation runs before it saves; and systemd's view of the timers read back
// as health messages.
//
// The reconcile step and the schedule check run inside mutating operations
// (under the node write lock); the state and health functions only ask
// systemd and may see a half-converged set of units.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backup/policy.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "opreg/message.hpp"
#include "state/node.hpp"
#include "sys/run.hpp"

namespace kelvra::backup {

// One kind of scheduled run.
struct BackupUnit {
  const char* service;
  const char* timer;
  const char* command;  // the command words after /usr/bin/kelvctl
  const char* description;
  const char* kind;     // "node", "account", "prune", "restoretest"
};
// In the order units are written, removed and reported.
inline constexpr BackupUnit backupUnits[] = {
    {"kelvra-backup-node.service", "kelvra-backup-node.timer", "backup node", "Kelvra node backup", "node"},
    {"kelvra-backup-accounts.service", "kelvra-backup-accounts.timer", "backup accounts", "Kelvra account backups",
     "account"},
    {"kelvra-backup-prune.service", "kelvra-backup-prune.timer", "backup prune", "Kelvra backup retention", "prune"},
    {"kelvra-backup-restoretest.service", "kelvra-backup-restoretest.timer", "backup restoretest",
     "Kelvra restore test", "restoretest"},
};
inline constexpr const char* kUnitDir = "/etc/systemd/system";

// The working directories of the backup runs, each 0700.
inline constexpr const char* kBackupWorkDirs[] = {"/var/lib/kelvra/backup", "/var/lib/kelvra/backup/accounts",
                                                  "/var/lib/kelvra/restore", "/var/cache/kelvra/restic"};
// Makes each working directory with its parents (mode 0700); with `tighten`
// an existing one is set to 0700 too.
base::Error makeBackupWorkDirs(bool tighten);

// Whether the row belongs on the machine for these settings: no prune timer
// for an append-only target, no accounts or restore test timer when off.
bool backupTimerWanted(const BackupUnit& u, const state::BackupConfig& b);
// The row kind's effective schedule ("prune" and any unknown kind: the
// prune schedule).
std::string cfgSchedule(std::string_view kind, const state::BackupConfig& b);

std::string backupServiceUnit(const BackupUnit& u);
std::string backupTimerUnit(const BackupUnit& u, const std::string& schedule);

// Converges the units and timers to the node's settings; writes no log
// lines and stops no run in progress. A wanted schedule of more than one
// line fails the step before anything is written.
base::Error reconcileBackup(opreg::Ctx& ctx, const state::NodeState& node);

// The node, account and prune schedules of the parameters: one line each,
// and accepted by systemd when systemd-analyze is there; the restore test
// schedule only one line. invalid_parameter on the first bad one.
base::Error validateSchedules(const BackupConfigureParams& p);
// systemd-analyze --version exits 0.
bool calendarCheckAvailable();
// Whether systemd reads the schedule (a clock time as its daily expression).
base::Error checkCalendar(std::string_view value);

// What systemd reports about one timer.
struct backupTimerState {
  bool Loaded = false;
  bool Enabled = false;
  std::string NextUSec;  // "@<unix seconds>"
  std::string Problem;   // why it is not loaded
};
// `systemctl show` with --timestamp=unix as its last argument but one
// before the units, output trimmed. systemd 252 (Debian 12) ignores that
// option in `show` and prints "Thu 2026-12-17 01:11:24 UTC"; it runs with
// TZ=UTC so that unixStamp can read such a time.
sys::Captured systemctlShowUnix(const sys::Args& args);
// "@<seconds>" as it comes; systemd's "Www YYYY-MM-DD HH:MM:SS UTC" as the
// same instant in that form; anything else unchanged.
std::string unixStamp(std::string_view value);
// The states of the timers by unit name; empty when systemctl gives nothing.
std::map<std::string, backupTimerState> backupTimerStates(const std::vector<std::string>& timers);
// systemctl show's output of those properties, read into states.
std::map<std::string, backupTimerState> parseBackupTimerStates(std::string_view out);
// The trimmed text between the first and the last double quote.
std::string quotedPart(std::string_view s);

struct TimerHealth {
  bool ok = true;
  std::vector<opreg::Message> msgs;
  std::map<std::string, backupTimerState> states;
};
// Every wanted timer present, enabled and loaded: ok. A timer systemd will
// not load gives a message; a missing or disabled one only clears ok.
TimerHealth backupTimerHealthMsgs(const state::BackupConfig& b);
// The same with the messages' texts joined into one problem text.
struct TimerHealthText {
  bool ok = true;
  std::string problem;
  std::map<std::string, backupTimerState> states;
};
TimerHealthText backupTimerHealth(const state::BackupConfig& b);

// The timer unit exists and `systemctl is-enabled --quiet` passes.
bool timerInstalled(const char* timer);

}  // namespace kelvra::backup
