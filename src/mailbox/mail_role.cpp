/*
 * Loads the node record and hands it on only when it holds the mail role. The root variant checks
 * for root first, so a caller without it gets that error before any state is read.
 */
#include "mailbox/mail_role.hpp"

#include "opreg/failure.hpp"
#include "sys/host.hpp"

namespace kelvra::mailbox {

base::Result<state::NodeState> requireMailRole() {
  auto node = state::LoadNode();
  if (!node) return node;
  if (!node->HasRole("mail"))
    return base::Fail(opreg::Fail("role_required", "", "this node does not have the mail role (kelvctl role add mail)"));
  return node;
}

base::Result<state::NodeState> requireMailRoot() {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  return requireMailRole();
}

}  // namespace kelvra::mailbox
