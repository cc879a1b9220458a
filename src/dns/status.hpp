// The gate of every dns-role operation, where a nameserver name points, and
// the read operation dns.status.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "state/dns.hpp"
#include "state/node.hpp"

namespace kelvra::dns {

// What the status shows of one registered secondary. TSIGKey holds the key's name, which tsigUsers
// matches against, and not its secret.
struct DNSSecondaryView {
  std::string Host;
  std::vector<std::string> IPs;
  bool Catalog = false;
  bool CheckDomain = false;
  std::string TSIGKey;
  bool TSIGOnly = false;
};
KV_RECORD(DNSSecondaryView, KV_FIELD(Host, R"(json:"host")"), KV_FIELD(IPs, R"(json:"ips")"),
          KV_FIELD(Catalog, R"(json:"catalog")"), KV_FIELD(CheckDomain, R"(json:"check_domain")"),
          KV_FIELD(TSIGKey, R"(json:"tsig_key,omitempty")"), KV_FIELD(TSIGOnly, R"(json:"tsig_only,omitempty")"));

// The counterpart for a primary this node transfers from. Catalog is a zone name here, not a flag
// as in DNSSecondaryView; when empty, Text prints "(autoprimary only)".
struct DNSPrimaryView {
  std::string Host;
  std::vector<std::string> IPs;
  std::string Catalog;
  std::string TSIGKey;
};
KV_RECORD(DNSPrimaryView, KV_FIELD(Host, R"(json:"host")"), KV_FIELD(IPs, R"(json:"ips")"),
          KV_FIELD(Catalog, R"(json:"catalog")"), KV_FIELD(TSIGKey, R"(json:"tsig_key,omitempty")"));

// Both functions copy the strings and lists, so a view stays valid after the state it was made
// from is gone.
DNSSecondaryView secondaryView(const state::DNSSecondary& s);
DNSPrimaryView primaryView(const state::DNSPrimary& p);

// Nameservers, their two message lists, Catalog and Secondaries are filled only when Mode is
// "primary"; in any other mode Primaries is filled instead. The remaining fields do not depend on
// the mode.
struct DNSStatus {
  std::string Mode;
  std::string Service;
  int64_t APIPort = 0;
  // Empty when the API answered. When set, the three zone counts below are 0 because they are
  // unknown.
  std::string APIError;
  int64_t ZonesPrimary = 0;
  int64_t ZonesTransferred = 0;
  int64_t ZonesCatalog = 0;
  std::vector<std::string> Nameservers;
  // Names that do not resolve or point to an unregistered address. A name that points to this node
  // appears in neither this list nor NameserverInfo.
  std::vector<std::string> NameserverWarn;
  std::vector<std::string> NameserverInfo;
  std::string Catalog;
  bool DNSSECDefault = false;
  std::vector<DNSSecondaryView> Secondaries;
  std::vector<DNSPrimaryView> Primaries;

  std::string Text() const;
};
KV_RECORD(DNSStatus, KV_FIELD(Mode, R"(json:"mode")"), KV_FIELD(Service, R"(json:"service")"),
          KV_FIELD(APIPort, R"(json:"api_port")"), KV_FIELD(APIError, R"(json:"api_error,omitempty")"),
          KV_FIELD(ZonesPrimary, R"(json:"zones_primary")"), KV_FIELD(ZonesTransferred, R"(json:"zones_transferred")"),
          KV_FIELD(ZonesCatalog, R"(json:"zones_catalog")"), KV_FIELD(Nameservers, R"(json:"nameservers,omitempty")"),
          KV_FIELD(NameserverWarn, R"(json:"nameserver_warnings,omitempty")"),
          KV_FIELD(NameserverInfo, R"(json:"nameserver_info,omitempty")"), KV_FIELD(Catalog, R"(json:"catalog,omitempty")"),
          KV_FIELD(DNSSECDefault, R"(json:"dnssec_default")"), KV_FIELD(Secondaries, R"(json:"secondaries,omitempty")"),
          KV_FIELD(Primaries, R"(json:"primaries,omitempty")"));

// The operation takes no input, but Register still needs a parameter type.
struct DNSStatusParams {};
KV_RECORD(DNSStatusParams);

// Owns both records, so references taken from it, such as role->dns, last only as long as this
// object.
struct DNSRole {
  state::NodeState node;
  state::DNSState dns;
};
// The node record and the DNS state; role_required without the dns role.
base::Result<DNSRole> requireDNSRole();

// {information, warning}: at most one is set; both empty for this node.
std::pair<std::string, std::string> nameserverCheck(const state::NodeState& node, const state::DNSState& st,
                                                    const std::string& name);
// The verdict without the lookup, for addresses already at hand. The list should not be empty:
// nameserverCheck handles that case before calling, and the warning here would name no address.
std::pair<std::string, std::string> classifyNameserver(const state::NodeState& node, const state::DNSState& st,
                                                       const std::string& name, const std::vector<std::string>& addrs);

base::Result<DNSStatus> dnsStatus();

// dns.status.
void registerDNSStatus();

}  // namespace kelvra::dns
