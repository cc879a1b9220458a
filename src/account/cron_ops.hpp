// The cron operations: cron.list, cron.add, cron.set, cron.remove and
// cron.run, their parameters and results, and the run-now of a job as the
// account's user.
//
// Changes of one account's crontab (read, change, install) are serialised by
// a lock file per account under /run/kelvra/cron; nothing waits for the node
// write lock while holding it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "account/cron.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"

namespace kelvra::account {

struct CronListParams {
  std::string Account;
};
KV_RECORD(CronListParams, KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"The hosting account")~"));

struct CronAddParams {
  std::string Account, Schedule, Kind, Command, URL, Script, Domain, Mail, MailTo, Note, Enabled;
};
KV_RECORD(CronAddParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"The hosting account")~"),
          KV_FIELD(Schedule, R"~(json:"schedule" cli:"schedule" doc:"The cron expression, e.g. \"*/15 * * * *\" or @daily")~"),
          KV_FIELD(Kind, R"~(json:"kind" cli:"kind" enum:"command,url,php" default:"command" doc:"What the job runs")~"),
          KV_FIELD(Command, R"~(json:"command" cli:"command" doc:"The shell command (kind=command)")~"),
          KV_FIELD(URL, R"~(json:"url" cli:"url" doc:"The address to fetch (kind=url)")~"),
          KV_FIELD(Script, R"~(json:"script" cli:"script" doc:"The PHP file to run (kind=php)")~"),
          KV_FIELD(Domain, R"~(json:"domain" cli:"domain" validate:"domain" doc:"Whose PHP version runs the script (kind=php)")~"),
          KV_FIELD(Mail, R"~(json:"mail" cli:"mail" enum:"off,errors,always" default:"errors" doc:"When the output is mailed")~"),
          KV_FIELD(MailTo, R"~(json:"mail_to" cli:"mail-to" doc:"Where the output goes (default: the account itself)")~"),
          KV_FIELD(Note, R"~(json:"description" cli:"description" doc:"What this job is for, in your own words")~"),
          KV_FIELD(Enabled, R"~(json:"enabled" cli:"enabled" enum:"on,off" default:"on" doc:"Whether cron runs it")~"));

struct CronSetParams {
  std::string Account, ID, Schedule, Command, URL, Script, Domain, Mail, MailTo, Note, Enabled;
};
KV_RECORD(CronSetParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"The hosting account")~"),
          KV_FIELD(ID, R"~(json:"id" arg:"1" doc:"The job, as the list reports it")~"),
          KV_FIELD(Schedule, R"~(json:"schedule" cli:"schedule" doc:"A new cron expression")~"),
          KV_FIELD(Command, R"~(json:"command" cli:"command" doc:"A new shell command (kind=command)")~"),
          KV_FIELD(URL, R"~(json:"url" cli:"url" doc:"A new address (kind=url)")~"),
          KV_FIELD(Script, R"~(json:"script" cli:"script" doc:"A new PHP file (kind=php)")~"),
          KV_FIELD(Domain, R"~(json:"domain" cli:"domain" validate:"domain" doc:"A different website's PHP version (kind=php)")~"),
          KV_FIELD(Mail, R"~(json:"mail" cli:"mail" enum:"off,errors,always" doc:"When the output is mailed")~"),
          KV_FIELD(MailTo, R"~(json:"mail_to" cli:"mail-to" doc:"Where the output goes")~"),
          KV_FIELD(Note, R"~(json:"description" cli:"description" doc:"A new description")~"),
          KV_FIELD(Enabled, R"~(json:"enabled" cli:"enabled" enum:"on,off" doc:"Switch the job on or off")~"));

struct CronRemoveParams {
  std::string Account, ID;
};
KV_RECORD(CronRemoveParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"The hosting account")~"),
          KV_FIELD(ID, R"~(json:"id" arg:"1" doc:"The job, as the list reports it")~"));

