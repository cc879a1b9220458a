#pragma once

namespace kelvra::backup {

// The node backup operations: init, node, list, prune, unlock, restore node.
void registerBackup();

}  // namespace kelvra::backup
