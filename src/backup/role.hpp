// The backup role on a node: restic, the working directories of the backup
// runs, the repository password and, for an sftp target, the key the runner
// presents there; and the backup settings the role operation records.
#pragma once

#include <string>
#include <utility>

#include "backup/policy.hpp"
#include "backup/settings.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::backup {

inline constexpr const char* kSFTPKey = "/etc/kelvra/secrets/backup-sftp.key";
// The host key of the sftp target, recorded at the first contact.
inline constexpr const char* kSFTPKnownHosts = "/etc/kelvra/secrets/backup-sftp.key.known_hosts";

// The kernel's host name, or `fallback`.
std::string hostnameOr(const std::string& fallback);
// Makes the sftp key pair once and logs the public key the target expects.
base::Error ensureSFTPKey(opreg::Ctx& ctx, const state::BackupConfig& b);
// Prepares the node for backups and records target, endpoint and repository
// in its backup section. The node record is changed in memory only.
base::Error installRoleBackup(opreg::Ctx& ctx, state::NodeState& node, const std::string& target,
                              const std::string& endpoint, const std::string& repo);

}  // namespace kelvra::backup
