#include "mail/register.hpp"

#include "firewall/desired.hpp"
#include "mail/webmail_forward.hpp"

namespace kelvra::mail {

void registerFirewallHooks() {
  firewall::webmailDoorFor = [](const state::NodeState& node) { return webmailDoorFor(&node); };
}

}  // namespace kelvra::mail
