// What the node's backup section of node.yaml implies without touching the
// machine: the target kinds, the schedules with their clock-time shorthand,
// the retention with its checks and restic's forget arguments, and the words
// several views show these values in. Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "state/node_sections.hpp"

namespace kelvra::backup {

// The valid target kinds, in the order messages list them.
inline constexpr const char* kBackupTargets[] = {"s3", "sftp", "rest", "rest-append-only"};

// "rest" and "rest-append-only".
bool IsREST(const state::BackupConfig& b);
// Only a REST target can refuse deletes.
bool SupportsAppendOnly(const state::BackupConfig& b);
// "rest-append-only": a backup server that refuses deletes and prunes itself,
// so this node never prunes.
bool RequiresAppendOnly(const state::BackupConfig& b);
bool PrunesOnTarget(const state::BackupConfig& b);
// Target and repo both non-empty as stored.
bool Configured(const state::BackupConfig& b);
bool AccountsEnabled(const state::BackupConfig& b);
bool RestoreTestEnabled(const state::BackupConfig& b);

// The effective systemd calendar expressions of the four timers.
std::string NodeSchedule(const state::BackupConfig& b);
std::string AccountSchedule(const state::BackupConfig& b);
std::string PruneSchedule(const state::BackupConfig& b);
std::string RestoreTestSchedule(const state::BackupConfig& b);

// The trimmed value (or the trimmed fallback when nothing is left): a clock
// time "HH:MM" becomes "*-*-* HH:MM:00", anything else passes unchanged.
std::string calendarOr(std::string_view value, std::string_view fallback);
// Exactly "HH:MM" with hours 00-23 and minutes 00-59.
bool IsClockSpec(std::string_view s);
// The value of exactly two ASCII digits; "not two digits: %q" otherwise.
base::Result<int> parseTwoDigits(std::string_view s);

// The retention with the defaults in place of 0: 7 daily, 4 weekly, 6 monthly.
state::BackupRetention Keep(const state::BackupRetention& r);
// Daily, weekly and monthly all negative and no keep_last floor.
bool KeepsNothing(const state::BackupRetention& r);
// (field, message) of the first unacceptable count; both empty when fine.
std::pair<std::string, std::string> Validate(const state::BackupRetention& r);
// "restic forget" arguments of an ordinary repository: a pair per count above 0.
base::Result<std::vector<std::string>> ForgetArgs(const state::BackupRetention& r);
// The time windows of an append-only repository, then keep_last.
base::Result<std::vector<std::string>> ForgetWithinArgs(const state::BackupRetention& r);

// True when a restic error text means the repository is locked.
bool ResticLockedMessage(std::string_view text);

// "7 daily, 4 weekly, 6 monthly[, 3 most recent]"; applies no defaults.
std::string retentionText(const state::BackupRetention& r);
// "just now", "%d minutes ago", "%d hours ago", "%d days ago".
std::string backupAge(base::Duration d);

}  // namespace kelvra::backup
