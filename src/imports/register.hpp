#pragma once

namespace kelvra::imports {

// import.directadmin, import.cpanel and import.plesk, one each.
void registerImportDirectAdmin();
void registerImportCPanel();
void registerImportPlesk();
// import.directadmin-server, import.cpanel-server, import.plesk-server,
// import.runs, import.run and import.run-remove, in this order.
void registerImportBulk();
// import.uploads, import.upload-remove and import.run-report.
void registerImportUploads();
// The migration staging service of the agent's upload route.
void registerImportHooks();

}  // namespace kelvra::imports
