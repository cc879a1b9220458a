/*
 * Turns the account listing into a table keyed by user name.
 */
#include "zone/accounts.hpp"

#include "state/account.hpp"

namespace kelvra::zone {

base::Result<account::AccountTable> accountsByName() {
  auto list = state::ListAccounts();
  if (!list) return base::Fail(list.error());
  account::AccountTable table;
  for (state::Account& a : *list) {
    // Copied out first, because the account itself is moved into the table below.
    std::string name = a.Username;
    table.emplace(std::move(name), std::move(a));
  }
  return table;
}

}  // namespace kelvra::zone
