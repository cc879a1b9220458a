// Installing the dns role, and the server's SQL backend (the customer
// engine, or the node store).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/dns.hpp"
#include "base/record.hpp"
#include "dns/api.hpp"
#include "dns/dns_source.hpp"
#include "dns/pdns_version.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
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

// ---- the reconcile ----------------------------------------------------------------

// The values pdns/pdns.conf.tmpl is rendered with.
struct PDNSConfValues {
  std::string Mode;
  bool StorePG = false;
  std::string PGSocketDir = "/var/run/postgresql";
  std::string MySQLSocket = "/run/mysqld/mysqld.sock";
  std::string DBName = "kelvra_dns";
  std::string DBUser = "kelvra_dns";
  std::string DBPassword;
  std::string ListenJoined;
  std::string QueryLocal;
  std::string APIKey;
  std::string APIKeyFile = "/etc/kelvra/secrets/pdns-api.key";
  int64_t APIPort = 0;
  std::string AllowAXFR;
  std::string AllowNotify;
  std::string AlsoNotify;
  std::string Catalog;
  bool HasTSIG = false;
  std::string Resolver = "127.0.0.53";
};
KV_RECORD(PDNSConfValues, KV_FIELD(Mode, ""), KV_FIELD(StorePG, ""), KV_FIELD(PGSocketDir, ""),
          KV_FIELD(MySQLSocket, ""), KV_FIELD(DBName, ""), KV_FIELD(DBUser, ""), KV_FIELD(DBPassword, ""),
          KV_FIELD(ListenJoined, ""), KV_FIELD(QueryLocal, ""), KV_FIELD(APIKey, ""), KV_FIELD(APIKeyFile, ""),
          KV_FIELD(APIPort, ""), KV_FIELD(AllowAXFR, ""), KV_FIELD(AllowNotify, ""), KV_FIELD(AlsoNotify, ""),
          KV_FIELD(Catalog, ""), KV_FIELD(HasTSIG, ""), KV_FIELD(Resolver, ""));

// The values for this node and state. A 4.x server has no
// default-catalog-zone: Catalog stays empty there (members then join through
// the catalog field zone creation sends).
PDNSConfValues pdnsConfValues(const state::NodeState& node, const state::DNSState& st, bool storePG,
                              std::string dbPassword, std::string apiKey, const PDNSVersion& version);

// The dns role's reconcile step.
base::Error reconcileDNS(const opreg::Ctx& ctx, const state::NodeState& node,
                         const std::vector<state::Domain>& domains,
                         const std::map<std::string, const state::Account*, std::less<>>& accounts);
base::Error reconcileDNSSecondary(const opreg::Ctx& ctx, const pdnsClient& client, const state::DNSState& st,
                                  const PDNSVersion& version);
base::Error applyAXFRMasterTSIG(const opreg::Ctx& ctx, const pdnsClient& client, const state::DNSState& st);
base::Error ensureCatalogZone(const opreg::Ctx& ctx, const pdnsClient& client, const state::DNSState& st,
                              const PDNSVersion& version);
base::Error applyTSIGAllowAXFR(const opreg::Ctx& ctx, const pdnsClient& client, const state::DNSState& st,
                               const PDNSVersion& version);
// The distinct non-empty values, sorted.
std::vector<std::string> distinct(const std::map<std::string, std::string>& m);

// What the zone subsystem lends the reconcile's last step: the alignment of
// a local zone's NS and SOA with its nameserver set, and the zone that
// encloses a name. Empty until that subsystem registers them.
struct ZoneStructureHooks {
  base::Error (*applyZoneStructure)(const opreg::Ctx&, const pdnsClient&, const state::NodeState&,
                                    const state::DNSState&, const state::Domain&,
                                    const std::map<std::string, const state::Account*, std::less<>>&) = nullptr;
  // "" when no zone known to the node encloses the name.
  std::string (*enclosingZone)(const pdnsClient&, std::string_view name) = nullptr;
};
ZoneStructureHooks& zoneStructureHooks();

// Registers reconcileDNS in the node reconcile's dns slot.
void registerDNSSteps();

}  // namespace kelvra::dns
