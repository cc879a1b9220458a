/*
 * Builds the records an address ladder needs, from state listings or the zone subsystem's account
 * table, and ties their lifetime to the ladder that points into them.
 */
#include "ip/ladder.hpp"

#include <algorithm>
#include <utility>

#include "zone/accounts.hpp"

namespace kelvra::ip {

Ladder::Ladder(state::NodeState node, std::map<std::string, state::Account> accounts)
    : node_(std::move(node)), accounts_(std::move(accounts)) {
  ladder_.Node = &node_;
  ladder_.Accounts = &accounts_;
}

base::Result<Records> loadRecords() {
  Records r;
  auto accounts = state::ListAccounts();
  if (!accounts) return base::Fail(accounts.error());
  // The key is copied from a.Username before the account is moved into the value. A repeated user
  // name keeps the first account listed.
  for (auto& a : *accounts) r.accounts.emplace(a.Username, std::move(a));
  auto domains = state::ListDomains();
  if (!domains) return base::Fail(domains.error());
  r.domains = std::move(*domains);
  std::sort(r.domains.begin(), r.domains.end(),
            [](const state::Domain& a, const state::Domain& b) { return a.Name < b.Name; });
  return r;
}

Ladder ladderOf(const state::NodeState& node) {
  std::map<std::string, state::Account> accounts;
  // A failed read is dropped here, unlike in loadRecords, which returns it.
  if (auto table = zone::accountsByName())
    for (auto& [name, a] : *table) accounts.emplace(name, a);
  return Ladder(node, std::move(accounts));
}

}  // namespace kelvra::ip
