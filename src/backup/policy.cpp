/*
 * Reads, changes and reports the backup settings held in the node's state. A change loads the
 * node, merges the given parameters into its backup section, saves it and reconciles, while
 * credentials take a separate path into the environment file at kBackupEnv. Both changing
 * operations answer with a fresh status, so a caller sees what was stored and not an echo of the
 * request. Status starts from the settings alone, then adds the timers, the snapshots, the
 * append-only verdict and the last runs, and a failure in these later steps leaves its mark in the
 * view instead of failing the call.
 */
#include "backup/policy.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "backup/appendonly.hpp"
#include "backup/repository.hpp"
#include "backup/restic.hpp"
#include "backup/secrets.hpp"
#include "backup/settings.hpp"
#include "backup/timers.hpp"
#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "state/node.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::backup {

namespace {

constexpr const char* kNodeTimer = "kelvra-backup-node.timer";

// The CA bundle parameter applied to the stored path.
base::Error applyCACert(state::BackupConfig& b, const std::string& param) {
  const std::string_view trimmed = base::ascii::TrimSpace(param);
  if (trimmed.empty()) return {};
  // Empty already means "leave it alone", so clearing the stored path needs this separate marker.
  if (trimmed == "-") {
    b.CACert.clear();
    return {};
  }
  const std::string path = base::CleanPath(trimmed);
  if (!path.starts_with('/'))
    return opreg::Fail("invalid_parameter", "ca_cert", base::Sprintf("the CA bundle is an absolute path, got %q", param));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    return opreg::Fail("invalid_parameter", "ca_cert",
                       base::Sprintf("the CA bundle %s cannot be read: %v", path, base::PathError("stat", path, errno)));
  b.CACert = path;
  return {};
}

// Text other than "on" or "off" leaves the optional as it was. A switch that was never set
// therefore stays unset, which remains distinct from an explicit false.
void applySwitch(std::optional<bool>& stored, const std::string& param) {
  if (param == "on") stored = true;
  if (param == "off") stored = false;
}

void setIfGiven(std::string& stored, const std::string& param) {
  if (!param.empty()) stored = param;
}

// Since 0 stands for "not given", a stored number cannot be set to 0 through here. A negative
// number is stored like any other, ahead of the retention check in applyBackupConfig.
void setIfGiven(int64_t& stored, int64_t param) {
  if (param != 0) stored = param;
}

// No record and a record without a start time both count as "never ran", so the view has one empty
// case to handle.
std::optional<BackupRunStatusView> lastRun(const std::optional<BackupRunStatus>& r) {
  if (!r || r->StartedAt.empty()) return std::nullopt;
  return BackupRunStatusView{*r};
}

// Timers, their rows and the node timer's next run.
void fillTimers(BackupView& v, const state::BackupConfig& b) {
  TimerHealthText health = backupTimerHealth(b);
  v.TimersOK = health.ok;
  v.TimerProblem = health.problem;
  for (const BackupUnit& u : backupUnits) {
    // A listed timer must be both wanted by the policy and installed.
    if (!backupTimerWanted(u, b) || !timerInstalled(u.timer)) continue;
    v.Timers.push_back(u.timer);
    auto st = health.states.find(u.timer);
    // The name is already in Timers at this point, so a timer without a reported state is listed
    // there but gets no row; Timers can be longer than TimerRuns.
    if (st == health.states.end()) continue;
    BackupTimerStatus row{.Timer = u.kind, .Unit = u.timer, .Loaded = st->second.Loaded,
                          .Schedule = cfgSchedule(u.kind, b)};
    if (row.Loaded) {
      row.NextRunAt = unixTimestampToRFC3339(st->second.NextUSec);
    } else {
      row.Problem = st->second.Problem;
    }
    v.TimerRuns.push_back(std::move(row));
  }
  const sys::Args show = {"show", kNodeTimer, "--property=NextElapseUSecRealtime", "--value"};
  if (sys::Captured next = sys::Output("systemctl", show); !next.err) v.NextRun = next.text;
  // The same property is asked for twice: once as systemd's display text, once as a number that
  // converts to RFC 3339. The two queries fail independently, each leaving just its own field
  // empty.
  sys::Args unix = show;
  unix.push_back("--timestamp=unix");
  if (sys::Captured next = systemctlShowUnix(unix); !next.err) v.NextRunAt = unixTimestampToRFC3339(unixStamp(next.text));
}

// Counts and the newest snapshot; whether the repository answered.
bool fillSnapshots(BackupView& v, const state::BackupConfig& b) {
  auto list = snapshots(b, {});
  if (!list) {
    v.RepoDetail = textfmt::firstLine(list.error().Message());
    return false;
  }
  v.RepoOK = true;
  // Points into the list, which stays alive and unchanged until the function returns.
  const resticSnapshot* newest = nullptr;
  for (const resticSnapshot& s : *list) {
    // The first matching tag decides, so a snapshot counts once at most: tags "x", "account",
    // "node" count as an account snapshot. One with neither tag is left out of the counts and
    // cannot become the newest.
    std::string kind;
    for (const std::string& t : s.Tags)
      if (t == "node" || t == "account") {
        kind = t;
        break;
      }
    if (kind.empty()) continue;
    (kind == "node" ? v.NodeSnapshots : v.AcctSnapshots)++;
    if (!newest || s.Time.After(newest->Time)) newest = &s;
  }
  if (newest) {
    // One instant in two forms: local time for people, UTC for programs. On a node two hours ahead
    // of UTC, a snapshot taken at 23:30 UTC shows here as 01:30 of the next day, while NewestAt
    // keeps 23:30 with a Z.
    v.Newest = newest->Time.Local().Format("2006-01-02 15:04");
    v.NewestAt = newest->Time.UTC().Format("2006-01-02T15:04:05Z07:00");
  }
  return true;
}

}  // namespace

