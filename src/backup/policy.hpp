// The administrator's view of node backups and the two ways to change them:
// backup.status (policy, repository, timers, snapshots, append-only verdict,
// last runs), backup.configure (the node's backup section, then the node
// reconcile) and backup.credential (the secrets file).
//
// configure and credential mutate and run under the node write lock;
// status only reads files that their writers replace whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backup/status.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/node_sections.hpp"

namespace kelvra::backup {

// A last-run record as the status view's JSON carries it: under the record's
// own member names, every member always present. The status file keeps the
// YAML names of BackupRunStatus.
struct BackupRunStatusView : BackupRunStatus {};
KV_RECORD_NAMED(BackupRunStatusView, "BackupRunStatus", KV_FIELD(StartedAt, ""), KV_FIELD(FinishedAt, ""),
                KV_FIELD(Trigger, ""), KV_FIELD(SnapshotID, ""), KV_FIELD(Accounts, ""), KV_FIELD(Bytes, ""),
                KV_FIELD(Error, ""), KV_FIELD(Warnings, ""), KV_FIELD(FirstWarnings, ""), KV_FIELD(Partial, ""));

// One listed timer as systemd reports it.
struct BackupTimerStatus {
  std::string Timer;  // the kind: "node", "account", "prune", "restoretest"
  std::string Unit;
  bool Loaded = false;
  std::string Schedule;
  std::string NextRunAt;  // RFC 3339 in UTC, for a loaded timer
  std::string Problem;    // systemd's reason, for one that is not loaded
};
KV_RECORD(BackupTimerStatus, KV_FIELD(Timer, R"(json:"timer")"), KV_FIELD(Unit, R"(json:"unit")"),
          KV_FIELD(Loaded, R"(json:"loaded")"), KV_FIELD(Schedule, R"(json:"schedule,omitempty")"),
          KV_FIELD(NextRunAt, R"(json:"next_run_at,omitempty")"), KV_FIELD(Problem, R"(json:"problem,omitempty")"));

struct BackupView {
  bool Configured = false;
  std::string Target, Endpoint, Repository;
  bool Accounts = false;
  std::string NodeSchedule, AcctSchedule, PruneAt, Retention;
  std::vector<std::string> Timers;
  bool TimersOK = false;
  std::string TimerProblem;
  std::vector<BackupTimerStatus> TimerRuns;
  std::string NextRun;
  std::string Repo;
  int64_t KeepDaily = 0, KeepWeekly = 0, KeepMonthly = 0, KeepLast = 0;
  std::string NextRunAt, NewestAt;
  std::string AppendOnly, AppendOnlyDetail;
  bool RepoOK = false;
  std::string RepoDetail;
  int64_t NodeSnapshots = 0, AcctSnapshots = 0;
  std::string Newest;
  std::optional<BackupRunStatusView> LastNode, LastAccounts, LastPrune;
  bool RestoreTest = false;
  std::string RestoreTestAt;
  std::optional<BackupRunStatusView> LastRestoreTest;

