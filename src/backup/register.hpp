#pragma once

namespace kelvra::backup {

// The node backup operations (status, configure, credential, init, node,
// list, prune, unlock, restore node, restore test), the node reconcile's
// backup step and the doctor's backup, restore test and append-only rows.
void registerBackup();
// backup.destination.check, which the central plan registers on its own.
void registerBackupDestCheck();

}  // namespace kelvra::backup
