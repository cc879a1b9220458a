// Test-bed operations: the table checksums of a database, a WordPress
// restore point of a managed site in a scope the operations do not offer
// ("everything", "component"), and the
// database export with a shortened limit, so bed tests meet WP-CLI's runs
// and their time limit; and a copy of ~/launch/site into ~/launch/wpcopy with
// cp as an account, through the function the staging copies use
// (`testbed launch-wp --account <name>`), so a bed test sees where it runs.
// Registered only with KELVCTL_TESTBED_CLI set, like the other command-line
// test operations.
#include <cstdlib>

#include "base/duration.hpp"
#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"
#include "sys/account.hpp"
#include "textfmt/text.hpp"
#include "wp/runner.hpp"
#include "wp/sites.hpp"
#include "wpupdate/clone.hpp"
#include "wpupdate/points.hpp"
#include "wpupdate/sitecopy.hpp"
#include "wpupdate/tables.hpp"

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

struct TablesParams {
  std::string Database, Tables;
};
KV_RECORD(TablesParams, KV_FIELD(Database, R"~(json:"database" arg:"1" doc:"The database")~"),
          KV_FIELD(Tables, R"~(json:"tables" cli:"tables" doc:"Comma-separated tables (default: every base table)")~"));
struct TablesResult {
  std::vector<std::string> Tables;
  std::map<std::string, std::string> Sums;
};
KV_RECORD(TablesResult, KV_FIELD(Tables, R"(json:"tables")"), KV_FIELD(Sums, R"(json:"sums")"));

base::Result<TablesResult> runTables(opreg::Ctx&, const TablesParams& p) {
  auto tables = wpDatabaseTables(p.Database);
  if (!tables) return base::Fail(tables.error());
  auto sums = wpTableChecksums(p.Database, textfmt::splitList(p.Tables));
  if (!sums) return base::Fail(sums.error());
  return TablesResult{std::move(*tables), std::move(*sums)};
}

struct LaunchParams {
  std::string Account;
};
KV_RECORD(LaunchParams, KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"The account")~"));

struct Launched {
  std::string Said;
};
KV_RECORD(Launched, KV_FIELD(Said, R"~(json:"said")~"));

base::Result<Launched> runLaunch(opreg::Ctx&, const LaunchParams& p) {
  auto ids = sys::userIDs(p.Account);
  if (!ids) return base::Fail(ids.error());
  const std::string home = "/home/" + p.Account;
  const wpTreeOwner owner{ids->uid, ids->gid, home, p.Account};
  auto out = wpRunAsOwner(owner, "cp", {"-a", home + "/launch/site/.", home + "/launch/wpcopy/"});
  if (!out) return base::Fail(out.error());
  return Launched{*out};
}

void registerWPUpdateTestOps() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  // No name in the bed resolves to the node: the certificate attempt of a
  // clone gives up at once.
  setWPCertPauseForTesting(base::Duration(base::Duration::Millisecond));
  opreg::Register<PointParams, WPSnapshot>({.Name = "testbed.wp.point", .Summary = "A WordPress restore point or export",
                                            .Method = "POST", .Path = "/v1/testbed/wp/point", .CLI = "testbed wp-point",
                                            .Mutates = true, .Unlocked = true},
                                           runPoint);
  opreg::Register<TablesParams, TablesResult>({.Name = "testbed.wp.tables", .Summary = "Table checksums of a database",
                                               .Method = "GET", .Path = "/v1/testbed/wp/tables",
                                               .CLI = "testbed wp-tables"},
                                              runTables);
  opreg::Register<LaunchParams, Launched>({.Name = "testbed.launch.wp",
                                           .Summary = "Copies a tree as a WordPress site's owner",
                                           .Method = "POST", .Path = "/v1/testbed/launch/wp",
                                           .CLI = "testbed launch-wp", .Mutates = true, .Unlocked = true},
                                          runLaunch);
}

const opreg::TestbedRegistration reg("wpupdate", registerWPUpdateTestOps);

}  // namespace

}  // namespace kelvra::wpupdate
