/*
 * Turns the backup settings into unit files, then has systemd load and start them. reconcileBackup
 * takes the unit table through backupTimerWanted: wanted rows are written, the others removed,
 * then one reload and one enable follow, in that order. validateSchedules tests the parameters and
 * changes nothing on the machine. The health functions go the other way: systemctl's text is
 * parsed into states by unit name, and wanted timers that are absent, disabled or refused clear
 * the result. The functions share no variables; the table and the files on disk link them.
 */
#include "backup/timers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "backup/secrets.hpp"
#include "backup/settings.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "opreg/failure.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"
#include "textfmt/text.hpp"

namespace kelvra::backup {

namespace {

std::string unitPath(const char* unit) { return paths::At(kUnitDir) + "/" + unit; }

// Disables the row's timer (its result ignored) and removes both files:
// whether a file was there.
base::Result<bool> removeBackupUnit(const BackupUnit& u) {
  // This has to come before the unlink, so that systemd stops the timer and drops its enablement
  // link while the unit file is still there. The service is not disabled: it has no [Install]
  // section, and a run in progress goes on.
  if (sys::UnitExists(u.timer)) (void)sys::Systemctl({"disable", "--now", u.timer});
  bool removed = false;
  for (const char* unit : {u.timer, u.service}) {
    const std::string path = unitPath(unit);
    if (::unlink(path.c_str()) == 0) {
      removed = true;
    } else if (errno != ENOENT) {
      // A file that is already gone counts as success, so a repeated run returns false and causes
      // no reload.
      return base::Fail(base::PathError("remove", path, errno));
    }
  }
  return removed;
}

constexpr const char* kOneLine = "a schedule is one line: it may not contain a line break or a null byte";

// The length 3 is given because the set holds a null byte, which would end a plain C string before
// it was counted. An empty text passes.
bool oneLine(std::string_view s) { return s.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos; }

// The schedule parameters validateSchedules tests, in order.
struct ScheduleField {
  // The name reported with invalid_parameter, so that the failure points at the field.
  const char* key;
  std::string BackupConfigureParams::*value;
};
constexpr ScheduleField kScheduleFields[] = {
    {"node_schedule", &BackupConfigureParams::NodeAt},
    {"account_schedule", &BackupConfigureParams::AccountAt},
    {"prune_schedule", &BackupConfigureParams::PruneAt},
};

// The messages of a listed timer systemd will not load, a separator first
// unless it is the first.
std::vector<opreg::Message> timerRefusedMsgs(const BackupUnit& u, const backupTimerState& st,
                                             const state::BackupConfig& b, bool first) {
  // The result holds one message, or two with the separator, so a caller can append it to its list
  // without adding punctuation.
  std::vector<opreg::Message> out;
  if (!first) out.push_back(opreg::New("check.detail.list-semicolon", "; "));
  const std::string schedule = base::Sprintf("%q", cfgSchedule(u.kind, b));
  // The fallback wording goes into Text alone. With no Problem the message takes the key without a
  // reason argument.
  const std::string reason = st.Problem.empty() ? "systemd refused the unit" : st.Problem;
  opreg::Message m{.Text = base::Sprintf("%s cannot run: systemd will not load it (%s); its schedule reads %s", u.timer,
                                         reason, schedule)};
  if (st.Problem.empty()) {
    m.Key = "check.detail.backup-timer-refused";
    m.Args = {{"timer", u.timer}, {"schedule", schedule}};
  } else {
    m.Key = "check.detail.backup-timer-unloaded";
    m.Args = {{"timer", u.timer}, {"reason", st.Problem}, {"schedule", schedule}};
  }
  out.push_back(std::move(m));
  return out;
}

}  // namespace

base::Error makeBackupWorkDirs(bool tighten) {
  for (const char* d : kBackupWorkDirs) {
    const std::string dir = paths::At(d);
    if (base::Error err = base::MkdirAll(dir, 0700)) return err;
    // chmod is needed for a directory that exists with another mode, and it also makes the mode
    // independent of the umask.
    if (tighten && ::chmod(dir.c_str(), 0700) != 0) return base::PathError("chmod", dir, errno);
  }
  return {};
}

// Rows are told apart by timer name, so a renamed timer in the table must be renamed here too. A
// row not named here, such as the node backup, is wanted.
bool backupTimerWanted(const BackupUnit& u, const state::BackupConfig& b) {
  const std::string_view timer = u.timer;
  if (timer == "kelvra-backup-prune.timer") return !PrunesOnTarget(b);
  if (timer == "kelvra-backup-accounts.timer") return AccountsEnabled(b);
  if (timer == "kelvra-backup-restoretest.timer") return RestoreTestEnabled(b);
  return true;
}

std::string cfgSchedule(std::string_view kind, const state::BackupConfig& b) {
  if (kind == "node") return NodeSchedule(b);
  if (kind == "account") return AccountSchedule(b);
  if (kind == "restoretest") return RestoreTestSchedule(b);
  return PruneSchedule(b);
}

// EnvironmentFile has no leading dash, so systemd refuses to start the run when the credentials
// file is missing. There is no [Install] section because the timer starts the service.
std::string backupServiceUnit(const BackupUnit& u) {
  return base::Sprintf(
      "[Unit]\nDescription=%s\nDocumentation=%s\nAfter=network-online.target\nWants=network-online.target\n\n"
      "[Service]\nType=oneshot\nEnvironment=KELVRA_BACKUP_TRIGGER=timer\nEnvironmentFile=%s\n"
      "ExecStart=/usr/bin/kelvctl %s\n"
      "# A backup must not compete with the sites it is backing up.\nNice=10\nIOSchedulingClass=idle\n",
      u.description, sys::kUnitDocumentation, kBackupEnv, u.command);
}

// The schedule lands in two lines, Description and OnCalendar, which is why it must be a single
// line. With the random delay a 03:30 schedule may start up to about 03:45, and Persistent makes
// up for a run missed while the machine was off.
std::string backupTimerUnit(const BackupUnit& u, const std::string& schedule) {
  return base::Sprintf(
      "[Unit]\nDescription=%s (%s)\nDocumentation=%s\n\n"
      "[Timer]\nOnCalendar=%s\nRandomizedDelaySec=15m\nPersistent=true\nAccuracySec=1m\nUnit=%s\n\n"
      "[Install]\nWantedBy=timers.target\n",
      u.description, schedule, sys::kUnitDocumentation, schedule, u.service);
}

base::Error reconcileBackup(opreg::Ctx&, const state::NodeState& node) {
  const state::BackupConfig& b = node.Backup;
  bool changed = false;
  std::vector<std::string> wanted;
  // Without the role or a configured repository `wanted` stays empty, and the removal loop below
  // then takes every row of the table.
  if (node.HasRole("backup") && Configured(b)) {
    // A schedule goes into the timer's lines as written: one with a line
    // break would add lines of its own to the unit.
    for (const BackupUnit& u : backupUnits)
      if (backupTimerWanted(u, b) && !oneLine(cfgSchedule(u.kind, b)))
        return base::Errorf("the %s schedule %q is not one line; %s is left as it is", u.kind,
                            cfgSchedule(u.kind, b), u.timer);
    // The directories come before the units because a persistent timer may start its service as
    // soon as it is enabled.
    if (base::Error err = makeBackupWorkDirs(false)) return err;
    for (const BackupUnit& u : backupUnits) {
      if (!backupTimerWanted(u, b)) continue;
      const std::string schedule = cfgSchedule(u.kind, b);
      for (const auto& [unit, text] : {std::pair{u.service, backupServiceUnit(u)},
                                       std::pair{u.timer, backupTimerUnit(u, schedule)}}) {
        // An unchanged text leaves `changed` alone, so a run over converged units ends without a
        // reload.
        auto w = sys::WriteFileIfChanged(unitPath(unit), text, 0644);
        if (w.err) return w.err;
        changed = changed || w.changed;
      }
      wanted.push_back(u.timer);
    }
  }
  // The loop covers the whole table, so a row switched off since the last run loses its files
  // here.
  for (const BackupUnit& u : backupUnits) {
    if (std::find(wanted.begin(), wanted.end(), u.timer) != wanted.end()) continue;
    auto removed = removeBackupUnit(u);
    if (!removed) return removed.error();
    changed = changed || *removed;
  }
  // systemd works from the units it has loaded, so the reload must precede EnableNow, or the
  // timers would be started from the old text.
  if (changed)
    if (base::Error err = sys::DaemonReload()) return err;
  // Sorting makes the command independent of table order: accounts is named before node, although
  // the table has node first.
  std::sort(wanted.begin(), wanted.end());
  return sys::EnableNow(wanted);
}

bool calendarCheckAvailable() {
  sys::Command c{.program = "systemd-analyze", .args = {"--version"}};
  return !sys::Execute(c).err;
}

base::Error checkCalendar(std::string_view value) {
  // The double dash ends the options, so a value that begins with a dash is read as an expression.
  // calendarOr first turns a clock time such as 03:30 into *-*-* 03:30:00.
  sys::Command c{.program = "systemd-analyze", .args = {"calendar", "--", calendarOr(value, "")}};
  c.out = sys::Stream::Capture;
  // systemd-analyze explains a refusal on standard error; merged into the captured output, its
  // first line becomes the detail of the error.
  c.err = sys::Stream::Merge;
  sys::Completed done = sys::Execute(c);
  if (!done.err) return {};
  const std::string_view out = base::ascii::TrimSpace(done.out);
  // Empty output, for instance when the program could not be started, leaves the runner's own
  // error as the detail.
  const std::string detail = out.empty() ? done.err.Message() : textfmt::firstLine(out);
  return base::Errorf(
      "%s — a time of day (\"03:30\") or a systemd calendar expression (\"*-*-* 03:30:00\", \"Sun *-*-* 04:00:00\")",
      detail);
}

base::Error validateSchedules(const BackupConfigureParams& p) {
  // Asked once for all fields. Where systemd-analyze is absent the schedules still get the
  // one-line test.
  const bool analyze = calendarCheckAvailable();
  for (const ScheduleField& f : kScheduleFields) {
    const std::string_view value = base::ascii::TrimSpace(p.*f.value);
    // A blank parameter is accepted without a test.
    if (value.empty()) continue;
    if (!oneLine(value)) return opreg::Fail("invalid_parameter", f.key, kOneLine);
    if (analyze)
      if (base::Error err = checkCalendar(value)) return opreg::Fail("invalid_parameter", f.key, err.Message());
  }
  // The restore test schedule is stored without systemd's check, but it
  // becomes unit lines all the same.
  if (!oneLine(base::ascii::TrimSpace(p.DrillAt))) return opreg::Fail("invalid_parameter", "restore_test_schedule", kOneLine);
  return {};
}

std::string quotedPart(std::string_view s) {
  s = base::ascii::TrimSpace(s);
  const size_t first = s.find('"');
  const size_t last = s.rfind('"');
  // Equal positions mean a single quote mark. So `a "b c" d` gives `b c`, while `a "b` gives an
  // empty text.
  if (first == std::string_view::npos || first >= last) return "";
  return std::string(base::ascii::TrimSpace(s.substr(first + 1, last - first - 1)));
}

std::map<std::string, backupTimerState> parseBackupTimerStates(std::string_view out) {
  std::map<std::string, backupTimerState> states;
  while (!out.empty()) {
    // systemctl show separates units by a blank line. The last block has none, so npos makes
    // substr take the rest and ends the loop.
    const size_t end = out.find("\n\n");
    std::string_view block = out.substr(0, end);
    out = end == std::string_view::npos ? std::string_view() : out.substr(end + 2);
    std::string id;
    backupTimerState st;
    while (!block.empty()) {
      const size_t nl = block.find('\n');
      const std::string_view line = base::ascii::TrimSpace(block.substr(0, nl));
      block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
      // The split is at the first equals sign, so a value may contain more of them.
      const size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view name = line.substr(0, eq), value = line.substr(eq + 1);
      if (name == "Id") {
        id = value;
      } else if (name == "LoadState") {
        st.Loaded = value == "loaded";
        // The bare word, such as not-found, stands in as the problem until a LoadError line
        // supplies a sentence. That line has to come after LoadState to win.
        if (!st.Loaded && !value.empty()) st.Problem = value;
      } else if (name == "LoadError") {
        if (std::string q = quotedPart(value); !q.empty()) st.Problem = q;
      } else if (name == "UnitFileState") {
        // The prefix test also accepts enabled-runtime.
        st.Enabled = value.starts_with("enabled");
      } else if (name == "NextElapseUSecRealtime") {
        st.NextUSec = unixStamp(value);
      }
    }
    // A block without an Id is dropped, as there is no name to file it under.
    if (!id.empty()) states[id] = st;
  }
  return states;
}

sys::Captured systemctlShowUnix(const sys::Args& args) {
  sys::Command c{.program = "systemctl", .args = args, .env = sys::MergeEnv(sys::Environ(), {"TZ=UTC"})};
  c.out = sys::Stream::Capture;
  sys::Completed done = sys::Execute(c);
  // The text is returned together with the error, so the caller can still use the partial output
  // of a failed command.
  return {std::string(base::ascii::TrimSpace(done.out)), done.err};
}

std::string unixStamp(std::string_view value) {
  value = base::ascii::TrimSpace(value);
  // "Thu 2026-12-17 01:11:24 UTC"
  if (value.size() != 27 || value[3] != ' ' || !value.ends_with(" UTC")) return std::string(value);
  // The example becomes 2026-12-17T01:11:24Z, which is returned as @1797469884.
  const std::string rfc = std::string(value.substr(4, 10)) + "T" + std::string(value.substr(15, 8)) + "Z";
  auto t = base::ParseRFC3339(rfc);
  if (!t) return std::string(value);
  return base::Sprintf("@%d", t->Unix());
}

std::map<std::string, backupTimerState> backupTimerStates(const std::vector<std::string>& timers) {
  // Without unit names systemctl show would print the properties of the manager itself.
  if (timers.empty()) return {};
  sys::Args args = {"show",           "--timestamp=unix",       "--property=Id",
                    "--property=LoadState", "--property=LoadError", "--property=UnitFileState",
                    "--property=NextElapseUSecRealtime"};
  args.insert(args.end(), timers.begin(), timers.end());
  sys::Captured got = systemctlShowUnix(args);
  // An error alone does not discard the states; output that came with it is still parsed.
  if (got.err && got.text.empty()) return {};
  return parseBackupTimerStates(got.text);
}

bool timerInstalled(const char* timer) {
  return sys::UnitExists(timer) && !sys::RunQ("systemctl", {"is-enabled", "--quiet", timer});
}

TimerHealth backupTimerHealthMsgs(const state::BackupConfig& b) {
  std::vector<std::string> timers;
  for (const BackupUnit& u : backupUnits)
    if (backupTimerWanted(u, b)) timers.push_back(u.timer);
  // One systemctl call covers all wanted timers, and the loop below looks its results up by name.
  TimerHealth h{.states = backupTimerStates(timers)};
  for (const BackupUnit& u : backupUnits) {
    if (!backupTimerWanted(u, b)) continue;
    if (!timerInstalled(u.timer)) {
      h.ok = false;
      continue;
    }
    auto st = h.states.find(u.timer);
    // A timer systemd gave no state for is not counted against the health, so a silent systemctl
    // does not clear ok by itself.
    if (st == h.states.end() || st->second.Loaded) continue;
    h.ok = false;
    auto msgs = timerRefusedMsgs(u, st->second, b, h.msgs.empty());
    h.msgs.insert(h.msgs.end(), msgs.begin(), msgs.end());
  }
  return h;
}

TimerHealthText backupTimerHealth(const state::BackupConfig& b) {
  TimerHealth h = backupTimerHealthMsgs(b);
  TimerHealthText t{.ok = h.ok, .states = std::move(h.states)};
  // The texts are joined as they are, since the separators are messages of their own.
  for (const opreg::Message& m : h.msgs) t.problem += m.Text;
  return t;
}

}  // namespace kelvra::backup
