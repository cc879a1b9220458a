// Where the node's backups live: the restic repository string formed from the
// backup section of node.yaml (target, endpoint, repository path).
#pragma once

#include <string>

#include "base/error.hpp"
#include "state/node_sections.hpp"

namespace kelvra::backup {

// "s3:<endpoint>/<path>", "sftp:<endpoint>:<path>" or "rest:<base>[/<path>]/",
// or why the settings do not form one.
base::Result<std::string> Repository(const state::BackupConfig& b);

}  // namespace kelvra::backup
