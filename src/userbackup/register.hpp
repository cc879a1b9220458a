#pragma once

namespace kelvra::userbackup {

// Puts RemoveUserBackupData into account removal.
void registerAccountHooks();

}  // namespace kelvra::userbackup
