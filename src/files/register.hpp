#pragma once

namespace kelvra::files {

// Puts the file transfer service into the agent's slot.
void registerFilesHooks();

}  // namespace kelvra::files
