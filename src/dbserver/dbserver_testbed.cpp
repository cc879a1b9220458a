// Test-bed operations: installEngine for the engine and series of the node
// record on disk, and the MariaDB upgrade check and step, so tests in the
// daemon test bed drive them against real systemd, dpkg and MariaDB. Registered only with
// KELVCTL_TESTBED_CLI set, like the other command-line test operations.
#include <cstdlib>
#include <tuple>

#include "dbserver/engine.hpp"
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
}

const opreg::TestbedRegistration reg("dbserver", registerDBServerTestOps);

}  // namespace

}  // namespace kelvra::dbserver
