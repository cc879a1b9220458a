// The file operations on an account's home: list, read, write, mkdir,
// remove, rename and chmod. Each handler runs as root, builds one worker
// request and runs the file worker as the account (worker.hpp); the worker
// side (ops_worker.cpp) does the work with the account's own rights.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "files/support.hpp"
#include "files/worker.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::files {

// A listing keeps this many entries; the editor takes files up to
// kEditLimit bytes; a zero byte in the first kBinaryProbe bytes means binary.
inline constexpr size_t kListLimit = 5000;
inline constexpr int64_t kEditLimit = int64_t{2} << 20;
inline constexpr size_t kBinaryProbe = 8000;

struct FilesListParams {
  std::string Account;
  std::string Path;
};
KV_RECORD(FilesListParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account whose files to list (default: the calling account)")~"),
          KV_FIELD(Path, R"~(json:"path" cli:"path" doc:"Directory relative to the account's home; empty is the home itself")~"));

struct FilesReadParams {
  std::string Account;
  std::string Path;
};
KV_RECORD(FilesReadParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account the file belongs to")~"),
          KV_FIELD(Path, R"~(json:"path" cli:"path" doc:"File relative to the account's home")~"));

struct FilesWriteParams {
  std::string Account;
  std::string Path;
  std::string Content;
  std::string ContentFile;
  bool Create = true;
};
KV_RECORD(FilesWriteParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account the file belongs to")~"),
          KV_FIELD(Path, R"~(json:"path" cli:"path" doc:"File relative to the account's home")~"),
          KV_FIELD(Content, R"~(json:"content" cli:"-" doc:"The new contents of the file")~"),
          KV_FIELD(ContentFile, R"~(json:"content_file" cli:"file" doc:"Read the contents from this file (default: stdin). Command line only")~"),
          KV_FIELD(Create, R"~(json:"create" cli:"create" default:"true" doc:"Create the file when it does not exist")~"));

struct FilesMkdirParams {
  std::string Account;
  std::string Path;
  bool Parents = false;
};
KV_RECORD(FilesMkdirParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account the directory belongs to")~"),
          KV_FIELD(Path, R"~(json:"path" cli:"path" doc:"Directory relative to the account's home")~"),
          KV_FIELD(Parents, R"~(json:"parents" cli:"parents" doc:"Create missing parent directories too")~"));

struct FilesRemoveParams {
  std::string Account;
  std::string Path;
  bool Recursive = false;
  bool Permanent = false;
};
KV_RECORD(FilesRemoveParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account the entry belongs to")~"),
          KV_FIELD(Path, R"~(json:"path" cli:"path" doc:"File or directory relative to the account's home")~"),
          KV_FIELD(Recursive, R"~(json:"recursive" cli:"recursive" doc:"Remove a directory and everything in it")~"),
          KV_FIELD(Permanent, R"~(json:"permanent" cli:"permanent" doc:"Delete immediately instead of moving it to the wastebasket")~"));

struct FilesRenameParams {
  std::string Account;
  std::string Path;
  std::string To;
};
KV_RECORD(FilesRenameParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account the entry belongs to")~"),
          KV_FIELD(Path, R"~(json:"path" cli:"path" doc:"Existing file or directory, relative to the account's home")~"),
          KV_FIELD(To, R"~(json:"to" cli:"to" doc:"New path, relative to the account's home")~"));

struct FilesChmodParams {
  std::string Account;
  std::string Path;
  std::string Mode;
  bool Recursive = false;
};
KV_RECORD(FilesChmodParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account the entry belongs to")~"),
          KV_FIELD(Path, R"~(json:"path" cli:"path" doc:"File or directory relative to the account's home")~"),
          KV_FIELD(Mode, R"~(json:"mode" cli:"mode" doc:"Octal permissions, e.g. 644 or 0755")~"),
          KV_FIELD(Recursive, R"~(json:"recursive" cli:"recursive" doc:"Apply to everything under a directory too")~"));

struct FileListing {
  std::string Account;
  std::string Path;
  std::optional<std::string> Parent;
  bool Caged = false;
  bool Truncated = false;
  std::vector<FileEntry> Entries;
  std::optional<FileQuota> Quota;
  std::optional<FileTrashSummary> Trash;
  std::string Text() const;
};
KV_RECORD(FileListing, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Path, R"(json:"path")"),
          KV_FIELD(Parent, R"(json:"parent,omitempty")"), KV_FIELD(Caged, R"(json:"caged")"),
          KV_FIELD(Truncated, R"(json:"truncated,omitempty")"), KV_FIELD(Entries, R"(json:"entries")"),
          KV_FIELD(Quota, R"(json:"quota,omitempty")"), KV_FIELD(Trash, R"(json:"trash,omitempty")"));

struct FileContent {
  std::string Account;
  std::string Path;
  std::string Content;
  int64_t Size = 0;
  std::string Mode;
  bool Binary = false;
  base::Time ModTime;
  std::string Text() const;
};
KV_RECORD(FileContent, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Path, R"(json:"path")"),
          KV_FIELD(Content, R"(json:"content")"), KV_FIELD(Size, R"(json:"size")"), KV_FIELD(Mode, R"(json:"mode")"),
          KV_FIELD(Binary, R"(json:"binary,omitempty")"), KV_FIELD(ModTime, R"(json:"mtime")"));

struct FileResult {
  std::string Account;
  std::string Path;
  int Entries = 0;
  int64_t Bytes = 0;
  std::string TrashID;
  std::string Message;
  std::string Text() const { return Message; }
};
KV_RECORD(FileResult, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Path, R"(json:"path")"),
          KV_FIELD(Entries, R"(json:"entries,omitempty")"), KV_FIELD(Bytes, R"(json:"bytes,omitempty")"),
          KV_FIELD(TrashID, R"(json:"trash_id,omitempty")"), KV_FIELD(Message, R"(json:"message")"));

struct FilesPermsRepairParams {
  std::string Account;
  std::string Path;
};
KV_RECORD(FilesPermsRepairParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account the tree belongs to")~"),
          KV_FIELD(Path, R"~(json:"path" cli:"path" doc:"Directory relative to the account's home; empty is the whole home")~"));

// What a permission repair changed: `Changed` entries set to 755/644,
// `Skipped` left alone for a reason (those already right are in neither).
struct FilePermsResult {
  std::string Account;
  std::string Path;
  int Changed = 0;
  int Skipped = 0;
  std::string Message;
  std::string Text() const { return Message; }
};
KV_RECORD(FilePermsResult, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Path, R"(json:"path")"),
          KV_FIELD(Changed, R"(json:"changed")"), KV_FIELD(Skipped, R"(json:"skipped")"),
          KV_FIELD(Message, R"(json:"message")"));

// The permission value of a mode text ("644", "0755", "0o1777"), or the
// failure on field mode; setuid and setgid are refused, the sticky bit kept.
base::Result<uint32_t> parseFileMode(std::string_view mode);
// The text split at commas, pieces trimmed, empty ones dropped.
std::vector<std::string> splitPaths(std::string_view text);
// files.write on the command line: the content from --file or stdin.
base::Result<base::Any> filesWriteCLIInput(const base::Any& params);
// The content from a reader (fills the buffer, 0 at the end), at most
// kEditLimit bytes; one more fails file_too_large on content.
base::Result<std::string> readEditContent(const std::function<base::Result<size_t>(char*, size_t)>& read);

// One worker run of mode for the account (the caller's own when empty)
// with the request's Path set and `fill` setting the mode's other fields:
// the account and the response.
struct ModeRun {
  state::Account account;
  fileResponse response;
};
base::Result<ModeRun> runFilesMode(opreg::Ctx& ctx, std::string_view account, std::string_view mode,
                                   std::string_view path, const std::function<void(fileRequest&)>& fill);

// One entry of the directory dirFd (st: its own facts, a link not followed).
FileEntry entryOf(int dirFd, const std::string& name, const std::string& relPath, const struct stat& st);
// Directories first, then by lower-cased names byte by byte, stable.
void sortEntries(std::vector<FileEntry>& entries);

base::Result<FileListing> filesList(opreg::Ctx& ctx, const FilesListParams& p);
base::Result<FileContent> filesRead(opreg::Ctx& ctx, const FilesReadParams& p);
base::Result<FileResult> filesWrite(opreg::Ctx& ctx, const FilesWriteParams& p);
base::Result<FileResult> filesMkdir(opreg::Ctx& ctx, const FilesMkdirParams& p);
base::Result<FileResult> filesRemove(opreg::Ctx& ctx, const FilesRemoveParams& p);
base::Result<FileResult> filesRename(opreg::Ctx& ctx, const FilesRenameParams& p);
base::Result<FileResult> filesChmod(opreg::Ctx& ctx, const FilesChmodParams& p);
// files.perms.repair: 755 on directories, 644 on files, as the account.
base::Result<FilePermsResult> filesPermsRepair(opreg::Ctx& ctx, const FilesPermsRepairParams& p);

void registerFiles();

}  // namespace kelvra::files
