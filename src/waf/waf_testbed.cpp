// Test-bed operations for the firewall: one reconcileWAF pass over the node
// and its domains, and the engine checks the web reconcile runs. The bed runs
// Debian's nginx, whichever release the image holds, so before either runs
// the connector table learns a row for that release: the wrapper package the
// bed test builds for it. Registered only with KELVCTL_TESTBED_CLI set.
#include <cstdlib>

#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "waf/modsec3.hpp"
#include "waf/waf.hpp"

namespace kelvra::waf {

namespace {

struct NoParams {};
KV_RECORD(NoParams);

struct PassResult {
  bool Changed = false;
  bool Apache = false;
  bool Nginx = false;
};
KV_RECORD(PassResult, KV_FIELD(Changed, R"(json:"changed")"), KV_FIELD(Apache, R"(json:"apache")"),
          KV_FIELD(Nginx, R"(json:"nginx")"));

struct CheckResult {
  std::string ModSec2Check;
  bool ModSec2Running = false;
  std::string ModSec3Check;
  bool ModSec3Stale = false;
};
KV_RECORD(CheckResult, KV_FIELD(ModSec2Check, R"(json:"modsec2_check")"),
          KV_FIELD(ModSec2Running, R"(json:"modsec2_running")"), KV_FIELD(ModSec3Check, R"(json:"modsec3_check")"),
          KV_FIELD(ModSec3Stale, R"(json:"modsec3_stale")"));

// The row of the bed's nginx: "3.0.9+nginx<release>+kelvra1", the version
// the bed test gives its wrapper of Debian's connector module.
void learnBedConnector() {
  if (auto running = modsec3NginxVersion())
    modsec3Connectors.try_emplace(*running, "3.0.9+nginx" + *running + "+kelvra1");
}

base::Result<PassResult> pass(opreg::Ctx& ctx, const NoParams&) {
  learnBedConnector();
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto domains = state::ListDomains();
  if (!domains) return base::Fail(domains.error());
  WAFReport r = reconcileWAF(ctx, *node, *domains);
  if (r.err) return base::Fail(r.err);
  return PassResult{r.filesChanged, r.modsec2Switched, r.modsec3Switched};
}

base::Result<CheckResult> check(opreg::Ctx&, const NoParams&) {
  learnBedConnector();
  CheckResult out;
  if (base::Error err = modsec2Check()) out.ModSec2Check = err.Message();
  out.ModSec2Running = modsec2Running();
  if (base::Error err = modsec3CheckNginx()) out.ModSec3Check = err.Message();
  out.ModSec3Stale = modsec3Stale();
  return out;
}

void registerWAFTestOps() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  opreg::Register<NoParams, PassResult>(
      {.Name = "testbed.waf.reconcile", .Summary = "Run one firewall reconcile pass", .Method = "POST",
       .Path = "/v1/testbed/waf/reconcile", .CLI = "testbed waf-reconcile", .Mutates = true},
      pass);
  opreg::Register<NoParams, CheckResult>(
      {.Name = "testbed.waf.check", .Summary = "Run the engines' checks", .Method = "POST",
       .Path = "/v1/testbed/waf/check", .CLI = "testbed waf-check", .Mutates = true},
      check);
}

const opreg::TestbedRegistration reg("waf", registerWAFTestOps);

}  // namespace

}  // namespace kelvra::waf
