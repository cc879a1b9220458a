// Bulk runs over managed installations: app.bulk applies one action (update,
// policy, inspect or maintenance) to every installation of one account or of
// the node, optionally narrowed to a list of ids, one installation after
// another on the calling thread, with one row per installation. A single
// installation's trouble becomes its row and the run carries on. The run
// holds no node write lock; what it changes in the application registry goes
// through the registry lock of the operations it drives.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apps/records.hpp"
#include "base/ascii.hpp"
#include "base/error.hpp"
#include "base/fmt.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::apps {

struct AppBulkParams {
  std::string Action, Account, All = "off", Instances, Version, Updates, State = "on", Message, DryRun = "off";
  int64_t Limit = 0;
};
KV_RECORD(AppBulkParams,
          KV_FIELD(Action, R"~(json:"action" arg:"1" required:"true" enum:"update,policy,inspect,maintenance" doc:"What to do to every selected installation")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" default:"" doc:"Every managed installation of this account")~"),
          KV_FIELD(All, R"~(json:"all" cli:"all" default:"off" enum:"on,off" doc:"Every managed installation on this node")~"),
          KV_FIELD(Instances, R"~(json:"instances" cli:"instances" default:"" doc:"Comma-separated installation ids to narrow the selection to")~"),
          KV_FIELD(Version, R"~(json:"version" cli:"version" default:"" doc:"Move every selected installation to this exact version (action=update)")~"),
          KV_FIELD(Updates, R"~(json:"updates" cli:"updates" default:"" enum:"none,security,all" doc:"What the selected installations may update by themselves (action=policy)")~"),
          KV_FIELD(State, R"~(json:"state" cli:"state" default:"on" enum:"on,off" doc:"Take them out of service, or put them back (action=maintenance)")~"),
          KV_FIELD(Message, R"~(json:"message" cli:"message" default:"" doc:"Plain-text line for the visitor, where the application carries one (action=maintenance)")~"),
          KV_FIELD(DryRun, R"~(json:"dry_run" cli:"dry-run" default:"off" enum:"on,off" doc:"Report what would happen to each installation and change nothing")~"),
          KV_FIELD(Limit, R"~(json:"limit" cli:"limit" default:"0" doc:"Stop after this many installations (0 = no limit)")~"));

struct AppBulkRow {
  std::string Instance, App, Account, Status, Detail;
  bool Changed = false;
  std::string From, To, Run;
  int64_t Seconds = 0;
};
KV_RECORD(AppBulkRow, KV_FIELD(Instance, R"(json:"instance")"), KV_FIELD(App, R"(json:"app,omitempty")"),
          KV_FIELD(Account, R"(json:"account,omitempty")"), KV_FIELD(Status, R"(json:"status")"),
          KV_FIELD(Detail, R"(json:"detail,omitempty")"), KV_FIELD(Changed, R"(json:"changed,omitempty")"),
          KV_FIELD(From, R"(json:"from,omitempty")"), KV_FIELD(To, R"(json:"to,omitempty")"),
          KV_FIELD(Run, R"(json:"run,omitempty")"), KV_FIELD(Seconds, R"(json:"seconds,omitempty")"));

struct AppBulkResult {
  std::string Action;
  bool DryRun = false;
  std::vector<AppBulkRow> Rows;
  int64_t OK = 0, Skipped = 0, Failed = 0, Planned = 0;
  std::string Text() const;
};
KV_RECORD(AppBulkResult, KV_FIELD(Action, R"(json:"action")"), KV_FIELD(DryRun, R"(json:"dry_run,omitempty")"),
          KV_FIELD(Rows, R"(json:"rows")"), KV_FIELD(OK, R"(json:"ok")"), KV_FIELD(Skipped, R"(json:"skipped")"),
          KV_FIELD(Failed, R"(json:"failed")"), KV_FIELD(Planned, R"(json:"planned,omitempty")"));

// A time spent in whole seconds, halves rounded up.
int64_t appBulkSeconds(std::chrono::nanoseconds took);

// What a bulk run's loop is over: its action and the name of its items in
// the log and the progress ("installation", "site").
struct appBulkPass {
  std::string_view action;
  std::string_view noun;
  int64_t limit = 0;  // past this many items (when at least 1) the rest are skipped
  bool dryRun = false;
};

