#include "backup/register.hpp"

#include "advisor/doctor.hpp"
#include "backup/appendonly.hpp"
#include "backup/destcheck.hpp"
#include "backup/drill.hpp"
#include "backup/health.hpp"
#include "backup/panel_watch.hpp"
#include "backup/target.hpp"
#include "backup/target_ops.hpp"
#include "backup/target_prune.hpp"
#include "backup/target_units.hpp"
#include "backup/timers.hpp"
#include "firewall/desired.hpp"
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

// The backup server's operations in their table order, then the panel
// watch's two.
void registerBackupTarget() {
  opreg::Register<BackupTargetStatusParams, BackupTargetView>(
      {.Name = "backup.target.status",
       .Summary = "Show the backup server: rest-server, its clients, the last retention pass and the panel watch",
       .Method = "GET", .Path = "/v1/backup/target", .CLI = "backup target status",
       .Aliases = {"backup target show"}},
      backupTargetStatus);
  opreg::Register<BackupTargetServeParams, BackupTargetView>(
      {.Name = "backup.target.serve", .Summary = "Serve append-only repositories to other machines (rest-server)",
       .Method = "PUT", .Path = "/v1/backup/target", .CLI = "backup target serve", .Mutates = true,
       .AIHidden = true},
      backupTargetServe);
  opreg::Register<BackupTargetClientAddParams, BackupTargetClientResult>(
      {.Name = "backup.target.client.add", .Summary = "Give a machine a login and a repository on this backup server",
       .Method = "POST", .Path = "/v1/backup/target/clients", .CLI = "backup client add", .Mutates = true,
       .AIHidden = true, .ReturnsSecret = true},
      backupTargetClientAdd);
  opreg::Register<BackupTargetClientSetParams, BackupTargetView>(
      {.Name = "backup.target.client.set", .Summary = "Change a client's retention or addresses without a new login",
       .Method = "PUT", .Path = "/v1/backup/target/clients/{name}", .CLI = "backup client set", .Mutates = true,
       .AIHidden = true},
      backupTargetClientSet);
  opreg::Register<BackupTargetClientRemoveParams, BackupTargetView>(
      {.Name = "backup.target.client.remove", .Summary = "Withdraw a client's login; its repository and key are kept",
       .Method = "DELETE", .Path = "/v1/backup/target/clients/{name}", .CLI = "backup client remove",
       .Mutates = true, .AIHidden = true},
      backupTargetClientRemove);
  opreg::Register<BackupTargetPruneParams, BackupTargetPruneResult>(
      {.Name = "backup.target.prune", .Summary = "Apply each client's retention on this backup server",
       .Method = "POST", .Path = "/v1/backup/target/prune", .CLI = "backup target prune", .Mutates = true,
       .Batch = true, .Destructive = true, .AIHidden = true},
      backupTargetPrune);
  opreg::Register<BackupTargetKeyParams, BackupTargetKeyResult>(
      {.Name = "backup.targetkey", .Summary = "Add the backup server's prune key to this machine's repository",
       .Method = "POST", .Path = "/v1/backup/target-key", .CLI = "backup target-key add", .Mutates = true,
       .AIHidden = true},
      backupTargetKey);

  registerPanelWatch();

  lifecycle::SetStep(lifecycle::Step::BackupTarget,
                     [](lifecycle::ReconcileInput& in) { return reconcileBackupTarget(in.ctx); });
  firewall::targetFirewallPort = targetFirewallPort;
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
