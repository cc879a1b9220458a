/*
 * Ties the file handlers to the rest of the program. Each registry entry joins a parameter type, a
 * result type and a handler to one HTTP route and one CLI command, so both ways in reach the same
 * function. The hooks are a separate call that fills one slot in the agent and one in the node
 * reconcile.
 */
#include "files/register.hpp"

#include <memory>

#include "agent/serve_hooks.hpp"
#include "files/archives.hpp"
#include "files/ops.hpp"
#include "files/purge_timer.hpp"
#include "files/tool.hpp"
#include "files/transfer.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/registry.hpp"

namespace kelvra::files {

void registerFiles() {
  registerAccountRunner();
  opreg::Register<FilesListParams, FileListing>(
      {.Name = "files.list", .Summary = "List a directory inside a hosting account's home", .Method = "GET",
       .Path = "/v1/files/{account}", .CLI = "files list", .Roles = {"user"}},
      filesList);
  // Shares its path with files.write; only the method, GET here and PUT there, tells the two
  // routes apart.
  opreg::Register<FilesReadParams, FileContent>(
      {.Name = "files.read", .Summary = "Read a text file inside a hosting account's home", .Method = "GET",
       .Path = "/v1/files/{account}/content", .CLI = "files read", .Roles = {"user"}},
      filesRead);
  // From here on the entries change the account's home, and each sets Mutates and Unlocked
  // together; the two GET entries above set neither. This one also names a CLIInput function,
  // which no other entry here needs.
  opreg::Register<FilesWriteParams, FileResult>(
      {.Name = "files.write", .Summary = "Write a text file inside a hosting account's home", .Method = "PUT",
       .Path = "/v1/files/{account}/content", .CLI = "files write", .Mutates = true, .Roles = {"user"},
       .Unlocked = true, .CLIInput = filesWriteCLIInput},
      filesWrite);
  opreg::Register<FilesMkdirParams, FileResult>(
      {.Name = "files.mkdir", .Summary = "Create a directory inside a hosting account's home", .Method = "POST",
       .Path = "/v1/files/{account}/dirs", .CLI = "files mkdir", .Mutates = true, .Roles = {"user"},
       .Unlocked = true},
      filesMkdir);
  // The one entry marked Destructive, on top of the flags it shares with the other changing
  // operations.
  opreg::Register<FilesRemoveParams, FileResult>(
      {.Name = "files.remove", .Summary = "Delete a file or directory inside a hosting account's home",
       .Method = "DELETE", .Path = "/v1/files/{account}/entries", .CLI = "files remove", .Mutates = true,
       .Roles = {"user"}, .Unlocked = true, .Destructive = true},
      filesRemove);
  opreg::Register<FilesRenameParams, FileResult>(
      {.Name = "files.rename", .Summary = "Rename or move a file inside a hosting account's home", .Method = "POST",
       .Path = "/v1/files/{account}/rename", .CLI = "files rename", .Mutates = true, .Roles = {"user"},
       .Unlocked = true},
      filesRename);
  opreg::Register<FilesChmodParams, FileResult>(
      {.Name = "files.chmod", .Summary = "Set the permissions of a file or directory", .Method = "PUT",
       .Path = "/v1/files/{account}/mode", .CLI = "files chmod", .Mutates = true, .Roles = {"user"},
       .Unlocked = true},
      filesChmod);
  opreg::Register<FilesExtractParams, FileResult>(
      {.Name = "files.extract", .Summary = "Extract an archive inside a hosting account's home", .Method = "POST",
       .Path = "/v1/files/{account}/extract", .CLI = "files extract", .Mutates = true, .Roles = {"user"},
       .Unlocked = true},
      filesExtract);
  opreg::Register<FilesCompressParams, FileResult>(
      {.Name = "files.compress", .Summary = "Create an archive from entries in a hosting account's home",
       .Method = "POST", .Path = "/v1/files/{account}/archive", .CLI = "files compress", .Mutates = true,
       .Roles = {"user"}, .Unlocked = true},
      filesCompress);
}

// Each call puts a new Transfers object into the agent's slot, in place of the one held before.
void registerFilesHooks() {
  agent::serveHooks().Transfer = std::make_shared<Transfers>();
  // ensureTrashPurgeTimer returns nothing and reports trouble as a warning on in.ctx, so the step
  // itself answers with an empty error whatever happened to the timer.
  lifecycle::SetStep(lifecycle::Step::TrashPurgeTimer, [](lifecycle::ReconcileInput& in) {
    ensureTrashPurgeTimer(in.ctx);
    return base::Error();
  });
}

}  // namespace kelvra::files
