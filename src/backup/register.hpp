#pragma once

namespace kelvra::backup {

// The node backup operations (status, configure, credential, init, node,
// list, prune, unlock, restore node, restore test), the node reconcile's
// backup step and the doctor's backup, restore test and append-only rows.
void registerBackup();
// The backup server's operations (status, serve, the three client
// operations, the retention pass, target-key add, the panel watch's two), its reconcile step and its firewall opening.
void registerBackupTarget();
// backup.destination.check, which the central plan registers on its own.
void registerBackupDestCheck();

}  // namespace kelvra::backup