base::Error applyBackupConfig(state::BackupConfig& b, const BackupConfigureParams& p) {
  setIfGiven(b.Target, p.Target);
  setIfGiven(b.Endpoint, p.Endpoint);
  setIfGiven(b.Repo, p.Repo);
  if (base::Error err = applyCACert(b, p.CACert)) return err;
  setIfGiven(b.Schedule.Node, p.NodeAt);
  setIfGiven(b.Schedule.Account, p.AccountAt);
  setIfGiven(b.Schedule.Prune, p.PruneAt);
  setIfGiven(b.Schedule.RestoreTest, p.DrillAt);
  setIfGiven(b.Retention.KeepDaily, p.KeepDaily);
  setIfGiven(b.Retention.KeepWeekly, p.KeepWeekly);
  setIfGiven(b.Retention.KeepMonthly, p.KeepMonthly);
  setIfGiven(b.Retention.KeepLast, p.KeepLast);
  applySwitch(b.Accounts, p.Accounts);
  applySwitch(b.RestoreTest, p.RestoreTest);
  // The check runs on what Keep returns for the merged section, so new numbers are judged together
  // with those already stored.
  if (auto [field, msg] = Validate(Keep(b.Retention)); !field.empty()) return opreg::Fail("invalid_parameter", field, msg);
  // Without a target there is no repository to form, so schedules and retention can be set before
  // one is chosen.
  if (b.Target.empty()) return {};
  if (auto repo = Repository(b); !repo) return opreg::Fail("invalid_parameter", "repo", repo.error().Message());
  return {};
}

// The retention text and the four keep numbers come from the same Keep result and so agree.
// Repository, timer, snapshot and last-run fields stay at their defaults until backupStatus fills
// them.
BackupView policyView(const state::BackupConfig& b) {
  const state::BackupRetention keep = Keep(b.Retention);
  return BackupView{.Configured = Configured(b),
                    .Target = b.Target,
                    .Endpoint = b.Endpoint,
                    .Accounts = AccountsEnabled(b),
                    .NodeSchedule = NodeSchedule(b),
                    .AcctSchedule = AccountSchedule(b),
                    .PruneAt = PruneSchedule(b),
                    .Retention = retentionText(keep),
                    .Repo = b.Repo,
                    .KeepDaily = keep.KeepDaily,
                    .KeepWeekly = keep.KeepWeekly,
                    .KeepMonthly = keep.KeepMonthly,
                    .KeepLast = keep.KeepLast,
                    .RestoreTest = RestoreTestEnabled(b),
                    .RestoreTestAt = RestoreTestSchedule(b)};
}

base::Result<BackupView> backupStatus(opreg::Ctx&, const BackupStatusParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  const state::BackupConfig& b = node->Backup;
  BackupView v = policyView(b);
  // An unconfigured node returns here, before systemd or the repository is asked anything.
  if (!v.Configured) return v;
  if (auto repo = Repository(b)) {
    v.Repository = *repo;
  } else {
    // Stays in the view unless the snapshot listing fails too, in which case fillSnapshots
    // replaces it with its own first line.
    v.RepoDetail = repo.error().Message();
  }
  fillTimers(v, b);
  const bool answered = fillSnapshots(v, b);
  // The probe is skipped just for a REST target that did not answer. Other targets get a verdict
  // even when the listing failed.
  if (!(IsREST(b) && !answered)) {
    AppendOnlyVerdict ao = probeAppendOnlyMsg(b);
    v.AppendOnly = ao.verdict;
    v.AppendOnlyDetail = ao.msg.Text;
  }
  if (LoadedBackupStatus st = LoadBackupStatus(); !st.err) {
    v.LastNode = lastRun(st.status.Node);
    v.LastAccounts = lastRun(st.status.Accounts);
    v.LastPrune = lastRun(st.status.Prune);
    v.LastRestoreTest = lastRun(st.status.RestoreTest);
  }
  return v;
}

