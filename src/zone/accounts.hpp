// The account table that zone and brand code walk owner chains with.
#pragma once

#include "account/account.hpp"
#include "base/error.hpp"

namespace kelvra::zone {

// How many accounts a walk up an owner chain looks at, at most.
inline constexpr int kChainSteps = 8;

// Every account of state::ListAccounts keyed by user name; the listing's
// error unchanged.
base::Result<account::AccountTable> accountsByName();

}  // namespace kelvra::zone
