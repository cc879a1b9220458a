// The record of the last OS maintenance pass, /var/lib/kelvra/maintenance.yaml
// (also shown in JSON inside the maintenance view). Each pass replaces the
// whole record; writers hold the node write lock.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"

namespace kelvra::lifecycle {

struct MaintenanceStatus {
  std::string StartedAt;   // RFC 3339, seconds and offset, local time
  std::string FinishedAt;
  std::string Trigger;     // "timer" or "manual"
  std::string Action;      // "run" or "clean"
  std::string Mode;        // the effective os_updates of a run; empty for a clean
  bool DryRun = false;
  std::string Skipped;
  std::vector<std::string> Upgraded;
  std::vector<std::string> Delivered;
  bool DBUpgraded = false;
  std::vector<std::string> Removed;
  std::vector<std::string> KernelsRemoved;
  std::vector<std::string> KernelsKept;
  bool RebootRequired = false;
  bool Rebooted = false;
  std::vector<std::string> Warnings;  // an error that ended the pass comes last
  std::string Error;

  // Writes the whole record atomically (mode 0600, directory made 0755).
  base::Error Save() const;
};
#define KV_MS_TAG(k) "yaml:\"" k ",omitempty\" json:\"" k ",omitempty\""
KV_RECORD(MaintenanceStatus, KV_FIELD(StartedAt, KV_MS_TAG("started_at")),
          KV_FIELD(FinishedAt, KV_MS_TAG("finished_at")), KV_FIELD(Trigger, KV_MS_TAG("trigger")),
          KV_FIELD(Action, KV_MS_TAG("action")), KV_FIELD(Mode, KV_MS_TAG("mode")),
          KV_FIELD(DryRun, KV_MS_TAG("dry_run")), KV_FIELD(Skipped, KV_MS_TAG("skipped")),
          KV_FIELD(Upgraded, KV_MS_TAG("upgraded")), KV_FIELD(Delivered, KV_MS_TAG("delivered")),
          KV_FIELD(DBUpgraded, KV_MS_TAG("db_upgraded")), KV_FIELD(Removed, KV_MS_TAG("removed")),
          KV_FIELD(KernelsRemoved, KV_MS_TAG("kernels_removed")), KV_FIELD(KernelsKept, KV_MS_TAG("kernels_kept")),
          KV_FIELD(RebootRequired, KV_MS_TAG("reboot_required")), KV_FIELD(Rebooted, KV_MS_TAG("rebooted")),
          KV_FIELD(Warnings, KV_MS_TAG("warnings")), KV_FIELD(Error, KV_MS_TAG("error")));
#undef KV_MS_TAG

// A missing file is an empty record (no pass has run); an unreadable or
// invalid file is the error.
base::Result<MaintenanceStatus> LoadMaintenanceStatus();

}  // namespace kelvra::lifecycle