std::string BackupView::Text() const {
  if (!Configured)
    return "backup    not configured (kelvctl role add backup --target sftp --endpoint <user@host> --repo <path>)";
  std::string s = base::Sprintf("target        %s %s\n", Target, Endpoint);
  s += base::Sprintf("repository    %s\n", Repository);
  s += base::Sprintf("reachable     %s%s\n", RepoOK ? "reachable" : "unreachable",
                     RepoDetail.empty() ? "" : " — " + RepoDetail);
  s += base::Sprintf("schedule      node %s · accounts %s · prune %s\n", NodeSchedule,
                     Accounts ? AcctSchedule : "off", PruneAt);
  s += base::Sprintf("retention     %s\n", Retention);
  s += base::Sprintf("timers        %s%s\n", TimersOK ? "installed" : "INCOMPLETE (kelvctl reconcile)",
                     NextRun.empty() ? "" : ", next run " + NextRun);
  s += base::Sprintf("snapshots     %d node · %d account\n", NodeSnapshots, AcctSnapshots);
  if (!Newest.empty()) s += base::Sprintf("newest        %s\n", Newest);
  // Pointers to the members avoid copying the records. The label is padded to 8, the length of
  // "accounts", so values start in column 15 like those of the lines above.
  const std::pair<const char*, const std::optional<BackupRunStatusView>*> runs[] = {
      {"node", &LastNode}, {"accounts", &LastAccounts}, {"prune", &LastPrune}};
  for (const auto& [label, run] : runs) {
    if (!*run || (*run)->StartedAt.empty()) continue;
    s += base::Sprintf("last %-8s %s %s\n", label, (*run)->StartedAt, backupRunOutcome(**run));
  }
  s += base::Sprintf("\nThe repository password is in %s. Without it the snapshots\n", kBackupEnv);
  s += "cannot be read — keep a copy off this node.";
  return s;
}

base::Result<BackupView> backupConfigure(opreg::Ctx& ctx, const BackupConfigureParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (!node->HasRole("backup"))
    return base::Fail(opreg::Fail("role_required", "", "this node does not have the backup role (kelvctl role add backup)"));
  // Schedules are checked before the merge. The merge works on the node loaded here, so a failure
  // in it discards the partial changes with that local copy.
  if (base::Error err = validateSchedules(p)) return base::Fail(err);
  if (base::Error err = applyBackupConfig(node->Backup, p)) return base::Fail(err);
  // Saving comes before reconciling, so when reconcile fails the new policy is already stored and
  // the call still returns the error.
  if (auto saved = node->Save(); !saved) return base::Fail(saved.error());
  if (base::Error err = lifecycle::reconcile(ctx, *node)) return base::Fail(err);
  ctx.Logf("backup policy updated (%s)", textfmt::Join(node->Roles, ","));
  return backupStatus(ctx, {});
}

base::Result<BackupView> backupCredential(opreg::Ctx& ctx, const BackupCredentialParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  struct Given {
    const char* field;
    const char* key;
    const std::string& value;
    bool keepBlank;  // stored even when nothing is left after trimming
  };
  const Given given[] = {
      {"repo_password", "RESTIC_PASSWORD", p.RepoPassword, false},
      {"access_key", "AWS_ACCESS_KEY_ID", p.AccessKey, true},
      {"secret_key", "AWS_SECRET_ACCESS_KEY", p.SecretKey, false},
      {"rest_user", "KELVRA_REST_USER", p.RESTUser, true},
      {"rest_password", "KELVRA_REST_PASSWORD", p.RESTPassword, false},
  };
  std::map<std::string, std::string> values;
  for (const Given& g : given) {
    const std::string_view v = base::ascii::TrimSpace(g.value);
    // With a value of two spaces, the access key passes and is stored as an empty string, while
    // the secret key is skipped as not given. A truly empty value is skipped for every entry.
    if (v.empty() && !(g.keepBlank && !g.value.empty())) continue;
    // Values are collected first and written together after the loop, so one rejected value means
    // nothing is stored.
    if (base::Error why = envValueCheck(g.key, v)) return base::Fail(opreg::Fail("invalid_parameter", g.field, why.Message()));
    values[g.key] = std::string(v);
  }
  if (values.empty())
    return base::Fail(opreg::Fail("parameter_required", "repo_password",
                                  "nothing to store (--repo-password-stdin, --access-key, --secret-key-stdin, "
                                  "--rest-user, --rest-password-stdin)"));
  // Warns only if the file can be read and already has a password; storing the first one is
  // silent.
  if (values.contains("RESTIC_PASSWORD"))
    if (auto lines = readEnvFile(paths::At(kBackupEnv)); lines && envKeys(*lines).contains("RESTIC_PASSWORD"))
      ctx.Warnf("warning: replacing the repository password — snapshots written with the old one can no longer be read");
  if (base::Error err = writeBackupEnv(values, true)) return base::Fail(err);
  ctx.Logf("stored in %s (0600, root); keep a copy of the repository password off this node", kBackupEnv);
  return backupStatus(ctx, {});
}

}  // namespace kelvra::backup
