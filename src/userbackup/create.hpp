// userbackup.create: one backup of an account to one of its own
// destinations, taken by the backup worker as the account. Around the worker
// it settles the daily rate per destination, the number of backups kept
// afterwards, the quota room of a local backup, and the run's record in the
// account's run ledger.
//
// A mutation run beside the node write lock, in the account's own share of
// the runner: the gather (database dumps included) and the upload run
// without the lock, so a large database or a slow destination costs its
// own account alone (the worker is bounded by its progress, not by a whole
// time: launcher.hpp); the lock is taken only for what changes the node's
// own records (the run's record, a destination's first host key). An
// account runs one backup at a time (its run lock, held for the whole run):
// a second create waits for the first within userBackupRunWait and then
// runs, so the rate test, the run and its record of one create never
// interleave with another's, and each backup's id is its own (a second
// after the account's last one when its clock gives no later one). Her
// removal refuses while a run holds that lock and holds it itself while it
// removes, so no run of hers dumps, gathers or uploads while she goes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/node.hpp"
#include "userbackup/backups.hpp"
#include "userbackup/launcher.hpp"

namespace kelvra::userbackup {

struct UserBackupCreateParams {
  std::string Account;
  std::string Dest;
  int64_t Keep = 0;
  bool NoMail = false;
  bool NoDB = false;
};
KV_RECORD(UserBackupCreateParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account to back up (default: the calling account)")~"),
          KV_FIELD(Dest, R"~(json:"dest" cli:"dest" default:"local" doc:"Destination name; \"local\" is built in and writes to ~/backups")~"),
          KV_FIELD(Keep, R"~(json:"keep" cli:"keep" doc:"Backups to keep at this destination afterwards (bounded by the package)")~"),
          KV_FIELD(NoMail, R"~(json:"no_mail" cli:"no-mail" doc:"Skip the maildirs")~"),
          KV_FIELD(NoDB, R"~(json:"no_db" cli:"no-db" doc:"Skip the database dumps")~"));

base::Result<UserBackupResult> userBackupCreate(opreg::Ctx& ctx, const UserBackupCreateParams& p);

// rate_limited when the destination had max-per-day successful runs in the
// 24 hours before `now`.
base::Error checkUserBackupRate(std::string_view account, std::string_view dest,
                                const state::UserBackupPolicy& policy, const base::Time& now);
// The keep count: the parameter, else the last schedule keep of this
// destination, else the policy's max keep; capped by max keep.
int64_t resolveKeep(int64_t param, const state::Account& account, std::string_view dest,
                    const state::UserBackupPolicy& policy);
// The account's run lock: an exclusive flock on a root-only file beside the
// account's run state (userBackupRunPath), held by a create for its whole
// run and by a removal while it deletes, so a removal never meets a run's
// own retention at one destination. Another holder is waited for within
// userBackupRunWait, and no longer once the caller is cancelled; past the
// wait: conflict, "a backup of <user> was still running after <wait>;
// <what> did not start". Once it is had, an account that is no more (her
// removal was the holder) is the account store's not-found error.
//
// The file stays when the account goes: whoever waits on it, and a later
// account of the same name, lock the one file, never one made beside it.
base::Result<base::FileLock> lockUserBackupRuns(const opreg::Ctx& ctx, const std::string& user,
                                                std::string_view what);
// The same lock taken without waiting, by the removal of the account for
// its whole run (registered in its steps): while another holds it,
// conflict, "a customer backup of account <account> is running; <doing>
// once it is done".
base::Result<base::FileLock> holdUserBackupRuns(std::string_view account, std::string_view doing);
// How long a create waits for another backup of the same account to end
// (as a mutation waits for the node write lock); past it it fails with
// conflict, not recorded. Tests shorten it.
base::Duration& userBackupRunWait();
// How long a run that ended waits for the node write lock to record itself
// (as a command-line mutation waits); past it the run is kept unrecorded
// until the account's next run (LoadUnrecordedRuns). Tests shorten it.
base::Duration& userBackupRecordWait();
// The backup id of a run that starts at `now`: "<user>-<UTC time>", the
// time a second after that of `last` (the account's newest id) when it
// would not sort after it.
std::string nextBackupID(std::string_view user, const base::Time& now, std::string_view last);

// A backup gathered and ready for its upload: the worker's control document
// and the payload of the entries only root can make, read from files spooled
// under the staging directory (removed with the gather).
struct preparedBackup {
  std::unique_ptr<archive::accountGather> gather;
  workerControl control;
  std::unique_ptr<payloadReader> payload;
};
// The gather, beside the node write lock; the result's account, destination
// and warnings are filled.
base::Result<preparedBackup> prepareUserBackup(opreg::Ctx& ctx, const state::NodeState& node,
                                               const state::Account& account, int64_t keep, bool noMail, bool noDB,
                                               const UserDest& dest, UserBackupResult& result);
// The worker's run to the destination, without the lock; the result as far
// as it got, also with an error.
base::Error uploadUserBackup(opreg::Ctx& ctx, const state::Account& account, const UserDest& dest,
                             preparedBackup& b, UserBackupResult& result);
// Appends the run to the ledger; failures are ignored.
void recordUserBackupRun(std::string_view account, std::string_view dest, const base::Time& started,
                         const base::Error& err, const UserBackupResult& result);
// The room left under the account's hard block quota in bytes; 0 when unknown.
int64_t accountQuotaFree(const state::Account& account);
// The room read from `repquota -O csv -u /` output.
int64_t quotaFreeFromCSV(std::string_view csv, std::string_view user);

// Tests: the clock of the rate limit and the run record.
void setUserBackupClockForTesting(std::function<base::Time()> now);

}  // namespace kelvra::userbackup
