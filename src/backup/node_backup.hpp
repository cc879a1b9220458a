// The node's snapshots in its restic repository: taking one (with the full
// database dump and the node store dump before it), listing, applying
// retention, clearing stale locks and restoring files, and the record of
// each run in the backup status file.
//
// The mutating operations hold the node write lock but backup.node, which
// dumps and reads the node beside it and takes it for the run's record
// only; two node runs never overlap (the run's own lock), and restic's
// repository lock keeps a prune from a run's snapshot. backup.list runs
// beside them all.
#pragma once

#include <functional>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backup/restic.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/list_record.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::backup {

inline constexpr const char* kNodeDumpDir = "/var/lib/kelvra/backup/node";
inline constexpr const char* kRestoreDir = "/var/lib/kelvra/restore";
// The directory of the database dumps within the dump directory.
inline constexpr const char* kDatabaseDumps = "databases";

struct BackupRunResult {
  std::string Action;
  bool DryRun = false;
  std::string SnapshotID;             // short form; may be empty
  std::string Repository;             // without the login
  std::vector<std::string> Accounts;  // of an accounts run
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t Added = 0;
  int64_t Removed = 0;
  std::string Target;                 // where a restore wrote
  std::vector<std::string> Warnings;  // steps that failed without stopping the run
  std::vector<std::string> Notes;
  // What the run could not take although it did not fail ("<database>
  // (account <name>)" for a database not dumped, "the home of <name>" for a
  // home left out whole): recorded partial.
  std::vector<std::string> Partial;
  std::string Text() const;
};
KV_RECORD(BackupRunResult, KV_FIELD(Action, R"(json:"action")"), KV_FIELD(DryRun, R"(json:"dry_run,omitempty")"),
          KV_FIELD(SnapshotID, R"(json:"snapshot_id,omitempty")"),
          KV_FIELD(Repository, R"(json:"repository,omitempty")"), KV_FIELD(Accounts, R"(json:"accounts,omitempty")"),
          KV_FIELD(Files, R"(json:"files,omitempty")"), KV_FIELD(Bytes, R"(json:"bytes,omitempty")"),
          KV_FIELD(Added, R"(json:"bytes_added,omitempty")"), KV_FIELD(Removed, R"(json:"snapshots_removed,omitempty")"),
          KV_FIELD(Target, R"(json:"target,omitempty")"), KV_FIELD(Warnings, R"(json:"warnings,omitempty")"),
          KV_FIELD(Notes, R"(json:"notes,omitempty")"), KV_FIELD(Partial, R"(json:"partial,omitempty")"));

struct BackupSnapshotView {
  std::string ID;    // short form
  std::string Time;  // local, "2006-01-02 15:04:05"
  std::string Host;
  std::string Kind;  // "node", "account" or "other"
  std::string Account;
  std::vector<std::string> Paths;
  std::vector<std::string> Tags;
};
KV_RECORD(BackupSnapshotView, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Time, R"(json:"time")"),
          KV_FIELD(Host, R"(json:"host")"), KV_FIELD(Kind, R"(json:"kind")"),
          KV_FIELD(Account, R"(json:"account,omitempty")"), KV_FIELD(Paths, R"(json:"paths,omitempty")"),
          KV_FIELD(Tags, R"(json:"tags,omitempty")"));
BackupSnapshotView snapshotView(const resticSnapshot& s);

// backup.list's result: newest first.
struct BackupSnapshotList {
  std::vector<BackupSnapshotView> Views;
  std::string Text() const;
};
KV_LIST_RECORD(BackupSnapshotList, Views)

struct BackupInitParams {};
KV_RECORD(BackupInitParams);
struct BackupUnlockParams {};
KV_RECORD(BackupUnlockParams);

struct BackupNodeParams {
  bool DryRun = false;
};
KV_RECORD(BackupNodeParams,
          KV_FIELD(DryRun, R"~(json:"dry_run" cli:"dry-run" doc:"Report what would be backed up and write nothing")~"));

struct BackupListParams {
  std::string Account;
  bool Node = false;
  int64_t Last = 0;
};
KV_RECORD(BackupListParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"Only snapshots of this account's backups")~"),
          KV_FIELD(Node, R"~(json:"node" cli:"node" doc:"Only node snapshots")~"),
          KV_FIELD(Last, R"~(json:"last" cli:"last" doc:"Show at most this many snapshots (newest first)")~"));

struct BackupPruneParams {
  bool DryRun = false;
};
KV_RECORD(BackupPruneParams,
          KV_FIELD(DryRun,
                   R"~(json:"dry_run" cli:"dry-run" doc:"Report which snapshots retention would remove and remove nothing")~"));

