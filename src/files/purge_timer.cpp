#include "files/purge_timer.hpp"

#include <sys/stat.h>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "files/trash.hpp"
#include "sys/files.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"

namespace kelvra::files {

std::string trashPurgeServicePath() { return paths::At("/etc/systemd/system/kelvra-trash-purge.service"); }
std::string trashPurgeTimerPath() { return paths::At("/etc/systemd/system/kelvra-trash-purge.timer"); }

std::string trashPurgeServiceUnit() {
  return base::Sprintf(
      "[Unit]\nDescription=Kelvra wastebasket retention sweep\n\n[Service]\nType=oneshot\n"
      "ExecStart=/usr/bin/kelvctl files trash purge --days %d\n",
      static_cast<int64_t>(trashRetentionDays));
}

std::string trashPurgeTimerUnit() {
  return "[Unit]\nDescription=Kelvra daily wastebasket retention sweep\n\n[Timer]\nOnCalendar=daily\n"
         "RandomizedDelaySec=1h\nPersistent=true\n\n[Install]\nWantedBy=timers.target\n";
}

base::Error InstallTrashPurgeTimer() {
  if (base::Error err = sys::WriteFileIfChanged(trashPurgeServicePath(), trashPurgeServiceUnit(), 0644).err)
    return err;
  if (base::Error err = sys::WriteFileIfChanged(trashPurgeTimerPath(), trashPurgeTimerUnit(), 0644).err)
    return err;
  if (base::Error err = sys::RunQ("systemctl", {"daemon-reload"})) return err;
  return sys::EnableNow({kTrashPurgeTimer});
}

void ensureTrashPurgeTimer(opreg::Ctx& ctx) {
  struct stat st{};
  const bool present = ::stat(trashPurgeTimerPath().c_str(), &st) == 0;
  const bool enabled = !sys::RunQ("systemctl", {"is-enabled", "--quiet", kTrashPurgeTimer});
  if (present && enabled) return;
  if (base::Error err = InstallTrashPurgeTimer())
    ctx.Warnf("warning: the wastebasket sweep timer could not be installed: %v", err);
}

}  // namespace kelvra::files
