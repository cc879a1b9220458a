// The node's DNS settings (/etc/kelvra/dns.yaml) and the provider binding of
// each zone (/etc/kelvra/dns/zones/<zone>.yaml).
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "state/node.hpp"

namespace kelvra::state {

// A primary this node replicates zones from.
struct DNSPrimary {
  std::string Host;
  std::vector<std::string> IPs;
  std::string Catalog;
  std::string TSIGKey;
};
KV_RECORD(DNSPrimary, KV_FIELD(Host, R"(yaml:"host")"), KV_FIELD(IPs, R"(yaml:"ips")"),
          KV_FIELD(Catalog, R"(yaml:"catalog,omitempty")"), KV_FIELD(TSIGKey, R"(yaml:"tsig_key,omitempty")"));

// A server that transfers zones from this node.
struct DNSSecondary {
  std::string Host;
  std::vector<std::string> IPs;
  bool Catalog = false;
  bool CheckDomain = false;
  std::string TSIGKey;
  bool TSIGOnly = false;
};
KV_RECORD(DNSSecondary, KV_FIELD(Host, R"(yaml:"host")"), KV_FIELD(IPs, R"(yaml:"ips")"),
          KV_FIELD(Catalog, R"(yaml:"catalog")"), KV_FIELD(CheckDomain, R"(yaml:"check_domain")"),
          KV_FIELD(TSIGKey, R"(yaml:"tsig_key,omitempty")"), KV_FIELD(TSIGOnly, R"(yaml:"tsig_only,omitempty")"));

// PowerDNS's API listens on loopback at a port below 1024, which only root
// (and pdns, through its unit's CAP_NET_BIND_SERVICE) may bind: no account
// can take it while pdns restarts. Nodes set up before kept the old default,
// 8081, in their dns.yaml; loading moves that value to the new default.
inline constexpr int64_t kPDNSAPIPort = 953;
inline constexpr int64_t kOldPDNSAPIPort = 8081;

struct DNSState {
  std::string Mode;
  std::vector<DNSPrimary> Primaries;
  std::vector<std::string> Nameservers;
  std::string SOAContact;
  int64_t TTL = 0;
  bool DNSSEC = false;
  std::vector<DNSSecondary> Secondaries;
  std::string Catalog;
  int64_t APIPort = 0;
  std::string Provider;
  std::string Credential;

  // Every primary's addresses in order, duplicates kept.
  std::vector<std::string> PrimaryIPs() const;
  std::vector<std::string> SecondaryIPs() const;
  // The secondaries' addresses, less those authorised by a key alone.
  std::vector<std::string> AXFRAllowedIPs() const;
  // The secondaries' key names, lower-cased, once each, sorted.
  std::vector<std::string> TSIGKeyNames() const;
  // Replaces the entry whose host matches ignoring case, else appends.
  void AddPrimary(const std::string& host, std::vector<std::string> ips, const std::string& catalog,
                  const std::string& tsig_key);
  void AddSecondary(const std::string& host, std::vector<std::string> ips, bool catalog, bool check_domain,
                    const std::string& tsig_key, bool tsig_only);

  // Writes /etc/kelvra/dns.yaml atomically.
  base::Result<void> Save() const;
};
KV_RECORD(DNSState, KV_FIELD(Mode, R"(yaml:"mode")"), KV_FIELD(Primaries, R"(yaml:"primaries,omitempty")"),
          KV_FIELD(Nameservers, R"(yaml:"nameservers,omitempty")"), KV_FIELD(SOAContact, R"(yaml:"soa_contact,omitempty")"),
          KV_FIELD(TTL, R"(yaml:"ttl,omitempty")"), KV_FIELD(DNSSEC, R"(yaml:"dnssec")"),
          KV_FIELD(Secondaries, R"(yaml:"secondaries,omitempty")"), KV_FIELD(Catalog, R"(yaml:"catalog,omitempty")"),
          KV_FIELD(APIPort, R"(yaml:"api_port,omitempty")"), KV_FIELD(Provider, R"(yaml:"provider,omitempty")"),
          KV_FIELD(Credential, R"(yaml:"credential,omitempty")"));

// The provider binding of one zone.
struct DNSZone {
  std::string Zone;
  std::string Provider;
  std::string Credential;
  std::string ZoneID;
  std::string Account;
  std::string CreatedAt;

  // Writes /etc/kelvra/dns/zones/<Zone>.yaml atomically.
  base::Result<void> Save() const;
};
KV_RECORD(DNSZone, KV_FIELD(Zone, R"(yaml:"zone")"), KV_FIELD(Provider, R"(yaml:"provider")"),
          KV_FIELD(Credential, R"(yaml:"credential,omitempty")"), KV_FIELD(ZoneID, R"(yaml:"zone_id,omitempty")"),
          KV_FIELD(Account, R"(yaml:"account,omitempty")"), KV_FIELD(CreatedAt, R"(yaml:"created_at,omitempty")"));

// The node's catalog zone: the host name's first label (the whole name when
// it has no "." past the first character; "node" when empty) and
// ".catalog.invalid".
std::string CatalogZoneName(const NodeState& node);

// Reads /etc/kelvra/dns.yaml (zero values when missing) and fills empty
// fields with their defaults; nothing is written.
base::Result<DNSState> LoadDNS(const NodeState& node);

// Missing (or an unusable name): not-found "zone %q has no provider binding".
base::Result<DNSZone> LoadDNSZone(std::string_view zone);
// Deletes the binding; a missing file is no error.
base::Result<void> RemoveDNSZone(std::string_view zone);
// Every binding, sorted by Zone; a missing directory lists none.
base::Result<std::vector<DNSZone>> ListDNSZones();

}  // namespace kelvra::state
