#pragma once

namespace kelvra::archive {

// The node backup operations with the account backups among them (status,
// configure, credential, init, node, account, accounts, list, prune,
// unlock, restore account, restore node, restore preflight, restore test), the node reconcile's backup step and
// the doctor's backup rows.
void registerBackup();

// backup.items, then backup.restore.item; both open to account users.
void registerBackupItems();
// move.export, move.import and node.rtt.
void registerMove();

}  // namespace kelvra::archive