// The loop of a bulk run over `count` chosen items, one after another on the
// calling thread: item n's row (from 0) is one(n), timed, or past the limit
// limited(n, detail), skipped. Every row goes to `rows` and is counted in
// `out` (OK, Planned, Skipped, Failed) by its status, a failed one warned
// about; id(n) names the item in the log.
template <class Result, class Row, class Id, class One, class Limited>
void appBulkLoop(opreg::Ctx& ctx, const appBulkPass& pass, size_t count, Result& out, std::vector<Row>& rows,
                 const Id& id, const One& one, const Limited& limited) {
  const int64_t total = static_cast<int64_t>(count);
  const std::string unit = std::string(pass.noun) + "s";
  ctx.Logf("bulk %s over %d %s(s)%s", pass.action, total, pass.noun, pass.dryRun ? " (dry run)" : "");
  ctx.Progress(0, total, unit);
  for (int64_t n = 1; n <= total; n++) {
    const size_t i = static_cast<size_t>(n - 1);
    const std::string name = id(i);
    if (pass.limit >= 1 && n > pass.limit) {
      rows.push_back(limited(i, base::Sprintf("--limit %d was reached", pass.limit)));
      out.Skipped++;
      ctx.Progress(n, total, unit);
      continue;
    }
    ctx.Logf("[%d/%d] %s: %s", n, total, name, pass.action);
    const auto started = std::chrono::steady_clock::now();
    Row row = one(i);
    row.Seconds = appBulkSeconds(std::chrono::steady_clock::now() - started);
    if (row.Status == "ok") {
      out.OK++;
    } else if (row.Status == "planned") {
      out.Planned++;
    } else if (row.Status == "skipped") {
      out.Skipped++;
    } else {
      out.Failed++;
      ctx.Warnf("warning: %s: %s", name, row.Detail);
    }
    ctx.Logf("[%d/%d] %s: %s — %s", n, total, name, row.Status, row.Detail);
    rows.push_back(std::move(row));
    ctx.Progress(n, total, unit);
  }
}

// A bulk run's text: "<kind> BULK <ACTION>[ (dry run)] — <n> <noun>(s)", a
// line a row (its mark, id(row) and detail), then the counts.
template <class Result, class Row, class Id>
std::string appBulkText(std::string_view kind, std::string_view noun, const Result& res, const std::vector<Row>& rows,
                        const Id& id) {
  std::string out = base::Sprintf("%s BULK %s%s — %d %s(s)\n", kind, base::ascii::ToUpper(res.Action),
                                  res.DryRun ? " (dry run)" : "", static_cast<int64_t>(rows.size()), noun);
  for (const Row& r : rows) {
    const char* mark = r.Status == "failed"    ? "FAIL"
                       : r.Status == "planned" ? "plan"
                       : r.Status == "skipped" ? "skip"
                                               : " ok ";
    out += base::Sprintf("  %s %-38s %s\n", mark, id(r), r.Detail);
  }
  out += base::Sprintf("\n  ok: %d   skipped: %d   failed: %d", res.OK, res.Skipped, res.Failed);
  if (res.Planned > 0) out += base::Sprintf("   planned: %d", res.Planned);
  return out;
}

// The ids of a comma-separated list, trimmed and lower-cased, blanks dropped.
std::set<std::string> appBulkPicked(std::string_view text);
// One installation's row for the action; a dry run changes nothing.
AppBulkRow appBulkOne(opreg::Ctx& ctx, AppRecord& rec, const AppBulkParams& p);
// The update action of one installation: the engine behind a restore point,
// after the refusals that skip it.
AppBulkRow appBulkUpdateOne(opreg::Ctx& ctx, AppRecord& rec, const AppBulkParams& p, AppBulkRow row);
// The maintenance action of one installation, through app.maintenance.
AppBulkRow appBulkMaintenanceOne(opreg::Ctx& ctx, AppRecord& rec, const AppBulkParams& p, AppBulkRow row);

base::Result<AppBulkResult> appBulkOp(opreg::Ctx& ctx, const AppBulkParams& p);

}  // namespace kelvra::apps
