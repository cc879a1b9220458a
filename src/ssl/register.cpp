#include "ssl/register.hpp"

#include "lifecycle/reconcile.hpp"
#include "ssl/ca_ops.hpp"
#include "ssl/testca.hpp"

namespace kelvra::ssl {

namespace {

base::Error testCAStep(lifecycle::ReconcileInput& in) { return syncTestCAAnchor(in.ctx, in.node); }

}  // namespace

void registerSSL() {
  // ssl.list, ssl.issue and ssl.renew come first, ssl.install last, as
  // their handlers land.
  registerCAOps();
  registerTestCAOps();
}

void registerSSLSteps() { lifecycle::SetStep(lifecycle::Step::TestCAAnchor, testCAStep); }

}  // namespace kelvra::ssl
