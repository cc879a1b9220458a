// The systemd units of the unattended updates: the service and timer that
// start `kelvctl app update-all` once a day inside the node's window, and the
// three refresh timers that keep the catalogue, the WordPress vulnerability
// feed and the installations' cards fresh before it. Texts only; writing and
// enabling them is the reconcile's.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "state/maintenance_window.hpp"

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

}  // namespace kelvra::apps
