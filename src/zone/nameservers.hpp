// The node's and the accounts' nameserver sets: shown, set and cleared.
// Only the sets are recorded; zones keep their NS until the next reconcile.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include <optional>

#include "base/record.hpp"
#include "db/listtype.hpp"

namespace kelvra::zone {

struct DNSNameserverSet {
  std::string Account;
  // Null when the set is empty.
  std::optional<std::vector<std::string>> Nameservers;
};
KV_RECORD(DNSNameserverSet, KV_FIELD(Account, R"(json:"account,omitempty")"),
          KV_FIELD(Nameservers, R"(json:"nameservers")"));

struct DNSNameserverList : std::vector<DNSNameserverSet> {
  std::string Text() const;
};

struct DNSNameserverShowParams {};
KV_RECORD(DNSNameserverShowParams);

struct DNSNameserverSetParams {
  std::string Nameservers;
  std::string Account;
};
KV_RECORD(DNSNameserverSetParams,
          KV_FIELD(Nameservers,
                   R"(json:"nameservers" arg:"1" rest:"true" required:"true" doc:"Nameservers, space or comma separated")"),
          KV_FIELD(Account, R"(json:"account,omitempty" cli:"account" doc:"Set the nameservers of one account (reseller) instead of the node default")"));

struct DNSNameserverClearParams {
  std::string Account;
};
KV_RECORD(DNSNameserverClearParams,
          KV_FIELD(Account, R"(json:"account" cli:"account" required:"clearing the node nameservers would leave new zones unservable; set a new set instead" doc:"Account (reseller) to reset to the node default")"));

// The names of a set as given: spaces and commas separate, each loses one
// trailing dot and is lower-cased; the first bad name is refused.
base::Result<std::vector<std::string>> parseNameservers(const std::string& text);

void registerDNSNameservers();

}  // namespace kelvra::zone

KV_LIST(kelvra::zone::DNSNameserverList, "DNSNameserverList")
