// The SSH access map /etc/kelvra/rendered/ssh/access: what each hosting
// account may do over SSH, read by the restricted login shell before every
// session. Comment lines, then one line per account sorted by user name:
// "<user>:<off|sftp|shell>:<yes|no caged>:<shell>". The reader takes the
// first line that begins with the user name and a colon, so an account whose
// shell holds a control character (a line feed would forge a line for
// another account) is left out, and its sessions are refused.
//
// reconcileSSH writes the map and every account's managed authorized_keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/node.hpp"

namespace kelvra::ssh {

inline constexpr std::string_view kSSHAccessMap = "/etc/kelvra/rendered/ssh/access";

// Whether a shell can stand in the map: no character below 32 or 127.
bool shellFitsMap(std::string_view shell);
// The map's text for these accounts.
std::string renderSSHAccess(const state::NodeState& node, const std::vector<state::Account>& accounts);

// The account SSH step of the node reconcile: the map (0644, written when it
// differs; its error stops the step), then each account's authorized_keys,
// whose failures are warnings.
base::Error reconcileSSH(const opreg::Ctx* ctx, const state::NodeState& node,
                         const std::vector<state::Account>& accounts);

}  // namespace kelvra::ssh
