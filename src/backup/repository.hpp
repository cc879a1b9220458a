// Where the node's backups live: the restic repository string formed from the
// backup section of node.yaml (target, endpoint, repository path).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "state/node.hpp"
#include "state/node_sections.hpp"

namespace kelvra::backup {

// "s3:<endpoint>/<path>", "sftp:<endpoint>:<path>" or "rest:<base>[/<path>]/",
// or why the settings do not form one.
base::Result<std::string> Repository(const state::BackupConfig& b);
// The HTTP base of the repository on a REST target: the base URL, then "/"
// and the repo path when there is one; no closing "/".
base::Result<std::string> RESTBase(const state::BackupConfig& b);
// An endpoint trimmed of one trailing "/": an http(s) URL as written, a bare
// host (and port) with "https://" in front.
base::Result<std::string> restBaseURL(std::string_view endpoint);
// The host of an sftp endpoint "[user@]host": the text after the last "@".
std::string SFTPHost(std::string_view endpoint);

// The node record and a copy of its backup settings, for a use of the
// node's repository.
struct BackupGate {
  state::NodeState Node;
  state::BackupConfig Backup;
};
// Passes when the node has the backup role and its settings name a target
// kind and a repository: role_required or not_configured otherwise; the
// node record's load error as it comes.
base::Result<BackupGate> requireBackup();

}  // namespace kelvra::backup
