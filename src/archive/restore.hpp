// backup.restore.account: a whole account restored from an account archive
// out of the node's repository or from a tar file on the node, or a dry run
// that plans it and reports the room it needs. The restore engine here
// (restoreFromArchive, planRestore, applyRestore) also serves moves,
// customer restores and imports. A mutation: it runs under the node write
// lock, dry runs included.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "archive/meta.hpp"
#include "archive/restore_result.hpp"
#include "archive/safeguards.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "lifecycle/node_step.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::archive {

inline constexpr const char* kRestoreDir = "/var/lib/kelvra/restore";

struct BackupRestoreAccountParams {
  std::string Account;
  std::string From;
  std::string File;
  bool DryRun = false;
  bool NoMail = false;
  bool NoDB = false;
  bool NoDNS = false;
};
KV_RECORD(BackupRestoreAccountParams,
          KV_FIELD(Account, R"~(json:"account" arg:"1" validate:"username" doc:"Account to restore")~"),
          KV_FIELD(From, R"~(json:"from" cli:"from" doc:"Snapshot id to restore from (default: the newest backup of this account)")~"),
          KV_FIELD(File, R"~(json:"file" cli:"file" doc:"Restore from this tar instead of from the repository")~"),
          KV_FIELD(DryRun, R"~(json:"dry_run" cli:"dry-run" doc:"Report what would be restored and overwritten, and change nothing")~"),
          KV_FIELD(NoMail, R"~(json:"no_mail" cli:"no-mail" doc:"Do not restore the maildirs")~"),
          KV_FIELD(NoDB, R"~(json:"no_db" cli:"no-db" doc:"Do not restore the databases")~"),
          KV_FIELD(NoDNS, R"~(json:"no_dns" cli:"no-dns" doc:"Do not restore the DNS zones")~"));

base::Result<AccountRestoreResult> backupRestoreAccount(opreg::Ctx& ctx, const BackupRestoreAccountParams& p);

// The archive to restore: the file itself, or the snapshot's archive
// fetched into the restore directory (removed by `cleanup`).
// The archive file a caller named, opened as root opens a caller-named
// file (homedoor OpenNamed: a regular file, no account's link on the way)
// and held open: its descriptor, or not_found on "file".
base::Result<int> holdNamedArchive(const std::string& file);
// The log line of a restore from a file that is not the node's own.
void logAccountsOwnArchive(opreg::Ctx& ctx, const std::string& file, const std::string& account);

struct fetchedArchive {
  std::string Path;
  std::string Source;
  std::string Shown;  // the archive as messages name it: the file as given, or the fetched copy
  std::function<void()> Cleanup;  // empty: nothing to remove
  int Held = -1;  // the file named, held open; -1 for a snapshot fetched out of the repository
  // Out of the node's repository, or a file the node wrote and only root
  // can change (written.hpp); any other archive is the account's own.
  bool Trusted(const std::string& account) const;
};
base::Result<fetchedArchive> fetchAccountArchive(opreg::Ctx& ctx, const std::string& account, const std::string& from,
                                                 const std::string& file);

// What a real restore runs after its steps; the node's reconcile.
using reconcileFn = std::function<base::Error(opreg::Ctx&, state::NodeState&)>;
// Runs `steps`, a part of a restore that changes the node's records (the
// account and its domains; the mail tables, database users, certificates,
// zones, crontab and the reconcile; a look at each of her databases before
// it is made),
// once the archive is read and unpacked: under the node write lock for a
// caller that runs beside it, which may load the node record again into the
// one the restore was given. Between those parts, what writes only into her
// home and her own databases runs beside the lock, under her account's own
// lock (lockAccountStaging), which the caller holds throughout, taken
// before the node's: one restore, backup or move archive of hers at a time,
// and what writes her home under the node lock (her removal, an import)
// refuses while it is held (account::refuseWhileStaging), so never two
// write into her home at once.
// Without a changingFn every step runs at once, for callers that hold the
// lock already.
using changingFn = std::function<base::Error(const std::function<base::Error()>& steps)>;
// The changingFn of an operation that runs beside the node write lock: the
// steps under the lock, held as `op` for the caller (a "waiting for the
// node" line when it has to wait), with the node record loaded again into
// `node` first; waited for at most `wait`.
changingFn underNodeLock(const opreg::Ctx& ctx, std::string op, state::NodeState& node,
                         base::Duration wait = lifecycle::kNodeLockWait);

base::Result<AccountRestoreResult> restoreFromArchive(opreg::Ctx& ctx, state::NodeState& node,
                                                      const std::string& archive, const std::string& source,
                                                      const std::string& account, const restoreChoices& choices,
                                                      AccountRestoreResult* partial = nullptr,
                                                      const reconcileFn& reconcile = nullptr,
                                                      const changingFn& changing = nullptr);

// The archive's manifest without the names `account` may not take
// (dropForeignNames), each named in a warning of `res` and added to
// `dropped`; addDroppedItems lists them as "skipped" items after the
// restore's own.
base::Result<AccountMeta> keepOwnNames(const AccountMeta& archived, const std::string& account,
                                       const restoreChoices& choices, AccountRestoreResult& res,
                                       std::vector<DroppedName>& dropped);
void addDroppedItems(const std::vector<DroppedName>& dropped, std::vector<RestoreItem>& items);

std::vector<RestoreItem> planRestore(const state::NodeState& node, const AccountMeta& m, const std::string& account,
                                     const restoreChoices& choices, bool exists);
base::Error applyRestore(opreg::Ctx& ctx, const state::NodeState& node, const AccountMeta& m, const std::string& dir,
                         AccountRestoreResult& res, const std::string& account, const restoreChoices& choices);
RestoreSpace restoreSpace(const AccountMeta& m);

// The stage directory's name: "<account>-<YYYYMMDD>T<HHMMSS>Z".
std::string stageName(const std::string& account, base::Time at);

}  // namespace kelvra::archive
