#include "imports/register.hpp"

#include <memory>

#include "agent/serve_hooks.hpp"
#include "imports/service.hpp"
#include "imports/upload_ops.hpp"
#include "opreg/registry.hpp"

namespace kelvra::imports {

void registerImportUploads() {
  opreg::Register<ImportUploadsParams, ImportUploadsResult>(
      {.Name = "import.uploads", .Summary = "List the migration backups staged on this node", .Method = "GET",
       .Path = "/v1/import/uploads", .CLI = "import uploads"},
      [](opreg::Ctx& ctx, const ImportUploadsParams&) { return importUploads(&ctx); });
  opreg::Register<ImportUploadParams, ImportUploadRemoveResult>(
      {.Name = "import.upload-remove", .Summary = "Delete a staged migration backup and its bytes", .Method = "DELETE",
       .Path = "/v1/import/uploads/{upload}", .CLI = "import upload remove", .Mutates = true, .Destructive = true},
      [](opreg::Ctx& ctx, const ImportUploadParams& p) { return importUploadRemove(&ctx, p); });
  opreg::Register<ImportRunReportParams, ImportResult>(
      {.Name = "import.run-report", .Summary = "The verification report of one account in a migration run",
       .Method = "GET", .Path = "/v1/import/runs/{run}/reports/{account}", .CLI = "import run report"},
      [](opreg::Ctx& ctx, const ImportRunReportParams& p) { return importRunReport(&ctx, p); });
}

void registerImportHooks() { agent::serveHooks().Migration = std::make_shared<MigrationStaging>(); }

}  // namespace kelvra::imports
