// The reverse-name check of the node's addresses: a PTR name counts only when
// it resolves forward to the same address, both asked of the same resolver,
// one of the machine's own recursive resolvers. Nothing here stores anything;
// lookups never fail a caller, they only leave the answer empty.
//
// Queries run one at a time, each bounded by the DNS client's 5 s.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "state/domain.hpp"

namespace kelvra::opreg {
struct Ctx;
}

namespace kelvra::ip {

// Asked when neither resolv.conf names a resolver that is not loopback.
inline constexpr std::array<std::string_view, 2> kFallbackResolvers = {"9.9.9.9", "1.1.1.1"};

// "7.100.51.198.in-addr.arpa." or the nibble ip6.arpa form; empty for text
// that is not an address.
std::string reverseLookupName(std::string_view address);
// The resolvers of /run/systemd/resolve/resolv.conf, else /etc/resolv.conf,
// loopback ones skipped; the fallback pair when neither names one.
std::vector<std::string> nodeResolvers();
// The answer section's records of one recursive query (RD set, class IN) as
// (type, data) pairs; nothing on a transport error or a code other than NOERROR.
struct Answer {
  std::string Type;
  std::string Data;
};
std::vector<Answer> recurseAt(std::string_view server, std::string_view name, std::string_view type);
bool forwardConfirms(std::string_view server, std::string_view name, std::string_view address);
// The forward-confirmed reverse name without its final dot, or empty.
std::string reverseName(std::string_view address);
// The warning (or, for a site whose mail is elsewhere, the log line) about a
// missing reverse name; nothing when `ptr` is set. `domain` may be null.
void warnPTR(const opreg::Ctx* ctx, std::string_view address, std::string_view ptr, const state::Domain* domain);

// Test seam: where the queries go (default: dns::dnsExchange through recurseAt).
extern std::function<std::vector<Answer>(std::string_view server, std::string_view name, std::string_view type)>
    recurse;

}  // namespace kelvra::ip
