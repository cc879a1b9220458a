#include "ssh/register.hpp"

#include "account/removal.hpp"
#include "ssh/keys.hpp"

namespace kelvra::ssh {

void registerAccountHooks() { account::removalSteps().SSHKeys = &RemoveSSHKeys; }

}  // namespace kelvra::ssh
