// Test-bed operations: the restore points' database dump and import of one
// database, and restore points of an installation of the test-only fixture
// recipe whose record names a database (set up, take, list, and app.restore
// itself), run where the database server is, so bed tests meet the real
// dump program and client over the server's socket. Registered only with
// KELVCTL_TESTBED_CLI set, like the other command-line test operations.
#include <sys/stat.h>

#include <cstdlib>

#include "appengine/checks.hpp"
#include "apps/fixture_testing.hpp"
#include "apps/ops.hpp"
#include "apps/snapshot.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "textfmt/text.hpp"
#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"

namespace kelvra::apps {

namespace {

// File is written by a dump and read by an import, so a test can feed one run's output to the
// next.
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

// Any action other than "dump" takes the import branch, so the enum on the field is what keeps the
// choice to two. Only the import is handed ctx. On success the result echoes the action, and on
// error nothing but the error comes back.
base::Result<DBResult> runDB(opreg::Ctx& ctx, const DBParams& p) {
  base::Error err =
      p.Action == "dump" ? appDumpDatabase(p.Database, p.File) : appImportDatabase(ctx, p.Database, p.File);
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

// Points holds the single new point after a take and everything found after a list. Text gathers
// the log lines of whichever action ran, and for a restore its report follows them.
struct PointResult {
  std::vector<AppSnapshot> Points;
  std::string Text;
};
KV_RECORD(PointResult, KV_FIELD(Points, R"~(json:"points")~"), KV_FIELD(Text, R"~(json:"text")~"));

// bob's shop.test holds the fixture "phpbb" in forum/ and in its root, on
// the PHP 8.2 the bed has.
base::Error setUpPoints(const std::string& database) {
  // Node, account and domain are saved in this order before the fixtures are placed, and the first
  // failed save ends the setup with what was already written left in place.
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
  // Only a placeholder goes to the interpreter's path: an empty file with the execute bits set.
  if (auto r = base::WriteFileAtomic("/opt/kelvra/php/82/bin/php", "", 0755, {}); !r) return r.error();
  // Two copies of one application get different versions, 3.3.11 in forum/ and 3.3.10 in the root,
  // so a test can tell which one it is looking at.
  testing::PlaceFixtureApp(d.Docroot() + "/forum", "phpbb", "3.3.11");
  testing::PlaceFixtureApp(d.Docroot(), "phpbb", "3.3.10");
  opreg::Ctx ctx{.Actor = "cli"};
  // The scan has to come after both placements and before the registry update, because the lookup
  // below fails the setup when there is no record for the forum.
  if (auto r = appScan(ctx, {}); !r) return r.error();
  return appRegistryUpdate([&](AppRegistry& reg) -> base::Result<bool> {
    AppRecord* rec = reg.Get("phpbb:shop.test/forum");
    if (!rec) return base::Fail(base::New("the forum was not attached"));
    // Only the forum's record is given the database; the copy in the root keeps whatever the scan
    // recorded for it.
    rec->Database = database;
    return true;
  });
}

base::Result<PointResult> runPoint(opreg::Ctx& c, const PointParams& p) {
  // The fixture recipe is put in place before the action is looked at, so every action works with
  // it and not just setup.
  testing::UseRecipes({testing::Fixture({.Slug = "phpbb", .Name = "phpBB", .NeedsDB = true})});
  // Log is replaced on a copy, which leaves the caller's context as it was. The lambda holds a
  // reference to out, so this copy must not be used once the function has returned. A failing
  // action returns only its error, and the lines collected so far are dropped with out.
  opreg::Ctx ctx = c;
  PointResult out;
  ctx.Log = [&out](const std::string& l) { out.Text += l + "\n"; };
  if (p.Action == "setup") {
    if (base::Error err = setUpPoints(p.Database)) return base::Fail(err);
    return out;
  }
  if (p.Action == "restore") {
    // Database goes through as the text given, whereas take below reduces it to a bool that is
    // true only for exactly "on".
    auto r = appRestore(ctx, {.Snapshot = p.Snapshot, .Instance = p.Instance, .Database = p.Database});
    if (!r) return base::Fail(r.error());
    out.Text += r->Text();
    return out;
  }
  if (p.Action == "take") {
    auto rec = appFindInstance(p.Instance);
    if (!rec) return base::Fail(rec.error());
    // Two failures are kept apart here: the lookup itself going wrong, and a lookup that worked
    // but found no record.
    if (!*rec) return base::Fail(base::New("no such installation"));
    auto inst = appOpenInstance(ctx, **rec);
    if (!inst) return base::Fail(inst.error());
    AppSnapshotSpec spec{.Database = p.Database == "on"};
    // Without paths the spec keeps its default for them instead of receiving an empty list from
    // the split.
    if (!p.Paths.empty()) spec.Paths = textfmt::splitList(p.Paths);
    auto snap = appTakeSnapshot(ctx, *inst, spec, "manual", "");
    if (!snap) return base::Fail(snap.error());
    out.Points.push_back(*snap);
    return out;
  }
  // Every action not handled above ends up here, which with the declared enum means "list".
  auto list = ListAppSnapshots(p.Instance);
  if (!list) return base::Fail(list.error());
  out.Points = std::move(*list);
  return out;
}

// The post-change checks from inside the bed: "baseline" probes each URL
// and keeps the probes in a file; "after" probes them again and judges them
// against that file; "settled" is one settled probe of the first URL.
struct ProbeParams {
  std::string Action, URLs, File, Markers;
};
KV_RECORD(ProbeParams, KV_FIELD(Action, R"~(json:"action" arg:"1" enum:"baseline,after,settled" doc:"What to do")~"),
          KV_FIELD(URLs, R"~(json:"urls" cli:"urls" doc:"Comma-separated URLs")~"),
          KV_FIELD(File, R"~(json:"file" cli:"file" doc:"Where the baseline is kept")~"),
          KV_FIELD(Markers, R"~(json:"markers" cli:"markers" doc:"after: comma-separated error-page markers")~"));

// This is both the row shown to the caller and the format of the baseline file, so a renamed JSON
// key makes baselines saved earlier unreadable as intended.
struct ProbeRow {
  std::string URL;
  int64_t Status = 0, Millis = 0, Length = 0;
  std::string Body, Err;
};
KV_RECORD(ProbeRow, KV_FIELD(URL, R"~(json:"url")~"), KV_FIELD(Status, R"~(json:"status")~"),
          KV_FIELD(Millis, R"~(json:"millis")~"), KV_FIELD(Length, R"~(json:"length")~"),
          KV_FIELD(Body, R"~(json:"body")~"), KV_FIELD(Err, R"~(json:"err")~"));

// HTTP and DOM are filled by "after" alone and stay empty for the other two actions.
struct ProbeResult {
  std::vector<ProbeRow> Probes;
  std::string HTTP, DOM;  // "<status>: <detail>"
};
KV_RECORD(ProbeResult, KV_FIELD(Probes, R"~(json:"probes")~"), KV_FIELD(HTTP, R"~(json:"http")~"),
          KV_FIELD(DOM, R"~(json:"dom")~"));

ProbeRow rowOf(const appengine::appProbeResult& p) {
  return {p.URL, p.Status, p.Millis, p.Length, p.Body, p.Err};
}
// The inverse of rowOf, needed because the verdict functions take the engine's type and not the
// stored row. Status is narrowed back to the int it came from.
appengine::appProbeResult probeOf(const ProbeRow& r) {
  return {.URL = r.URL, .Status = static_cast<int>(r.Status), .Millis = r.Millis, .Length = r.Length, .Body = r.Body,
          .Err = r.Err};
}

base::Result<ProbeResult> runProbe(opreg::Ctx&, const ProbeParams& p) {
  const std::vector<std::string> urls = textfmt::splitList(p.URLs);
  ProbeResult out;
  if (p.Action == "settled") {
    // front() on an empty vector is undefined behaviour, so an empty list has to be turned away
    // first.
    if (urls.empty()) return base::Fail(base::New("no URL"));
    out.Probes.push_back(rowOf(appengine::appSettledProbe(urls.front())));
    return out;
  }
  if (p.Action == "baseline") {
    for (const std::string& u : urls) out.Probes.push_back(rowOf(appengine::appFetch(u)));
    // The file receives exactly the rows that are returned, as a JSON array readable by its owner
    // only.
    if (auto r = base::WriteFileAtomic(p.File, base::ToJSON(out.Probes), 0600); !r) return base::Fail(r.error());
    return out;
  }
  auto saved = base::ReadFile(p.File);
  if (!saved) return base::Fail(saved.error());
  std::vector<ProbeRow> rows;
  if (auto r = base::UnmarshalJSON(*saved, rows); !r) return base::Fail(r.error());
  std::vector<appengine::appProbeResult> baseline;
  std::map<std::string, appengine::appProbeResult> after;
  // The URLs come from the saved rows, not from the urls parameter, so both sides cover the same
  // pages. A URL saved twice is fetched twice and gives two baseline entries, but after keeps only
  // the later probe.
  for (const ProbeRow& r : rows) {
    baseline.push_back(probeOf(r));
    appengine::appProbeResult now = appengine::appFetch(r.URL);
    out.Probes.push_back(rowOf(now));
    after[r.URL] = now;
  }
  appengine::appHTTPVerdictResult http = appengine::appHTTPVerdict(baseline, after);
  appengine::appVerdict dom = appengine::appDOMVerdict(baseline, after, textfmt::splitList(p.Markers));
  out.HTTP = http.Status + ": " + http.Detail;
  out.DOM = dom.Status + ": " + dom.Detail;
  return out;
}

void registerAppTestOps() {
  // Unset and empty both mean off. Any other value registers the operations, even "0".
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  opreg::Register<DBParams, DBResult>({.Name = "testbed.app.db", .Summary = "Dump or import one database",
                                       .Method = "POST", .Path = "/v1/testbed/app/db", .CLI = "testbed app-db",
                                       .Mutates = true, .Unlocked = true},
                                      runDB);
  opreg::Register<PointParams, PointResult>({.Name = "testbed.app.point", .Summary = "Restore points of a fixture installation",
                                             .Method = "POST", .Path = "/v1/testbed/app/point", .CLI = "testbed app-point",
                                             .Mutates = true, .Unlocked = true},
                                            runPoint);
  opreg::Register<ProbeParams, ProbeResult>({.Name = "testbed.app.probe", .Summary = "Probes and verdicts of URLs",
                                             .Method = "POST", .Path = "/v1/testbed/app/probe", .CLI = "testbed app-probe",
                                             .Mutates = true, .Unlocked = true},
                                            runProbe);
}

// Constructing this namespace-scope constant hands the function over during static initialisation,
// so no other code here has to call it.
const opreg::TestbedRegistration reg("apps", registerAppTestOps);

}  // namespace

}  // namespace kelvra::apps
