#include "health/advisor_timer.hpp"

#include <sys/stat.h>

#include "base/paths.hpp"
#include "sys/files.hpp"
#include "sys/systemd.hpp"

namespace kelvra::health {

const std::string_view kAdvisorServiceUnit =
    "[Unit]\nDescription=Kelvra node advisor measurements\n\n[Service]\nType=oneshot\nExecStart=/usr/bin/kelvctl "
    "advisor refresh\n";
const std::string_view kAdvisorTimerUnit =
    "[Unit]\nDescription=Kelvra hourly node advisor refresh\n\n[Timer]\nOnCalendar=hourly\nRandomizedDelaySec=10m\n"
    "Persistent=true\n\n[Install]\nWantedBy=timers.target\n";

base::Error InstallAdvisorTimer() {
  if (sys::ChangeResult r = sys::WriteFileIfChanged(paths::At(kAdvisorServicePath), kAdvisorServiceUnit, 0644); r.err)
    return r.err;
  if (sys::ChangeResult r = sys::WriteFileIfChanged(paths::At(kAdvisorTimerPath), kAdvisorTimerUnit, 0644); r.err)
    return r.err;
  if (base::Error err = sys::DaemonReload()) return err;
  return sys::EnableNow({"kelvra-advisor.timer"});
}

void ensureAdvisorTimer(const opreg::Ctx& ctx) {
  struct stat st{};
  if (::stat(paths::At(kAdvisorTimerPath).c_str(), &st) == 0 &&
      !sys::Systemctl({"is-enabled", "--quiet", "kelvra-advisor.timer"}))
    return;
  if (base::Error err = InstallAdvisorTimer())
    ctx.Warnf("warning: the advisor refresh timer could not be installed: %v", err);
}

}  // namespace kelvra::health
