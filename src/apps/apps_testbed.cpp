// Test-bed operation: the restore points' database dump and import of one
// database, run where the database server is, so bed tests meet the real
// mariadb-dump and mysql over the server's socket. Registered only with
// KELVCTL_TESTBED_CLI set, like the other command-line test operations.
#include <cstdlib>

#include "apps/snapshot.hpp"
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

void registerAppTestOps() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  opreg::Register<DBParams, DBResult>({.Name = "testbed.app.db", .Summary = "Dump or import one database",
                                       .Method = "POST", .Path = "/v1/testbed/app/db", .CLI = "testbed app-db",
                                       .Mutates = true, .Unlocked = true},
                                      runDB);
}

const opreg::TestbedRegistration reg("apps", registerAppTestOps);

}  // namespace

}  // namespace kelvra::apps
