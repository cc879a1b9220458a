#pragma once

namespace kelvra::mail {

// mail.gateway.show, set, clear and plan.
void registerMailGateway();
// mail.smarthost.show, set and clear.
void registerMailSmarthost();
// mail.relay.list, add and remove.
void registerMailRelay();
// mail.relayhost.show, set and clear.
void registerMailRelayhost();
// maillist.list, show, add, set, remove, members, subscribe, unsubscribe,
// moderation, approve and reject.
void registerMailLists();
// mailbox.spam.show and set; mailbox.senders.list, add and remove.
void registerMailSpam();
// alias.list, add and remove.
void registerAliases();
// autoresponder.list, show, set and clear.
void registerAutoresponders();
// mail.limits.show, set and hits.
void registerMailLimits();
// The webmail's private door in the firewall model, and the mail step of
// the node-wide reconcile.
void registerFirewallHooks();

}  // namespace kelvra::mail
