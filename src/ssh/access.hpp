// The SSH access file /etc/kelvra/rendered/ssh/access: what each account
// may do over SSH, read by the session cage script and the restricted login
// shell. Comment lines, then one line per account, sorted by user name:
// "<user>:<off|sftp|shell>:<yes|no caged>:<shell>".
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/node.hpp"

namespace kelvra::ssh {

// The file's text for these accounts.
std::string renderSSHAccess(const state::NodeState& node, const std::vector<state::Account>& accounts);

// The SSH step of the node reconcile: writes the access file (0644) when it
// differs.
base::Error reconcileSSH(opreg::Ctx& ctx, const state::NodeState& node, const std::vector<state::Account>& accounts);

}  // namespace kelvra::ssh
