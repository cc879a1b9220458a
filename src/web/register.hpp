// The web role's place in the node-wide reconcile.
#pragma once

namespace kelvra::web {

// Puts the web role's reconcile into its slot of the node-wide reconcile.
// Pure: stores a function, touches nothing.
void registerWebSteps();

// domain.add, domain.remove and domain.list.
void registerDomains();

}  // namespace kelvra::web
