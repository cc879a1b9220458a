#pragma once

namespace kelvra::mail {

// Puts the webmail's private door into the firewall model.
void registerFirewallHooks();

}  // namespace kelvra::mail
