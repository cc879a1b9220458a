// userbackup.schedule, an account's recurring backups to its destinations,
// and userbackup.policy.show and userbackup.policy.set, the allowance they
// run inside. The schedule operation only edits the account record; the
// timers follow from the node-wide reconcile it runs after saving.
//
// Account users schedule their own backups on the account socket; the
// policy is shown and changed only by administrators.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/node.hpp"
#include "userbackup/policy.hpp"

namespace kelvra::userbackup {

struct UserBackupScheduleParams {
  std::string Account;
  std::string Dest;
  std::string Cron;
  int64_t Keep = 0;
  bool Off = false;
  bool NoMail = false;
  bool NoDB = false;
};
KV_RECORD(UserBackupScheduleParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account (default: the calling account)")~"),
          KV_FIELD(Dest, R"~(json:"dest" cli:"dest" default:"local" doc:"Destination the schedule writes to")~"),
          KV_FIELD(Cron, R"~(json:"cron" cli:"cron" doc:"Five-field cron expression, e.g. \"30 3 * * *\"")~"),
          KV_FIELD(Keep, R"~(json:"keep" cli:"keep" doc:"Backups to keep at this destination")~"),
          KV_FIELD(Off, R"~(json:"off" cli:"off" doc:"Remove the schedule for this destination")~"),
          KV_FIELD(NoMail, R"~(json:"no_mail" cli:"no-mail" doc:"Scheduled runs skip the maildirs")~"),
          KV_FIELD(NoDB, R"~(json:"no_db" cli:"no-db" doc:"Scheduled runs skip the database dumps")~"));

struct UserBackupScheduleView {
  std::string Dest;
  std::string Cron;
  int64_t Keep = 0;
  bool Enabled = false;
  std::string OnCalendar;
  std::string NextRun;
  bool TimerOK = false;
};
KV_RECORD(UserBackupScheduleView, KV_FIELD(Dest, R"(json:"dest")"), KV_FIELD(Cron, R"(json:"cron")"),
          KV_FIELD(Keep, R"(json:"keep")"), KV_FIELD(Enabled, R"(json:"enabled")"),
          KV_FIELD(OnCalendar, R"(json:"on_calendar,omitempty")"), KV_FIELD(NextRun, R"(json:"next_run,omitempty")"),
          KV_FIELD(TimerOK, R"(json:"timer_ok")"));

struct UserBackupScheduleResult {
  std::string Account;
  std::vector<UserBackupScheduleView> Schedules;
  std::string Removed;
  std::string Text() const;
};
KV_RECORD(UserBackupScheduleResult, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Schedules, R"(json:"schedules")"),
          KV_FIELD(Removed, R"(json:"removed,omitempty")"));

struct UserBackupPolicyShowParams {
  std::string Account;
};
KV_RECORD(UserBackupPolicyShowParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account")~"));

struct UserBackupPolicySetParams {
  std::string Account;
  std::string Enabled;
  int64_t MaxPerDay = 0;
  int64_t MaxKeep = 0;
  int64_t MaxDests = 0;
  std::string Dests;
  std::string Source;
  bool Replace = false;
  bool Clear = false;
};
KV_RECORD(
    UserBackupPolicySetParams,
    KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account")~"),
    KV_FIELD(Enabled, R"~(json:"enabled" cli:"enabled" enum:"on,off" doc:"Allow this account to take its own backups")~"),
    KV_FIELD(MaxPerDay, R"~(json:"max_per_day" cli:"max-per-day" doc:"Backups allowed per destination per 24 hours")~"),
    KV_FIELD(MaxKeep, R"~(json:"max_keep" cli:"max-keep" doc:"Highest retention the customer may ask for")~"),
    KV_FIELD(MaxDests, R"~(json:"max_dests" cli:"max-dests" doc:"How many destinations the customer may store")~"),
    KV_FIELD(Dests, R"~(json:"dests" cli:"dests" doc:"Destination types allowed, comma separated (local,s3,ftp,sftp,dropbox,gdrive)")~"),
    KV_FIELD(Source, R"~(json:"source" cli:"source" enum:"account,package" doc:"Which layer to write: account (an exception, the default) or package (what the plan sells)")~"),
    KV_FIELD(Replace, R"~(json:"replace" cli:"replace" doc:"Write this layer whole rather than merging into what it already says")~"),
    KV_FIELD(Clear, R"~(json:"clear" cli:"clear" doc:"Drop this layer and fall back to the layer below it")~"));

struct UserBackupPolicyView {
  std::string Account;
  std::string AccountType;
  bool Enabled = false;
  int64_t MaxPerDay = 0;
  int64_t MaxKeep = 0;
  int64_t MaxDests = 0;
  std::vector<std::string> Dests;
  UserBackupOrigin Origin;
  bool AccountOverride = false;
  bool PackageApplied = false;
  std::string Text() const;
};
KV_RECORD(UserBackupPolicyView, KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(AccountType, R"(json:"account_type,omitempty")"), KV_FIELD(Enabled, R"(json:"enabled")"),
          KV_FIELD(MaxPerDay, R"(json:"max_per_day")"), KV_FIELD(MaxKeep, R"(json:"max_keep")"),
          KV_FIELD(MaxDests, R"(json:"max_dests")"), KV_FIELD(Dests, R"(json:"dests")"),
          KV_FIELD(Origin, R"(json:"origin")"), KV_FIELD(AccountOverride, R"(json:"account_override")"),
          KV_FIELD(PackageApplied, R"(json:"package_applied")"));

base::Result<UserBackupScheduleResult> userBackupSchedule(opreg::Ctx& ctx, const UserBackupScheduleParams& p);
base::Result<UserBackupPolicyView> userBackupPolicyShow(opreg::Ctx& ctx, const UserBackupPolicyShowParams& p);
base::Result<UserBackupPolicyView> userBackupPolicySet(opreg::Ctx& ctx, const UserBackupPolicySetParams& p);

// The result of a schedule change: one view per entry, in the record's order.
UserBackupScheduleResult scheduleResult(const state::Account& account, std::string removed);
// One entry, with what systemd says about its timer (a failed query only
// leaves timer_ok false or next_run empty).
UserBackupScheduleView scheduleView(std::string_view account, const state::UserBackupSchedule& s);
// Forbidden for a caller on the account socket.
base::Error requireAdmin(const opreg::Ctx& ctx);
// The effective allowance of the account with where each limit comes from.
UserBackupPolicyView resolvedPolicyView(const state::NodeState& node, const state::Account& account);

}  // namespace kelvra::userbackup
