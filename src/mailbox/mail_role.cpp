#include "mailbox/mail_role.hpp"

#include "opreg/failure.hpp"

namespace kelvra::mailbox {

base::Result<state::NodeState> requireMailRole() {
  auto node = state::LoadNode();
  if (!node) return node;
  if (!node->HasRole("mail"))
    return base::Fail(opreg::Fail("role_required", "", "this node does not have the mail role (kelvctl role add mail)"));
  return node;
}

}  // namespace kelvra::mailbox
