// Installing the dns role, and the server's SQL backend (the customer
// engine, or the node store).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/dns.hpp"
#include "dns/dns_source.hpp"
#include "state/node.hpp"

namespace kelvra::dns {

inline constexpr const char* kDNSDatabase = "kelvra_dns";

// Source, packages (and MariaDB when no server runs), the mode and primaries
// in dns.yaml, default nameservers. Renders nothing and starts nothing: the
// reconcile does that next.
base::Error installRoleDNS(const opreg::Ctx& ctx, const state::NodeState& node, std::string_view mode,
                           const std::vector<state::DNSPrimary>& primaries);
// "ns1.<parent>" and "ns2.<parent>" of the host name; none without a parent.
std::vector<std::string> defaultNameservers(const state::NodeState& node);
// The backend login's password (/etc/kelvra/secrets/dns-db.pass), made once.
base::Result<std::string> dnsDBPassword();
// The backend lives in the node store.
bool dnsStorePG();
base::Error dnsDBEnsure(const opreg::Ctx& ctx);
base::Error dnsDBEnsureMySQL(const opreg::Ctx& ctx);
base::Error dnsStoreEnsure(const opreg::Ctx& ctx);

}  // namespace kelvra::dns
