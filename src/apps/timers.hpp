// The systemd units of the unattended updates: the service and timer that
// start `kelvctl app update-all` once a day inside the node's window, and the
// three refresh timers that keep the catalogue, the WordPress vulnerability
// feed and the installations' cards fresh before it. The node-wide reconcile
// brings them in line with the node record on every run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/maintenance_window.hpp"
#include "state/node.hpp"

namespace kelvra::apps {

inline constexpr std::string_view kAppUpdateService = "kelvra-app-updates.service";
inline constexpr std::string_view kAppUpdateTimer = "kelvra-app-updates.timer";

// One refresh: its units, what they say and run, and when.
struct appRefreshRow {
  std::string_view Service, Timer, Description, Command, Calendar, Delay, StartTimeout;
};
inline constexpr appRefreshRow kAppRefreshRows[] = {
    {"kelvra-app-catalog.service", "kelvra-app-catalog.timer", "Kelvra application catalogue refresh",
     "/usr/bin/kelvctl app mirror sync", "*-*-* 00/6:23:00", "20m", "10min"},
    {"kelvra-app-vulnfeed.service", "kelvra-app-vulnfeed.timer", "Kelvra vulnerability feed refresh",
     "/usr/bin/kelvctl wp vuln sync", "*-*-* *:37:00", "10m", "10min"},
    {"kelvra-app-cards.service", "kelvra-app-cards.timer", "Kelvra application card refresh",
     "/usr/bin/kelvctl app inspect", "*-*-* 04:10:00", "30m", "2h"},
};

// The window's length in minutes less 15, held to 0..60: the latest start
// still leaves a quarter of an hour of the window.
int appUpdateDelayMinutes(const state::MaintenanceWindow& window);
std::string appUpdateServiceUnit();
std::string appUpdateTimerUnit(const state::MaintenanceWindow& window);
// The service and the timer of a refresh.
std::pair<std::string, std::string> appRefreshUnitFiles(const appRefreshRow& row);

struct AppAutoParams {
  std::string Auto, Window;
};
KV_RECORD(AppAutoParams,
          KV_FIELD(Auto, R"~(json:"auto" cli:"auto" enum:"enable,disable" doc:"Turn the unattended update timer on or off")~"),
          KV_FIELD(Window, R"~(json:"window" cli:"window" doc:"Window for the timer, HH:MM-HH:MM (default 05:00-07:00)")~"));

struct AppAutoView {
  bool Auto = false;
  std::string Window;
  bool TimerEnabled = false;
  std::string NextRun;
  int64_t Managed = 0;
  std::map<std::string, int64_t> ByPolicy;
  std::string Text() const;
};
KV_RECORD(AppAutoView, KV_FIELD(Auto, R"(json:"auto")"), KV_FIELD(Window, R"(json:"window")"),
          KV_FIELD(TimerEnabled, R"(json:"timer_enabled")"), KV_FIELD(NextRun, R"(json:"next_run,omitempty")"),
          KV_FIELD(Managed, R"(json:"managed")"), KV_FIELD(ByPolicy, R"(json:"by_policy,omitempty")"));

// The stored switch and window, the update timer as systemd sees it, and
// the managed installations counted by their effective policy.
base::Result<AppAutoView> appAutoViewOf(const state::NodeState& node);
// app.auto: the view, or (root only) the switch and window stored and the
// update units rendered from them.
base::Result<AppAutoView> appAutoOp(opreg::Ctx& ctx, const AppAutoParams& p);

// With the node's switch on: the update units written where they differ,
// systemd reloaded after a write, the timer enabled and started;
// invalid_state on "window" for a stored window that no longer parses. With
// it off: the timer disabled and both files removed, systemd reloaded only
// after a removal.
base::Error appRenderUpdateTimer(const state::NodeState& node);
// Installs each refresh row whose timer file is missing or not enabled and
// leaves the others exactly as they are: their units written where they
// differ, then their timers enabled and started together, systemd reloaded
// once for them all. Failures are warnings, one a timer.
void ensureAppRefreshTimers(const opreg::Ctx& ctx);

}  // namespace kelvra::apps
