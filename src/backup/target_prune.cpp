/*
 * Applies each client's retention to its repository on the backup server, running restic under the
 * service account. A run loads the record, takes the clients one at a time and turns every outcome
 * into a row, so one client's failure does not stop the next. Restic and the clock are reached
 * through PruneSeams, which lets a caller replace both. A real run stores its rows in the target
 * state before any failure is reported; a dry run leaves that state alone.
 */
#include "backup/target_prune.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "backup/settings.hpp"
#include "backup/target.hpp"
#include "backup/target_units.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"
#include "textfmt/text.hpp"

namespace kelvra::backup {

namespace {

// A plain, case-sensitive substring search; an empty word list gives false.
bool anyOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// Prepares a cache directory owned by the service account and then runs restic as that account.
// The client name becomes a path component, so it must be a valid client name.
TargetResticRun targetRestic(const std::string& repo, const std::string& key, std::string_view client,
                             const std::vector<std::string>& args) {
  auto acct = targetAccount();
  if (!acct) return {"", acct.error()};
  if (base::Error err = ensureTargetCacheRoot()) return {"", err};
  const std::string cache = std::string(kTargetCacheRoot) + "/" + std::string(client);
  const std::string dir = paths::At(cache);
  // A directory left by an earlier run is fine. Ownership is set every time, because a new one
  // belongs to the creating user and restic could not write to it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {"", base::PathError("mkdir", dir, errno)};
  while (::chown(dir.c_str(), static_cast<uid_t>(acct->uid), static_cast<gid_t>(acct->gid)) != 0)
    if (errno != EINTR) return {"", base::PathError("chown", dir, errno)};
  return resticInCache(repo, key, cache, acct->uid, acct->gid, dir, args);
}

// The environment is built from nothing, so no restic setting of the caller leaks in, and the
// password travels there instead of in the arguments. On failure the output is kept and restic's
// stderr follows the summary line, where pruneClient() and unlockStale() search for its wording.
TargetResticRun resticInCache(const std::string& repo, const std::string& key, const std::string& cache, int uid,
                              int gid, const std::string& dir, const std::vector<std::string>& args) {
  sys::Command cmd{.program = "restic",
                   .args = args,
                   .env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + cache,
                                                   "RESTIC_REPOSITORY=" + repo, "RESTIC_PASSWORD=" + key,
                                                   "RESTIC_CACHE_DIR=" + cache},
                   .out = sys::Stream::Capture,
                   .err = sys::Stream::Capture,
                   .uid = uid,
                   .gid = gid,
                   .dir = dir};
  sys::Completed done = sys::Execute(cmd);
  if (done.err)
    return {done.out, base::Errorf("restic %s: %v\n%s", args.empty() ? std::string() : args.front(), done.err,
                                   std::string(base::ascii::TrimSpace(done.errout)))};
  return {done.out, {}};
}

// One entry per listed snapshot, so the size doubles as the snapshot count. A list of the wrong
// shape or a time that cannot be parsed fails the whole call rather than giving a short count.
base::Result<std::vector<base::Time>> targetSnapshotTimes(const TargetRunner& run) {
  TargetResticRun r = run({"snapshots", "--json"});
  if (r.err) return base::Fail(r.err);
  std::vector<base::Time> times;
  try {
    const nlohmann::json list = nlohmann::json::parse(base::ascii::TrimSpace(r.out));
    if (!list.is_array()) throw std::runtime_error("json: cannot unmarshal into a list of snapshots");
    for (const nlohmann::json& s : list) {
      if (!s.is_object()) throw std::runtime_error("json: cannot unmarshal into a snapshot");
      auto it = s.find("time");
      if (it == s.end() || !it->is_string()) {
        // A default time keeps the count right for a snapshot without a usable time field.
        times.push_back(base::Time());
        continue;
      }
      auto t = base::ParseRFC3339(it->get<std::string>());
      if (!t) return base::Fail(base::Errorf("cannot read restic snapshot list: %w", t.error()));
      times.push_back(*t);
    }
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("cannot read restic snapshot list: %s", e.what()));
  }
  return times;
}

