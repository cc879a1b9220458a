// The hourly timer that runs `kelvctl advisor refresh`, installed by the
// node-wide reconcile: kelvra-advisor.service (one-shot) and
// kelvra-advisor.timer (hourly, up to 10 minutes late, catching up after
// boot).
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::health {

inline constexpr std::string_view kAdvisorServicePath = "/etc/systemd/system/kelvra-advisor.service";
inline constexpr std::string_view kAdvisorTimerPath = "/etc/systemd/system/kelvra-advisor.timer";
extern const std::string_view kAdvisorServiceUnit;
extern const std::string_view kAdvisorTimerUnit;

// Installs the timer unless its file exists and it is enabled; a failure
// is a warning.
void ensureAdvisorTimer(const opreg::Ctx& ctx);
// Writes both units where they differ, reloads systemd, enables and starts
// the timer.
base::Error InstallAdvisorTimer();

}  // namespace kelvra::health
