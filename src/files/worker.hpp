// The file worker: every file access in an account's home runs in a one-shot
// child started as the account's own user (`runuser -s /bin/sh <user> -c
// "exec kelvctl files-worker"`, files/launch.hpp), so the kernel's permission
// checks, the quota and the account's cage apply exactly as to the account's
// own logins. The root
// side builds one request, writes it as one JSON line on the worker's
// standard input (an upload's bytes follow it) and reads one JSON answer line
// back (a download's bytes follow it).
//
// The root side treats everything the worker sends as the account's word:
// the answer line is capped, a path in it must lie inside the home, and the
// worker's error output is kept only up to a few kilobytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "sys/runas.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"

namespace kelvra::files {

struct fileRequest {
  std::string Mode;
  std::string Account;
  std::string Home;
  bool RequireCage = false;
  std::string Path;
  std::string To;
  std::vector<std::string> Paths;
  std::string Content;
  uint32_t FileMode = 0;
  std::string Format;
  int64_t MaxBytes = 0;
  bool Recursive = false;
  bool Parents = false;
  bool Create = false;
  bool Overwrite = false;
  bool Chunked = false;
  int64_t Offset = 0;
  bool Final = false;
  bool Trash = false;
  std::string ID;
  int Days = 0;
};
KV_RECORD(fileRequest, KV_FIELD(Mode, R"(json:"mode")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Home, R"(json:"home")"), KV_FIELD(RequireCage, R"(json:"require_cage")"),
          KV_FIELD(Path, R"(json:"path,omitempty")"), KV_FIELD(To, R"(json:"to,omitempty")"),
          KV_FIELD(Paths, R"(json:"paths,omitempty")"), KV_FIELD(Content, R"(json:"content,omitempty")"),
          KV_FIELD(FileMode, R"(json:"file_mode,omitempty")"), KV_FIELD(Format, R"(json:"format,omitempty")"),
          KV_FIELD(MaxBytes, R"(json:"max_bytes,omitempty")"), KV_FIELD(Recursive, R"(json:"recursive,omitempty")"),
          KV_FIELD(Parents, R"(json:"parents,omitempty")"), KV_FIELD(Create, R"(json:"create,omitempty")"),
          KV_FIELD(Overwrite, R"(json:"overwrite,omitempty")"), KV_FIELD(Chunked, R"(json:"chunked,omitempty")"),
          KV_FIELD(Offset, R"(json:"offset,omitempty")"), KV_FIELD(Final, R"(json:"final,omitempty")"),
          KV_FIELD(Trash, R"(json:"trash,omitempty")"), KV_FIELD(ID, R"(json:"id,omitempty")"),
          KV_FIELD(Days, R"(json:"days,omitempty")"));

// A directory entry as the file manager shows it.
struct FileEntry {
  std::string Name;
  std::string Path;
  bool Dir = false;
  bool Symlink = false;
  std::string Target;
  int64_t Size = 0;
  std::string Mode;
  std::string Owner;
  std::string Group;
  base::Time ModTime;
};
KV_RECORD(FileEntry, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Path, R"(json:"path")"), KV_FIELD(Dir, R"(json:"dir")"),
          KV_FIELD(Symlink, R"(json:"symlink,omitempty")"), KV_FIELD(Target, R"(json:"target,omitempty")"),
          KV_FIELD(Size, R"(json:"size")"), KV_FIELD(Mode, R"(json:"mode")"), KV_FIELD(Owner, R"(json:"owner,omitempty")"),
          KV_FIELD(Group, R"(json:"group,omitempty")"), KV_FIELD(ModTime, R"(json:"mtime")"));

// One entry of the wastebasket, and its summary.
struct FileTrashItem {
  std::string ID;
  std::string Name;
  std::string From;
  bool Dir = false;
  int64_t Size = 0;
  int Entries = 0;
  std::string Mode;
  base::Time DeletedAt;
  base::Time ExpiresAt;
  bool Orphan = false;
};
KV_RECORD(FileTrashItem, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Name, R"(json:"name")"), KV_FIELD(From, R"(json:"from")"),
          KV_FIELD(Dir, R"(json:"dir")"), KV_FIELD(Size, R"(json:"size")"), KV_FIELD(Entries, R"(json:"entries,omitempty")"),
          KV_FIELD(Mode, R"(json:"mode")"), KV_FIELD(DeletedAt, R"(json:"deleted_at")"),
          KV_FIELD(ExpiresAt, R"(json:"expires_at")"), KV_FIELD(Orphan, R"(json:"orphan,omitempty")"));

struct FileTrashSummary {
  int Items = 0;
  int64_t Bytes = 0;
  int RetentionDays = 30;
};
KV_RECORD(FileTrashSummary, KV_FIELD(Items, R"(json:"items")"), KV_FIELD(Bytes, R"(json:"bytes")"),
          KV_FIELD(RetentionDays, R"(json:"retention_days")"));

