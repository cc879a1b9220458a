/*
 * Picks addresses for a site by trying the domain, then its account's owners, then the node.
 * Serving and listening follow the same order, but listening also drops addresses the node does
 * not have. The reverse look-ups rest on the serving address, so they agree with it. Node must be
 * set before use, as it is dereferenced unchecked.
 */
#include "state/ip_ladder.hpp"

#include <algorithm>

namespace kelvra::state {

std::string IPLadder::ChainIP(const Domain& d, bool v6) const {
  std::string name = d.Account;
  // The bound also ends owner cycles: two accounts that own each other and have no address give ""
  // after eight look-ups.
  for (int step = 0; step < 8; step++) {
    if (name.empty() || !Accounts) break;
    auto it = Accounts->find(name);
    if (it == Accounts->end()) break;
    if (std::string ip = it->second.DefaultIP(v6); !ip.empty()) return ip;
    name = it->second.Owner;
  }
  return "";
}

std::string IPLadder::Effective(const Domain& d, bool v6) const {
  if (std::string own = d.AssignedIP(v6); !own.empty()) return own;
  if (std::string chain = ChainIP(d, v6); !chain.empty()) return chain;
  return Node->DefaultIP(v6);
}

std::vector<std::string> IPLadder::Listen(const Domain& d, bool v6) const {
  std::string kept = d.AssignedIP(v6);
  if (kept.empty() || !Node->FindIP(kept)) {
    kept = ChainIP(d, v6);
    // Only the first address found on the chain is tried. If the node lacks it, the shared pool is
    // used and the search does not go on to higher owners.
    if (!kept.empty() && !Node->FindIP(kept)) kept.clear();
  }
  if (!kept.empty()) return withOverlaps({kept});
  return withOverlaps(Node->PoolIPs(v6));
}

std::vector<std::string> IPLadder::withOverlaps(const std::vector<std::string>& addresses) const {
  if (Node->IPOverlaps.empty()) return addresses;
  std::vector<std::string> out = addresses;
  // Walks the input and not the growing copy, so an address added here is not expanded in turn.
  for (const auto& a : addresses) {
    std::string from = Node->OverlapFor(a);
    if (!from.empty() && std::find(out.begin(), out.end(), from) == out.end() && Node->FindIP(from))
      out.push_back(from);
  }
  return out;
}

std::vector<std::string> IPLadder::DomainsOn(const std::vector<Domain>& domains, std::string_view address) const {
  std::vector<std::string> out;
  for (const auto& d : domains)
    if (Effective(d, false) == address || Effective(d, true) == address) out.push_back(d.Name);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> IPLadder::AccountsOn(const std::vector<Domain>& domains, std::string_view address) const {
  std::vector<std::string> out;
  auto add = [&](const std::string& name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  for (const auto& d : domains)
    if (!d.Account.empty() && (Effective(d, false) == address || Effective(d, true) == address)) add(d.Account);
  // An account assigned the address is listed even if it has no domain; one with several domains
  // there appears once.
  if (Accounts)
    for (const auto& [name, acct] : *Accounts)
      if (acct.IPv4 == address || acct.IPv6 == address) add(name);
  std::sort(out.begin(), out.end());
  return out;
}

// ---- The domain's and the account's own addresses ----

std::string Domain::AssignedIP(bool v6) const { return v6 ? IPv6 : IPv4; }
void Domain::SetAssignedIP(bool v6, std::string address) { (v6 ? IPv6 : IPv4) = std::move(address); }
// No account map is passed here, so the owner chain is skipped: without an own address the node's
// default is the answer.
std::string Domain::EffectiveIP(const NodeState& node, bool v6) const { return IPLadder{&node}.Effective(*this, v6); }
std::vector<std::string> Domain::ListenIPs(const NodeState& node, bool v6) const {
  return IPLadder{&node}.Listen(*this, v6);
}

std::string Account::DefaultIP(bool v6) const { return v6 ? IPv6 : IPv4; }
void Account::SetDefaultIP(bool v6, std::string address) { (v6 ? IPv6 : IPv4) = std::move(address); }

}  // namespace kelvra::state
