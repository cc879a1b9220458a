#pragma once

namespace kelvra::imports {

// import.uploads, import.upload-remove and import.run-report.
void registerImportUploads();
// The migration staging service of the agent's upload route.
void registerImportHooks();

}  // namespace kelvra::imports
