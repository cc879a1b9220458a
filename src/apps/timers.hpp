// The systemd units of the unattended updates: the service and timer that
// start `kelvctl app update-all` once a day inside the node's window, and the
// three refresh timers that keep the catalogue, the WordPress vulnerability
// feed and the installations' cards fresh before it. The node-wide reconcile
// brings them in line with the node record on every run.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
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

// With the node's switch on: the update units written where they differ,
// systemd reloaded after a write, the timer enabled and started;
// invalid_state on "window" for a stored window that no longer parses. With
// it off: the timer disabled and both files removed, systemd reloaded only
// after a removal.
base::Error appRenderUpdateTimer(const state::NodeState& node);
// Writes a refresh row's units where they differ, reloads systemd after a
// write, enables and starts its timer.
base::Error installAppRefreshTimer(const appRefreshRow& row);
// Installs each refresh row whose timer file is missing or not enabled and
// leaves the others exactly as they are; failures are warnings.
void ensureAppRefreshTimers(const opreg::Ctx& ctx);

}  // namespace kelvra::apps
