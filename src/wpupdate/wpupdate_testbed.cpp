// Test-bed operation: a WordPress restore point of a managed site in a
// scope the operations do not offer ("everything", "component"), and the
// database export with a shortened limit, so bed tests meet WP-CLI's runs
// and their time limit. Registered only with KELVCTL_TESTBED_CLI set, like
// the other command-line test operations.
#include <cstdlib>

#include "base/duration.hpp"
#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"
#include "textfmt/text.hpp"
#include "wp/runner.hpp"
#include "wp/sites.hpp"
#include "wpupdate/points.hpp"

namespace kelvra::wpupdate {

namespace {

struct PointParams {
  std::string Action, Site, Scope, Paths, Out, Limit;
};
KV_RECORD(PointParams, KV_FIELD(Action, R"~(json:"action" arg:"1" enum:"take,dump" doc:"take or dump")~"),
          KV_FIELD(Site, R"~(json:"site" cli:"site" doc:"Site id")~"),
          KV_FIELD(Scope, R"~(json:"scope" cli:"scope" doc:"take: the scope")~"),
          KV_FIELD(Paths, R"~(json:"paths" cli:"paths" doc:"take: comma-separated paths of a component scope")~"),
          KV_FIELD(Out, R"~(json:"out" cli:"out" doc:"dump: the file")~"),
          KV_FIELD(Limit, R"~(json:"limit" cli:"limit" doc:"dump: the time limit")~"));

base::Result<WPSnapshot> runPoint(opreg::Ctx& ctx, const PointParams& p) {
  auto sel = wp::wpOneSite(ctx, "", p.Site);
  if (!sel) return base::Fail(sel.error());
  auto site = wp::wpOpenSite(ctx, *sel->recs.front());
  if (!site) return base::Fail(site.error());
  if (p.Action == "dump") {
    if (!p.Limit.empty()) {
      auto limit = base::ParseDuration(p.Limit);
      if (!limit) return base::Fail(limit.error());
      setWPDBLimitForTesting(*limit);
    }
    if (base::Error err = wpDumpTo(ctx, *site, p.Out, {})) return base::Fail(err);
    return WPSnapshot{.ID = "dump"};
  }
  return wpTakeSnapshot(ctx, *site, "manual", p.Scope, textfmt::splitList(p.Paths), true, "");
}

void registerWPUpdateTestOps() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  opreg::Register<PointParams, WPSnapshot>({.Name = "testbed.wp.point", .Summary = "A WordPress restore point or export",
                                            .Method = "POST", .Path = "/v1/testbed/wp/point", .CLI = "testbed wp-point",
                                            .Mutates = true, .Unlocked = true},
                                           runPoint);
}

const opreg::TestbedRegistration reg("wpupdate", registerWPUpdateTestOps);

}  // namespace

}  // namespace kelvra::wpupdate
