// The outcome of the last backup runs of each kind, in
// /var/lib/kelvra/backup.yaml. A run loads the file, replaces its own
// section whole and saves it; the writers hold the node write lock, and the
// atomic rename lets readers see either the old or the new file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
};
KV_RECORD(BackupRunStatus, KV_FIELD(StartedAt, R"(yaml:"started_at,omitempty" json:"started_at,omitempty")"),
          KV_FIELD(FinishedAt, R"(yaml:"finished_at,omitempty" json:"finished_at,omitempty")"),
          KV_FIELD(Trigger, R"(yaml:"trigger,omitempty" json:"trigger,omitempty")"),
          KV_FIELD(SnapshotID, R"(yaml:"snapshot_id,omitempty" json:"snapshot_id,omitempty")"),
          KV_FIELD(Accounts, R"(yaml:"accounts,omitempty" json:"accounts,omitempty")"),
          KV_FIELD(Bytes, R"(yaml:"bytes,omitempty" json:"bytes,omitempty")"),
          KV_FIELD(Error, R"(yaml:"error,omitempty" json:"error,omitempty")"));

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

// Now, as the runs record their times: RFC 3339 to the second in the node's
// local zone with its numeric offset ("Z" in UTC).
std::string localRFC3339Now();

}  // namespace kelvra::backup
