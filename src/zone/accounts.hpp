// The account table that zone and brand code walk owner chains with.
#pragma once

#include "account/account.hpp"
#include "base/error.hpp"

namespace kelvra::zone {

// Every account of state::ListAccounts keyed by user name; the listing's
// error unchanged.
base::Result<account::AccountTable> accountsByName();

}  // namespace kelvra::zone
