#pragma once

namespace kelvra::backup {

// The node reconcile's backup step and the doctor's backup, restore test
// and append-only rows; the node backup operations themselves are
// registered with the account backups' (archive/register.hpp).
void registerBackupSteps();
// backup.destination.check, which the central plan registers on its own.
void registerBackupDestCheck();

}  // namespace kelvra::backup
