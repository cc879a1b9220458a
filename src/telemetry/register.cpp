#include "telemetry/register.hpp"

#include "account/removal.hpp"
#include "agent/serve_hooks.hpp"
#include "opreg/registry.hpp"
#include "telemetry/faults_ops.hpp"
#include "telemetry/follow.hpp"
#include "telemetry/logs.hpp"
#include "telemetry/tail.hpp"
#include "telemetry/usage.hpp"

namespace kelvra::telemetry {

namespace {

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

void registerAgentHooks() {
  agent::serveHooks().Logs = std::make_shared<LogStreams>();
  agent::serveHooks().Faults = []() -> base::Result<agent::FaultScan> {
    auto r = Scan();
    if (!r) return base::Fail(r.error());
    agent::FaultScan out{.Notes = std::move(r->Notes)};
    for (const FaultEvent& e : r->Events) out.Events.push_back({e.Account, e.Resource, e.Count});
    return out;
  };
}

}  // namespace kelvra::telemetry
