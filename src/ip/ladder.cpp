#include "ip/ladder.hpp"

#include <utility>

#include "zone/accounts.hpp"

namespace kelvra::ip {

Ladder::Ladder(state::NodeState node, std::map<std::string, state::Account> accounts)
    : node_(std::move(node)), accounts_(std::move(accounts)) {
  ladder_.Node = &node_;
  ladder_.Accounts = &accounts_;
}

Ladder ladderOf(const state::NodeState& node) {
  std::map<std::string, state::Account> accounts;
  if (auto table = zone::accountsByName())
    for (auto& [name, a] : *table) accounts.emplace(name, a);
  return Ladder(node, std::move(accounts));
}

}  // namespace kelvra::ip
