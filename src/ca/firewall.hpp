// The CA's admission list (admitted.json): which machine may reach the
// certificate service from which address, and the nftables fragment that
// fills the sets kelvra_ca_v4 and kelvra_ca_v6 of table inet filter from it.
// The operations are methods of CA (ca.hpp); every read and change of the list
// runs under the flock of admitted.lock, held across the write of the list,
// the fragment and the nft load.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::ca {

struct Admission {
  std::string Name;     // lowercased full name (or a certificate's common name)
  std::string Address;  // canonical text
  std::string Expires;  // RFC 3339 UTC; empty once settled
  std::string Added;
  std::string Source;  // "invitation", "console" or "join"

  bool Pending() const { return !Expires.empty(); }
};
KV_RECORD(Admission, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Address, R"(json:"address")"),
          KV_FIELD(Expires, R"(json:"expires,omitempty")"), KV_FIELD(Added, R"(json:"added")"),
          KV_FIELD(Source, R"(json:"source")"));

struct firewallConfig {
  std::string Fragment;
  bool Off = false;
};
KV_RECORD(firewallConfig, KV_FIELD(Fragment, R"(json:"fragment,omitempty")"), KV_FIELD(Off, R"(json:"off,omitempty")"));

// The fixed failure of an admission without any address (compare by identity).
extern const base::Error ErrNoAdmissionAddress;

// Validates one address a server can connect from and returns its canonical
// text (IPv4-mapped addresses as plain IPv4).
base::Result<std::string> ParseAdmissionAddress(std::string_view text);

// 127.0.0.1 and every address on this machine's interfaces that is neither
// loopback nor link-local unicast, canonical text.
std::vector<std::string> localIPs();

// a and b are equal ignoring case, or a is a bare label equal to b's first label.
bool matchesMachine(std::string_view a, std::string_view b);
bool sameMachine(std::string_view a, std::string_view b);

// The nftables text that refills both sets from the list.
std::string renderFragment(const std::vector<Admission>& list);

// Keeps settled entries and pending ones whose expiry lies after now.
bool pruneAdmissions(std::vector<Admission>& list, base::Time now);
void upsertAdmission(std::vector<Admission>& list, Admission entry);

}  // namespace kelvra::ca
