/*
 * Fills the operation registry with the backup, restore and move operations, each row tying a
 * typed handler to its HTTP route, command line and flags. The handlers come from two modules, the
 * node-wide ones from backup and those that work on accounts from here, yet they share one table.
 * Nothing runs at registration; the flags are data kept with the operation. Three separate
 * functions let the caller place each group, and within a group the order of the calls is the
 * order in which the registry lists the operations.
 */
#include "archive/register.hpp"

#include "archive/account_backup.hpp"
#include "archive/item_restore.hpp"
#include "archive/items.hpp"
#include "archive/move.hpp"
#include "archive/preflight.hpp"
#include "archive/restore.hpp"
#include "archive/safeguards.hpp"
#include "archive/verify.hpp"
#include "backup/drill.hpp"
#include "backup/node_backup.hpp"
#include "backup/policy.hpp"
#include "backup/register.hpp"
#include "opreg/registry.hpp"

namespace kelvra::archive {

// The node backup operations and the account backups in one table, in its
// order: the account operations stand after backup.node.
void registerBackup() {
  // The restricted database loader is registered along with the operations, because restoring an
  // archive this node holds no record of loads its dumps through a login limited to the account's
  // databases.
  registerLimitedLoad();
  // Shares its path with backup.configure, so the method alone tells reading from writing. The
  // alias makes "backup show" find this same operation, not a second one.
  opreg::Register<backup::BackupStatusParams, backup::BackupView>(
      {.Name = "backup.status", .Summary = "Show the backup policy, the repository and the last runs", .Method = "GET",
       .Path = "/v1/backup", .CLI = "backup status", .Aliases = {"backup show"}},
      backup::backupStatus);
  opreg::Register<backup::BackupConfigureParams, backup::BackupView>(
      {.Name = "backup.configure", .Summary = "Set the backup target, schedules and retention", .Method = "PUT",
       .Path = "/v1/backup", .CLI = "backup configure", .Mutates = true, .AIHidden = true},
      backup::backupConfigure);
  opreg::Register<backup::BackupCredentialParams, backup::BackupView>(
      {.Name = "backup.credential", .Summary = "Store the repository password and target credentials",
       .Method = "PUT", .Path = "/v1/backup/credential", .CLI = "backup credential set", .Mutates = true,
       .AIHidden = true},
      backup::backupCredential);
  opreg::Register<backup::BackupInitParams, backup::BackupRunResult>(
      {.Name = "backup.init", .Summary = "Create the restic repository if it does not exist yet", .Method = "POST",
       .Path = "/v1/backup/init", .CLI = "backup init", .Mutates = true, .AIHidden = true},
      backup::backupInit);
  // Unlocked marks work that runs long beside the node write lock. The handler then has to take
  // that lock itself around the steps that change the node's records.
  opreg::Register<backup::BackupNodeParams, backup::BackupRunResult>(
      {.Name = "backup.node", .Summary = "Take a node snapshot now", .Method = "POST", .Path = "/v1/backup/node",
       .CLI = "backup node", .Mutates = true, .Unlocked = true, .AIHidden = true},
      backup::backupNode);
  // Unlike backup.node, this row and backup.accounts leave AIHidden unset. The registration test
  // compares that flag row by row, so changing it here means changing the table there.
  opreg::Register<BackupAccountParams, AccountBackupResult>(
      {.Name = "backup.account", .Summary = "Back up one account in the Kelvra account format", .Method = "POST",
       .Path = "/v1/backup/accounts/{account}", .CLI = "backup account", .Mutates = true,
       .Unlocked = true},
      backupAccount);
  opreg::Register<BackupAccountsParams, BackupAccountsResult>(
      {.Name = "backup.accounts", .Summary = "Back up every account", .Method = "POST", .Path = "/v1/backup/accounts",
       .CLI = "backup accounts", .Mutates = true, .Unlocked = true},
      backupAccounts);
  opreg::Register<backup::BackupListParams, backup::BackupSnapshotList>(
      {.Name = "backup.list", .Summary = "List snapshots in the repository", .Method = "GET",
       .Path = "/v1/backup/snapshots", .CLI = "backup list"},
      backup::backupList);
  // The one row in this table marked Destructive, since applying retention removes snapshots that
  // cannot be fetched again.
  opreg::Register<backup::BackupPruneParams, backup::BackupRunResult>(
      {.Name = "backup.prune", .Summary = "Apply retention and free the space it releases", .Method = "POST",
       .Path = "/v1/backup/prune", .CLI = "backup prune", .Mutates = true, .Destructive = true, .AIHidden = true},
      backup::backupPrune);
  opreg::Register<backup::BackupUnlockParams, backup::BackupRunResult>(
      {.Name = "backup.unlock", .Summary = "Clear a stale repository lock left by a run that died", .Method = "POST",
       .Path = "/v1/backup/unlock", .CLI = "backup unlock", .Mutates = true, .AIHidden = true},
      backup::backupUnlock);
  // The handler takes the account's staging lock first and the node lock second, and holds the
  // latter only for the records and the final node-side steps. Fetching, unpacking and placing
  // files happen between or before those turns, which is why the row is Unlocked.
  opreg::Register<BackupRestoreAccountParams, AccountRestoreResult>(
      {.Name = "backup.restore.account", .Summary = "Restore an account from a backup", .Method = "POST",
       .Path = "/v1/backup/accounts/{account}/restore", .CLI = "backup restore account", .Mutates = true,
       .Unlocked = true, .AIHidden = true},
      backupRestoreAccount);
  opreg::Register<backup::BackupRestoreNodeParams, backup::BackupRunResult>(
      {.Name = "backup.restore.node", .Summary = "Restore files from a node snapshot", .Method = "POST",
       .Path = "/v1/backup/restore", .CLI = "backup restore node", .Mutates = true,
       .Unlocked = true, .AIHidden = true},
      backup::backupRestoreNode);
  // A plain read: it reports what a restore would need and starts none, so it carries neither
  // Mutates nor AIHidden.
  opreg::Register<BackupRestorePreflightParams, RestorePreflight>(
      {.Name = "backup.restore.preflight",
       .Summary = "What a restore would need before it starts: space, repository, lock", .Method = "GET",
       .Path = "/v1/backup/restore/preflight", .CLI = "backup restore preflight"},
      backupRestorePreflight);
  opreg::Register<BackupRestoreVerifyParams, RestoreVerification>(
      {.Name = "backup.restore.verify", .Summary = "Check a restored account against what its backup says it holds",
       .Method = "GET", .Path = "/v1/backup/restore/verify", .CLI = "backup restore verify"},
      backupRestoreVerify);
  // Counts as mutating although it is a check, because it really restores a sample. It is not
  // Unlocked, unlike the account and node restores.
  opreg::Register<backup::BackupRestoreTestParams, backup::RestoreTestResult>(
      {.Name = "backup.restoretest", .Summary = "Restore a sample out of the newest snapshot and check it came back",
       .Method = "POST", .Path = "/v1/backup/restoretest", .CLI = "backup restoretest", .Mutates = true,
       .AIHidden = true},
      backup::backupRestoreTest);

  // Besides operations, the backup module adds its reconcile step and doctor rows here, so a
  // program that calls registerBackup gets both without a further call.
  backup::registerBackupSteps();
}

// Kept out of registerBackup, whose rows all leave Roles empty and whose test expects exactly its
// fifteen operations.
void registerBackupItems() {
  opreg::Register<BackupItemsParams, BackupItemList>(
      {.Name = "backup.items", .Summary = "List the items inside one of an account's backups", .Method = "GET",
       .Path = "/v1/backup/accounts/{account}/items", .CLI = "backup items", .Roles = {"user"}},
      backupItems);
  // Open to account users and mutating at once, so the account in the path matters: it names whose
  // backup is read and whose item is put back.
  opreg::Register<BackupItemRestoreParams, ItemRestoreResult>(
      {.Name = "backup.restore.item", .Summary = "Restore one item out of a backup", .Method = "POST",
       .Path = "/v1/backup/accounts/{account}/restore/item", .CLI = "backup restore item", .Mutates = true,
       .Roles = {"user"}, .Unlocked = true, .AIHidden = true},
      backupRestoreItem);
}

// Export and import are separate operations, each handling one service role per call, so moving an
// account with several roles takes a pair of calls for each.
void registerMove() {
  opreg::Register<MoveExportParams, MoveExportResult>(
      {.Name = "move.export", .Summary = "Export one service role of an account for a move", .Method = "POST",
       .Path = "/v1/move/{account}/export", .CLI = "move export", .Mutates = true,
       .Unlocked = true, .AIHidden = true},
      moveExport);
  opreg::Register<MoveImportParams, MoveImportResult>(
      {.Name = "move.import", .Summary = "Import one service role of an account after a move", .Method = "POST",
       .Path = "/v1/move/{account}/import", .CLI = "move import", .Mutates = true,
       .Unlocked = true, .AIHidden = true},
      moveImport);
  // Only measures, so it needs no Mutates flag, and its path names no account.
  opreg::Register<NodeRTTParams, NodeRTTResult>(
      {.Name = "node.rtt", .Summary = "Measure the round-trip time to another host", .Method = "GET",
       .Path = "/v1/node/rtt", .CLI = "node rtt"},
      nodeRTT);
}

}  // namespace kelvra::archive