// The hour allows for clocks that disagree. With now at 12:00, a snapshot of 13:00 passes and one
// of 13:01 is returned. The first match in list order comes back, not the latest.
std::optional<base::Time> futureSnapshot(const std::vector<base::Time>& times, base::Time now) {
  const base::Time limit = now.Add(base::Duration(base::Duration::Hour));
  for (const base::Time& t : times)
    if (t.After(limit)) return t;
  return std::nullopt;
}

// Pruning prints plain text around the JSON, so the output is searched line by line for the first
// one that parses as an array. Groups that remove 3 and 1 snapshots give 4; a null or absent
// "remove" adds nothing. Zero is also the answer when no such line exists.
int64_t forgetRemoved(std::string_view out) {
  std::string_view rest = base::ascii::TrimSpace(out);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = base::ascii::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with('[')) continue;
    nlohmann::json groups = nlohmann::json::parse(line, nullptr, false);
    if (groups.is_discarded() || !groups.is_array()) continue;
    int64_t n = 0;
    for (const nlohmann::json& g : groups)
      if (g.is_object())
        if (auto it = g.find("remove"); it != g.end() && it->is_array()) n += static_cast<int64_t>(it->size());
    return n;
  }
  return 0;
}

// True means the caller may try once more. Plain restic unlock removes only locks it considers
// stale, so a lock held by a running backup stays and the second try fails as the first did.
bool unlockStale(const opreg::Ctx& ctx, const TargetRunner& run, const base::Error& err) {
  if (!err || err.Message().find("locked") == std::string::npos) return false;
  if (run({"unlock"}).err) return false;
  ctx.Logf("cleared a stale repository lock");
  return true;
}

PruneSeams defaultPruneSeams() {
  return {.runner =
              [](const std::string& repo, const std::string& key, const std::string& client) -> TargetRunner {
            // Captures by value because the runner is used after this call returns, when
            // references to the arguments could dangle.
            return [=](const std::vector<std::string>& args) { return targetRestic(repo, key, client, args); };
          },
          .now = [] { return base::Time::Now(); }};
}

// Always returns a row: Skipped or Error says why it stopped early, and the counts hold whatever
// was reached. Only forget changes the snapshots, and each check comes before it.
state::BackupTargetPruneClient pruneClient(const opreg::Ctx& ctx, const state::BackupTargetConfig& c, bool dryRun,
                                           const state::BackupTargetClient& client, const PruneSeams& seams) {
  state::BackupTargetPruneClient row{.Name = client.Name};
  const std::string repo = RepoPath(c, client.Name);
  struct stat st{};
  if (::stat(paths::At(repo + "/config").c_str(), &st) != 0) {
    // Not an error: a client added but not yet initialised must not make the whole run fail.
    row.Skipped = "no repository yet (the client has not run `kelvctl backup init`)";
    return row;
  }
  auto key = readPruneKey(client.Name);
  if (!key) {
    row.Error = key.error().Message();
    return row;
  }
  state::BackupRetention r = Keep(client.Retention);
  auto keep = ForgetWithinArgs(r);
  if (!keep) {
    row.Error = keep.error().Message();
    return row;
  }
  const TargetRunner run = seams.runner(paths::At(repo), *key, client.Name);
  // Opening the repository first tells a key it does not know, which is mended on the client, from
  // other failures.
  if (TargetResticRun test = run({"cat", "config"}); test.err) {
    if (anyOf(test.err.Message(), {"wrong password", "no key found"}))
      row.Error = "the prune key does not open this repository — on " + client.Name +
                  ": kelvctl backup target-key add --password-stdin";
    else
      row.Error = textfmt::firstLine(test.err.Message());
    return row;
  }
  auto times = targetSnapshotTimes(run);
  if (!times && unlockStale(ctx, run, times.error())) times = targetSnapshotTimes(run);
  if (!times) {
    row.Error = textfmt::firstLine(times.error().Message());
    return row;
  }
  row.Before = static_cast<int64_t>(times->size());
  // Must come before forget. restic measures its keep-within periods from the newest snapshot, so
  // one dated far ahead would push genuine snapshots out of the window and get them removed.
  if (auto future = futureSnapshot(*times, seams.now())) {
    row.Error = base::Sprintf(
        "a snapshot is dated %s, in the future: retention is refused for this repository until that snapshot is "
        "looked at (it may be forged)",
        utcSeconds(*future));
    return row;
  }
  ctx.Logf("%s: %s", client.Name, textfmt::Join(*keep, " "));
  // Groups by tags instead of restic's default of host and paths, so a renamed host or a changed
  // path does not start a group with its own retention.
  std::vector<std::string> forget = {"forget", "--json", "--group-by", "tags"};
  forget.insert(forget.end(), keep->begin(), keep->end());
  forget.push_back(dryRun ? "--dry-run" : "--prune");
  TargetResticRun f = run(forget);
  if (f.err && unlockStale(ctx, run, f.err)) f = run(forget);
  if (f.err) {
    row.Error = textfmt::firstLine(f.err.Message());
    return row;
  }
  row.Removed = forgetRemoved(f.out);
  if (dryRun) {
    // Nothing was removed, so the count is worked out: 10 before and 3 to remove gives 7. A real
    // run counts again below, which also takes in snapshots that arrived meanwhile.
    row.After = row.Before - row.Removed;
    return row;
  }
  auto after = targetSnapshotTimes(run);
  if (!after) {
    row.Error = "pruned, but the count afterwards failed: " + textfmt::firstLine(after.error().Message());
    return row;
  }
  row.After = static_cast<int64_t>(after->size());
  return row;
}

