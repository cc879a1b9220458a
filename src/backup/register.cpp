#include "backup/register.hpp"

#include "advisor/doctor.hpp"
#include "backup/appendonly.hpp"
#include "backup/destcheck.hpp"
#include "backup/drill.hpp"
#include "backup/health.hpp"
#include "backup/timers.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/registry.hpp"

namespace kelvra::backup {

namespace {

// A doctor check as the doctor's row: name, verdict and detail, the rest
// left to the catalogue.
advisor::NodeCheck doctorRow(const advisor::check& c) { return c.toNodeCheck(); }

}  // namespace

// The node reconcile's backup step and the doctor's backup, restore test
// and append-only rows.
void registerBackupSteps() {
  lifecycle::SetStep(lifecycle::Step::Backup,
                     [](lifecycle::ReconcileInput& in) { return reconcileBackup(in.ctx, in.node); });
  advisor::doctorHooks().backup = [](const state::NodeState& node) { return doctorRow(checkBackup(node)); };
  advisor::doctorHooks().restoreTest = [](const state::NodeState& node) { return checkRestoreTest(node); };
  advisor::doctorHooks().appendOnly = checkAppendOnly;
}

// Registered from the central plan right after the backup server's
// operations, outside the node backup table.
void registerBackupDestCheck() {
  opreg::Register<BackupDestCheckParams, BackupDestCheckView>(
      {.Name = "backup.destination.check",
       .Summary = "Try a backup destination from this machine: reach it, and write to it", .Method = "POST",
       .Path = "/v1/backup/destination/check", .CLI = "backup destination check", .Mutates = true,
       .AIHidden = true},
      backupDestCheck);
}

}  // namespace kelvra::backup
