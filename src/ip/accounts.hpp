// Per-account addresses: an account's default address per family, which its
// sites without an address of their own (and the accounts below it in the
// owner chain) follow. The show, set and clear operations, the binding view
// and the DNS follow-up of the account's sites.
//
// set and clear run under the node write lock; show is a read and writes
// nothing.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "ip/dns_follow.hpp"

namespace kelvra::opreg {
struct Ctx;
}

namespace kelvra::ip {

struct IPAccountBinding {
  std::string Account;
  std::string IPv4;
  std::string IPv6;
  bool Inherited = false;
  std::string From;
  std::vector<std::string> Sites;
  std::vector<std::string> Overrides;
  bool Mail = false;
};
KV_RECORD(IPAccountBinding, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(IPv4, R"(json:"ipv4,omitempty")"),
          KV_FIELD(IPv6, R"(json:"ipv6,omitempty")"), KV_FIELD(Inherited, R"(json:"inherited,omitempty")"),
          KV_FIELD(From, R"(json:"from,omitempty")"), KV_FIELD(Sites, R"(json:"sites,omitempty")"),
          KV_FIELD(Overrides, R"(json:"overrides,omitempty")"), KV_FIELD(Mail, R"(json:"mail,omitempty")"));

struct IPAccountList {
  std::vector<IPAccountBinding> Bindings;

  std::string Text() const;
};
const base::TypeDesc* kelvra_describe(const IPAccountList*);

struct IPAccountShowParams {
  std::string Account;
};
KV_RECORD(IPAccountShowParams,
          KV_FIELD(Account, R"t(json:"account" arg:"1" default:"" doc:"Account to show; omit for every account with a default")t"));

struct IPAccountSetParams {
  std::string Account;
  std::string IP;
  bool Dedicated = false;
};
KV_RECORD(IPAccountSetParams,
          KV_FIELD(Account, R"t(json:"account" arg:"1" validate:"username" doc:"Account that gets the address as its default")t"),
          KV_FIELD(IP, R"t(json:"ip" cli:"ip" repeat:"true" required:"an address is required: kelvctl ip account set <account> --ip <address>" doc:"Address from this node's pool; repeat or comma-separate to set both families")t"),
          KV_FIELD(Dedicated, R"t(json:"dedicated" cli:"dedicated" doc:"Reserve the addresses for this account alone (IP-bound certificate, own outgoing mail IP)")t"));

struct IPAccountClearParams {
  std::string Account;
  std::string Family;
};
KV_RECORD(IPAccountClearParams,
          KV_FIELD(Account, R"t(json:"account" arg:"1" validate:"username" doc:"Account that goes back to inheriting an address")t"),
          KV_FIELD(Family, R"t(json:"family" cli:"family" enum:"v4,v6,both" default:"both" doc:"Which family to release")t"));

// The account's own defaults, or what it inherits up the owner chain (at most
// eight accounts above it), with its sites split by whether they follow it.
IPAccountBinding accountBinding(const state::NodeState& node, const AccountMap& accounts, const state::Account& a,
                                const std::vector<state::Domain>& domains);
// The DNS follow-up of every site of the account without an address of its own.
void syncAccountDNSIPs(const opreg::Ctx* ctx, const state::NodeState& node, const AccountMap& accounts,
                       const state::Account& a, const std::vector<state::Domain>& domains);

base::Result<IPAccountList> ipAccountShow(opreg::Ctx& ctx, const IPAccountShowParams& p);
base::Result<IPAccountBinding> ipAccountSet(opreg::Ctx& ctx, const IPAccountSetParams& p);
base::Result<IPAccountBinding> ipAccountClear(opreg::Ctx& ctx, const IPAccountClearParams& p);

}  // namespace kelvra::ip
