// The customer-backup allowance of an account and its run ledger.
//
// The allowance is laid in layers, lowest first: a built-in floor chosen by
// the account's type, the node's `user_backups` section, the account's
// package (`backup_package`) and its own exception (`backup_policy`). A
// layer sets a field only when it has a value: `enabled` when present (true
// or false), a limit when above zero, the destination types when the list is
// not empty (lists replace, never unite). The effective allowance is never
// stored; every reader resolves it afresh.
//
// The ledger /var/lib/kelvra/userbackup/<account>.yaml keeps the newest 50
// runs, oldest first. It is written only by mutating operations, under the
// node write lock; it takes no lock of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "state/account.hpp"
#include "state/node.hpp"

namespace kelvra::userbackup {

// "local", "s3", "ftp", "sftp", "dropbox", "gdrive": the built-in allow list,
// and the order in which messages name them.
const std::vector<std::string>& knownDestTypes();

// Which layer set each field of an effective allowance last: "builtin",
// "node", "package" or "account".
struct UserBackupOrigin {
  std::string Enabled;
  std::string MaxPerDay;
  std::string MaxKeep;
  std::string MaxDests;
  std::string Dests;
};
KV_RECORD(UserBackupOrigin, KV_FIELD(Enabled, R"(json:"enabled")"), KV_FIELD(MaxPerDay, R"(json:"max_per_day")"),
          KV_FIELD(MaxKeep, R"(json:"max_keep")"), KV_FIELD(MaxDests, R"(json:"max_dests")"),
          KV_FIELD(Dests, R"(json:"dests")"));

struct ResolvedPolicy {
  state::UserBackupPolicy Policy;
  UserBackupOrigin Origin;
};

// The effective allowance of an account; either record may be absent (its
// layers are then skipped, and the floor is that of an ordinary account).
// Never fails. A MaxKeep above 14 set by the floor or the node is cut to 14:
// a longer retention is sold by the package or granted to the account.
ResolvedPolicy ResolveUserBackupPolicy(const state::NodeState* node, const state::Account* account);

// True when Enabled is absent, else its value.
bool IsEnabled(const state::UserBackupPolicy& p);
// Whether the type is in Dests (exact comparison), or one of the known types
// when Dests is empty.
bool AllowsDest(const state::UserBackupPolicy& p, std::string_view type);
// A copy of base with every set field of over laid on it.
state::UserBackupPolicy Merge(const state::UserBackupPolicy& base, const state::UserBackupPolicy& over);
// The same overlay in place, writing the layer's name into origin for each
// field it replaced.
void mergeFrom(state::UserBackupPolicy& into, std::string_view layer, const state::UserBackupPolicy& over,
               UserBackupOrigin& origin);

// One backup run of an account.
struct UserBackupRun {
  std::string ID;
  std::string Dest;
  std::string At;
  int64_t Bytes = 0;
  std::string Trigger;
  std::string Error;
};
KV_RECORD(UserBackupRun, KV_FIELD(ID, R"(yaml:"id,omitempty" json:"id,omitempty")"),
          KV_FIELD(Dest, R"(yaml:"dest" json:"dest")"), KV_FIELD(At, R"(yaml:"at" json:"at")"),
          KV_FIELD(Bytes, R"(yaml:"bytes,omitempty" json:"bytes,omitempty")"),
          KV_FIELD(Trigger, R"(yaml:"trigger,omitempty" json:"trigger,omitempty")"),
          KV_FIELD(Error, R"(yaml:"error,omitempty" json:"error,omitempty")"));

inline constexpr size_t kMaxUserBackupRuns = 50;

// The run ledger of one account.
struct UserBackupState {
  std::vector<UserBackupRun> Runs;

  // Keeps the newest 50 runs, makes /var/lib/kelvra/userbackup (0700) and
  // writes the file atomically (0600).
  base::Result<void> Save(std::string_view account);
  // The same for the account's unrecorded runs.
  base::Result<void> SaveUnrecorded(std::string_view account);
};
KV_RECORD(UserBackupState, KV_FIELD(Runs, R"(yaml:"runs,omitempty" json:"runs,omitempty")"));

// /var/lib/kelvra/userbackup/<account>.yaml; the name is checked first.
base::Result<std::string> userBackupStatePath(std::string_view account);
// The file whose lock a running backup of the account holds, beside its
// run state: /var/lib/kelvra/userbackup/<account>.run.
base::Result<std::string> userBackupRunPath(std::string_view account);
// The ledger; a missing file is an empty one, any other failure an error.
base::Result<UserBackupState> LoadUserBackupState(std::string_view account);
// The runs that ended while the node write lock could not be had to record
// them, beside the ledger: /var/lib/kelvra/userbackup/<account>.unrecorded.yaml.
// Written and read under the account's run lock; the rate test counts them
// and the next run that records itself moves them into the ledger.
base::Result<std::string> userBackupUnrecordedPath(std::string_view account);
base::Result<UserBackupState> LoadUnrecordedRuns(std::string_view account);

}  // namespace kelvra::userbackup
