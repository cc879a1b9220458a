// A snapshot of the node (its databases, the node store and its paths) into
// the configured backup repository.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::backup {

struct BackupRunResult {
  std::string Action;
  bool DryRun = false;
  std::string SnapshotID;             // short form; may be empty
  std::vector<std::string> Warnings;  // steps that failed without stopping the run
};

// The node backup runs are not built yet: every call fails, so no caller
// mistakes a missing snapshot for a taken one.
base::Result<BackupRunResult> runNodeBackup(opreg::Ctx& ctx, const state::NodeState& node, bool dryRun,
                                            const state::BackupConfig& backup);

}  // namespace kelvra::backup
