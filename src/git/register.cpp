#include "git/register.hpp"

#include "account/removal.hpp"
#include "git/registry.hpp"

namespace kelvra::git {

void registerAccountHooks() { account::removalSteps().Git = &GitDropAccount; }

}  // namespace kelvra::git
