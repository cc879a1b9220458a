// The web role's place in the node-wide reconcile.
#pragma once

namespace kelvra::web {

// Puts the web role's reconcile into its slot of the node-wide reconcile.
// Pure: stores a function, touches nothing.
void registerWebSteps();

// domain.add, domain.remove and domain.list.
void registerDomains();

// domain.docroot, domain.docroot.preview, domain.docroot.set and
// domain.docroot.revert.
void registerDocroot();

// domain.alias.add, domain.alias.remove, domain.alias.update and domain.alias.list.
void registerDomainAliases();

// domain.protect.list, domain.protect.add, domain.protect.remove,
// domain.protect.user.set and domain.protect.user.remove.
void registerProtected();

}  // namespace kelvra::web
