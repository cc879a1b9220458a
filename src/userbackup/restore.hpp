// userbackup.restore: an account restored from one of its own backups. The
// backup worker fetches the archive as the account (the node never reads the
// destination or ~/backups with root's rights) into a staging file of the
// node; the node checks it against the digest of the backup's sidecar and
// hands it to the account restore engine in its self-service mode, where the
// account cannot be recreated and everything the archive claims must be the
// account's own.
//
// A mutation run beside the node write lock, in the account's own share of
// the runner: the fetch, its checksum, a dry run and the unpacking run
// without it; the restore steps and the reconcile take it. The
// staging file /var/lib/kelvra/restore/<account>-<id>.tar goes on every way
// out once it exists.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "archive/restore_result.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "userbackup/dest.hpp"

namespace kelvra::userbackup {

// What a fetch for the manifest alone takes: the head of the archive, where
// the worker's archive carries meta.json first. The operation's own dry run
// reads the whole archive.
inline constexpr int64_t kDryRunHeadBytes = 262144;

struct UserBackupRestoreParams {
  std::string Account;
  std::string ID;
  std::string Dest;
  bool DryRun = false;
  bool NoMail = false;
  bool NoDB = false;
  bool NoDNS = false;
};
KV_RECORD(UserBackupRestoreParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account (default: the calling account)")~"),
          KV_FIELD(ID, R"~(json:"id" cli:"id" required:"name the backup to restore: kelvctl userbackup restore --id <backup> (kelvctl userbackup list)" doc:"Backup id")~"),
          KV_FIELD(Dest, R"~(json:"dest" cli:"dest" default:"local" doc:"Destination the backup is on")~"),
          KV_FIELD(DryRun, R"~(json:"dry_run" cli:"dry-run" doc:"Report what would be restored and overwritten, and change nothing")~"),
          KV_FIELD(NoMail, R"~(json:"no_mail" cli:"no-mail" doc:"Do not restore the maildirs")~"),
          KV_FIELD(NoDB, R"~(json:"no_db" cli:"no-db" doc:"Do not restore the databases")~"),
          KV_FIELD(NoDNS, R"~(json:"no_dns" cli:"no-dns" doc:"Do not restore the DNS zones")~"));

base::Result<archive::AccountRestoreResult> userBackupRestore(opreg::Ctx& ctx, const UserBackupRestoreParams& p);

// A fetched backup in its staging file: the path, a note for the result's
// warnings (empty, or that the backup carries no checksum), and the cleanup
// that deletes the file. The file stays locked until the cleanup (or, at
// the latest, until the handle goes): a fetch of the same backup waits for
// it. A failed fetch has removed what it created.
struct fetchedUserArchive {
  std::string Path;
  std::string Note;
  std::function<void()> Cleanup;
};
// Refuses an empty id (parameter_required) and one with a path separator or
// "..", or a NUL (invalid_parameter), before anything is created or started.
// The fetch stops, and fails, when the staging filesystem's free space would
// fall below the restore headroom (a twentieth of it, at least 1 GiB).
base::Result<fetchedUserArchive> fetchUserArchive(opreg::Ctx& ctx, const state::Account& account,
                                                  const std::string& id, bool dryRun, const UserDest& dest);

// Tests: called with the staging file's path just before it is deleted.
void setStagingObserverForTesting(std::function<void(const std::string& path)> observe);
// Tests: called as a fetch begins, once the staging file is open.
void setFetchObserverForTesting(std::function<void()> observe);

}  // namespace kelvra::userbackup
