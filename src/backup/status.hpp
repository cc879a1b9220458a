// The outcome of the last backup runs of each kind, in
// /var/lib/kelvra/backup.yaml. A run loads the file, replaces its own
// section whole and saves it; the writers hold the node write lock, and the
// atomic rename lets readers see either the old or the new file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"

namespace kelvra::backup {

inline constexpr const char* kBackupStatusFile = "/var/lib/kelvra/backup.yaml";

struct BackupRunStatus {
  std::string StartedAt;   // RFC 3339 to the second, the node's local zone
  std::string FinishedAt;
  std::string Trigger;     // "timer" or "cli"
  std::string SnapshotID;
  int64_t Accounts = 0;
  int64_t Bytes = 0;
  std::string Error;       // the first line of the failure; empty on success
  int64_t Warnings = 0;    // what the run warned of without failing
  std::vector<std::string> FirstWarnings;  // the first of those warnings, one line each
  // What a run that did not fail still could not take (databases not
  // dumped, each with its account): the run is partial, never ok.
  std::vector<std::string> Partial;
};
KV_RECORD(BackupRunStatus, KV_FIELD(StartedAt, R"(yaml:"started_at,omitempty" json:"started_at,omitempty")"),
          KV_FIELD(FinishedAt, R"(yaml:"finished_at,omitempty" json:"finished_at,omitempty")"),
          KV_FIELD(Trigger, R"(yaml:"trigger,omitempty" json:"trigger,omitempty")"),
          KV_FIELD(SnapshotID, R"(yaml:"snapshot_id,omitempty" json:"snapshot_id,omitempty")"),
          KV_FIELD(Accounts, R"(yaml:"accounts,omitempty" json:"accounts,omitempty")"),
          KV_FIELD(Bytes, R"(yaml:"bytes,omitempty" json:"bytes,omitempty")"),
          KV_FIELD(Error, R"(yaml:"error,omitempty" json:"error,omitempty")"),
          KV_FIELD(Warnings, R"(yaml:"warnings,omitempty" json:"warnings,omitempty")"),
          KV_FIELD(FirstWarnings, R"(yaml:"first_warnings,omitempty" json:"first_warnings,omitempty")"),
          KV_FIELD(Partial, R"(yaml:"partial,omitempty" json:"partial,omitempty")"));

struct BackupStatus {
  std::optional<BackupRunStatus> Node;
  std::optional<BackupRunStatus> Accounts;
  std::optional<BackupRunStatus> Prune;
  std::optional<BackupRunStatus> RestoreTest;
  // Writes the file atomically, mode 0600, its directory made when missing.
  base::Error Save() const;
};
KV_RECORD(BackupStatus, KV_FIELD(Node, R"(yaml:"node,omitempty" json:"node,omitempty")"),
          KV_FIELD(Accounts, R"(yaml:"accounts,omitempty" json:"accounts,omitempty")"),
          KV_FIELD(Prune, R"(yaml:"prune,omitempty" json:"prune,omitempty")"),
          KV_FIELD(RestoreTest, R"(yaml:"restore_test,omitempty" json:"restore_test,omitempty")"));

// The file's record; a missing file is an empty record. On any other failure
// the error comes with the record as far as it was read, and a writer then
// records nothing, so an unreadable file is never overwritten.
struct LoadedBackupStatus {
  BackupStatus status;
  base::Error err;
};
LoadedBackupStatus LoadBackupStatus();

// " (%d accounts)" for a run over accounts, else " (<snapshot id>)" when it
// wrote one, else nothing: what a status line writes after "ok".
std::string backupRunExtra(const BackupRunStatus& r);

// The first warnings a run record keeps (FirstWarnings).
inline constexpr size_t kRunWarningLines = 3;

// How a last-run line words the run after its start time: "FAILED: <error>",
// "partial, 2 warnings (<extra>): not taken: <what>", "ok, 1 warning<extra>"
// or "ok<extra>", the extra of backupRunExtra.
std::string backupRunOutcome(const BackupRunStatus& r);

// Now, as the runs record their times: RFC 3339 to the second in the node's
// local zone with its numeric offset ("Z" in UTC).
std::string localRFC3339Now();

}  // namespace kelvra::backup
