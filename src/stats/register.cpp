/*
 * Connects the handlers of ops.cpp to the operation registry and the agent's loop. Each
 * registration ties a parameter type and a view type to a handler, its HTTP route and its command;
 * the hooks bypass the registry and call the two entry points directly.
 */
#include "stats/register.hpp"

#include "agent/serve_hooks.hpp"
#include "opreg/registry.hpp"
#include "stats/ops.hpp"

namespace kelvra::stats {

void registerStats() {
  opreg::Register<StatsCollectParams, StatsCollectView>(
      {.Name = "stats.collect", .Summary = "Parse the access logs and the mail journal into statistics buckets",
       .Method = "POST", .Path = "/v1/stats/collect", .CLI = "stats collect", .Mutates = true, .Unlocked = true,
       .AIHidden = true},
      statsCollect);
  opreg::Register<StatsWebParams, StatsWebView>(
      {.Name = "stats.web", .Summary = "Read stored web statistics per domain", .Method = "GET",
       .Path = "/v1/stats/web", .CLI = "stats web", .Roles = {"user"}},
      statsWeb);
  opreg::Register<StatsMailParams, StatsMailView>(
      {.Name = "stats.mail", .Summary = "Read stored mail statistics per domain", .Method = "GET",
       .Path = "/v1/stats/mail", .CLI = "stats mail", .Roles = {"user"}},
      statsMail);
}

// Separate from registerStats, so a caller that wants all the operations must call both.
void registerStatsReport() {
  opreg::Register<StatsReportParams, StatsReportView>(
      {.Name = "stats.report", .Summary = "Read one website's full visitor report", .Method = "GET",
       .Path = "/v1/stats/report", .CLI = "stats report", .Roles = {"user"}},
      statsReport);
  opreg::Register<StatsReportRefreshParams, StatsReportRefreshView>(
      {.Name = "stats.report-refresh", .Summary = "Regenerate the visitor reports of every website on this node",
       .Method = "POST", .Path = "/v1/stats/report/refresh", .CLI = "stats report-refresh", .Mutates = true,
       .Unlocked = true, .AIHidden = true},
      statsReportRefresh);
}

void registerServeHooks() {
  // Runs without a log function, so the loop sees only the warnings; an error is returned when the
  // node or the domain list can't be read.
  agent::serveHooks().CollectStats = []() -> base::Result<std::vector<std::string>> {
    auto v = CollectStats(nullptr);
    if (!v) return base::Fail(v.error());
    return std::move(v->Warnings);
  };
  agent::serveHooks().VisitorReports = []() -> base::Result<std::vector<std::string>> {
    // Not forced, so the loop may call this on every pass: within the hour it returns no warnings
    // and does no work.
    auto [run, err] = GenerateVisitorReports(false, nullptr);
    if (err) return base::Fail(err);
    return std::move(run.Warnings);
  };
}

}  // namespace kelvra::stats
