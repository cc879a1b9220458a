#pragma once

namespace kelvra::backup {

// The node reconcile's backup step and the doctor's backup, restore test
// and append-only rows; the node backup operations themselves are
// registered with the account backups' (archive/register.hpp).
void registerBackupSteps();
// The backup server's operations (status, serve, the three client
// operations, the retention pass, target-key add, the panel watch's two),
// its reconcile step and its firewall opening.
void registerBackupTarget();
// backup.destination.check, which the central plan registers on its own.
void registerBackupDestCheck();

}  // namespace kelvra::backup
