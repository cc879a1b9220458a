// app.update and app.runs: one managed installation moved to another release
// through the update engine, and the engine's history of the installations
// managed now, both with their text for the command line.
#pragma once

#include <string>
#include <vector>

#include "apps/recipe.hpp"
#include "apps/records.hpp"
#include "base/error.hpp"
#include "base/list_record.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::apps {

struct AppUpdateParams {
  std::string Instance, Version, Snapshot = "on", DBRollback = "auto";
  bool DryRun = false, Drill = false;
};
KV_RECORD(AppUpdateParams,
          KV_FIELD(Instance,
                   R"~(json:"instance" arg:"1" required:"true" doc:"Installation id, e.g. phpbb:example.com/forum")~"),
          KV_FIELD(Version, R"~(json:"version" cli:"version" doc:"Move to this exact version instead of the newest")~"),
          KV_FIELD(Snapshot, R"~(json:"snapshot" cli:"snapshot" default:"on" enum:"on,off" doc:"Take a restore point first")~"),
          KV_FIELD(DBRollback,
                   R"~(json:"db_rollback" cli:"db-rollback" default:"auto" enum:"auto,always,never" doc:"Whether a rollback also restores the database")~"),
          KV_FIELD(DryRun, R"~(json:"dry_run" cli:"dry-run" doc:"Report what would happen and change nothing")~"),
          KV_FIELD(Drill,
                   R"~(json:"drill" cli:"drill" doc:"Rollback drill: perform the change, then break the application on purpose so the rollback runs for real")~"));

struct AppRunResult {
  AppRun Run;
  std::string Text() const;
};
KV_RECORD(AppRunResult, KV_FIELD(Run, R"(json:"run")"));

struct AppRunsParams {
  std::string Account, Instance;
  int64_t Limit = 10;
};
KV_RECORD(AppRunsParams, KV_FIELD(Account, R"~(json:"account" cli:"account" default:"" doc:"Only this account's runs")~"),
          KV_FIELD(Instance, R"~(json:"instance" cli:"instance" default:"" doc:"Only this installation's runs")~"),
          KV_FIELD(Limit, R"~(json:"limit" cli:"limit" default:"10" doc:"How many runs to show")~"));

// Runs, newest first.
struct AppRunList : std::vector<AppRun> {
  std::string Text() const;
};

}  // namespace kelvra::apps

KV_LIST(kelvra::apps::AppRunList, "AppRunList")

namespace kelvra::apps {

// The engine's options of an app.update request.
appChangeOptions appUpdateOptions(const AppUpdateParams& p);
// app.update up to the engine's answer: the run (also beside a failure of
// the engine) and the failure.
appUpgradeOutcome appUpdateRun(opreg::Ctx& ctx, const AppUpdateParams& p);
// A failure of the engine that has a run beside it, its text naming the run
// where `app runs` shows it: "<failure>; the run is <id> (kelvctl app runs
// --instance <instance>)", its code and field kept.
base::Error appFailureWithRun(const base::Error& err, const AppRun& run);
// app.update: the run, or the failure naming the run it left.
base::Result<AppRunResult> appUpdateOp(opreg::Ctx& ctx, const AppUpdateParams& p);

// The runs of the managed installations the caller may see (of one account
// and one installation when given), newest first, the first `limit` of them
// when it is 1 or more.
base::Result<AppRunList> appRunsFor(const opreg::Ctx& ctx, std::string_view account, std::string_view instance,
                                    int64_t limit);
base::Result<AppRunList> appRunsOp(opreg::Ctx& ctx, const AppRunsParams& p);

}  // namespace kelvra::apps