  std::string Text() const;
};
KV_RECORD(BackupView, KV_FIELD(Configured, R"(json:"configured")"), KV_FIELD(Target, R"(json:"target,omitempty")"),
          KV_FIELD(Endpoint, R"(json:"endpoint,omitempty")"), KV_FIELD(Repository, R"(json:"repository,omitempty")"),
          KV_FIELD(Accounts, R"(json:"accounts")"), KV_FIELD(NodeSchedule, R"(json:"node_schedule,omitempty")"),
          KV_FIELD(AcctSchedule, R"(json:"account_schedule,omitempty")"),
          KV_FIELD(PruneAt, R"(json:"prune_schedule,omitempty")"), KV_FIELD(Retention, R"(json:"retention,omitempty")"),
          KV_FIELD(Timers, R"(json:"timers,omitempty")"), KV_FIELD(TimersOK, R"(json:"timers_ok")"),
          KV_FIELD(TimerProblem, R"(json:"timer_problem,omitempty")"),
          KV_FIELD(TimerRuns, R"(json:"timer_runs,omitempty")"), KV_FIELD(NextRun, R"(json:"next_run,omitempty")"),
          KV_FIELD(Repo, R"(json:"repo,omitempty")"), KV_FIELD(KeepDaily, R"(json:"keep_daily,omitempty")"),
          KV_FIELD(KeepWeekly, R"(json:"keep_weekly,omitempty")"),
          KV_FIELD(KeepMonthly, R"(json:"keep_monthly,omitempty")"), KV_FIELD(KeepLast, R"(json:"keep_last,omitempty")"),
          KV_FIELD(NextRunAt, R"(json:"next_run_at,omitempty")"),
          KV_FIELD(NewestAt, R"(json:"newest_snapshot_at,omitempty")"),
          KV_FIELD(AppendOnly, R"(json:"append_only,omitempty")"),
          KV_FIELD(AppendOnlyDetail, R"(json:"append_only_detail,omitempty")"),
          KV_FIELD(RepoOK, R"(json:"repository_ok")"), KV_FIELD(RepoDetail, R"(json:"repository_detail,omitempty")"),
          KV_FIELD(NodeSnapshots, R"(json:"node_snapshots")"), KV_FIELD(AcctSnapshots, R"(json:"account_snapshots")"),
          KV_FIELD(Newest, R"(json:"newest_snapshot,omitempty")"),
          KV_FIELD(LastNode, R"(json:"last_node_run,omitempty")"),
          KV_FIELD(LastAccounts, R"(json:"last_account_run,omitempty")"),
          KV_FIELD(LastPrune, R"(json:"last_prune,omitempty")"), KV_FIELD(RestoreTest, R"(json:"restore_test")"),
          KV_FIELD(RestoreTestAt, R"(json:"restore_test_schedule,omitempty")"),
          KV_FIELD(LastRestoreTest, R"(json:"last_restore_test,omitempty")"));

struct BackupStatusParams {};
KV_RECORD(BackupStatusParams);

// Every field optional: an empty text or a 0 leaves the stored value alone.
struct BackupConfigureParams {
  std::string Target, Endpoint, Repo;
  std::string NodeAt, AccountAt, PruneAt;
  std::string CACert;
  std::string DrillAt;
  int64_t KeepDaily = 0, KeepWeekly = 0, KeepMonthly = 0, KeepLast = 0;
  std::string Accounts, RestoreTest;
};
KV_RECORD(
    BackupConfigureParams,
    KV_FIELD(Target,
             R"~(json:"target" cli:"target" enum:"s3,sftp,rest,rest-append-only" doc:"Target type for the repository (rest-append-only = a Kelvra backup server that refuses deletes and prunes itself)")~"),
    KV_FIELD(Endpoint,
             R"~(json:"endpoint" cli:"endpoint" doc:"S3 endpoint (host or URL), [user@]host for sftp, or the rest-server base URL")~"),
    KV_FIELD(Repo, R"~(json:"repo" cli:"repo" doc:"Repository path: bucket/path for s3, an absolute path for sftp")~"),
    KV_FIELD(NodeAt,
             R"~(json:"node_schedule" cli:"node-at" doc:"When the node snapshot runs (HH:MM or a systemd calendar expression)")~"),
    KV_FIELD(AccountAt, R"~(json:"account_schedule" cli:"account-at" doc:"When the account backups run")~"),
    KV_FIELD(PruneAt, R"~(json:"prune_schedule" cli:"prune-at" doc:"When retention is applied")~"),
    KV_FIELD(CACert,
             R"~(json:"ca_cert" cli:"ca-cert" doc:"PEM bundle a REST target's certificate is verified with (\"-\" clears it)")~"),
    KV_FIELD(DrillAt, R"~(json:"restore_test_schedule" cli:"restoretest-at" doc:"When the periodic restore test runs")~"),
    KV_FIELD(KeepDaily, R"~(json:"keep_daily" cli:"keep-daily" doc:"Daily snapshots to keep")~"),
    KV_FIELD(KeepWeekly, R"~(json:"keep_weekly" cli:"keep-weekly" doc:"Weekly snapshots to keep")~"),
    KV_FIELD(KeepMonthly, R"~(json:"keep_monthly" cli:"keep-monthly" doc:"Monthly snapshots to keep")~"),
    KV_FIELD(KeepLast, R"~(json:"keep_last" cli:"keep-last" doc:"Most recent snapshots to keep regardless of age")~"),
    KV_FIELD(Accounts,
             R"~(json:"accounts" cli:"accounts" enum:"on,off" doc:"Run the account-level backups on a schedule (default on)")~"),
    KV_FIELD(RestoreTest,
             R"~(json:"restore_test" cli:"restoretest" enum:"on,off" doc:"Run the periodic restore test (default on)")~"));

struct BackupCredentialParams {
  std::string RepoPassword;
  bool RepoPasswordStdin = false;
  std::string AccessKey;
  std::string SecretKey;
  bool SecretKeyStdin = false;
  std::string RESTUser;
  std::string RESTPassword;
  bool RESTPasswordStdin = false;
};
KV_RECORD(
    BackupCredentialParams,
    KV_FIELD(RepoPassword,
             R"~(json:"repo_password" cli:"repo-password" secret:"true" doc:"Repository password; prefer --repo-password-stdin, argv is world-readable")~"),
    KV_FIELD(RepoPasswordStdin,
             R"~(json:"repo_password_stdin" cli:"repo-password-stdin" stdin:"repo_password" doc:"Read the repository password from stdin")~"),
    KV_FIELD(AccessKey, R"~(json:"access_key" cli:"access-key" doc:"S3 access key id")~"),
    KV_FIELD(SecretKey,
             R"~(json:"secret_key" cli:"secret-key" secret:"true" doc:"S3 secret key; prefer --secret-key-stdin")~"),
    KV_FIELD(SecretKeyStdin,
             R"~(json:"secret_key_stdin" cli:"secret-key-stdin" stdin:"secret_key" doc:"Read the S3 secret key from stdin")~"),
    KV_FIELD(RESTUser, R"~(json:"rest_user" cli:"rest-user" doc:"rest-server username (target rest)")~"),
    KV_FIELD(RESTPassword,
             R"~(json:"rest_password" cli:"rest-password" secret:"true" doc:"rest-server password; prefer --rest-password-stdin")~"),
    KV_FIELD(RESTPasswordStdin,
             R"~(json:"rest_password_stdin" cli:"rest-password-stdin" stdin:"rest_password" doc:"Read the rest-server password from stdin")~"));

// Merges the parameters into `b` in place (target, endpoint, repo, CA
// bundle, schedules, retention, the two switches), then checks the
// retention and, with a target, that the repository string forms:
// invalid_parameter on the offending field. Saves nothing; on a failure `b`
// may hold some of the new values, so callers save only after success.
base::Error applyBackupConfig(state::BackupConfig& b, const BackupConfigureParams& p);

base::Result<BackupView> backupStatus(opreg::Ctx& ctx, const BackupStatusParams& p);
base::Result<BackupView> backupConfigure(opreg::Ctx& ctx, const BackupConfigureParams& p);
base::Result<BackupView> backupCredential(opreg::Ctx& ctx, const BackupCredentialParams& p);

// The view of the settings alone, as backup.status shows them before it asks
// the machine or the repository anything.
BackupView policyView(const state::BackupConfig& b);

}  // namespace kelvra::backup
