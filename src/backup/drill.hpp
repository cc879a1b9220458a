// The restore drill: one sample path (the node's configuration by default)
// restored out of a node snapshot into a scratch directory of its own,
// counted against what the snapshot lists, and for the configuration also
// read back. Its outcome is the restore_test entry of the status file.
//
// The operation mutates, so it runs under the node write lock; nothing in
// it runs in parallel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "advisor/check.hpp"
#include "base/duration.hpp"
#include "opreg/ctx.hpp"
#include "opreg/message.hpp"
#include "state/node.hpp"

namespace kelvra::backup {

inline constexpr const char* kDrillDir = "/var/lib/kelvra/restore/.drill";
inline constexpr const char* kDrillDefaultPath = "/etc/kelvra";

struct BackupRestoreTestParams {
  std::string Path;
  std::string Snapshot;
  bool Keep = false;
};
KV_RECORD(BackupRestoreTestParams,
          KV_FIELD(Path,
                   R"~(json:"path" cli:"path" doc:"Restore this path out of the newest node snapshot instead of /etc/kelvra")~"),
          KV_FIELD(Snapshot, R"~(json:"snapshot" cli:"snapshot" doc:"Snapshot id, or \"latest\" (default)")~"),
          KV_FIELD(Keep, R"~(json:"keep" cli:"keep" doc:"Leave the restored sample on disk instead of removing it")~"));

struct RestoreTestResult {
  bool OK = false;
  std::string Repository;
  std::string Snapshot;    // short id
  std::string SnapshotAt;  // UTC, RFC 3339
  std::string Path;
  int64_t ExpectedFiles = 0;
  int64_t ExpectedBytes = 0;
  int64_t RestoredFiles = 0;
  int64_t RestoredBytes = 0;
  int64_t Seconds = 0;
  std::string Error;  // first line
  std::vector<std::string> Notes;
  std::string Text() const;
};
KV_RECORD(RestoreTestResult, KV_FIELD(OK, R"(json:"ok")"), KV_FIELD(Repository, R"(json:"repository,omitempty")"),
          KV_FIELD(Snapshot, R"(json:"snapshot,omitempty")"), KV_FIELD(SnapshotAt, R"(json:"snapshot_at,omitempty")"),
          KV_FIELD(Path, R"(json:"path")"), KV_FIELD(ExpectedFiles, R"(json:"expected_files")"),
          KV_FIELD(ExpectedBytes, R"(json:"expected_bytes")"), KV_FIELD(RestoredFiles, R"(json:"restored_files")"),
          KV_FIELD(RestoredBytes, R"(json:"restored_bytes")"), KV_FIELD(Seconds, R"(json:"seconds")"),
          KV_FIELD(Error, R"(json:"error,omitempty")"), KV_FIELD(Notes, R"(json:"notes,omitempty")"));

// The regular files under `root` and their bytes, walked through
// descriptors without following any link; paths that vanish meanwhile
// (the root too) are skipped, any other failure stops the walk.
struct TreeTotals {
  int64_t files = 0;
  int64_t bytes = 0;
};
base::Result<TreeTotals> restoredTree(const std::string& root);

// The handler of backup.restoretest. A drill that fails is a result with
// OK false, recorded like a passed one; only the root and backup gates fail
// the operation (and record nothing).
base::Result<RestoreTestResult> backupRestoreTest(opreg::Ctx& ctx, const BackupRestoreTestParams& p);

// Replaces the restore_test entry of the status file; records nothing when
// the file cannot be read.
void recordRestoreTest(const base::Time& start, const RestoreTestResult& r);

}  // namespace kelvra::backup

namespace kelvra::backup {

// The age message of the last drill: "last restore test <when> (<age>),
// <size>", keyed by the band of the age.
opreg::Message restoreTestLastMsg(const std::string& when, base::Duration age, const std::string& size);
// The doctor's "restore test" row: whether the last drill is recent and
// passed. `now` is the clock the ages are measured against.
advisor::NodeCheck checkRestoreTest(const state::NodeState& node, base::Time now);
advisor::NodeCheck checkRestoreTest(const state::NodeState& node);

}  // namespace kelvra::backup
