// Test-bed operations: one node-wide reconcile of the node record on disk,
// and the serving probe of its provider, so tests in the daemon test bed
// drive the web role against real daemons.
// Registered only with KELVCTL_TESTBED_CLI set, like the other command-line
// test operations, so other tests see the test-bed binary unchanged.
#include <cstdlib>

#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"
#include "state/node.hpp"
#include "web/webserver_switch.hpp"

namespace kelvra::web {

namespace {

struct ReconcileParams {
  std::string Note;
};
KV_RECORD(ReconcileParams, KV_FIELD(Note, R"(json:"note,omitempty" cli:"note" doc:"Free text, ignored")"));

struct ReconcileResult {
  std::string Result;
};
KV_RECORD(ReconcileResult, KV_FIELD(Result, R"(json:"result")"));

base::Result<ReconcileResult> reconcileNode(opreg::Ctx& c, const ReconcileParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (base::Error err = lifecycle::reconcile(c, *node)) return base::Fail(err);
  return ReconcileResult{"converged"};
}

base::Result<ReconcileResult> probeServing(opreg::Ctx&, const ReconcileParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (base::Error err = webserverServing(*node)) return base::Fail(err);
  return ReconcileResult{"serving"};
}

void registerWebTestOps() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  opreg::Register<ReconcileParams, ReconcileResult>(
      {.Name = "testbed.web.reconcile", .Summary = "Run the node-wide reconcile once", .Method = "POST",
       .Path = "/v1/testbed/web/reconcile", .CLI = "testbed web-reconcile", .Mutates = true},
      reconcileNode);
  opreg::Register<ReconcileParams, ReconcileResult>(
      {.Name = "testbed.web.serving", .Summary = "Probe whether the node's web server serves", .Method = "GET",
       .Path = "/v1/testbed/web/serving", .CLI = "testbed web-serving"},
      probeServing);
}

const opreg::TestbedRegistration reg("web", registerWebTestOps);

}  // namespace

}  // namespace kelvra::web
