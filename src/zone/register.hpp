#pragma once

namespace kelvra::zone {

// Hands accountsByName to the account operations (brand in force).
void registerAccountHooks();

}  // namespace kelvra::zone