// A Result holds either a value or an error, so rows hands the caller the finished rows when the
// run fails or is interrupted. Errors before the first client leave it untouched.
base::Result<BackupTargetPruneResult> backupTargetPruneWith(opreg::Ctx& ctx, const BackupTargetPruneParams& p,
                                                            const PruneSeams& seams, BackupTargetPruneResult* rows) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto c = LoadBackupTarget();
  if (!c) return base::Fail(c.error());
  std::vector<state::BackupTargetClient> clients = c->Clients;
  if (std::string only(base::ascii::TrimSpace(p.Client)); !only.empty()) {
    const state::BackupTargetClient* one = Client(*c, only);
    if (!one)
      return base::Fail(
          opreg::Fail("not_found", "client", base::Sprintf("no client called %q on this backup server", only)));
    clients = {*one};
  }
  BackupTargetPruneResult result{.DryRun = p.DryRun};
  const base::Time started = seams.now();
  std::vector<std::string> failed;
  for (size_t i = 0; i < clients.size(); i++) {
    // Yields between clients, never in the middle of one. An error here ends the run without
    // storing a prune record.
    if (i > 0)
      if (base::Error err = ctx.Yield()) {
        if (rows) *rows = result;
        return base::Fail(err);
      }
    state::BackupTargetPruneClient row = pruneClient(ctx, *c, p.DryRun, clients[i], seams);
    if (!row.Error.empty()) failed.push_back(row.Name);
    result.Clients.push_back(std::move(row));
  }
  if (!p.DryRun) {
    auto st = LoadBackupTargetState();
    base::Error err = st ? base::Error() : st.error();
    if (!err) {
      // Only the Prune part of the loaded state is replaced. A run for one client leaves just that
      // client's row there. Failing to save is only a warning, as the pruning itself is already
      // done.
      st->Prune = {.StartedAt = utcSeconds(started), .FinishedAt = utcSeconds(seams.now()), .Clients = result.Clients};
      err = SaveBackupTargetState(*st);
    }
    if (err) ctx.Warnf("warning: the prune record was not written: %v", err);
  }
  if (rows) *rows = result;
  if (failed.empty()) return result;
  // The message carries the full text, so clients that went well are shown next to those that
  // failed.
  return base::Fail(opreg::Fail("prune_failed", "",
                                base::Sprintf("retention failed for %s:\n%s", textfmt::Join(failed, ", "), result.Text())));
}

base::Result<BackupTargetPruneResult> backupTargetPrune(opreg::Ctx& ctx, const BackupTargetPruneParams& p) {
  return backupTargetPruneWith(ctx, p, defaultPruneSeams());
}

std::string BackupTargetPruneResult::Text() const {
  std::string t = "retention on the backup server";
  if (DryRun) t += " (dry run — nothing was removed)";
  for (const state::BackupTargetPruneClient& row : Clients) t += "\n  " + pruneLine(row);
  return t;
}

}  // namespace kelvra::backup
