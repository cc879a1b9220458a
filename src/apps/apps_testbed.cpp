// Test-bed operations: the restore points' database dump and import of one
// database, and restore points of an installation of the test-only fixture
// recipe whose record names a database (set up, take, list, and app.restore
// itself), run where the database server is, so bed tests meet the real
// mariadb-dump and mysql over the server's socket. Registered only with
// KELVCTL_TESTBED_CLI set, like the other command-line test operations.
#include <sys/stat.h>

#include <cstdlib>

#include "apps/fixture_testing.hpp"
#include "apps/ops.hpp"
#include "apps/snapshot.hpp"
#include "base/files.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "textfmt/text.hpp"
#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"

namespace kelvra::apps {

namespace {

struct DBParams {
  std::string Action, Database, File;
};
KV_RECORD(DBParams, KV_FIELD(Action, R"~(json:"action" arg:"1" enum:"dump,import" doc:"dump or import")~"),
          KV_FIELD(Database, R"~(json:"database" cli:"database" doc:"Database")~"),
          KV_FIELD(File, R"~(json:"file" cli:"file" doc:"The gzipped dump")~"));

struct DBResult {
  std::string Done;
};
KV_RECORD(DBResult, KV_FIELD(Done, R"~(json:"done")~"));

base::Result<DBResult> runDB(opreg::Ctx&, const DBParams& p) {
  base::Error err = p.Action == "dump" ? appDumpDatabase(p.Database, p.File) : appImportDatabase(p.Database, p.File);
  if (err) return base::Fail(err);
  return DBResult{p.Action};
}

struct PointParams {
  std::string Action, Instance, Database, Snapshot, Paths;
};
KV_RECORD(PointParams, KV_FIELD(Action, R"~(json:"action" arg:"1" enum:"setup,take,list,restore" doc:"What to do")~"),
          KV_FIELD(Instance, R"~(json:"instance" cli:"instance" doc:"Installation id")~"),
          KV_FIELD(Database, R"~(json:"database" cli:"database" doc:"setup: the database to record; take/restore: on or off")~"),
          KV_FIELD(Snapshot, R"~(json:"snapshot" cli:"snapshot" doc:"Restore point id")~"),
          KV_FIELD(Paths, R"~(json:"paths" cli:"paths" doc:"take: the comma-separated paths to copy")~"));

struct PointResult {
  std::vector<AppSnapshot> Points;
  std::string Text;
};
KV_RECORD(PointResult, KV_FIELD(Points, R"~(json:"points")~"), KV_FIELD(Text, R"~(json:"text")~"));

// bob's shop.test holds the fixture "phpbb" in forum/ and in its root, on
// the PHP 8.2 the bed has.
base::Error setUpPoints(const std::string& database) {
  state::NodeState node;
  node.Hostname = "node1.bed.test";
  node.Webserver = "nginx";
  if (auto r = node.Save(); !r) return r.error();
  state::Account a;
  a.Username = "bob";
  if (auto r = a.Save(); !r) return r.error();
  state::Domain d;
  d.Name = "shop.test";
  d.Account = "bob";
  d.PHP = "82";
  if (auto r = d.Save(); !r) return r.error();
  if (base::Error err = base::MkdirAll("/opt/kelvra/php/82/bin", 0755)) return err;
  if (auto r = base::WriteFileAtomic("/opt/kelvra/php/82/bin/php", "", 0755, {}); !r) return r.error();
  testing::PlaceFixtureApp(d.Docroot() + "/forum", "phpbb", "3.3.11");
  testing::PlaceFixtureApp(d.Docroot(), "phpbb", "3.3.10");
  opreg::Ctx ctx{.Actor = "cli"};
  if (auto r = appScan(ctx, {}); !r) return r.error();
  return appRegistryUpdate([&](AppRegistry& reg) -> base::Result<bool> {
    AppRecord* rec = reg.Get("phpbb:shop.test/forum");
    if (!rec) return base::Fail(base::New("the forum was not attached"));
    rec->Database = database;
    return true;
  });
}

base::Result<PointResult> runPoint(opreg::Ctx& c, const PointParams& p) {
  testing::UseRecipes({testing::Fixture({.Slug = "phpbb", .Name = "phpBB", .NeedsDB = true})});
  opreg::Ctx ctx = c;
  PointResult out;
  ctx.Log = [&out](const std::string& l) { out.Text += l + "\n"; };
  if (p.Action == "setup") {
    if (base::Error err = setUpPoints(p.Database)) return base::Fail(err);
    return out;
  }
  if (p.Action == "restore") {
    auto r = appRestore(ctx, {.Snapshot = p.Snapshot, .Instance = p.Instance, .Database = p.Database});
    if (!r) return base::Fail(r.error());
    out.Text += r->Text();
    return out;
  }
  if (p.Action == "take") {
    auto rec = appFindInstance(p.Instance);
    if (!rec) return base::Fail(rec.error());
    if (!*rec) return base::Fail(base::New("no such installation"));
    auto inst = appOpenInstance(ctx, **rec);
    if (!inst) return base::Fail(inst.error());
    AppSnapshotSpec spec{.Database = p.Database == "on"};
    if (!p.Paths.empty()) spec.Paths = textfmt::splitList(p.Paths);
    auto snap = appTakeSnapshot(ctx, *inst, spec, "manual", "");
    if (!snap) return base::Fail(snap.error());
    out.Points.push_back(*snap);
    return out;
  }
  auto list = ListAppSnapshots(p.Instance);
  if (!list) return base::Fail(list.error());
  out.Points = std::move(*list);
  return out;
}

void registerAppTestOps() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  opreg::Register<DBParams, DBResult>({.Name = "testbed.app.db", .Summary = "Dump or import one database",
                                       .Method = "POST", .Path = "/v1/testbed/app/db", .CLI = "testbed app-db",
                                       .Mutates = true, .Unlocked = true},
                                      runDB);
  opreg::Register<PointParams, PointResult>({.Name = "testbed.app.point", .Summary = "Restore points of a fixture installation",
                                             .Method = "POST", .Path = "/v1/testbed/app/point", .CLI = "testbed app-point",
                                             .Mutates = true, .Unlocked = true},
                                            runPoint);
}

const opreg::TestbedRegistration reg("apps", registerAppTestOps);

}  // namespace

}  // namespace kelvra::apps
