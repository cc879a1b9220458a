#include "ssh/keys.hpp"

#include <unistd.h>

#include "account/tree.hpp"
#include "base/paths.hpp"
#include "state/store.hpp"

namespace kelvra::ssh {

std::string SSHKeysDir(std::string_view account) {
  return paths::Etc() + "/accounts/" + std::string(account) + "/sshkeys";
}

base::Error RemoveSSHKeys(std::string_view account) {
  if (auto ok = state::CheckName("account", account); !ok) return ok.error();
  if (base::Error err = account::removeTree(SSHKeysDir(account))) return err;
  (void)::rmdir((paths::Etc() + "/accounts/" + std::string(account)).c_str());
  return nullptr;
}

}  // namespace kelvra::ssh
