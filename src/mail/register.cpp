#include "mail/register.hpp"

#include "base/fmt.hpp"
#include "firewall/desired.hpp"
#include "lifecycle/reconcile.hpp"
#include "mail/mail_gateway.hpp"
#include "mail/mail_relay.hpp"
#include "mail/webmail_forward.hpp"

namespace kelvra::mail {

namespace {

// Until the mail reconcile exists, a mail node's reconcile says so in a
// warning; the other steps of the node (accounts, sites, certificates) still
// converge.
base::Error mailStepNotBuilt(lifecycle::ReconcileInput& in) {
  in.ctx.Warnf("%s", "warning: the mail reconcile is not built yet");
  return nullptr;
}

base::Error nullClientStep(lifecycle::ReconcileInput& in) { return reconcileNullClient(in.ctx, in.node); }

}  // namespace

void registerFirewallHooks() {
  firewall::webmailDoorFor = [](const state::NodeState& node) { return webmailDoorFor(&node); };
  lifecycle::SetStep(lifecycle::Step::Mail, mailStepNotBuilt);
  lifecycle::SetStep(lifecycle::Step::NullClient, nullClientStep);
}

}  // namespace kelvra::mail
