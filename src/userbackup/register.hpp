#pragma once

namespace kelvra::userbackup {

// Puts RemoveUserBackupData into account removal.
void registerAccountHooks();
// Gives the database export its way to an account's stored destinations.
void registerDBHooks();
// The schedule units in the node-wide reconcile and the doctor's row.
void registerUserBackupSteps();
// The customer backup operations, in their order.
void registerUserBackups();

}  // namespace kelvra::userbackup
