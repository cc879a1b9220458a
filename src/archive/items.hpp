// backup.items: the items of one account archive listed one level at a
// time (the home's files and folders, databases, mailboxes, zones, the
// crontab), each with what restoring it alone would do on this node now.
// The archive is a tar file on the node or one of the account's snapshots,
// fetched once into the snapshot cache and kept there for 24 hours; the
// single-item restore (item_restore.hpp) opens, measures and probes through
// the same functions.
//
// A read: it runs without the node write lock, beside the item restores
// that share the cache. A cache file only ever appears whole: each fetch
// writes a temporary file of its own (O_EXCL) and renames it into place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/meta.hpp"
#include "backup/restic.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "opreg/message.hpp"
#include "state/account.hpp"
#include "state/node_sections.hpp"

namespace kelvra::archive {

inline constexpr const char* kItemCacheDir = "/var/lib/kelvra/restore/items";

struct BackupItem {
  std::string Kind;  // file, dir, database, mailbox, zone, cron
  std::string Name;
  std::string Path;
  std::string Target;
  std::optional<opreg::Message> TargetMsg;
  int64_t Bytes = 0;
  int64_t Files = 0;
  std::string Mode;
  std::string Modified;
  bool ExistsNow = false;
  std::string Action;  // overwritten, created, unavailable, skipped
  std::string Detail;
};
KV_RECORD(BackupItem, KV_FIELD(Kind, R"(json:"kind")"), KV_FIELD(Name, R"(json:"name")"),
          KV_FIELD(Path, R"(json:"path,omitempty")"), KV_FIELD(Target, R"(json:"target,omitempty")"),
          KV_FIELD(TargetMsg, R"(json:"target_msg,omitempty")"), KV_FIELD(Bytes, R"(json:"bytes,omitempty")"),
          KV_FIELD(Files, R"(json:"files,omitempty")"), KV_FIELD(Mode, R"(json:"mode,omitempty")"),
          KV_FIELD(Modified, R"(json:"modified,omitempty")"), KV_FIELD(ExistsNow, R"(json:"exists_now")"),
          KV_FIELD(Action, R"(json:"action")"), KV_FIELD(Detail, R"(json:"detail,omitempty")"));

struct BackupItemList {
  std::string Account;
  std::string Source;
  std::string SnapshotID;
  std::string Archive;
  std::string CreatedAt;
  std::string Path;
  std::vector<BackupItem> Items;
  std::string Text() const;
};
KV_RECORD(BackupItemList, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Source, R"(json:"source")"),
          KV_FIELD(SnapshotID, R"(json:"snapshot_id,omitempty")"), KV_FIELD(Archive, R"(json:"archive,omitempty")"),
          KV_FIELD(CreatedAt, R"(json:"created_at,omitempty")"), KV_FIELD(Path, R"(json:"path,omitempty")"),
          KV_FIELD(Items, R"(json:"items")"));

struct BackupItemsParams {
  std::string Account;
  std::string From;
  std::string File;
  std::string Kind;
  std::string Path;
};
KV_RECORD(BackupItemsParams,
          KV_FIELD(Account, R"~(json:"account" arg:"1" validate:"username" doc:"Account whose backup to read")~"),
          KV_FIELD(From, R"~(json:"from" cli:"from" doc:"Snapshot id to read (default: the newest backup of this account)")~"),
          KV_FIELD(File, R"~(json:"file" cli:"file" doc:"Read this account tar instead of the repository")~"),
          KV_FIELD(Kind, R"~(json:"kind" cli:"kind" enum:"file,dir,database,mailbox,zone,cron" doc:"Only items of this kind")~"),
          KV_FIELD(Path, R"~(json:"path" cli:"path" doc:"List this directory inside the account's home (default: the top level)")~"));

base::Result<BackupItemList> backupItems(opreg::Ctx& ctx, const BackupItemsParams& p);

// An opened archive. `Path` is what the readers open: the tar itself, or,
// for a file an account user named, its already opened descriptor
// (/proc/self/fd/N, kept open by `held`), so the name cannot be swapped
// after the checks.
struct itemArchive {
  std::string Path;
  std::string Shown;     // the archive as reported: the file given, or the cached copy
  std::string Source;    // the file as given, or "snapshot <short> (<time>)"
  std::string Snapshot;  // the short id; empty for a file
  AccountMeta Meta;
  std::shared_ptr<int> held;
};

// The archive of `account`: `file` when given (for an account user, one of
// its own regular files inside its home), else the snapshot `from` (empty
// or "latest": the newest) through the cache.
base::Result<itemArchive> openItemArchive(opreg::Ctx& ctx, const state::Account& account, const std::string& from,
                                          const std::string& file);

// The snapshot's archive in the cache: reused while it exists with a size
// above 0, else fetched with restic dump.
base::Result<std::string> cachedSnapshotTar(opreg::Ctx& ctx, const std::string& account, const state::BackupConfig& b,
                                            const backup::resticSnapshot& snap);
// Deletes cache files whose modification time is 24 hours or more ago.
void pruneItemCache(const std::string& dir);
// What the cache takes as the time now (tests move it).
std::function<base::Time()>& itemCacheClock();

// What one pass found of an entry and everything below it.
struct subtreeMeasure {
  bool Found = false;
  bool Dir = false;
  int64_t Files = 0;
  int64_t Bytes = 0;
  uint32_t Mode = 0;
  int64_t ModTime = 0;  // 0: no entry of its own
};
base::Result<subtreeMeasure> measureSubtree(const std::string& tar, std::string_view entry);
// Several entries measured in one pass over the headers, in the order asked.
base::Result<std::vector<subtreeMeasure>> measureSubtrees(const std::string& tar,
                                                          const std::vector<std::string>& entries);

struct archiveChild {
  std::string Name;
  bool Dir = false;
  int64_t Files = 0;
  int64_t Bytes = 0;
  uint32_t Mode = 0;
  int64_t ModTime = 0;
};
// The entries directly inside `dir`: directories first, then by name in
// byte order.
base::Result<std::vector<archiveChild>> childrenOf(const std::string& tar, std::string_view dir);

// The home items of the directory `rel` ("" the top), of `kind` only when set.
base::Result<std::vector<BackupItem>> homeItems(const state::Account& account, const itemArchive& a,
                                                const std::string& rel, const std::string& kind);

// A path inside the home, cleaned: backslashes are slashes, a leading ./
// and a /home/<user>/ prefix go, and it never climbs above the home.
std::string itemRelPath(std::string_view text);
// The lexical parent of a relative path ("." for a single name).
std::string relParent(const std::string& rel);

// Whether the thing exists on the node now, and the action word for it.
struct itemState {
  bool Exists = false;
  std::string Action;  // "overwritten" or "created"
};
itemState databaseState(const std::string& name);
itemState mailboxState(const std::string& address);
itemState zoneState(opreg::Ctx& ctx, const std::string& zone);
itemState cronState(const std::string& user);
// A path below /home/<user>/ is looked at through that home's door: what a
// link on the way points at is never examined (the link itself counts as
// standing there).
itemState pathState(const std::string& path);

// A time in local time to the minute ("2006-01-02 15:04").
std::string minuteOf(base::Time t);

}  // namespace kelvra::archive
