// Moving one service role of an account between nodes: move.export writes
// a role-scoped account archive into the account's ~/.kelvra-move on the
// old node, the caller carries it over, and move.import restores it on the
// new node through the restore engine (restore.hpp). node.rtt times TCP
// connections to another host.
//
// The staging directory is the account's, so it is only ever reached
// through a descriptor opened O_NOFOLLOW|O_DIRECTORY: a link in its place is
// refused, and archives are created in it with O_EXCL. The import never
// reads the account's file itself past one copy: the archive is copied into
// a root-only file first and only that copy is restored. An export records
// its archive by its digest as the backup does (written.hpp); an import
// takes an archive as the node's own only by that record and root's
// ownership, wherever it lies, and restores any other with the safeguards
// of the account's own backups.
//
// Export and import are mutations (the node write lock is held); node.rtt
// is a read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/meta.hpp"
#include "archive/restore_result.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::archive {

struct MoveExportParams {
  std::string Account;
  std::string Role;
  std::string Domain;
  std::string Output;
  bool Cleanup = false;
};
KV_RECORD(MoveExportParams,
          KV_FIELD(Account, R"~(json:"account" arg:"1" validate:"username" doc:"Account whose service is moving")~"),
          KV_FIELD(Role, R"~(json:"role" cli:"role" doc:"Service role to export: web, db, mail or dns")~"),
          KV_FIELD(Domain, R"~(json:"domain" cli:"domain" doc:"Narrow the export to one website")~"),
          KV_FIELD(Output, R"~(json:"output" cli:"output" doc:"Write the archive here instead of into the account's ~/.kelvra-move")~"),
          KV_FIELD(Cleanup, R"~(json:"cleanup" cli:"cleanup" doc:"Remove staged move archives for this account and export nothing")~"));

struct MoveExportResult {
  std::string Account;
  std::string Role;
  std::string Domain;
  std::string Archive;
  std::string Name;
  int64_t Bytes = 0;
  std::string SHA256;
  AccountMetaContents Contents;
  std::vector<std::string> Removed;
  std::vector<std::string> Warnings;
  std::string Text() const;
};
KV_RECORD(MoveExportResult, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Role, R"(json:"role")"),
          KV_FIELD(Domain, R"(json:"domain,omitempty")"), KV_FIELD(Archive, R"(json:"archive,omitempty")"),
          KV_FIELD(Name, R"(json:"name,omitempty")"), KV_FIELD(Bytes, R"(json:"bytes")"),
          KV_FIELD(SHA256, R"(json:"sha256,omitempty")"), KV_FIELD(Contents, R"(json:"contents")"),
          KV_FIELD(Removed, R"(json:"removed,omitempty")"), KV_FIELD(Warnings, R"(json:"warnings,omitempty")"));

struct MoveImportParams {
  std::string Account;
  std::string Role;
  std::string File;
  bool DryRun = false;
  bool Cleanup = false;
};
KV_RECORD(MoveImportParams,
          KV_FIELD(Account, R"~(json:"account" arg:"1" validate:"username" doc:"Account whose service is arriving")~"),
          KV_FIELD(Role, R"~(json:"role" cli:"role" doc:"Service role to import: web, db, mail or dns")~"),
          KV_FIELD(File, R"~(json:"file" cli:"file" doc:"Archive to read; a bare name is looked for in the account's ~/.kelvra-move")~"),
          KV_FIELD(DryRun, R"~(json:"dry_run" cli:"dry-run" doc:"Report what would be written and change nothing")~"),
          KV_FIELD(Cleanup, R"~(json:"cleanup" cli:"cleanup" doc:"Remove the archive after a successful import")~"));

// An account restore's result with the move's role and website after it.
struct MoveImportResult {
  std::string Account;
  std::string Source;
  bool DryRun = false;
  bool Existing = false;
  std::vector<RestoreItem> Items;
  std::vector<std::string> Warnings;
  std::optional<AccountMetaHeader> Meta;
  std::optional<RestoreSpace> Space;
  std::string Role;
  std::string Domain;
  std::string Text() const;
};
KV_RECORD(MoveImportResult, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Source, R"(json:"source")"),
          KV_FIELD(DryRun, R"(json:"dry_run,omitempty")"), KV_FIELD(Existing, R"(json:"account_existed")"),
          KV_FIELD(Items, R"(json:"items")"), KV_FIELD(Warnings, R"(json:"warnings,omitempty")"),
          KV_FIELD(Meta, R"(json:"format,omitempty")"), KV_FIELD(Space, R"(json:"space,omitempty")"),
          KV_FIELD(Role, R"(json:"role")"), KV_FIELD(Domain, R"(json:"domain,omitempty")"));

struct NodeRTTParams {
  std::string Target;
  int64_t Port = 0;
  int64_t Samples = 0;
};
KV_RECORD(NodeRTTParams, KV_FIELD(Target, R"~(json:"target" arg:"1" doc:"Host to measure the path to")~"),
          KV_FIELD(Port, R"~(json:"port" cli:"port" doc:"TCP port to connect to (default 9443, the agent)")~"),
          KV_FIELD(Samples, R"~(json:"samples" cli:"samples" doc:"How many connections to time (default 5)")~"));

struct NodeRTTResult {
  std::string Target;
  int64_t Port = 0;
  int64_t Samples = 0;
  bool Reachable = false;
  std::optional<double> AvgMS;
  std::optional<double> MinMS;
  std::optional<double> MaxMS;
  std::string Error;
  std::string Text() const;
};
KV_RECORD(NodeRTTResult, KV_FIELD(Target, R"(json:"target")"), KV_FIELD(Port, R"(json:"port")"),
          KV_FIELD(Samples, R"(json:"samples")"), KV_FIELD(Reachable, R"(json:"reachable")"),
          KV_FIELD(AvgMS, R"(json:"avg_ms,omitempty")"), KV_FIELD(MinMS, R"(json:"min_ms,omitempty")"),
          KV_FIELD(MaxMS, R"(json:"max_ms,omitempty")"), KV_FIELD(Error, R"(json:"error,omitempty")"));

base::Result<MoveExportResult> moveExport(opreg::Ctx& ctx, const MoveExportParams& p);
base::Result<MoveImportResult> moveImport(opreg::Ctx& ctx, const MoveImportParams& p);
base::Result<NodeRTTResult> nodeRTT(opreg::Ctx& ctx, const NodeRTTParams& p);

// /home/<account>/.kelvra-move.
std::string moveDir(const std::string& account);
// The staging directory opened without following a link (O_NOFOLLOW |
// O_DIRECTORY), created 0700 and given to the account when missing; a link
// or anything but a directory there is an error naming the path. The
// descriptor is the caller's.
base::Result<int> ensureMoveDir(const std::string& account);

// Where move.import reads from: a bare name inside the staging directory,
// or an absolute path.
struct moveArchive {
  std::string Path;
  std::string Name;  // a bare name: the name in the staging directory
};
base::Result<moveArchive> resolveMoveArchive(const std::string& account, const std::string& file);

// Deletes the staged *.tar files (not directories) in name order; the full
// paths deleted. No staging directory: nothing, and no error.
base::Result<std::vector<std::string>> cleanMoveDir(const std::string& account);

// Called by move.import right after the archive was copied, with the path
// it was copied from (tests change the original there).
std::function<void(const std::string& original)>& moveCopiedHook();

// The lowercase hexadecimal SHA-256 of a file, read in one streaming pass.
base::Result<std::string> sha256File(const std::string& path);

}  // namespace kelvra::archive
