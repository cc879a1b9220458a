// backup.restore.item: one item of an account archive (a file or folder of
// the home, a database with its users, a mailbox with its mail, a zone, the
// crontab) brought back into the live account alone, or a dry run that says
// what would come back and what it would replace. The archive is opened as
// backup.items opens it (items.hpp).
//
// A mutation that runs beside the node write lock, one archive job of the
// account's at a time (her staging lock, lockAccountStaging, taken first and
// held to the end; the node write lock is only ever taken after it). Past
// the dry run, it takes a first turn under the node write lock before it
// writes anything of hers, so a removal of her account or domain holding the
// node is waited for, and one that comes after refuses while her staging
// lock is held (account::refuseWhileStaging). Its own steps read as the
// account (her archive file), write as the account (the copy) and load her
// dump through her own login: none of them holds the node. Reading
// the archive (the repository's snapshot included), staging, the dry run,
// copying into her home or maildir and loading a dump through the
// restricted login take as long as the item is big and hold nobody else up.
// The steps that change the node's records or configuration (a mailbox row,
// database users and grants and a dump loaded as root, a zone, the crontab)
// run under the node write lock, with the node and the account read again
// there: an account removed meanwhile (or removed and made anew) is refused
// before anything of the node is changed for it, as it is before a copy into
// her home. Files go into the home as the account (rsync with its uid and
// gid), never as root, so a link the account planted there leads nowhere it
// could not write itself. Each restore stages its item in a root-only
// directory of its own, removed on every way out and before the node write
// lock is waited for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/extract.hpp"
#include "archive/items.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "lifecycle/node_step.hpp"
#include "opreg/ctx.hpp"
#include "opreg/message.hpp"
#include "state/account.hpp"
#include "state/node.hpp"

namespace kelvra::archive {

struct RestoredItem {
  std::string Kind;
  std::string Name;
  std::string Action;
  std::string Detail;
  std::string Target;
  std::optional<opreg::Message> TargetMsg;
  int64_t Bytes = 0;
  int64_t Files = 0;
};
KV_RECORD(RestoredItem, KV_FIELD(Kind, R"(json:"kind")"), KV_FIELD(Name, R"(json:"name")"),
          KV_FIELD(Action, R"(json:"action")"), KV_FIELD(Detail, R"(json:"detail,omitempty")"),
          KV_FIELD(Target, R"(json:"target,omitempty")"), KV_FIELD(TargetMsg, R"(json:"target_msg,omitempty")"),
          KV_FIELD(Bytes, R"(json:"bytes,omitempty")"), KV_FIELD(Files, R"(json:"files,omitempty")"));

struct ItemRestoreResult {
  std::string Account;
  std::string Source;
  std::string SnapshotID;
  bool DryRun = false;
  std::vector<RestoredItem> Items;
  std::vector<std::string> Warnings;
  std::string Text() const;
};
KV_RECORD(ItemRestoreResult, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Source, R"(json:"source")"),
          KV_FIELD(SnapshotID, R"(json:"snapshot_id,omitempty")"), KV_FIELD(DryRun, R"(json:"dry_run,omitempty")"),
          KV_FIELD(Items, R"(json:"items")"), KV_FIELD(Warnings, R"(json:"warnings,omitempty")"));

struct BackupItemRestoreParams {
  std::string Account;
  std::string From;
  std::string File;
  std::string Kind;
  std::string Name;
  bool DryRun = false;
};
KV_RECORD(BackupItemRestoreParams,
          KV_FIELD(Account, R"~(json:"account" arg:"1" validate:"username" doc:"Account whose backup to read")~"),
          KV_FIELD(From, R"~(json:"from" cli:"from" doc:"Snapshot id to read (default: the newest backup of this account)")~"),
          KV_FIELD(File, R"~(json:"file" cli:"file" doc:"Read this account tar instead of the repository")~"),
          KV_FIELD(Kind, R"~(json:"kind" cli:"kind" required:"name the kind of item: --kind file|dir|database|mailbox|zone|cron" doc:"What kind of item to restore")~"),
          KV_FIELD(Name, R"~(json:"name" cli:"name" required:"name the item: --name <path|database|address|zone> (kelvctl backup items <account>)" doc:"The item: a path inside the home, a database name, a mailbox address, or a zone")~"),
          KV_FIELD(DryRun, R"~(json:"dry_run" cli:"dry-run" doc:"Report what would come back and what it would replace, and change nothing")~"));

base::Result<ItemRestoreResult> backupRestoreItem(opreg::Ctx& ctx, const BackupItemRestoreParams& p);

// The staging directory of one item restore,
// /var/lib/kelvra/restore/item-<account>-<kind>-<UTC stamp to the ms>,
// created 0700; `remove` deletes it with everything in it.
struct itemStageDir {
  std::string Dir;
  std::function<void()> remove;
};
base::Result<itemStageDir> itemStage(const std::string& account, const std::string& kind);

// One item restore as it runs. `node` and `account` are as the restore
// found them when it began, and as they were read again under the node
// write lock once `underNode` has taken it.
struct itemRun {
  opreg::Ctx& ctx;
  state::NodeState node;
  state::Account account;
  bool selfService = false;  // the account's user restores it herself
  bool untrusted = false;    // the archive is a file the node did not write, hers to have made
  // Whether the archive's claims are checked as the account's own.
  bool accountsOwn() const { return selfService || untrusted; }

  // The account read again (and, for her own restore, her reach of it):
  // not_found when the account the restore began for is gone, removed or
  // removed and made anew.
  base::Error stillThere();
  // `steps` under the node write lock, held as backup.restore.item, once the
  // node and the account are read again there (stillThere); the lock
  // waited for at most `wait`.
  base::Error underNode(const std::function<base::Error()>& steps, base::Duration wait = lifecycle::kNodeLockWait);
};

// What an item restore calls once its item is staged, as the copy into the
// home or the maildir begins (before the account is read again); empty
// outside tests, which hold the copy there.
std::function<void()>& itemCopyHook();

base::Error restoreHomeItem(itemRun& run, const itemArchive& a, const std::string& kind, const std::string& name,
                            bool dryRun, ItemRestoreResult& res);
base::Error restoreDatabaseItem(itemRun& run, const itemArchive& a, const std::string& name, bool dryRun,
                                ItemRestoreResult& res);
base::Error restoreMailboxItem(itemRun& run, const itemArchive& a, const std::string& name, bool dryRun,
                               ItemRestoreResult& res);
base::Error restoreZoneItem(itemRun& run, const itemArchive& a, const std::string& name, bool dryRun,
                            ItemRestoreResult& res);
base::Error restoreCronItem(itemRun& run, const itemArchive& a, bool dryRun, ItemRestoreResult& res);

// The directories strictly between `base` and `path`, top first.
std::vector<std::string> ancestorsWithin(const std::string& base, const std::string& path);
// Selects the entry, everything below it and each of its parent directories.
entrySelector subtreeSelector(const std::string& entry);
// Selects only the entry itself.
entrySelector exactSelector(const std::string& entry);

}  // namespace kelvra::archive
