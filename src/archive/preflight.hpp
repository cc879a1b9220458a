// backup.restore.preflight: what a restore out of the node's repository
// would need before it starts (repository, lock, snapshot, room), and the
// measuring functions the restore planning shares. A read: it runs outside
// the node write lock and changes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "backup/restic.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/node_sections.hpp"

namespace kelvra::archive {

struct BackupRestorePreflightParams {
  std::string Scope = "node";
  std::string Account;
  std::string Snapshot;
  std::string Path;
  std::string Target;
  bool InPlace = false;
};
KV_RECORD(
    BackupRestorePreflightParams,
    KV_FIELD(Scope,
             R"~(json:"scope" cli:"scope" enum:"node,account" default:"node" doc:"Whether this measures a node snapshot restore or a whole-account restore")~"),
    KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"The account, for scope=account")~"),
    KV_FIELD(Snapshot, R"~(json:"snapshot" cli:"snapshot" doc:"Snapshot id, or \"latest\" (default)")~"),
    KV_FIELD(Path, R"~(json:"path" cli:"path" doc:"Only this path out of the snapshot (scope=node)")~"),
    KV_FIELD(Target, R"~(json:"target" cli:"target" doc:"Directory a staging restore would land in (scope=node)")~"),
    KV_FIELD(InPlace, R"~(json:"in_place" cli:"in-place" doc:"Measure an in-place restore over the live filesystem")~"));

struct RestorePreflight {
  std::string Scope;
  std::string Account;
  bool AccountExists = false;
  std::string Repository;
  bool RepositoryOK = false;
  std::string RepositoryDetail;
  bool Locked = false;
  std::string LockDetail;
  std::string Snapshot;
  std::string SnapshotAt;
  std::string SnapshotHost;
  std::string Target;
  std::string Filesystem;
  bool InPlace = false;
  int64_t RequiredBytes = 0;
  int64_t RequiredFiles = 0;
  int64_t FreeBytes = 0;
  int64_t TotalBytes = 0;
  int64_t MarginBytes = 0;
  std::string Headroom = "unknown";
  std::vector<std::string> Blockers;
  std::vector<std::string> Warnings;
  bool OK = false;
  std::string Text() const;
};
KV_RECORD(RestorePreflight, KV_FIELD(Scope, R"(json:"scope")"), KV_FIELD(Account, R"(json:"account,omitempty")"),
          KV_FIELD(AccountExists, R"(json:"account_exists,omitempty")"), KV_FIELD(Repository, R"(json:"repository")"),
          KV_FIELD(RepositoryOK, R"(json:"repository_ok")"),
          KV_FIELD(RepositoryDetail, R"(json:"repository_detail,omitempty")"), KV_FIELD(Locked, R"(json:"locked")"),
          KV_FIELD(LockDetail, R"(json:"lock_detail,omitempty")"), KV_FIELD(Snapshot, R"(json:"snapshot,omitempty")"),
          KV_FIELD(SnapshotAt, R"(json:"snapshot_at,omitempty")"),
          KV_FIELD(SnapshotHost, R"(json:"snapshot_host,omitempty")"), KV_FIELD(Target, R"(json:"target,omitempty")"),
          KV_FIELD(Filesystem, R"(json:"filesystem,omitempty")"), KV_FIELD(InPlace, R"(json:"in_place,omitempty")"),
          KV_FIELD(RequiredBytes, R"(json:"required_bytes")"),
          KV_FIELD(RequiredFiles, R"(json:"required_files,omitempty")"), KV_FIELD(FreeBytes, R"(json:"free_bytes")"),
          KV_FIELD(TotalBytes, R"(json:"total_bytes")"), KV_FIELD(MarginBytes, R"(json:"margin_bytes")"),
          KV_FIELD(Headroom, R"(json:"headroom")"), KV_FIELD(Blockers, R"(json:"blockers,omitempty")"),
          KV_FIELD(Warnings, R"(json:"warnings,omitempty")"), KV_FIELD(OK, R"(json:"ok")"));

base::Result<RestorePreflight> backupRestorePreflight(opreg::Ctx& ctx, const BackupRestorePreflightParams& p);

// The directory a restore of the scope would write into.
std::string preflightTarget(const std::string& scope, const BackupRestorePreflightParams& p,
                            const backup::resticSnapshot& snap);

// The filesystem under `path`: measured on the nearest existing directory at
// or above it; free bytes are those unprivileged users may take.
// A failing measurement keeps the directory found, zeros and the error.
struct fsRoom {
  std::string Dir;
  int64_t Free = 0;
  int64_t Total = 0;
  base::Error Err;
};
fsRoom filesystemRoom(const std::string& path);

// The headroom verdict for `required` bytes (above 0) on a filesystem with
// `free` of `total` bytes: "unknown", "insufficient", "tight" (a margin
// below the larger of total/20 and 1 GiB) or "fits".
std::string headroomFor(int64_t required, int64_t free, int64_t total);

// "restic stats --mode restore-size --json <id>": bytes, then files.
base::Result<std::pair<int64_t, int64_t>> snapshotRestoreSize(const std::string& id, const state::BackupConfig& b);

// What the preflight measures, one function each: the filesystem's room, a
// snapshot's restore size and a path's total out of it (bytes, files).
struct preflightMeasures {
  std::function<fsRoom(const std::string& path)> room;
  std::function<base::Result<std::pair<int64_t, int64_t>>(const std::string& id, const state::BackupConfig& b)>
      restoreSize;
  std::function<base::Result<std::pair<int64_t, int64_t>>(const std::string& id, const std::string& path,
                                                          const state::BackupConfig& b)>
      subtree;
};
preflightMeasures defaultPreflightMeasures();
base::Result<RestorePreflight> backupRestorePreflightWith(opreg::Ctx& ctx, const BackupRestorePreflightParams& p,
                                                          const preflightMeasures& m);

// Fills the margin and headroom of `r` from its required, free and total
// bytes, with the blocker or warning the verdict calls for.
void judgeRoom(RestorePreflight& r, const std::string& subject);

}  // namespace kelvra::archive