struct BackupRestoreNodeParams {
  std::string Snapshot;
  std::string Target;
  std::string Path;
  bool InPlace = false;
  std::string Databases;
};
KV_RECORD(BackupRestoreNodeParams,
          KV_FIELD(Snapshot,
                   R"~(json:"snapshot" cli:"snapshot" required:"name the snapshot to restore: kelvctl backup restore node --snapshot <id> (kelvctl backup list --node)" doc:"Snapshot id, or \"latest\"")~"),
          KV_FIELD(Target,
                   R"~(json:"target" cli:"target" doc:"Directory to restore into (default /var/lib/kelvra/restore/<id>)")~"),
          KV_FIELD(Path, R"~(json:"path" cli:"path" doc:"Restore only this path from the snapshot")~"),
          KV_FIELD(InPlace,
                   R"~(json:"in_place" cli:"in-place" doc:"Write the files back over the live filesystem instead of into a staging directory")~"),
          KV_FIELD(Databases,
                   R"~(json:"databases" cli:"databases" doc:"Load databases back from the snapshot's dumps instead of restoring files: all, a database's name, or account:<name> for an account's")~"));

base::Result<BackupRunResult> backupInit(opreg::Ctx& ctx, const BackupInitParams& p);
base::Result<BackupRunResult> backupNode(opreg::Ctx& ctx, const BackupNodeParams& p);
base::Result<BackupSnapshotList> backupList(opreg::Ctx& ctx, const BackupListParams& p);
base::Result<BackupRunResult> backupPrune(opreg::Ctx& ctx, const BackupPruneParams& p);
base::Result<BackupRunResult> backupUnlock(opreg::Ctx& ctx, const BackupUnlockParams& p);
base::Result<BackupRunResult> backupRestoreNode(opreg::Ctx& ctx, const BackupRestoreNodeParams& p);
// backup.restore.node with Databases: the snapshot's database dumps staged
// under the restore directory, then loaded one database at a time into the
// running engine (dbserver::loadDatabaseDump): the mysql schema and the
// node's own stores by root's guarded client, every other database (an
// account's, a departed account's) by a login limited to it. For "all",
// the mysql schema first (its logins flushed, so her own login is there to
// take what her dump defines), then every database; else the one database,
// or every database of the account. A database that fails to load is named
// with its account and costs no other; the run fails naming them all.
base::Result<BackupRunResult> restoreNodeDatabases(opreg::Ctx& ctx, const BackupRestoreNodeParams& p);

// A node snapshot: the repository made when missing (also in a dry run),
// the database and node store dumps (their failures only warn), the homes
// and the node's state weighed for holes and for trees restic cannot read
// or only at great cost (holes.hpp: what they leave out is named in
// warnings), then the existing node paths backed up with the node tags
// within what was weighed (readbound.hpp) and within kNodeResticBounds. A
// part whose file grew during the run past what was weighed, where restic
// was held at an open (a FIFO put at a file's name, a lease on the file),
// or where restic was when its bounds ended it, stops restic, is left out
// whole, named with that file in a warning, and the rest is weighed and
// backed up again: each such try leaves out a part more, so tries end with
// a snapshot of every other part, however many accounts play the trick.
// What a stopped try uploaded is indexed first (within kStoppedIndexTime;
// a warning if not; never on an append-only target, which refuses the old
// index's removal), so the next try uploads only what it had not, and the
// tries share kNodeResticBounds' time. A run fails for want of a snapshot
// only where restic was ended in the node's own files, or once its tries
// have used up that time. A home or a part of the node's state left out whole,
// and a dump not taken, are in the result's Partial. The new snapshot is
// then asked, within kLeftOutCheckTime, whether it holds anything that was
// left out (a warning if so, and one naming whose paths went unasked). What
// restic could not read (its exit status 3: the snapshot saved without it)
// is named in warnings with whose files it is; the run is no failure for
// it. `result` holds what was done so far, also when the run fails. Records
// nothing and takes no node write lock; fails with conflict at once while
// another node run goes on (backup.node waits for it instead).
inline constexpr base::Duration kLeftOutCheckTime{120LL * 1000000000LL};
inline constexpr base::Duration kStoppedIndexTime{600LL * 1000000000LL};
// The tries' restic: ended past 20 hours of them all (a night's run must
// not reach the next night's), or once a try's progress has stood still
// for 10 minutes.
inline constexpr resticBounds kNodeResticBounds{.time = base::Duration(20LL * 3600 * 1000000000LL),
                                                .idle = base::Duration(600LL * 1000000000LL)};
base::Error runNodeBackup(opreg::Ctx& ctx, const state::NodeState& node, bool dryRun,
                          const state::BackupConfig& backup, BackupRunResult& result);
// The same for callers that only need the snapshot or the error.
base::Result<BackupRunResult> runNodeBackup(opreg::Ctx& ctx, const state::NodeState& node, bool dryRun,
                                            const state::BackupConfig& backup);
// Tests only: while set, called in each try of a node backup when its
// restic first reports progress (the weighing done, the reading begun).
// Set and cleared while no node backup runs; the shipped program never sets
// it.
void SetNodeBackupReadingHookForTesting(std::function<void()> hook);

// Each database of the customer engine, the mysql schema among them, into
// <dump dir>/databases/<dumpFileName> (directories 0700, files 0600), one
// at a time (dbserver/dbdump.hpp): a database whose dump is not whole is
// named, with its account, in the result's warnings and Partial, and costs
// no other; one whose dump program failed or was ended past its bound
// leaves no file at all. Dumps of databases since removed are taken out. A
// dry run only says where; an error is a run that dumped none.
base::Error dumpAllDatabases(opreg::Ctx& ctx, bool dryRun, BackupRunResult& r);

// The snapshot of that id (a prefix of the full id will do), or the newest
// for "" and "latest", among those carrying the tags; not_found on field
// "snapshot" otherwise.
base::Result<resticSnapshot> resolveSnapshot(const std::string& id, const std::vector<std::string>& tags,
                                             const state::BackupConfig& b);

// Replaces the section of the kind ("node", "accounts", "prune" or
// "restore_test") in the
// status file; records nothing when the file cannot be read, and never
// fails its caller.
void recordBackupRun(const std::string& kind, const base::Time& start, const base::Error& err,
                     const BackupRunResult& r);

bool isResticLocked(const base::Error& err);
// "restic unlock": whether it removed a lock. Restic removes only locks whose
// process is gone, so a live run keeps its lock.
base::Result<bool> clearStaleLocks(const state::BackupConfig& b);
// For a lock error: sweeps stale locks and answers whether trying again can
// help (a lock was removed, noted in `r`).
bool sweptStaleLock(opreg::Ctx& ctx, BackupRunResult& r, const base::Error& err, const state::BackupConfig& b);

}  // namespace kelvra::backup
