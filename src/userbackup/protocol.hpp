// The documents between the node and its customer backup worker.
//
// The node starts `kelvctl userbackup-worker` as the account (launcher.hpp)
// and speaks to it over five descriptors: 0 the payload (create), 1 the
// archive stream (fetch), 2 log lines, 3 the control document (node to
// worker) and 4 the result document (worker to node). Both documents are one
// JSON value followed by a newline; the writer closes its end after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/meta.hpp"
#include "base/record.hpp"

namespace kelvra::userbackup {

// One generated entry of the payload; its content follows the previous
// entry's on standard input, without separators.
struct workerFile {
  std::string Name;
  int64_t Mode = 0;
  int64_t Size = 0;
};
KV_RECORD(workerFile, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Mode, R"(json:"mode")"),
          KV_FIELD(Size, R"(json:"size")"));

// What the worker is to do, and where.
struct workerControl {
  std::string Mode;  // create, list, remove, fetch
  std::string Account;
  std::string Home;  // /home/<account>
  std::string ID;
  std::optional<archive::AccountMeta> Meta;
  std::vector<workerFile> Files;
  bool NoMail = false;
  int64_t Keep = 0;
  int64_t QuotaFreeBytes = 0;
  int64_t HeadBytes = 0;
  std::string DestName;
  std::string DestType;
  std::string LocalDir;  // local only: /home/<account>/backups
  std::string RcloneBin;
  std::string Remote;  // without a trailing slash
  std::vector<std::string> RcloneEnv;
  std::string KnownHosts;  // sftp: the server keys rclone may accept
  // Not sent: the names the worker (and its rclone) may resolve, each to the
  // addresses checked before the run (sys::Command::resolve_only).
  std::vector<std::pair<std::string, std::string>> Resolve;
};
KV_RECORD(workerControl, KV_FIELD(Mode, R"(json:"mode")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Home, R"(json:"home")"), KV_FIELD(ID, R"(json:"id,omitempty")"),
          KV_FIELD(Meta, R"(json:"meta,omitempty")"), KV_FIELD(Files, R"(json:"files,omitempty")"),
          KV_FIELD(NoMail, R"(json:"no_mail,omitempty")"), KV_FIELD(Keep, R"(json:"keep,omitempty")"),
          KV_FIELD(QuotaFreeBytes, R"(json:"quota_free_bytes,omitempty")"),
          KV_FIELD(HeadBytes, R"(json:"head_bytes,omitempty")"), KV_FIELD(DestName, R"(json:"dest_name")"),
          KV_FIELD(DestType, R"(json:"dest_type")"), KV_FIELD(LocalDir, R"(json:"local_dir,omitempty")"),
          KV_FIELD(RcloneBin, R"(json:"rclone_bin,omitempty")"), KV_FIELD(Remote, R"(json:"remote,omitempty")"),
          KV_FIELD(RcloneEnv, R"(json:"rclone_env,omitempty")"),
          KV_FIELD(KnownHosts, R"(json:"known_hosts,omitempty")"));

// One backup at a destination; also its sidecar <id>.json.
struct workerBackup {
  std::string ID;
  std::string CreatedAt;
  int64_t Bytes = 0;
  std::string SHA256;
  archive::AccountMetaContents Contents;
  std::string Producer;
  std::string SourceNode;
};
KV_RECORD(workerBackup, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(CreatedAt, R"(json:"created_at,omitempty")"),
          KV_FIELD(Bytes, R"(json:"bytes")"), KV_FIELD(SHA256, R"(json:"sha256,omitempty")"),
          KV_FIELD(Contents, R"(json:"contents")"), KV_FIELD(Producer, R"(json:"producer,omitempty")"),
          KV_FIELD(SourceNode, R"(json:"source_node,omitempty")"));

// What the worker reports.
struct workerResult {
  std::optional<workerBackup> Backup;
  std::vector<workerBackup> Backups;
  std::vector<std::string> Removed;
  std::vector<std::string> Warnings;
  std::string Error;
};
KV_RECORD(workerResult, KV_FIELD(Backup, R"(json:"backup,omitempty")"),
          KV_FIELD(Backups, R"(json:"backups,omitempty")"), KV_FIELD(Removed, R"(json:"removed,omitempty")"),
          KV_FIELD(Warnings, R"(json:"warnings,omitempty")"), KV_FIELD(Error, R"(json:"error,omitempty")"));

}  // namespace kelvra::userbackup
