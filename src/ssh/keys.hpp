// Managed SSH keys of hosting accounts, stored under
// /etc/kelvra/accounts/<account>/sshkeys.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::ssh {

// /etc/kelvra/accounts/<account>/sshkeys.
std::string SSHKeysDir(std::string_view account);

// Deletes the account's key store with everything in it (never following a
// link), then the account's directory when that is left empty (a failure of
// that second step is ignored).
base::Error RemoveSSHKeys(std::string_view account);

}  // namespace kelvra::ssh
