#include "apps/timers.hpp"

#include <algorithm>

#include "base/fmt.hpp"
#include "opreg/version.hpp"

namespace kelvra::apps {

int appUpdateDelayMinutes(const state::MaintenanceWindow& window) {
  int length = window.End - window.Start;
  if (window.End < window.Start) length += 1440;
  return std::clamp(length - 15, 0, 60);
}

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

}  // namespace kelvra::apps
