/*
 * Keeps the systemd timers for application updates and for the periodic refreshes, and answers the
 * operation that shows or changes auto-updates. That operation saves the setting in the node
 * record first and then makes the unit files follow it: installed when updates are on, removed
 * when off. The refresh timers do not depend on the setting; missing ones are put in place, and
 * failures there only produce warnings.
 */
#include "apps/timers.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include <cerrno>

#include "apps/recipe.hpp"
#include "apps/records.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "nodelock/lock.hpp"
#include "sys/files.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"
#include "opreg/version.hpp"

namespace kelvra::apps {

namespace {

std::string unitPath(std::string_view unit) { return paths::At("/etc/systemd/system/" + std::string(unit)); }

}  // namespace

// Spreads the start over the window but leaves its last 15 minutes free, with at most an hour of
// delay. A window from 23:30 to 00:15 is 1410 to 15, so -1395 + 1440 gives 45 minutes and a delay
// of 30. From 02:00 to 04:00, 120 - 15 = 105 is cut to 60, and a window of 15 minutes or less gets
// 0.
int appUpdateDelayMinutes(const state::MaintenanceWindow& window) {
  int length = window.End - window.Start;
  if (window.End < window.Start) length += 1440;
  return std::clamp(length - 15, 0, 60);
}

// Wants starts the catalog and vulnfeed services along with the update and After orders them
// before it, yet a failure in either does not stop the update from running.
std::string appUpdateServiceUnit() {
  return base::Sprintf(
      "[Unit]\n"
      "Description=Kelvra application auto-updates\n"
      "Documentation=%s\n"
      "After=network-online.target kelvra-app-catalog.service kelvra-app-vulnfeed.service\n"
      "Wants=network-online.target kelvra-app-catalog.service kelvra-app-vulnfeed.service\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "Environment=KELVRA_APPUPDATE_TRIGGER=timer\n"
      "ExecStart=/usr/bin/kelvctl app update-all\n",
      opreg::DocsURL());
}

// Start is in minutes after midnight, so 1410 becomes 23:30. There is no Persistent line, so a run
// missed while the machine was down is not caught up later, outside the window.
std::string appUpdateTimerUnit(const state::MaintenanceWindow& window) {
  return base::Sprintf(
      "[Unit]\n"
      "Description=Kelvra application auto-update window (%s)\n"
      "Documentation=%s\n"
      "\n"
      "[Timer]\n"
      "OnCalendar=*-*-* %02d:%02d:00\n"
      "RandomizedDelaySec=%dm\n"
      "AccuracySec=1m\n"
      "Unit=%s\n"
      "\n"
      "[Install]\n"
      "WantedBy=timers.target\n",
      window.Spec, opreg::DocsURL(), window.Start / 60, window.Start % 60, appUpdateDelayMinutes(window),
      kAppUpdateService);
}

// Returns the service text first, then the timer text. These timers are Persistent, so a refresh
// missed while the machine was off runs once the timer is active again.
std::pair<std::string, std::string> appRefreshUnitFiles(const appRefreshRow& row) {
  std::string service = base::Sprintf(
      "[Unit]\n"
      "Description=%s\n"
      "Documentation=%s\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "ExecStart=%s\n"
      "TimeoutStartSec=%s\n",
      row.Description, opreg::DocsURL(), row.Command, row.StartTimeout);
  std::string timer = base::Sprintf(
      "[Unit]\n"
      "Description=%s\n"
      "Documentation=%s\n"
      "\n"
      "[Timer]\n"
      "OnCalendar=%s\n"
      "RandomizedDelaySec=%s\n"
      "Persistent=true\n"
      "AccuracySec=1m\n"
      "Unit=%s\n"
      "\n"
      "[Install]\n"
      "WantedBy=timers.target\n",
      row.Description, opreg::DocsURL(), row.Calendar, row.Delay, row.Service);
  return {std::move(service), std::move(timer)};
}

base::Error appRenderUpdateTimer(const state::NodeState& node) {
  if (node.Apps.Auto) {
    auto window = state::ParseMaintenanceWindow(WindowSpec(node.Apps));
    if (!window) return opreg::Fail("invalid_state", "window", window.error().Message());
    return sys::InstallTimer(unitPath(kAppUpdateService), appUpdateServiceUnit(), unitPath(kAppUpdateTimer),
                             appUpdateTimerUnit(*window), std::string(kAppUpdateTimer));
  }
  // Disabling comes before the files go, because systemctl reads the [Install] section of the unit
  // file to find the links to remove. Its result is ignored.
  if (sys::UnitExists(kAppUpdateTimer)) (void)sys::Systemctl({"disable", "--now", std::string(kAppUpdateTimer)});
  bool removed = false;
  for (std::string_view unit : {kAppUpdateTimer, kAppUpdateService}) {
    const std::string path = unitPath(unit);
    // A file that is already gone is fine, so turning updates off twice succeeds, and systemd is
    // reloaded only when something was removed.
    if (::unlink(path.c_str()) == 0)
      removed = true;
    else if (errno != ENOENT)
      return base::PathError("remove", path, errno);
  }
  return removed ? sys::DaemonReload() : base::Error();
}

void ensureAppRefreshTimers(const opreg::Ctx& ctx) {
  auto warn = [&](const appRefreshRow& row, const base::Error& err) {
    ctx.Warnf("warning: the %s timer could not be installed: %v", row.Description, err);
  };
  // The files of every missing timer first, then one enable of them all, so a
  // first run reloads systemd once rather than once a timer.
  struct pending {
    const appRefreshRow* row;
    bool written;
  };
  std::vector<pending> todo;
  sys::Args timers;
  bool written = false;
  for (const appRefreshRow& row : kAppRefreshRows) {
    // Timers already in place are skipped, so a repeated call normally finds nothing to do and
    // ends without an enable.
    if (sys::TimerInPlace(unitPath(row.Timer), std::string(row.Timer))) continue;
    auto [service, timer] = appRefreshUnitFiles(row);
    // The service is written before its timer, so a failed write never leaves a new timer naming a
    // service that was not written. A failed row is warned about and dropped while the others go
    // on.
    sys::ChangeResult s = sys::WriteFileIfChanged(unitPath(row.Service), service, 0644);
    if (s.err) {
      warn(row, s.err);
      continue;
    }
    sys::ChangeResult t = sys::WriteFileIfChanged(unitPath(row.Timer), timer, 0644);
    if (t.err) {
      warn(row, t.err);
      continue;
    }
    // Whether files changed is kept for each timer as well as for the whole batch, so the retry
    // below reloads systemd only for timers that need it.
    todo.push_back({&row, s.changed || t.changed});
    timers.emplace_back(row.Timer);
    written = written || s.changed || t.changed;
  }
  if (todo.empty()) return;
  // An empty error means the whole batch was enabled.
  if (!(written ? sys::ReloadAndEnableNow(timers) : sys::EnableNow(timers))) return;
  // Something refused: each timer once more on its own, so each warning
  // names its own timer and its own cause.
  for (const pending& p : todo) {
    const std::string timer(p.row->Timer);
    if (base::Error err = p.written ? sys::ReloadAndEnableNow({timer}) : sys::EnableNow({timer})) warn(*p.row, err);
  }
}

std::string AppAutoView::Text() const {
  std::string out = base::Sprintf("APPLICATION AUTO-UPDATES\n  timer         %s\n  window        %s\n", Auto ? "on" : "off",
                                  Window);
  if (!NextRun.empty()) out += base::Sprintf("  next run      %s\n", NextRun);
  out += base::Sprintf("  installations %d managed on this node\n", Managed);
  // A policy no installation uses is shown as 0. The fixed list also keeps the order of the lines
  // stable.
  for (const char* policy : {"all", "security", "none"}) {
    auto it = ByPolicy.find(policy);
    out += base::Sprintf("    %-10s  %d\n", policy, it == ByPolicy.end() ? 0 : it->second);
  }
  out +=
      "\nEach installation's own policy decides what it takes; this decides whether\n"
      "and when anything runs unattended. Every unattended update takes a restore\n"
      "point first and rolls back by itself when the checks fail.";
  return out;
}

// Reads the switch and window from the given record, but the timer state from systemd, so the two
// can differ. The next run is asked for only when the timer is enabled; if that query fails it
// stays empty and Text leaves its line out. Failing to list the installations fails the whole
// view.
base::Result<AppAutoView> appAutoViewOf(const state::NodeState& node) {
  AppAutoView v{.Auto = node.Apps.Auto, .Window = WindowSpec(node.Apps)};
  v.TimerEnabled = sys::UnitEnabled(kAppUpdateTimer);
  if (v.TimerEnabled) {
    sys::Captured next =
        sys::Output("systemctl", {"show", std::string(kAppUpdateTimer), "--property=NextElapseUSecRealtime", "--value"});
    if (!next.err) v.NextRun = next.text;
  }
  auto all = appEveryInstallation("");
  if (!all) return base::Fail(all.error());
  v.Managed = static_cast<int64_t>(all->size());
  for (const AppRecord& rec : *all) v.ByPolicy[EffectivePolicy(&rec).Updates]++;
  return v;
}

base::Result<AppAutoView> appAutoOp(opreg::Ctx& ctx, const AppAutoParams& p) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  // With neither parameter set this is a plain read, which needs no root and takes no lock.
  if (p.Auto.empty() && p.Window.empty()) return appAutoViewOf(*node);
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  // The window is checked before the lock is taken, so a bad one changes nothing.
  if (!p.Window.empty())
    if (auto window = state::ParseMaintenanceWindow(p.Window); !window)
      return base::Fail(opreg::Fail("invalid_parameter", "window", window.error().Message()));
  {
    // The record is saved whole: under the node write lock, so a locked
    // mutation's save of it is never lost.
    auto lock = nodelock::AcquireWait(paths::Tasks(), base::Duration(0));
    if (!lock) return base::Fail(lock.error());
    // The record loaded at the top may have changed before the lock was held. It is read again
    // here, and only the fields the caller gave are set on the fresh copy.
    auto fresh = state::LoadNode();
    if (!fresh) return base::Fail(fresh.error());
    node = std::move(fresh);
    if (!p.Window.empty()) node->Apps.Window = p.Window;
    // A value other than enable or disable leaves the switch as it is, as does an empty one when
    // only the window changes.
    if (p.Auto == "enable") node->Apps.Auto = true;
    if (p.Auto == "disable") node->Apps.Auto = false;
    if (auto saved = node->Save(); !saved) return base::Fail(saved.error());
  }
  // The lock is released by now, so systemd work does not hold up other writers. This also runs
  // for a change of window alone, which rewrites the timer if updates are on.
  if (base::Error err = appRenderUpdateTimer(*node)) return base::Fail(err);
  ctx.Logf("application auto-updates %s, window %s", node->Apps.Auto ? "enabled" : "disabled", WindowSpec(node->Apps));
  return appAutoViewOf(*node);
}

}  // namespace kelvra::apps
