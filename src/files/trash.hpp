// The wastebasket: ".trash" in the home (0700), one entry per thrown-away
// file or directory named by its id, and a note per entry in
// ".trash/.kelvra-meta/<id>.json" (0600). The worker side (trash.cpp, methods
// of fileWorker) moves entries in, lists, restores and empties; the handlers
// here run it as the account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "files/support.hpp"
#include "files/worker.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::files {

inline constexpr int trashRetentionDays = 30;
inline constexpr std::string_view kTrashDir = ".trash";
inline constexpr std::string_view kTrashMetaDir = ".kelvra-meta";

// The note of one entry, written compact with no line feed after it.
struct trashMeta {
  std::string ID;
  std::string Name;
  std::string From;
  bool Dir = false;
  int64_t Size = 0;
  int Entries = 0;
  std::string Mode;
  base::Time DeletedAt;
};
KV_RECORD(trashMeta, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Name, R"(json:"name")"), KV_FIELD(From, R"(json:"from")"),
          KV_FIELD(Dir, R"(json:"dir")"), KV_FIELD(Size, R"(json:"size")"),
          KV_FIELD(Entries, R"(json:"entries,omitempty")"), KV_FIELD(Mode, R"(json:"mode")"),
          KV_FIELD(DeletedAt, R"(json:"deleted_at")"));

// Not empty, not "." or "..", no "/" and no NUL.
bool validTrashID(std::string_view id);
// The UTC stamp of an id: "20260309T140502".
std::string trashStamp(base::Time t);
// The id candidate n (0: stamp "-" name; 1..99: stamp "-" n "-" name).
std::string trashIDCandidate(std::string_view stamp, std::string_view name, int n);
// The first candidate from `from` on whose name is free in the directory
// trashFd (a stat there fails with ENOENT), as its number; the error "no free
// name in the wastebasket for %q" once all 100 are taken.
base::Result<int> freeTrashID(int trashFd, std::string_view stamp, std::string_view name, int from);
// The moment of a stamp at the start of an id (its first 15 bytes), in UTC.
std::optional<base::Time> parseTrashStamp(std::string_view id);
// The id without a leading stamp and counter; the whole id when nothing is left.
std::string orphanName(std::string_view id);
// The clock of the moves; tests set a fixed one.
base::Time trashNow();
void setTrashClockForTesting(base::Time (*clock)());

struct FilesTrashListParams {
  std::string Account;
};
KV_RECORD(FilesTrashListParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account whose wastebasket to list (default: the calling account)")~"));

struct FilesTrashRestoreParams {
  std::string Account;
  std::string ID;
  std::string To;
};
KV_RECORD(FilesTrashRestoreParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account the entry belongs to")~"),
          KV_FIELD(ID, R"~(json:"id" cli:"id" doc:"Entry in the wastebasket, as 'files trash list' names it")~"),
          KV_FIELD(To, R"~(json:"to" cli:"to" doc:"Put it back here instead of where it came from, relative to the home")~"));

struct FilesTrashEmptyParams {
  std::string Account;
  std::string ID;
};
KV_RECORD(FilesTrashEmptyParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account whose wastebasket to empty")~"),
          KV_FIELD(ID, R"~(json:"id" cli:"id" doc:"Delete only this entry for good; empty means the whole wastebasket")~"));

struct FilesTrashPurgeParams {
  std::string Account;
  int64_t Days = 0;
};
KV_RECORD(FilesTrashPurgeParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Only this account (default: every account on this node)")~"),
          KV_FIELD(Days, R"~(json:"days" cli:"days" doc:"Delete what was thrown away longer ago than this many days (default: the node's retention window)")~"));

struct FileTrashList {
  std::string Account;
  bool Caged = false;
  FileTrashSummary Summary;
  std::vector<FileTrashItem> Items;
  std::optional<FileQuota> Quota;
  std::string Text() const;
};
KV_RECORD(FileTrashList, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Caged, R"(json:"caged")"),
          KV_FIELD(Summary, R"(json:"summary")"), KV_FIELD(Items, R"(json:"items")"),
          KV_FIELD(Quota, R"(json:"quota,omitempty")"));

struct FileTrashResult {
  std::string Account;
  std::string Path;
  std::string ID;
  int Count = 0;
  int64_t Bytes = 0;
  std::optional<FileTrashSummary> Trash;
  std::string Message;
  std::string Text() const { return Message; }
};
KV_RECORD(FileTrashResult, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Path, R"(json:"path,omitempty")"),
          KV_FIELD(ID, R"(json:"id,omitempty")"), KV_FIELD(Count, R"(json:"count,omitempty")"),
          KV_FIELD(Bytes, R"(json:"bytes,omitempty")"), KV_FIELD(Trash, R"(json:"trash,omitempty")"),
          KV_FIELD(Message, R"(json:"message")"));

base::Result<FileTrashList> filesTrashList(opreg::Ctx& ctx, const FilesTrashListParams& p);
base::Result<FileTrashResult> filesTrashRestore(opreg::Ctx& ctx, const FilesTrashRestoreParams& p);
base::Result<FileTrashResult> filesTrashEmpty(opreg::Ctx& ctx, const FilesTrashEmptyParams& p);

// files.trash.purge: every chosen account's entries older than the window.
base::Result<FileTrashResult> filesTrashPurge(opreg::Ctx& ctx, const FilesTrashPurgeParams& p);
void registerFilesTrash();

}  // namespace kelvra::files
