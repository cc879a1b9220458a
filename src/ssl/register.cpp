/*
 * Wires the certificate subsystem into the program: registerSSL runs the registration functions
 * one after another, and registerSSLSteps gives the lifecycle code two small adapters that unpack
 * a ReconcileInput into the arguments the certificate functions take.
 */
#include "ssl/register.hpp"

#include "lifecycle/reconcile.hpp"
#include "ssl/ca_ops.hpp"
#include "ssl/dns.hpp"
#include "ssl/hostname.hpp"
#include "ssl/ops.hpp"
#include "ssl/renew.hpp"
#include "ssl/testca.hpp"

namespace kelvra::ssl {

namespace {

base::Error testCAStep(lifecycle::ReconcileInput& in) { return syncTestCAAnchor(in.ctx, in.node); }

bool hostnameStep(lifecycle::ReconcileInput& in) { return ensureHostnameCert(in.ctx, in.node, in.domains); }

}  // namespace

void registerSSL() {
  registerDNS01();
  registerSSLList();
  registerSSLIssue();
  registerSSLRenew();
  registerCAOps();
  registerTestCAOps();
  registerSSLInstall();
}

void registerSSLSteps() {
  lifecycle::SetStep(lifecycle::Step::TestCAAnchor, testCAStep);
  lifecycle::SetHostnameCertStep(hostnameStep);
}

}  // namespace kelvra::ssl
