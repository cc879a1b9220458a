/*
 * Puts the bulk-import, run and staged-upload operations in the operation registry and gives the
 * agent its migration staging service. Each Register call ties one pair of parameter and result
 * types to a descriptor (name, HTTP route, command-line words, flags) and to a lambda that
 * forwards to the handler. Nothing is imported or read at registration; a handler runs when its
 * operation is called. The three functions share no state of their own and do not call each other.
 */
#include "imports/register.hpp"

#include <memory>

#include "agent/serve_hooks.hpp"
#include "imports/bulk.hpp"
#include "imports/run_views.hpp"
#include "imports/service.hpp"
#include "imports/upload_ops.hpp"
#include "opreg/registry.hpp"

namespace kelvra::imports {

// The three server imports set Mutates, Unlocked and AIHidden together; import.run-remove mutates
// as well but carries neither of the other two flags. The writers of a run's record are kept apart
// by the migration runner lock, which a server import holds for its whole call.
void registerImportBulk() {
  opreg::Register<ImportServerParams, ImportRunResult>(
      {.Name = "import.directadmin-server", .Summary = "Migrate every account of a DirectAdmin server",
       .Method = "POST", .Path = "/v1/import/directadmin/server", .CLI = "import directadmin-server",
       .Mutates = true, .Unlocked = true, .AIHidden = true},
      [](opreg::Ctx& ctx, const ImportServerParams& p) { return importDirectAdminServer(ctx, p); });
  opreg::Register<ImportCPanelServerParams, ImportRunResult>(
      {.Name = "import.cpanel-server", .Summary = "Migrate every account of a cPanel/WHM server", .Method = "POST",
       .Path = "/v1/import/cpanel/server", .CLI = "import cpanel-server", .Mutates = true, .Unlocked = true,
       .AIHidden = true},
      [](opreg::Ctx& ctx, const ImportCPanelServerParams& p) { return importCPanelServer(ctx, p); });
  opreg::Register<ImportPleskServerParams, ImportRunResult>(
      {.Name = "import.plesk-server", .Summary = "Migrate every subscription of a Plesk server", .Method = "POST",
       .Path = "/v1/import/plesk/server", .CLI = "import plesk-server", .Mutates = true,
       .Unlocked = true, .AIHidden = true},
      [](opreg::Ctx& ctx, const ImportPleskServerParams& p) { return importPleskServer(ctx, p); });
  opreg::Register<ImportRunsParams, ImportRunsResult>(
      {.Name = "import.runs", .Summary = "List the migration runs on this node", .Method = "GET",
       .Path = "/v1/import/runs", .CLI = "import runs"},
      [](opreg::Ctx& ctx, const ImportRunsParams&) { return importRuns(&ctx); });
  // Answers with ImportRunResult, the type the three server imports return too, so a change to
  // that type changes all four operations.
  opreg::Register<ImportRunParams, ImportRunResult>(
      {.Name = "import.run", .Summary = "Show one migration run, account by account", .Method = "GET",
       .Path = "/v1/import/runs/{run}", .CLI = "import run"},
      [](opreg::Ctx& ctx, const ImportRunParams& p) { return importRunShow(&ctx, p); });
  // Has the same path as import.run and differs by method alone: GET shows the run, DELETE removes
  // it. A change to the path has to be made in both.
  opreg::Register<ImportRunParams, ImportRunRemoveResult>(
      {.Name = "import.run-remove", .Summary = "Remove a migration run and everything it staged", .Method = "DELETE",
       .Path = "/v1/import/runs/{run}", .CLI = "import run remove", .Mutates = true, .Destructive = true},
      [](opreg::Ctx& ctx, const ImportRunParams& p) { return importRunRemove(&ctx, p); });
}

void registerImportUploads() {
  opreg::Register<ImportUploadsParams, ImportUploadsResult>(
      {.Name = "import.uploads", .Summary = "List the migration backups staged on this node", .Method = "GET",
       .Path = "/v1/import/uploads", .CLI = "import uploads"},
      [](opreg::Ctx& ctx, const ImportUploadsParams&) { return importUploads(&ctx); });
  opreg::Register<ImportUploadParams, ImportUploadRemoveResult>(
      {.Name = "import.upload-remove", .Summary = "Delete a staged migration backup and its bytes", .Method = "DELETE",
       .Path = "/v1/import/uploads/{upload}", .CLI = "import upload remove", .Mutates = true, .Destructive = true},
      [](opreg::Ctx& ctx, const ImportUploadParams& p) { return importUploadRemove(&ctx, p); });
  // The result type is ImportResult itself, the record an import writes as its report, so its JSON
  // field names are shared by the stored file and this answer.
  opreg::Register<ImportRunReportParams, ImportResult>(
      {.Name = "import.run-report", .Summary = "The verification report of one account in a migration run",
       .Method = "GET", .Path = "/v1/import/runs/{run}/reports/{account}", .CLI = "import run report"},
      [](opreg::Ctx& ctx, const ImportRunReportParams& p) { return importRunReport(&ctx, p); });
}

// Assigning replaces whatever service the hook held before, so calling this again installs a fresh
// MigrationStaging instead of adding a second one.
void registerImportHooks() { agent::serveHooks().Migration = std::make_shared<MigrationStaging>(); }

}  // namespace kelvra::imports
