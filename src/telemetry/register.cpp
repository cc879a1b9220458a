#include "telemetry/register.hpp"

#include "account/removal.hpp"
#include "opreg/registry.hpp"
#include "telemetry/logs.hpp"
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
}

}  // namespace kelvra::telemetry
