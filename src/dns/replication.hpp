// Zone replication: the secondaries a primary serves and the primaries a
// secondary copies from, kept in dns.yaml and carried into PowerDNS by the
// node reconcile that every registration runs after saving; and the lines
// that subscribe a new secondary; and the two zone-level operations that push
// one zone out again, dns.sync and dns.notify.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "db/listtype.hpp"
#include "dns/model.hpp"
#include "dns/status.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::dns {

struct DNSSecondaryList : std::vector<DNSSecondaryView> {
  std::string Text() const;
};
struct DNSPrimaryList : std::vector<DNSPrimaryView> {
  std::string Text() const;
};

struct DNSJoinCommand {
  std::string Install;
  std::string Setup;
  std::string Add;
  std::string Text() const;
};
KV_RECORD(DNSJoinCommand, KV_FIELD(Install, R"(json:"install,omitempty")"), KV_FIELD(Setup, R"(json:"setup")"),
          KV_FIELD(Add, R"(json:"add")"));

}  // namespace kelvra::dns

KV_LIST(kelvra::dns::DNSSecondaryList, "DNSSecondaryList")
KV_LIST(kelvra::dns::DNSPrimaryList, "DNSPrimaryList")

namespace kelvra::dns {

struct DNSSecondaryListParams {};
KV_RECORD(DNSSecondaryListParams);
struct DNSPrimaryListParams {};
KV_RECORD(DNSPrimaryListParams);
struct DNSJoinCommandParams {};
KV_RECORD(DNSJoinCommandParams);

struct DNSSecondaryAddParams {
  std::string Host;
  std::string IP;
  bool NoCheck = false;
  bool NoCatalog = false;
  std::string TSIGKey;
  bool TSIGOnly = false;
  bool NoTSIGOnly = false;
};
KV_RECORD(DNSSecondaryAddParams,
          KV_FIELD(Host, R"~(json:"host" arg:"1" validate:"domain" doc:"Hostname of the secondary")~"),
          KV_FIELD(IP, R"~(json:"ips" cli:"ip" doc:"Comma-separated IPs (default: resolve the host)")~"),
          KV_FIELD(NoCheck, R"~(json:"no_check_domain" cli:"no-check-domain" doc:"Allow taking over a zone another primary already publishes there")~"),
          KV_FIELD(NoCatalog, R"~(json:"no_catalog" cli:"no-catalog" doc:"The secondary cannot consume a catalog zone (a DirectAdmin ns2, for instance)")~"),
          KV_FIELD(TSIGKey, R"~(json:"tsig_key,omitempty" cli:"tsig-key" doc:"Name of the TSIG key this secondary transfers with")~"),
          KV_FIELD(TSIGOnly, R"~(json:"tsig_only,omitempty" cli:"tsig-only" doc:"Authorise this secondary by its key alone; drop its addresses from allow-axfr-ips")~"),
          KV_FIELD(NoTSIGOnly, R"~(json:"no_tsig_only,omitempty" cli:"no-tsig-only" doc:"Put this secondary's addresses back in allow-axfr-ips")~"));

struct DNSPrimaryAddParams {
  std::string Host;
  std::string IP;
  std::string Catalog;
  std::string TSIGKey;
};
KV_RECORD(DNSPrimaryAddParams,
          KV_FIELD(Host, R"~(json:"host" arg:"1" validate:"domain" doc:"Hostname of the primary")~"),
          KV_FIELD(IP, R"~(json:"ips" cli:"ip" doc:"Comma-separated IPs of the primary")~"),
          KV_FIELD(Catalog, R"~(json:"catalog" cli:"catalog" doc:"The primary's catalog zone (kelvctl dns secondary join-command shows it)")~"),
          KV_FIELD(TSIGKey, R"~(json:"tsig_key,omitempty" cli:"tsig-key" doc:"Name of the TSIG key this node signs its transfer requests with")~"));

struct DNSSecondaryRemoveParams {
  std::string Host;
};
KV_RECORD(DNSSecondaryRemoveParams,
          KV_FIELD(Host, R"~(json:"host" arg:"1" validate:"domain" doc:"Hostname of the secondary")~"));
struct DNSPrimaryRemoveParams {
  std::string Host;
};
KV_RECORD(DNSPrimaryRemoveParams,
          KV_FIELD(Host, R"~(json:"host" arg:"1" validate:"domain" doc:"Hostname of the primary")~"));

struct DNSSyncParams {
  std::string Domain;
  bool Force = false;
};
KV_RECORD(DNSSyncParams,
          KV_FIELD(Domain, R"~(json:"domain" arg:"1" validate:"domain" doc:"Zone to re-apply the template to")~"),
          KV_FIELD(Force, R"~(json:"force" cli:"force" doc:"Overwrite records that were changed by hand")~"));

struct DNSNotifyParams {
  std::string Domain;
};
KV_RECORD(DNSNotifyParams,
          KV_FIELD(Domain, R"~(json:"domain" arg:"1" validate:"domain" doc:"Zone to notify the secondaries about")~"));

struct DNSSyncResult {
  std::string Zone;
  int64_t Updated = 0;
  std::vector<std::string> Kept;  // "<name> <type>", the name without trailing dot
  bool SerialRaised = false;
  std::string Text() const;
};
KV_RECORD(DNSSyncResult, KV_FIELD(Zone, R"(json:"zone")"), KV_FIELD(Updated, R"(json:"updated")"),
          KV_FIELD(Kept, R"(json:"kept,omitempty")"), KV_FIELD(SerialRaised, R"(json:"serial_raised,omitempty")"));

// A zone's template record sets for a serial.
using ZoneTemplateFn = std::function<std::vector<RRSet>(uint32_t serial)>;

// What the zone subsystem lends dns.sync and dns.notify; filled from its
// register.cpp at start-up.
struct ZoneSyncHooks {
  // dnsSurface: the node record and the DNS state, or role_required.
  base::Result<DNSRole> (*surface)() = nullptr;
  // providerForZone without overrides, then rememberZoneID.
  base::Result<std::unique_ptr<Provider>> (*backend)(const opreg::Ctx& ctx, std::string_view zone) = nullptr;
  // Loads the zone's domain record (its not-found error) and the accounts,
  // chooses the nameservers, and answers the template.
  base::Result<ZoneTemplateFn> (*templateFor)(const state::NodeState& node, const state::DNSState& st,
                                              std::string_view domain) = nullptr;
};
ZoneSyncHooks& zoneSyncHooks();

// The addresses given (commas, blanks dropped), else the host's through the
// system resolver; each must be an IPv4 or IPv6 address, kept as written.
base::Result<std::vector<std::string>> resolveOrSplit(std::string_view host, std::string_view ips);
DNSJoinCommand joinCommandFor(const state::NodeState& node, const state::DNSState& st);
// The sets in order, without the apex SOA and NS.
std::vector<RRSet> apexAuthorityRemoved(std::string_view zone, const std::vector<RRSet>& sets);

base::Result<DNSSecondaryList> dnsSecondaryList(opreg::Ctx& ctx, const DNSSecondaryListParams& p);
base::Result<DNSSecondaryView> dnsSecondaryAdd(opreg::Ctx& ctx, const DNSSecondaryAddParams& p);
base::Result<DNSSecondaryView> dnsSecondaryRemove(opreg::Ctx& ctx, const DNSSecondaryRemoveParams& p);
base::Result<DNSJoinCommand> dnsSecondaryJoinCommand(opreg::Ctx& ctx, const DNSJoinCommandParams& p);
base::Result<DNSPrimaryList> dnsPrimaryList(opreg::Ctx& ctx, const DNSPrimaryListParams& p);
base::Result<DNSPrimaryView> dnsPrimaryAdd(opreg::Ctx& ctx, const DNSPrimaryAddParams& p);
base::Result<DNSPrimaryView> dnsPrimaryRemove(opreg::Ctx& ctx, const DNSPrimaryRemoveParams& p);
base::Result<DNSSyncResult> dnsSync(opreg::Ctx& ctx, const DNSSyncParams& p);
base::Result<DNSZoneView> dnsNotify(opreg::Ctx& ctx, const DNSNotifyParams& p);

// The list, add, remove and join-command operations of both sides, dns.sync
// and dns.notify.
void registerDNSReplication();

}  // namespace kelvra::dns
