// The doctor's judgement of the node's own backups: the role, the target,
// the timers, the repository, the last node run and the age of the newest
// snapshot, looked at in that order; the first problem is the one reported.
// Nothing here writes; it runs systemctl and one snapshot listing.
#pragma once

#include <string>
#include <vector>

#include "backup/restic.hpp"
#include "backup/status.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "advisor/check.hpp"
#include "opreg/message.hpp"
#include "state/node.hpp"

namespace kelvra::backup {

// ", newest <when> (<age in words>)", keyed by the band of the age.
opreg::Message backupNewestMsg(const std::string& when, base::Duration age);

// The doctor's "backup" row. It never fails: every problem is a check that
// is not ok. `now` is the clock the ages are measured against.
advisor::check checkBackup(const state::NodeState& node, base::Time now);
advisor::check checkBackup(const state::NodeState& node);

// The repository part of the row (after the timers passed): the listing's
// outcome, the last node run of the status file (none when it could not be
// read) and the counts and age of the snapshots tagged "node" or "account".
advisor::check judgeSnapshots(const std::string& repo, const base::Result<std::vector<resticSnapshot>>& listed,
                             const LoadedBackupStatus& status, base::Time now);

}  // namespace kelvra::backup