struct CronRunParams {
  std::string Account, ID, Kind, Command, URL, Script, Domain;
};
KV_RECORD(CronRunParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"The hosting account")~"),
          KV_FIELD(ID, R"~(json:"id" cli:"id" doc:"A saved job to run now")~"),
          KV_FIELD(Kind, R"~(json:"kind" cli:"kind" enum:"command,url,php" doc:"What to run, when there is no id yet")~"),
          KV_FIELD(Command, R"~(json:"command" cli:"command" doc:"The shell command to try (kind=command)")~"),
          KV_FIELD(URL, R"~(json:"url" cli:"url" doc:"The address to fetch (kind=url)")~"),
          KV_FIELD(Script, R"~(json:"script" cli:"script" doc:"The PHP file to try (kind=php)")~"),
          KV_FIELD(Domain, R"~(json:"domain" cli:"domain" validate:"domain" doc:"Whose PHP version runs it (kind=php)")~"));

struct CronEnvironment {
  std::string Path, TMPDir, Shell, Home;
  bool Caged = false;
};
KV_RECORD(CronEnvironment, KV_FIELD(Path, R"(json:"path")"), KV_FIELD(TMPDir, R"(json:"tmpdir")"),
          KV_FIELD(Shell, R"(json:"shell")"), KV_FIELD(Home, R"(json:"home")"), KV_FIELD(Caged, R"(json:"caged")"));

struct CronList {
  std::string Account;
  bool Available = false;
  bool Running = false;
  std::vector<CronJob> Jobs;
  std::vector<CronJob> Foreign;
  CronEnvironment Environment;
  std::string Timezone;
  std::string Text() const;
};
KV_RECORD(CronList, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Available, R"(json:"available")"),
          KV_FIELD(Running, R"(json:"running")"), KV_FIELD(Jobs, R"(json:"jobs")"),
          KV_FIELD(Foreign, R"(json:"foreign,omitempty")"), KV_FIELD(Environment, R"(json:"environment")"),
          KV_FIELD(Timezone, R"(json:"timezone")"));

struct CronMutation {
  CronJob Job;
  CronList List;
  std::string Text() const;
};
KV_RECORD(CronMutation, KV_FIELD(Job, R"(json:"job")"), KV_FIELD(List, R"(json:"list")"));

struct CronRunResult {
  std::string Account;
  std::string Command;
  std::string Output;
  int64_t ExitCode = 0;
  bool TimedOut = false;
  bool Truncated = false;
  int64_t DurationMS = 0;
  std::string Text() const;
};
KV_RECORD(CronRunResult, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Command, R"(json:"command")"),
          KV_FIELD(Output, R"(json:"output")"), KV_FIELD(ExitCode, R"(json:"exit_code")"),
          KV_FIELD(TimedOut, R"(json:"timed_out")"), KV_FIELD(Truncated, R"(json:"truncated")"),
          KV_FIELD(DurationMS, R"(json:"duration_ms")"));

// The output collector of a run now: keeps the first `max` bytes, drops and
// flags the rest, and never refuses a write, so the process is drained.
class cappedBuffer {
 public:
  explicit cappedBuffer(size_t max) : max_(max) {}
  size_t Write(std::string_view data);
  std::string String() const;
  bool Truncated() const;

 private:
  mutable std::mutex mu_;  // guards buf_ and truncated_
  std::string buf_;
  size_t max_;
  bool truncated_ = false;
};

inline constexpr size_t kCronRunCap = 65536;

// How long a run now may last (30 s); tests shorten it.
base::Duration& cronRunLimit();

base::Result<CronList> readCronList(const state::Account& account);
base::Result<CronJob> jobFromRequest(const state::Account& account, CronJob job);
base::Result<std::string> accountPath(const state::Account& account, std::string_view path);
struct WebsitePHP {
  std::string Domain, PHP;
};
base::Result<WebsitePHP> accountDomainPHP(const state::Account& account, std::string_view name);
base::Error cronNotFound(const cronFile& file, std::string_view id);
base::Result<CronMutation> afterCronChange(const state::Account& account, const std::string& id);
std::string nodeTimezone();
base::Result<CronRunResult> runAsAccount(const state::Account& account, const std::string& payload);

void registerCron();

}  // namespace kelvra::account
