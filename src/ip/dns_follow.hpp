// The DNS follow-up of address changes: the SPF text of a mail domain, and the
// rewrite of a site's A, AAAA and SPF records, in the zone that holds it, to
// the addresses the site now uses. Records that point anywhere other than
// this node are left alone. Nothing here fails its caller: problems become
// warnings and a false result, since the caller has already saved and
// converged.
//
// Runs inside mutating operations, under the node write lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "dns/model.hpp"
#include "ip/ladder.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::opreg {
struct Ctx;
}

namespace kelvra::ip {

// "v=spf1 a mx ip4:… ip6:… a:… -all" of the site (which may be null).
std::string spfFor(const state::NodeState& node, const AccountMap& accounts, const state::Domain* site);
// Whether the address is the node's ipv4, ipv6 or one of its ips entries.
bool nodeOwnedAddress(const state::NodeState& node, std::string_view address);

// The backend of the zone that holds `name`, as the zone subsystem chooses
// it for every zone (bound, inherited, hosted or local), with the backend's
// zone id kept in the binding.
struct HoldingBackend {
  std::string zone;                         // empty when no zone here holds the name
  std::unique_ptr<dns::Provider> provider;  // none without a zone, on a failure, or on a DNS secondary's own server
  base::Error error;                        // why there is no backend; the zone is empty when DNS is not set up
};
HoldingBackend holdingBackend(const opreg::Ctx* ctx, std::string_view name);

// Rewrites the site's records; true when they now follow this node's
// addresses and nothing was skipped.
bool syncDomainDNSIPs(const opreg::Ctx* ctx, const state::NodeState& node, const AccountMap& accounts,
                      const state::Domain& site);

}  // namespace kelvra::ip
