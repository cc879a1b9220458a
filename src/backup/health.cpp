/*
 * Judges the node's backups and condenses them into one health row. checkBackup looks at the role,
 * the settings and the timers before it asks the repository, and the first problem found becomes
 * the row. judgeSnapshots then weighs the last recorded run, the snapshot listing and the clock,
 * all handed in, so its verdict depends on its arguments alone. A last run that failed or was
 * partial outweighs a fresh snapshot in the list.
 */
#include "backup/health.hpp"

#include "backup/messages.hpp"
#include "backup/repository.hpp"
#include "backup/settings.hpp"
#include "backup/timers.hpp"
#include "base/fmt.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"
#include "textfmt/text.hpp"

namespace kelvra::backup {

namespace {

constexpr const char* kName = "backup";

advisor::check rowOf(bool ok, std::vector<opreg::Message> msgs) {
  advisor::check c{.name = kName, .ok = ok};
  // The texts are joined without a separator, so each later message brings its own leading comma,
  // blank or dash.
  for (const opreg::Message& m : msgs) c.detail += m.Text;
  c.msgs = std::move(msgs);
  return c;
}

// The first wanted timer that is missing or not enabled, as its message.
std::optional<opreg::Message> timerProblem(const state::BackupConfig& b) {
  for (const BackupUnit& u : backupUnits) {
    if (!backupTimerWanted(u, b)) continue;
    // Tested before is-enabled, which would fail for a missing unit too and give the wrong reason.
    if (!sys::UnitExists(u.timer))
      return dm("check.detail.backup-timer-missing", std::string(u.timer) + " is missing (kelvctl reconcile)",
                {{"timer", u.timer}});
    // The command exits with a failure when the timer is not enabled, and that error makes the
    // condition true.
    if (sys::RunQ("systemctl", {"is-enabled", "--quiet", u.timer}))
      return dm("check.detail.backup-timer-disabled", std::string(u.timer) + " is not enabled (kelvctl reconcile)",
                {{"timer", u.timer}});
  }
  return std::nullopt;
}

}  // namespace

opreg::Message backupNewestMsg(const std::string& when, base::Duration age) {
  return ageMsg("check.detail.backup-newest", base::Sprintf(", newest %s (%s)", when, backupAge(age)),
                {{"when", when}}, age);
}

advisor::check judgeSnapshots(const std::string& repo, const base::Result<std::vector<resticSnapshot>>& listed,
                             const LoadedBackupStatus& status, base::Time now) {
  if (!listed) {
    const std::string first = textfmt::firstLine(listed.error().Message());
    return rowOf(false, {dm("check.detail.backup-unreachable", base::Sprintf("%s unreachable: %s", repo, first),
                            {{"repo", repo}, {"error", first}})});
  }
  // A status file that cannot be read is passed over, and the snapshots alone decide.
  if (const std::optional<BackupRunStatus>& node = status.status.Node; !status.err && node) {
    if (!node->Error.empty())
      return rowOf(false, {dm("check.detail.backup-last-failed",
                              base::Sprintf("last node backup (%s) failed: %s", node->StartedAt, node->Error),
                              {{"started", node->StartedAt}, {"error", node->Error}})});
    // A snapshot without a home or the dumps is no backup of them.
    if (!node->Partial.empty()) {
      const std::string missing = textfmt::Join(node->Partial, ", ");
      return rowOf(false, {dm("check.detail.backup-last-partial",
                              base::Sprintf("last node backup (%s) is partial: its snapshot lacks %s", node->StartedAt,
                                            missing),
                              {{"started", node->StartedAt}, {"missing", missing}})});
    }
  }
  int64_t machine = 0, accounts = 0;
  std::optional<base::Time> newest;
  // A snapshot counts once, by its first matching tag: "kelvra", "node" adds one to the node
  // count. Snapshots with neither tag are ignored, for the newest time as well.
  for (const resticSnapshot& s : *listed) {
    bool counted = false;
    for (const std::string& tag : s.Tags) {
      if (tag == "node") ++machine, counted = true;
      else if (tag == "account") ++accounts, counted = true;
      if (counted) break;
    }
    if (counted && (!newest || s.Time.After(*newest))) newest = s.Time;
  }
  opreg::Message summary = dm("check.detail.backup-summary",
                              base::Sprintf("%s, %d node + %d account snapshot(s)", repo, machine, accounts),
                              {{"repo", repo}, {"machine", std::to_string(machine)},
                               {"accounts", std::to_string(accounts)}});
  // Also the case when the list is not empty but holds no node or account snapshot.
  if (!newest)
    return rowOf(false, {summary, dm("check.detail.backup-nothing-yet", " — nothing backed up yet (kelvctl backup node)",
                                     {{"command", "kelvctl backup node"}})});
  const base::Duration age = now.Sub(*newest);
  opreg::Message newestMsg = backupNewestMsg(newest->Local().Format("2006-01-02 15:04"), age);
  // Exactly 48 hours still passes. An account snapshot keeps the row fresh just as a node snapshot
  // does.
  if (age.ns > 48 * base::Duration::Hour)
    return rowOf(false, {summary, newestMsg,
                         dm("check.detail.backup-stale", " — no snapshot in the last two days")});
  return rowOf(true, {summary, newestMsg});
}

advisor::check checkBackup(const state::NodeState& node, base::Time now) {
  if (!node.HasRole("backup"))
    return rowOf(true, {dm("check.detail.backup-no-role", "no backup role on this node (kelvctl role add backup)")});
  const state::BackupConfig& b = node.Backup;
  if (b.Target.empty() || b.Repo.empty())
    return rowOf(false, {dm("check.detail.backup-no-target",
                            "the backup role has no target (kelvctl backup configure --target sftp --endpoint "
                            "<user@host> --repo <path>)")});
  auto repo = Repository(b);
  // Built without rowOf, so this row has its text but no keyed messages.
  if (!repo) return advisor::check{.name = kName, .ok = false, .detail = repo.error().Message()};
  if (auto problem = timerProblem(b)) return rowOf(false, {*problem});
  TimerHealth timers = backupTimerHealthMsgs(b);
  // Ends the check only when there is a message to show; otherwise the snapshots are judged.
  if (!timers.ok && !timers.msgs.empty()) {
    std::vector<opreg::Message> msgs = std::move(timers.msgs);
    const char* command = "kelvctl backup configure --node-at/--account-at/--prune-at";
    msgs.push_back(dm("check.detail.backup-timer-fix",
                      base::Sprintf(" (%s with a schedule systemd can read)", command), {{"command", command}}));
    return rowOf(false, std::move(msgs));
  }
  // Comes last because listing needs the repository to answer. The empty filter leaves both kinds
  // of snapshot to be counted.
  return judgeSnapshots(*repo, snapshots(b, {}), LoadBackupStatus(), now);
}

advisor::check checkBackup(const state::NodeState& node) { return checkBackup(node, base::Time::Now()); }

}  // namespace kelvra::backup