struct fileResponse {
  std::optional<opreg::Failure> Error;
  bool Caged = false;
  std::string Path;
  std::vector<FileEntry> Entries;
  bool Truncated = false;
  std::string Content;
  bool Binary = false;
  int64_t Size = 0;
  std::string Mode;
  base::Time ModTime;
  int Count = 0;
  int Skipped = 0;
  int64_t Offset = 0;
  bool Complete = false;
  std::string TrashID;
  std::vector<FileTrashItem> TrashItems;
  std::optional<FileTrashSummary> Trash;
  std::string ContentType;
};
KV_RECORD(fileResponse, KV_FIELD(Error, R"(json:"error,omitempty")"), KV_FIELD(Caged, R"(json:"caged")"),
          KV_FIELD(Path, R"(json:"path,omitempty")"), KV_FIELD(Entries, R"(json:"entries,omitempty")"),
          KV_FIELD(Truncated, R"(json:"truncated,omitempty")"), KV_FIELD(Content, R"(json:"content,omitempty")"),
          KV_FIELD(Binary, R"(json:"binary,omitempty")"), KV_FIELD(Size, R"(json:"size,omitempty")"),
          KV_FIELD(Mode, R"(json:"mode,omitempty")"), KV_FIELD(ModTime, R"(json:"mtime")"),
          KV_FIELD(Count, R"(json:"count,omitempty")"), KV_FIELD(Skipped, R"(json:"skipped,omitempty")"),
          KV_FIELD(Offset, R"(json:"offset,omitempty")"), KV_FIELD(Complete, R"(json:"complete,omitempty")"),
          KV_FIELD(TrashID, R"(json:"trash_id,omitempty")"), KV_FIELD(TrashItems, R"(json:"trash_items,omitempty")"),
          KV_FIELD(Trash, R"(json:"trash,omitempty")"), KV_FIELD(ContentType, R"(json:"content_type,omitempty")"));

// The account a worker runs for (the caller's own for an account user) and
// whether the node cages it: root required; a suspended account refused with
// account_suspended unless `suspendedOK`; require_cage when the node isolates
// accounts ("full" or "basic"). The file and git workers' requests both
// start from it.
struct WorkerAccount {
  state::Account account;
  bool requireCage = false;
};
base::Result<WorkerAccount> workerAccountFor(const opreg::Ctx& ctx, std::string_view account, bool suspendedOK);
// A worker request (fileRequest, gitRequest) for that account in `mode`.
template <class Request>
Request workerRequest(const WorkerAccount& w, std::string_view mode) {
  Request r;
  r.Mode = std::string(mode);
  r.Account = w.account.Username;
  r.Home = "/home/" + w.account.Username;
  r.RequireCage = w.requireCage;
  return r;
}

// The account the operation acts on (the caller's own for an account user)
// and a request for it: root required; a suspended account refused with
// account_suspended unless the transfer is a move-staging one; RequireCage
// when the node isolates accounts ("full" or "basic").
struct FilesTarget {
  state::Account account;
  fileRequest request;
};
base::Result<FilesTarget> filesRequestFor(const opreg::Ctx& ctx, std::string_view account, std::string_view mode,
                                          std::string_view path, bool move);

// A transfer through the account's staging directory ".kelvra-move": the
// move flag set and the cleaned path that directory or below it.
bool isMoveStaging(std::string_view path, bool move);

// Takes the raw bytes after the answer line; an error stops the transfer.
using StreamSink = std::function<base::Error(std::string_view)>;
// Given a successful answer: where its following bytes go (an empty
// function drops them), or an error.
using StreamConsumer = std::function<base::Result<StreamSink>(const fileResponse&)>;
// The bytes sent after the request line: fills the buffer, 0 at the end; an
// error means the body was cut short.
using Payload = std::function<base::Result<size_t>(char*, size_t)>;

// The longest answer line the root side reads from a worker.
inline constexpr size_t kMaxAnswerLine = sys::kAccountOutputMax;

// Runs one worker for the request as the account's user and relays its
// answer (a failure it answered comes back as that failure, a quota failure
// reworded with the account's use). The payload, when given, streams to the
// worker's input behind the request line; when it fails, the worker is
// killed before its input closes, so a cut body is never taken for a whole
// one. Warnings (the worker's notes) go to ctx when given.
base::Result<fileResponse> runFileWorker(const opreg::Ctx* ctx, const state::Account& account, const fileRequest& req,
                                         const Payload& payload, const StreamConsumer& consume);
inline base::Result<fileResponse> runFileWorker(const opreg::Ctx* ctx, const state::Account& account,
                                                const fileRequest& req, const StreamConsumer& consume) {
  return runFileWorker(ctx, account, req, Payload(), consume);
}

// The worker side: the built-in word `files-worker`. Refuses to run as root.
base::Error RunFilesWorker(int in, int out, int err);
// Reads one request from `in`, answers on `out`.
base::Error serveFilesWorker(int in, int out, int err);

// A worker's error output cut into lines as it arrives: each line (its
// first 64 KiB; the rest of a longer line is dropped) goes to `each`, and a
// last line without a line feed goes at the end.
class WorkerLines {
 public:
  explicit WorkerLines(std::function<void(std::string_view)> each) : each_(std::move(each)) {}
  void feed(std::string_view chunk);
  void end();

 private:
  std::function<void(std::string_view)> each_;
  std::string partial_;
};

// One JSON value and a line feed, handed to fd in one write.
base::Error writeJSONLine(int fd, base::Ref value);
// The failure an answer carries for err: a Failure's code, field and
// message, any other error as otherCode with its text.
opreg::Failure failureOf(const base::Error& err, std::string_view otherCode);
// An answer holding only the failure of err: a Failure kept as it is, any
// other error as file_operation_failed with its text.
fileResponse failure(const base::Error& err);

// The program path the worker is started from: this executable, else
// /usr/bin/kelvctl.
std::string workerProgram();

}  // namespace kelvra::files
