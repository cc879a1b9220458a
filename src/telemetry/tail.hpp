// Reading one log: who may read which source for which target, the reader
// built for it, and the `logs.tail` operation.
//
// `planLogRead` checks, in order: the source is in the catalogue; an account
// user asks for no node-wide source; a named account is an account name;
// the node record loads; the filters read (logtail::logQuery). Then the
// source's target: a website through scopedDomain, an account through
// scopeAccount, a unit or a task id by its pattern. Every read gets readers
// of its own, so a fold's state is never shared: the follow stream asks the
// plan for a second instance.
//
// An account's PHP error logs lie in the account's own directory
// /home/<user>/logs: they are reached through the home's door (no link
// followed on the way or at the file, O_NONBLOCK) and read only when each
// is a regular file owned by the account or by root, at most its last
// 2 MiB, so no link or FIFO there makes the node read or wait on a file of
// the account's choosing. What the tail left out (a link, a FIFO, a file of
// another's, the holes of a sparse file, a line over 1 MiB) it says in the
// view's warnings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "logtail/entry.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::telemetry {

struct LogTailParams {
  std::string Source, Domain, Account, Unit, Task;
  int64_t Lines = 0;
  std::string Since, Until, Level, Grep;
};
KV_RECORD(LogTailParams,
          KV_FIELD(Source, R"~(json:"source" arg:"1" enum:"web-access,web-error,php,waf,mail,security,db-slow,cron,journald,task" doc:"Which log to read")~"),
          KV_FIELD(Domain, R"~(json:"domain" cli:"domain" doc:"The website, for the web sources")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"The hosting account, for the account-scoped sources")~"),
          KV_FIELD(Unit, R"~(json:"unit" cli:"unit" doc:"The systemd unit, for the journald source")~"),
          KV_FIELD(Task, R"~(json:"task" cli:"task" doc:"The task id, for the task source")~"),
          KV_FIELD(Lines, R"~(json:"lines" cli:"lines" doc:"How many lines to return (default 300, max 5000)")~"),
          KV_FIELD(Since, R"~(json:"since" cli:"since" doc:"Only lines after this moment (RFC3339, or a duration like -2h)")~"),
          KV_FIELD(Until, R"~(json:"until" cli:"until" doc:"Only lines up to this moment (RFC3339, or a duration like -10m)")~"),
          KV_FIELD(Level, R"~(json:"level" cli:"level" default:"" enum:"emerg,alert,crit,error,warning,notice,info,debug" doc:"Only this level and worse")~"),
          KV_FIELD(Grep, R"~(json:"grep" cli:"grep" doc:"Only lines containing this text")~"));

struct logPlan {
  std::string source;     // lower case, trimmed
  std::string label;      // the domain, user, unit, task id or the node's host name
  std::string retention;
  std::shared_ptr<const logtail::Reader> reader;
  logtail::Query query;
  // Another reader built the same way, with fold state of its own (the
  // same reader for sources without a fold).
  std::function<std::shared_ptr<const logtail::Reader>()> fresh;
  // What the reader's reads left out and why, for sources that say it.
  std::function<std::vector<std::string>()> notes;
};

base::Result<logPlan> planLogRead(const opreg::Ctx& ctx, const LogTailParams& p);

// /var/log/kelvra/domains/<domain>.<server>.<kind>.log; on nginx in front of
// Apache the error kind also names Apache's file.
std::vector<std::string> webLogPaths(const state::NodeState& node, std::string_view domain, std::string_view kind);
// The account's php-*.error.log files, sorted, else its php-error.log;
// "%q is not an account name" for a user name that is none.
base::Result<std::vector<std::string>> phpErrorLogPaths(std::string_view user);

struct LogTailView {
  std::string Source;
  std::string Label;
  std::vector<logtail::LogEntry> Lines;
  bool Truncated = false;
  std::string Retention;
  base::Time At;
  std::vector<std::string> Warnings;  // what the read left out, and why
  std::string Text() const;
};
KV_RECORD(LogTailView, KV_FIELD(Source, R"(json:"source")"), KV_FIELD(Label, R"(json:"label")"),
          KV_FIELD(Lines, R"(json:"lines")"), KV_FIELD(Truncated, R"(json:"truncated")"),
          KV_FIELD(Retention, R"(json:"retention,omitempty")"), KV_FIELD(At, R"(json:"at")"),
          KV_FIELD(Warnings, R"(json:"warnings,omitempty")"));

base::Result<LogTailView> logsTail(opreg::Ctx& ctx, const LogTailParams& p);

}  // namespace kelvra::telemetry
