// The DNS follow-up of address changes: the SPF text of a mail domain, and the
// rewrite of a site's A, AAAA and SPF records, in the zone that holds it, to
// the addresses the site now uses. Records that point anywhere other than
// this node are left alone. Nothing here fails its caller: problems become
// warnings and a false result, since the caller has already saved and
// converged.
//
// Runs inside mutating operations, under the node write lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "dns/model.hpp"
#include "ip/ladder.hpp"
#include "state/account.hpp"
#include "state/dns.hpp"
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

// What the follow-up needs of the zone layer: the node and DNS settings for
// DNS work, the zone that holds a name, the backend of a zone, and the
// backend's zone identifier kept in the zone's record.
struct ZoneLayer {
  std::function<base::Result<std::pair<state::NodeState, state::DNSState>>()> surface;
  std::function<std::string(const opreg::Ctx*, const state::NodeState&, const state::DNSState&, std::string_view name)>
      holdingZone;
  std::function<base::Result<std::unique_ptr<dns::Provider>>(const opreg::Ctx*, std::string_view zone)> provider;
  std::function<void(dns::Provider&, std::string_view zone)> rememberZoneID;
};
// The layer in use; the zone subsystem or a test may put its own in place.
ZoneLayer& zoneLayer();
// The layer of a node whose zones live on its own PowerDNS server.
ZoneLayer localZoneLayer();

// Rewrites the site's records; true when they now follow this node's
// addresses and nothing was skipped.
bool syncDomainDNSIPs(const opreg::Ctx* ctx, const state::NodeState& node, const AccountMap& accounts,
                      const state::Domain& site);

}  // namespace kelvra::ip
