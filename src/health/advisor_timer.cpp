/*
 * Keeps a systemd timer installed that runs the advisor's measurements every hour;
 * ensureAdvisorTimer installs it only when it is not already in place.
 */
#include "health/advisor_timer.hpp"

#include "base/paths.hpp"
#include "sys/systemd.hpp"

namespace kelvra::health {

// There is no [Install] section because the timer starts this service.
const std::string_view kAdvisorServiceUnit =
    "[Unit]\nDescription=Kelvra node advisor measurements\n\n[Service]\nType=oneshot\nExecStart=/usr/bin/kelvctl "
    "advisor refresh\n";
// The random delay spreads the runs over ten minutes, and Persistent makes up for a run missed
// while the machine was off.
const std::string_view kAdvisorTimerUnit =
    "[Unit]\nDescription=Kelvra hourly node advisor refresh\n\n[Timer]\nOnCalendar=hourly\nRandomizedDelaySec=10m\n"
    "Persistent=true\n\n[Install]\nWantedBy=timers.target\n";

base::Error InstallAdvisorTimer() {
  return sys::InstallTimer(paths::At(kAdvisorServicePath), kAdvisorServiceUnit, paths::At(kAdvisorTimerPath),
                           kAdvisorTimerUnit, "kelvra-advisor.timer");
}

void ensureAdvisorTimer(const opreg::Ctx& ctx) {
  if (sys::TimerInPlace(paths::At(kAdvisorTimerPath), "kelvra-advisor.timer")) return;
  // A failed installation is only a warning, so the caller's own work goes on.
  if (base::Error err = InstallAdvisorTimer())
    ctx.Warnf("warning: the advisor refresh timer could not be installed: %v", err);
}

}  // namespace kelvra::health
