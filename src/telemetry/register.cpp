/*
 * Connects the telemetry functions to the rest of the program, in two ways. The operations go into
 * the opreg registry, where one entry ties a handler to its name, HTTP route and command line
 * words. The hooks are callables stored in objects of the account and agent modules, which can
 * then reach telemetry through them. Nothing here runs by itself: an operation or hook is in place
 * only after its register function has been called.
 */
#include "telemetry/register.hpp"

#include "account/removal.hpp"
#include "agent/serve_hooks.hpp"
#include "opreg/registry.hpp"
#include "telemetry/faults_ops.hpp"
#include "telemetry/follow.hpp"
#include "telemetry/logs.hpp"
#include "telemetry/metrics.hpp"
#include "telemetry/tail.hpp"
#include "telemetry/usage.hpp"
#include "telemetry/usage_ops.hpp"

namespace kelvra::telemetry {

namespace {

// Gives the hook a plain function whose address can be stored. The Sweeper is created for this one
// call, and its error goes back to the caller unchanged.
base::Error forgetUsage(std::string_view account) { return Sweeper{}.Forget(account); }

}  // namespace

void registerAccountHooks() { account::removalSteps().UsageCache = &forgetUsage; }

void registerLogs() {
  opreg::Register<LogSourcesParams, LogSourcesView>(
      {.Name = "logs.sources", .Summary = "List the logs this node can show, and what keeps them", .Method = "GET",
       .Path = "/v1/logs/sources", .CLI = "logs sources", .Roles = {"user"}},
      logsSources);
  opreg::Register<LogTailParams, LogTailView>(
      {.Name = "logs.tail", .Summary = "Read the tail of one log, with level, date and text filters", .Method = "GET",
       .Path = "/v1/logs/tail", .CLI = "logs tail", .Roles = {"user"}},
      logsTail);
}

// The template arguments name the parameter and result types of each handler, so they must change
// together with its signature. Only the scan is marked as mutating; the other two entries are
// reads.
void registerFaults() {
  opreg::Register<FaultsScanParams, FaultsScanned>(
      {.Name = "faults.scan", .Summary = "Compare the resource counters against the last pass now", .Method = "POST",
       .Path = "/v1/faults/scan", .CLI = "faults scan", .Mutates = true, .Unlocked = true},
      faultsScan);
  opreg::Register<FaultsListParams, FaultsList>(
      {.Name = "faults.list", .Summary = "Hosting accounts that were stopped at a ceiling, newest first",
       .Method = "GET", .Path = "/v1/faults", .CLI = "faults list"},
      faultsList);
  opreg::Register<FaultsShowParams, FaultsSnapshot>(
      {.Name = "faults.show", .Summary = "What was running when one fault happened", .Method = "GET",
       .Path = "/v1/faults/snapshots/{id}", .CLI = "faults show"},
      faultsShow);
}

void registerUsage() {
  opreg::Register<UsageBreakdownParams, UsageBreakdownView>(
      {.Name = "usage.breakdown", .Summary = "Read where one account's disk space went", .Method = "GET",
       .Path = "/v1/usage/breakdown", .CLI = "usage breakdown", .Roles = {"user"}},
      usageBreakdown);
  // Returns the same view type as usage.breakdown, so a caller can treat a fresh measurement like
  // a read one.
  opreg::Register<UsageRefreshParams, UsageBreakdownView>(
      {.Name = "usage.breakdown-refresh", .Summary = "Measure one account's disk usage now", .Method = "POST",
       .Path = "/v1/usage/breakdown/refresh", .CLI = "usage refresh", .Mutates = true, .Roles = {"user"},
       .Unlocked = true, .AIHidden = true},
      usageRefresh);
  opreg::Register<UsageSweepParams, UsageSweepView>(
      {.Name = "usage.sweep", .Summary = "Measure every account that is due, inside the night window",
       .Method = "POST", .Path = "/v1/usage/sweep", .CLI = "usage sweep", .Mutates = true, .Unlocked = true,
       .AIHidden = true},
      usageSweep);
}

// Each assignment replaces what the hook held before. The lambdas translate between telemetry's
// types and those the agent expects.
void registerAgentHooks() {
  agent::serveHooks().Logs = std::make_shared<LogStreams>();
  agent::serveHooks().Metrics = [](const task::Store* store, std::string version) {
    return metrics::Handler(store, std::move(version));
  };
  agent::serveHooks().SweepUsage = []() -> base::Result<std::vector<std::string>> {
    // Only the warnings of the run are passed on. A failure is wrapped again because the two
    // Result types differ.
    auto r = SweepUsage(nullptr);
    if (!r) return base::Fail(r.error());
    return std::move(r->Run.Warnings);
  };
  agent::serveHooks().Faults = []() -> base::Result<agent::FaultScan> {
    auto r = Scan();
    if (!r) return base::Fail(r.error());
    // Moving Notes out leaves r->Events intact for the loop below, which copies three fields of
    // each event in their original order.
    agent::FaultScan out{.Notes = std::move(r->Notes)};
    for (const FaultEvent& e : r->Events) out.Events.push_back({e.Account, e.Resource, e.Count});
    return out;
  };
}

}  // namespace kelvra::telemetry
