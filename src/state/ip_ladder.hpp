// The address ladder: which address a site serves on and which addresses its
// web server listens on, from the domain's own address, up its account's
// owner chain (at most 8 look-ups), to the node's default or shared pool.
//
// A ladder holds pointers to records the caller keeps alive for its life;
// without an account map no account is found and the chain is not walked.
// Pure functions over loaded records; no locking.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::state {

struct IPLadder {
  const NodeState* Node = nullptr;
  const std::map<std::string, Account>* Accounts = nullptr;

  // The address the site serves on (DNS records, SPF, mail transports).
  std::string Effective(const Domain& d, bool v6) const;
  // The addresses the site's web server binds for the family.
  std::vector<std::string> Listen(const Domain& d, bool v6) const;
  // Names of the domains whose effective IPv4 or IPv6 address is `address`, sorted.
  std::vector<std::string> DomainsOn(const std::vector<Domain>& domains, std::string_view address) const;
  // Accounts with a domain effective on `address` or assigned it themselves, sorted.
  std::vector<std::string> AccountsOn(const std::vector<Domain>& domains, std::string_view address) const;

 private:
  // The own address of the first account up the owner chain that has one.
  std::string ChainIP(const Domain& d, bool v6) const;
  std::vector<std::string> withOverlaps(const std::vector<std::string>& addresses) const;
};

}  // namespace kelvra::state
