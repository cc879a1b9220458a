#pragma once

namespace kelvra::backup {

// The node backup operations (status, configure, credential, init, node,
// list, prune, unlock, restore node, restore test), the node reconcile's backup step and
// the doctor's append-only row.
void registerBackup();

}  // namespace kelvra::backup
