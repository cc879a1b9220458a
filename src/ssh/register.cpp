#include "ssh/register.hpp"

#include "account/removal.hpp"
#include "lifecycle/reconcile.hpp"
#include "ssh/access.hpp"
#include "ssh/keys.hpp"

namespace kelvra::ssh {

void registerAccountHooks() { account::removalSteps().SSHKeys = &RemoveSSHKeys; }

void registerSSHSteps() {
  lifecycle::SetStep(lifecycle::Step::SSH, [](lifecycle::ReconcileInput& in) {
    return reconcileSSH(in.ctx, in.node, in.accounts);
  });
}

}  // namespace kelvra::ssh
