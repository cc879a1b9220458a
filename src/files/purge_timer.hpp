// The daily timer that sweeps every account's wastebasket: the unit files,
// their installation, and the reconcile's check that keeps them in place.
#pragma once

#include <string>

#include "base/error.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::files {

inline constexpr const char* kTrashPurgeTimer = "kelvra-trash-purge.timer";

// The unit files' paths (under the paths root) and their exact contents.
std::string trashPurgeServicePath();
std::string trashPurgeTimerPath();
std::string trashPurgeServiceUnit();
std::string trashPurgeTimerUnit();

// Writes both unit files where their content differs (mode 0644), runs
// `systemctl daemon-reload` and enables and starts the timer. The first
// failure ends it and is returned.
base::Error InstallTrashPurgeTimer();

// The node reconcile's step: while the timer file exists and the timer is
// enabled it does nothing; otherwise it installs the timer, and a failure
// only warns. It never fails the run.
void ensureTrashPurgeTimer(opreg::Ctx& ctx);

}  // namespace kelvra::files
