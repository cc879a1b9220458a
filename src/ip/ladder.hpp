// The address ladder of the node: the node record with every account keyed
// by user name, the one place where a site's address is decided.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/ip_ladder.hpp"
#include "state/node.hpp"

namespace kelvra::ip {

using AccountMap = std::map<std::string, state::Account>;

// Every account keyed by user name and every domain, sorted by name; the
// first listing error.
struct Records {
  AccountMap accounts;
  std::vector<state::Domain> domains;
};
base::Result<Records> loadRecords();

// Owns the records the ladder points into; copying it keeps the pointers
// right.
class Ladder {
 public:
  Ladder(state::NodeState node, std::map<std::string, state::Account> accounts);
  Ladder(const Ladder& o) : Ladder(o.node_, o.accounts_) {}
  Ladder& operator=(const Ladder&) = delete;

  const state::IPLadder& operator*() const { return ladder_; }
  const state::IPLadder* operator->() const { return &ladder_; }
  const state::NodeState& node() const { return node_; }
  const std::map<std::string, state::Account>& accounts() const { return accounts_; }

 private:
  state::NodeState node_;
  std::map<std::string, state::Account> accounts_;
  state::IPLadder ladder_;
};

// The ladder of the node record with every account; no accounts when they
// cannot be read, so only the sites' own bindings and the node default count.
Ladder ladderOf(const state::NodeState& node);

}  // namespace kelvra::ip
