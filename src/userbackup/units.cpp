/*
 * Turns the backup schedules in the account records into systemd units and reports on the result.
 * The reconcile step filters each schedule through the account's policy and destination store,
 * writes the unit texts, then compares the directory with the timer names it wants and removes the
 * rest. File changes are gathered into one flag, so systemd is reloaded once, after the last write
 * or removal and before units are enabled. The doctor's row changes nothing: it reads the
 * accounts, the state of the API unit and each account's record of runs.
 */
#include "userbackup/units.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/version.hpp"
#include "sys/files.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"
#include "userbackup/cron.hpp"
#include "userbackup/dest.hpp"
#include "userbackup/policy.hpp"

namespace kelvra::userbackup {

namespace {

constexpr std::string_view kUnitDir = "/etc/systemd/system";
constexpr std::string_view kUnitPrefix = "kelvra-userbackup-";
constexpr std::string_view kTriggerEnv = "KELVRA_USERBACKUP_TRIGGER";

std::string unitPath(std::string_view name) { return paths::At(std::string(kUnitDir) + "/" + std::string(name)); }

std::string documentation() { return "Documentation=" + std::string(opreg::DocsURL()) + "\n"; }

// Removes a file; a missing one is no error. Answers whether it went.
base::Result<bool> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  // False keeps an already missing file from counting as a change, which would cause a needless
  // reload.
  if (errno == ENOENT) return false;
  return base::Fail(base::PathError("remove", path, errno));
}

// The names in the unit directory that begin with the schedule units' prefix.
base::Result<std::vector<std::string>> scheduleUnitFiles() {
  std::vector<std::string> names;
  const std::string dir = paths::At(kUnitDir);
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return names;
    return base::Fail(base::PathError("open", dir, errno));
  }
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // The prefix also keeps the account API unit out of the list: "kelvra-userd.service" does not
    // begin with "kelvra-userbackup-", so the removal of stale units never meets it.
    if (name.starts_with(kUnitPrefix)) names.emplace_back(name);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the removals run in the same order each time.
  std::ranges::sort(names);
  return names;
}

// Keeps or drops the account API unit; answers whether a file changed.
base::Result<bool> reconcileUserd(bool wanted) {
  const std::string path = unitPath(kUserdUnit);
  if (wanted) {
    sys::ChangeResult w = sys::WriteFileIfChanged(path, userdServiceUnit(), 0644);
    if (w.err) return base::Fail(w.err);
    return w.changed;
  }
  // This comes before the unlink because systemctl disable reads the unit's [Install] section to
  // find the links to drop. Its result is ignored, so the file is removed even when systemctl
  // fails.
  if (sys::UnitExists(kUserdUnit)) (void)sys::Systemctl({"disable", "--now", std::string(kUserdUnit)});
  return removeFile(path);
}

// Whether an entry may run, with its calendar value when it may. An
// unreadable or too frequent expression is warned about through the
// context; the other skips are silent.
bool mayRun(opreg::Ctx& ctx, const state::Account& account, const state::UserBackupPolicy& policy,
            const state::UserBackupSchedule& s, std::string& calendar) {
  // The checks run from cheap to costly, and the first that fails ends them. The calendar is
  // written only on success, so a caller may use it only after true.
  if (s.Disabled || !IsEnabled(policy)) return false;
  // The name is checked before it serves as a key into the store, and before the caller puts it
  // into a unit file name and an ExecStart line.
  if (s.Dest != "local" && !validDestName(s.Dest)) return false;
  const userDestStore store = newUserDestStore(account.Username);
  // "local" skips only the name check above; it still has to be found in the store and its type
  // allowed by the policy.
  if (!store.Has(s.Dest)) return false;
  auto dest = store.Get(s.Dest);
  if (!dest || !AllowsDest(policy, dest->Type)) return false;
  auto spec = ParseCron(s.Cron);
  if (!spec) {
    ctx.Warnf("warning: %s has an unreadable backup schedule (%q): %v", account.Username, s.Cron, spec.error());
    return false;
  }
  if (policy.MaxPerDay > 0 && spec->RunsPerDay() > policy.MaxPerDay) {
    ctx.Warnf("warning: %s's schedule to %s runs %d times a day and the package allows %d — not installed",
              account.Username, s.Dest, spec->RunsPerDay(), policy.MaxPerDay);
    return false;
  }
  calendar = spec->OnCalendar();
  return true;
}

}  // namespace

