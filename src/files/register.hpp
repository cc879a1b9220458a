#pragma once

namespace kelvra::files {

// The file operations on an account's home (ops.hpp) and the wastebasket's
// (trash.hpp).
void registerFiles();
void registerFilesTrash();

// Puts the file transfer service into the agent's slot and the wastebasket
// sweep timer into the node reconcile's.
void registerFilesHooks();

}  // namespace kelvra::files
