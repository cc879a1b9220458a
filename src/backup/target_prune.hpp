// The backup server's retention pass: each client's repository opened with
// that client's prune key, as the service account kelvra-restic, and the
// snapshots outside the client's time windows forgotten and pruned. The rows
// of a pass that is not a dry run are kept as the state file's `prune`
// record. A batch operation: the node write lock may be yielded between
// clients.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "state/backup_target.hpp"

namespace kelvra::backup {

struct BackupTargetPruneParams {
  std::string Client;
  bool DryRun = false;
};
KV_RECORD(BackupTargetPruneParams,
          KV_FIELD(Client, R"~(json:"client" cli:"client" doc:"Only this client's repository (default: every client)")~"),
          KV_FIELD(DryRun, R"~(json:"dry_run" cli:"dry-run" doc:"Report what retention would remove and remove nothing")~"));

struct BackupTargetPruneResult {
  bool DryRun = false;
  std::vector<state::BackupTargetPruneClient> Clients;

  std::string Text() const;
};
KV_RECORD(BackupTargetPruneResult, KV_FIELD(DryRun, R"(json:"dry_run")"), KV_FIELD(Clients, R"(json:"clients")"));

// restic's output, or its failure "restic <command>: <run error>\n<stderr>".
struct TargetResticRun {
  std::string out;
  base::Error err;
};
// One client's repository: restic arguments to their run.
using TargetRunner = std::function<TargetResticRun(const std::vector<std::string>& args)>;

// restic with exactly PATH, HOME and RESTIC_CACHE_DIR (both the cache
// directory), RESTIC_REPOSITORY and RESTIC_PASSWORD, nothing inherited, as
// the user and group (-1: this process's own) in `dir` (empty: here).
TargetResticRun resticInCache(const std::string& repo, const std::string& key, const std::string& cache, int uid,
                              int gid, const std::string& dir, const std::vector<std::string>& args);
// restic as kelvra-restic in the client's cache directory.
TargetResticRun targetRestic(const std::string& repo, const std::string& key, std::string_view client,
                             const std::vector<std::string>& args);
// The times of every snapshot, in restic's order.
base::Result<std::vector<base::Time>> targetSnapshotTimes(const TargetRunner& run);
// The first time more than an hour after now.
std::optional<base::Time> futureSnapshot(const std::vector<base::Time>& times, base::Time now);
// The snapshots a JSON forget run removed.
int64_t forgetRemoved(std::string_view out);
// Whether a lock named by `err` was stale and is gone now.
bool unlockStale(const opreg::Ctx& ctx, const TargetRunner& run, const base::Error& err);

// The seams of one pass: the runner of a client's repository and the clock.
struct PruneSeams {
  std::function<TargetRunner(const std::string& repo, const std::string& key, const std::string& client)> runner;
  std::function<base::Time()> now;
};
PruneSeams defaultPruneSeams();

state::BackupTargetPruneClient pruneClient(const opreg::Ctx& ctx, const state::BackupTargetConfig& c, bool dryRun,
                                           const state::BackupTargetClient& client, const PruneSeams& seams);
// The handler with its seams. The rows are also left in `rows` when given,
// beside a failure too (whose message carries their whole text).
base::Result<BackupTargetPruneResult> backupTargetPruneWith(opreg::Ctx& ctx, const BackupTargetPruneParams& p,
                                                            const PruneSeams& seams,
                                                            BackupTargetPruneResult* rows = nullptr);
base::Result<BackupTargetPruneResult> backupTargetPrune(opreg::Ctx& ctx, const BackupTargetPruneParams& p);

}  // namespace kelvra::backup