// The file names and the timer's Unit= line are both built from this, so a change here keeps the
// two in step, while units under the old names that still carry the prefix are removed as stale at
// the next reconcile.
std::string userBackupUnitBase(std::string_view account, std::string_view dest) {
  return std::string(kUnitPrefix) + std::string(account) + "-" + std::string(dest);
}

std::string userdServiceUnit() {
  return "[Unit]\n"
         "Description=Kelvra account API (customer-facing operations over /run/kelvra/user.sock)\n" +
         documentation() +
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=/usr/bin/kelvctl user serve\n"
         "Restart=always\n"
         "RestartSec=5\n"
         "# No sandboxing, for the reason kelvra-agent.service states at length: this\n"
         "# process creates archives across /home and reads the node's own state. What\n"
         "# confines it is the socket's own authorisation, not systemd's namespaces —\n"
         "# every caller is identified by the kernel's peer credentials and may only\n"
         "# reach the operations declared for its role.\n"
         "KillSignal=SIGTERM\n"
         "TimeoutStopSec=30\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// There is no [Install] section because the timer starts this unit and is the one enabled. The
// text is compared with the file on disk, so any change to it, even in the order of the options,
// rewrites the units at the next reconcile.
std::string userBackupServiceUnit(std::string_view account, const state::UserBackupSchedule& s) {
  std::string cmd = base::Sprintf("userbackup create --account %s --dest %s", account, s.Dest);
  // Zero and negative values leave the option out: 7 gives " --keep 7", -1 gives nothing.
  if (s.Keep > 0) cmd += base::Sprintf(" --keep %d", s.Keep);
  if (s.NoMail) cmd += " --no-mail";
  if (s.NoDB) cmd += " --no-db";
  return base::Sprintf("[Unit]\nDescription=Kelvra customer backup: %s to %s\n", account, s.Dest) + documentation() +
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n" +
         base::Sprintf("Environment=%s=timer\n", kTriggerEnv) + "ExecStart=/usr/bin/kelvctl " + cmd +
         "\n"
         "# A customer's backup must not compete with the sites on this node.\n"
         "Nice=10\n"
         "IOSchedulingClass=idle\n";
}

// The cron expression is in the description beside the calendar value made from it, so "30 2 * *
// 1-5" can be read next to "Mon,Tue,Wed,Thu,Fri *-*-* 02:30:00". Persistent=true makes systemd
// catch up on a run missed while the node was off, and the random delay spreads timers set to the
// same minute.
std::string userBackupTimerUnit(std::string_view account, std::string_view onCalendar,
                                const state::UserBackupSchedule& s) {
  return base::Sprintf("[Unit]\nDescription=Kelvra customer backup: %s to %s (%s)\n", account, s.Dest, s.Cron) +
         documentation() +
         "\n"
         "[Timer]\n" +
         base::Sprintf("OnCalendar=%s\n", onCalendar) +
         "RandomizedDelaySec=10m\n"
         "Persistent=true\n"
         "AccuracySec=1m\n" +
         base::Sprintf("Unit=%s.service\n", userBackupUnitBase(account, s.Dest)) +
         "\n"
         "[Install]\n"
         "WantedBy=timers.target\n";
}

base::Error reconcileUserBackups(opreg::Ctx& ctx, const state::NodeState& node,
                                 const std::vector<state::Account>& accounts) {
  const std::string ledger = paths::VarLib() + "/userbackup";
  if (base::Error err = base::MkdirAll(ledger, 0700)) return err;

  auto userd = reconcileUserd(!accounts.empty());
  if (!userd) return userd.error();
  bool changed = *userd;

  std::set<std::string> wanted;  // timer file names
  for (const state::Account& account : accounts) {
    const state::UserBackupPolicy policy = ResolveUserBackupPolicy(&node, &account).Policy;
    for (const state::UserBackupSchedule& s : account.BackupSchedules) {
      std::string calendar;
      // A refused entry never enters the wanted set, so units left from an earlier reconcile are
      // removed below.
      if (!mayRun(ctx, account, policy, s, calendar)) continue;
      const std::string base = userBackupUnitBase(account.Username, s.Dest);
      for (auto [name, text] : {std::pair{base + ".service", userBackupServiceUnit(account.Username, s)},
                                std::pair{base + ".timer", userBackupTimerUnit(account.Username, calendar, s)}}) {
        sys::ChangeResult w = sys::WriteFileIfChanged(unitPath(name), text, 0644);
        if (w.err) return w.err;
        changed = changed || w.changed;
      }
      wanted.insert(base + ".timer");
    }
  }

  // Listed after the writes, so the files just written are in it too and are kept by the two
  // checks that follow.
  auto present = scheduleUnitFiles();
  if (!present) return present.error();
  for (const std::string& name : *present) {
    if (wanted.contains(name)) continue;
    // The set holds timer names only, so a service is looked up through its timer: cutting the 8
    // characters of ".service" turns "kelvra-userbackup-cara-local.service" into
    // "kelvra-userbackup-cara-local.timer".
    if (name.ends_with(".service") && wanted.contains(name.substr(0, name.size() - 8) + ".timer")) continue;
    // Only timers are disabled, as services are never enabled here. This has to happen while the
    // timer's file still exists.
    if (name.ends_with(".timer") && sys::UnitExists(name)) (void)sys::Systemctl({"disable", "--now", name});
    auto gone = removeFile(unitPath(name));
    if (!gone) return gone.error();
    changed = changed || *gone;
  }

  // systemd must read the new texts before the units are enabled, or it would act on the old ones.
  if (changed)
    if (base::Error err = sys::DaemonReload()) return err;
  if (!accounts.empty())
    if (base::Error err = sys::EnableNow({std::string(kUserdUnit)})) return err;
  // The set is already in name order.
  return sys::EnableNow(sys::Args(wanted.begin(), wanted.end()));
}

advisor::NodeCheck checkUserBackups(const state::NodeState& node) {
  advisor::NodeCheck row{.Name = "userbackups"};
  auto accounts = state::ListAccounts();
  if (!accounts) {
    row.Detail = accounts.error().Message();
    return row;
  }
  const std::map<std::string, std::string> unitArg = {{"unit", std::string(kUserdUnit)}};
  // This has to precede the unit checks: without accounts the reconcile step removes the API unit,
  // so its absence is no fault.
  if (accounts->empty()) {
    row.OK = true;
    row.addDetail({{.Key = "check.detail.userbackup-no-accounts", .Text = "no hosting accounts on this node"}});
    return row;
  }
  // Asked before is-active, which fails for a missing unit as well; the two cases need different
  // advice.
  if (!sys::UnitExists(kUserdUnit)) {
    row.addDetail({{.Key = "check.detail.userbackup-unit-missing",
                    .Args = unitArg,
                    .Text = base::Sprintf("%s is missing (kelvctl reconcile)", kUserdUnit)}});
    return row;
  }
  if (sys::Output("systemctl", {"is-active", "--quiet", std::string(kUserdUnit)}).err) {
    row.addDetail({{.Key = "check.detail.userbackup-unit-down",
                    .Args = unitArg,
                    .Text = base::Sprintf("%s is not running, so customers cannot reach their own backups "
                                          "(journalctl -u %s)",
                                          kUserdUnit, kUserdUnit)}});
    return row;
  }
  int64_t enabled = 0, schedules = 0, failed = 0;
  std::string account, dest, error;
  for (const state::Account& a : *accounts) {
    if (IsEnabled(ResolveUserBackupPolicy(&node, &a).Policy)) enabled++;
    // Counts the entries in the records, including those that may not run, so the number can
    // exceed the timers installed.
    schedules += static_cast<int64_t>(a.BackupSchedules.size());
    auto ledger = LoadUserBackupState(a.Username);
    // Only the newest run, at the back, decides: a failure followed by a success is not counted.
    // An unreadable record is passed over.
    if (!ledger || ledger->Runs.empty() || ledger->Runs.back().Error.empty()) continue;
    failed++;
    // Later accounts overwrite earlier ones, so with cara and then dave failing, the count is 2
    // and dave is the example.
    account = a.Username;
    dest = ledger->Runs.back().Dest;
    error = ledger->Runs.back().Error;
  }
  const int64_t total = static_cast<int64_t>(accounts->size());
  std::vector<opreg::Message> msgs = {
      {.Key = "check.detail.userbackup-summary",
       .Args = {{"enabled", std::to_string(enabled)},
                {"accounts", std::to_string(total)},
                {"schedules", std::to_string(schedules)}},
       .Text = base::Sprintf("%d of %d account(s) may take their own backups, %d schedule(s)", enabled, total,
                             schedules)}};
  if (failed > 0)
    msgs.push_back({.Key = "check.detail.userbackup-failed",
                    .Args = {{"account", account}, {"dest", dest}, {"error", error}, {"failed", std::to_string(failed)}},
                    .Text = base::Sprintf(" — %d whose last backup failed, e.g. %s → %s: %s", failed, account, dest,
                                          error)});
  // Failed backups are told in the detail but leave the row OK, which stands for the service being
  // up.
  row.OK = true;
  row.addDetail(msgs);
  return row;
}

}  // namespace kelvra::userbackup
