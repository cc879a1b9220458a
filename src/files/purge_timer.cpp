/*
 * Builds the text of a systemd service and timer pair and hands both to sys::InstallTimer; the
 * reconcile's entry goes that way only when the timer is not in place.
 */
#include "files/purge_timer.hpp"

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "files/trash.hpp"
#include "sys/systemd.hpp"

namespace kelvra::files {

std::string trashPurgeServicePath() { return paths::At("/etc/systemd/system/kelvra-trash-purge.service"); }
std::string trashPurgeTimerPath() { return paths::At("/etc/systemd/system/kelvra-trash-purge.timer"); }

// The retention period is fixed in ExecStart when the text is built: 30 days gives `--days 30`.
std::string trashPurgeServiceUnit() {
  return base::Sprintf(
      "[Unit]\nDescription=Kelvra wastebasket retention sweep\n\n[Service]\nType=oneshot\n"
      "ExecStart=/usr/bin/kelvctl files trash purge --days %d\n",
      static_cast<int64_t>(trashRetentionDays));
}

// With Persistent=true systemd catches up on a run missed while the machine was off; the random
// delay shifts each start by up to an hour.
std::string trashPurgeTimerUnit() {
  return "[Unit]\nDescription=Kelvra daily wastebasket retention sweep\n\n[Timer]\nOnCalendar=daily\n"
         "RandomizedDelaySec=1h\nPersistent=true\n\n[Install]\nWantedBy=timers.target\n";
}

base::Error InstallTrashPurgeTimer() {
  return sys::InstallTimer(trashPurgeServicePath(), trashPurgeServiceUnit(), trashPurgeTimerPath(),
                           trashPurgeTimerUnit(), kTrashPurgeTimer);
}

void ensureTrashPurgeTimer(opreg::Ctx& ctx) {
  if (sys::TimerInPlace(trashPurgeTimerPath(), kTrashPurgeTimer)) return;
  if (base::Error err = InstallTrashPurgeTimer())
    ctx.Warnf("warning: the wastebasket sweep timer could not be installed: %v", err);
}

}  // namespace kelvra::files
