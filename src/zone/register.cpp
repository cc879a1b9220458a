#include "zone/register.hpp"

#include "account/account.hpp"
#include "zone/accounts.hpp"

namespace kelvra::zone {

void registerAccountHooks() { account::SetAccountsByName(&accountsByName); }

}  // namespace kelvra::zone
