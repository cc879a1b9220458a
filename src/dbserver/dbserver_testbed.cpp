// Test-bed operations: installEngine for the engine and series of the node
// record on disk, the MariaDB upgrade check and step, the tuner's apply with
// what a failure carries beside it, and the node store's
// install, configuration, wait, ensure, read and dump (--query dry-run: a dry run), so tests in the daemon test
// bed drive them against real systemd, dpkg, MariaDB and PostgreSQL. Registered only with
// KELVCTL_TESTBED_CLI set, like the other command-line test operations.
#include <cstdlib>
#include <tuple>

#include "base/paths.hpp"
#include "dbserver/engine.hpp"
#include "dbserver/nodestore.hpp"
#include "dbserver/nodestore_backup.hpp"
#include "dbserver/tuner.hpp"
#include "opreg/failure.hpp"
#include "dbserver/upgrade.hpp"
#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"
#include "state/db.hpp"
#include "state/node.hpp"

namespace kelvra::dbserver {

namespace {

struct InstallParams {
  std::string Note;
};
KV_RECORD(InstallParams, KV_FIELD(Note, R"(json:"note,omitempty" cli:"note" doc:"Free text, ignored")"));

struct InstallResult {
  std::string Result;
};
KV_RECORD(InstallResult, KV_FIELD(Result, R"(json:"result")"));

base::Result<InstallResult> installNodeEngine(opreg::Ctx& c, const InstallParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (base::Error err = installEngine(c, *node, state::DBSpec(*node))) return base::Fail(err);
  return InstallResult{"installed"};
}

struct UpgradeParams {
  bool Run = false;
  bool DryRun = false;
};
KV_RECORD(UpgradeParams, KV_FIELD(Run, R"(json:"run" cli:"run" default:"false" doc:"Run the maintenance step")"),
          KV_FIELD(DryRun, R"(json:"dry_run" cli:"dry-run" default:"false" doc:"As a dry run")"));

struct UpgradeResult {
  int64_t State = 0;
  std::string Detail;
  bool Upgraded = false;
  std::string Problem;
};
KV_RECORD(UpgradeResult, KV_FIELD(State, R"(json:"state")"), KV_FIELD(Detail, R"(json:"detail")"),
          KV_FIELD(Upgraded, R"(json:"upgraded")"), KV_FIELD(Problem, R"(json:"problem")"));

// The upgrade check, or with --run the maintenance step and then the check.
base::Result<UpgradeResult> upgradeNode(opreg::Ctx& c, const UpgradeParams& p) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  UpgradeResult out;
  if (p.Run) std::tie(out.Upgraded, out.Problem) = maintenanceDBUpgrade(c, &*node, p.DryRun);
  upgradeCheck check = checkMariaDBUpgrade(&*node);
  out.State = check.State;
  out.Detail = check.Detail;
  return out;
}

struct StoreParams {
  std::string Role;
  std::string Query;
  bool Write = false;
  std::string Timeout;
};
KV_RECORD(StoreParams, KV_FIELD(Role, R"(json:"role,omitempty" cli:"role" doc:"Role and database")"),
          KV_FIELD(Query, R"(json:"query,omitempty" cli:"query" doc:"Query to read")"),
          KV_FIELD(Write, R"(json:"write" cli:"write" default:"false" doc:"Grant writing")"),
          KV_FIELD(Timeout, R"(json:"timeout,omitempty" cli:"timeout" doc:"Wait this long")"));

base::Result<InstallResult> storeStep(std::string_view step, opreg::Ctx& c, const StoreParams& p) {
  auto done = [](base::Error err) -> base::Result<InstallResult> {
    if (err) return base::Fail(err);
    return InstallResult{"ok"};
  };
  if (step == "install") return done(storeInstall([&](const std::string& l) { c.Logf("%s", l); }));
  if (step == "conf") return done(storeWriteConf());
  if (step == "wait") {
    auto d = base::ParseDuration(p.Timeout);
    if (!d) return base::Fail(d.error());
    return done(storeWait(*d));
  }
  if (step == "dump") {
    auto node = state::LoadNode();
    if (!node) return base::Fail(node.error());
    return done(dumpNodeStore(c, *node, p.Query == "dry-run"));
  }
  if (step == "read") {
    auto r = psqlRead(p.Role, p.Query);
    if (!r) return base::Fail(r.error());
    return InstallResult{*r};
  }
  // ensure: the schema owner's order, without a schema.
  std::string file = p.Role == "kelvra_mail" ? "mail-db.pass" : "dns-db.pass";
  auto pw = storePassword(paths::Secrets() + "/" + file);
  if (!pw) return base::Fail(pw.error());
  if (base::Error err = storeEnsureRole(p.Role, *pw)) return base::Fail(err);
  if (base::Error err = storeEnsureDatabase(p.Role, "postgres")) return base::Fail(err);
  auto log = [&](const std::string& l) { c.Logf("%s", l); };
  return done(p.Write ? storeGrantWrite(p.Role, p.Role, log) : storeGrantReadOnly(p.Role, p.Role, log));
}

// db.tuner.apply's outcome as one answer: the failure's code and message, and
// the result, also the one a failure carries.
struct TunerOutcome {
  std::string Code;
  std::string Message;
  bool HasResult = false;
  DBTunerApplyResult Result;
};
KV_RECORD(TunerOutcome, KV_FIELD(Code, R"(json:"code")"), KV_FIELD(Message, R"(json:"message")"),
          KV_FIELD(HasResult, R"(json:"has_result")"), KV_FIELD(Result, R"(json:"result")"));

base::Result<TunerOutcome> tunerApply(opreg::Ctx& c, const DBTunerApplyParams& p) {
  auto r = dbTunerApply(c, p);
  if (r) return TunerOutcome{.HasResult = true, .Result = *r};
  TunerOutcome out{.Message = r.error().Message()};
  if (const auto* f = base::As<opreg::Failure>(r.error())) out.Code = f->Code;
  if (const DBTunerApplyResult* res = dbTunerResultOf(r.error())) {
    out.HasResult = true;
    out.Result = *res;
  }
  return out;
}

void registerDBServerTestOps() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  opreg::Register<InstallParams, InstallResult>(
      {.Name = "testbed.db.install", .Summary = "Install the node's database engine", .Method = "POST",
       .Path = "/v1/testbed/db/install", .CLI = "testbed db-install", .Mutates = true},
      installNodeEngine);
  opreg::Register<UpgradeParams, UpgradeResult>(
      {.Name = "testbed.db.upgrade", .Summary = "Check, or run, the MariaDB upgrade step", .Method = "POST",
       .Path = "/v1/testbed/db/upgrade", .CLI = "testbed db-upgrade", .Mutates = true},
      upgradeNode);
  opreg::Register<DBTunerApplyParams, TunerOutcome>(
      {.Name = "testbed.db.tuner.apply", .Summary = "Apply the tuner's recommendation, reporting any failure",
       .Method = "POST", .Path = "/v1/testbed/db/tuner/apply", .CLI = "testbed db-tuner-apply", .Mutates = true},
      tunerApply);
  for (const char* step : {"install", "conf", "wait", "read", "ensure", "dump"}) {
    std::string name(step);
    opreg::Register<StoreParams, InstallResult>(
        {.Name = "testbed.store." + name, .Summary = "Node store step " + name, .Method = "POST",
         .Path = "/v1/testbed/store/" + name, .CLI = "testbed store-" + name, .Mutates = true},
        [name](opreg::Ctx& c, const StoreParams& p) { return storeStep(name, c, p); });
  }
}

const opreg::TestbedRegistration reg("dbserver", registerDBServerTestOps);

}  // namespace

}  // namespace kelvra::dbserver
