/*
 * Plugs the mail code into the firewall, reconcile and doctor modules by filling their hooks, so
 * they reach it without naming it. The two step functions unpack the shared reconcile input into
 * the arguments each reconciler takes.
 */
#include "mail/register.hpp"

#include "advisor/doctor.hpp"
#include "base/fmt.hpp"
#include "firewall/desired.hpp"
#include "lifecycle/reconcile.hpp"
#include "mail/mail_gateway.hpp"
#include "mail/mail_reconcile.hpp"
#include "mail/mail_relay.hpp"
#include "mail/postfix_listen.hpp"
#include "mail/tools.hpp"
#include "mail/webmail_forward.hpp"

namespace kelvra::mail {

namespace {

base::Error mailStep(lifecycle::ReconcileInput& in) {
  return reconcileMail(in.ctx, in.node, in.domains, in.accountMap);
}

base::Error nullClientStep(lifecycle::ReconcileInput& in) { return reconcileNullClient(in.ctx, in.node); }

}  // namespace

void registerFirewallHooks() {
  firewall::webmailDoorFor = [](const state::NodeState& node) { return webmailDoorFor(&node); };
  firewall::relayDoorFor = [](const state::NodeState& node) { return relayDoorFor(&node); };
  // postsrsdSpeaks1 is called each time the hook runs, not once at registration, so its answer is
  // not kept from one call to the next.
  firewall::srsDoorFor = [](const state::NodeState& node) { return srsDoorFor(&node, postsrsdSpeaks1()); };
  lifecycle::SetStep(lifecycle::Step::Mail, mailStep);
  lifecycle::SetStep(lifecycle::Step::NullClient, nullClientStep);
  advisor::doctorHooks().mail = checkMailListeners;
}

}  // namespace kelvra::mail
