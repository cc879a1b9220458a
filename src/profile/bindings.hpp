// Role bindings: what on the node still depends on a role a profile switch
// would take away (websites, mail domains and mailboxes, customer databases,
// zones, FTP logins, the backup repository). Any binding refuses the switch,
// and so does a binding that cannot be established. Nothing is written here.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "state/node.hpp"

namespace kelvra::profile {

struct ProfileBinding {
  std::string Role;
  std::string Kind;  // domain, mailbox, database, zone, ftp-login, repository
  std::string Name;
  std::string Account;
  std::string Release;  // the command line that frees it

  // "%-9s %-8s %-38s %s" of role, kind, name (with " (account %s)") and
  // release; never cut.
  std::string String() const;
};
KV_RECORD(ProfileBinding, KV_FIELD(Role, R"(json:"role")"), KV_FIELD(Kind, R"(json:"kind")"),
          KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Account, R"(json:"account,omitempty")"),
          KV_FIELD(Release, R"(json:"release")"));

// The bindings of one role; an error when they cannot be established.
base::Result<std::vector<ProfileBinding>> bindingsForRole(const state::NodeState& node, const std::string& role);
// The refusal of a switch to `profile` that `blocking` (never empty) stands
// in the way of: profile_bindings on the field "profile".
base::Error blockedByBindings(const std::string& profile, const std::vector<ProfileBinding>& blocking);

// "", "a", "a and b", "a, b and c".
std::string andList(const std::vector<std::string>& items);
// "2 domain, 4 mailbox in total": each distinct kind, sorted.
std::string countByKind(const std::vector<ProfileBinding>& bindings);

}  // namespace kelvra::profile
