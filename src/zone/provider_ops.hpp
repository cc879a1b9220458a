// The provider and credential operations: which backend serves each zone
// and why, binding and unbinding zones, the node's default backend, and the
// hosted providers' API credentials (checked with the provider before they
// are stored; never shown).
//
// List and show are reads and run beside mutations; show may keep a zone id
// it learned through the guarded read of rememberZoneIDRead. The rest run
// under the node write lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "account/account.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "db/listtype.hpp"
#include "dns/model.hpp"
#include "opreg/ctx.hpp"
#include "state/dns.hpp"
#include "state/domain.hpp"

namespace kelvra::zone {

// The common answer of list, show, set and unset, filled to different depths. List stops at the
// resolved settings, while show adds what the backend said.
struct DNSProviderView {
  std::string Zone;
  std::string Provider;
  std::string Source;  // "zone", "account", "reseller", "node" or "default"
  // Empty when the provider is powerdns, which uses none.
  std::string Credential;
  // The account recorded in the binding, hence empty for a zone that inherits its backend.
  std::string Account;
  // The backend's own id of the zone as kept in the binding; empty while unbound or not yet
  // learned.
  std::string ZoneID;
  // True only after the backend confirmed that it has the zone. False from list just means that
  // nobody asked.
  bool Reachable = false;
  // Set by show when the backend lacks the zone but a zone of the same owner holds the name. Error
  // is empty in that case.
  std::string HoldingZone;
  // Why the backend could not confirm the zone. It is part of a successful answer, so callers must
  // look here as well as at the result.
  std::string Error;
  dns::Contract Contract;  // filled by show; the empty contract elsewhere

  std::string Text() const;
};
// The tags fix the names in the JSON output, so they are part of the API. Contract has no
// omitempty, unlike the other fields that may stay unset.
KV_RECORD(DNSProviderView, KV_FIELD(Zone, R"~(json:"zone")~"), KV_FIELD(Provider, R"~(json:"provider")~"),
          KV_FIELD(Source, R"~(json:"source")~"), KV_FIELD(Credential, R"~(json:"credential,omitempty")~"),
          KV_FIELD(Account, R"~(json:"account,omitempty")~"), KV_FIELD(ZoneID, R"~(json:"zone_id,omitempty")~"),
          KV_FIELD(Reachable, R"~(json:"reachable,omitempty")~"), KV_FIELD(HoldingZone, R"~(json:"holding_zone,omitempty")~"),
          KV_FIELD(Error, R"~(json:"error,omitempty")~"), KV_FIELD(Contract, R"~(json:"contract")~"));

// Derives from the vector so that the list can carry its own text form. It adds no data, and an
// empty list is a valid answer.
struct DNSProviderList : std::vector<DNSProviderView> {
  std::string Text() const;
};

// Echoes what was stored. Credential may be empty, and a hosted provider then needed a stored
// "default" credential to be accepted.
struct DNSProviderDefault {
  std::string Provider;
  std::string Credential;

  std::string Text() const;
};
KV_RECORD(DNSProviderDefault, KV_FIELD(Provider, R"~(json:"provider")~"),
          KV_FIELD(Credential, R"~(json:"credential,omitempty")~"));

struct DNSProviderListParams {};
KV_RECORD(DNSProviderListParams);

struct DNSProviderShowParams {
  std::string Domain;
};
KV_RECORD(DNSProviderShowParams,
          KV_FIELD(Domain, R"~(json:"domain" arg:"1" required:"true" validate:"domain" doc:"Zone to inspect")~"));

// Covers two uses: binding with a credential already stored, or storing a token and binding in one
// call.
struct DNSProviderSetParams {
  std::string Domain;
  // The enum limits the values. The operation itself treats everything except "powerdns" as hosted
  // and in need of a credential.
  std::string Provider;
  std::string Credential;
  // Optional here: when empty, the chosen credential must already be in the store. When given, it
  // is stored under that credential's name.
  std::string Token;
  // Not read by the operation, which looks at Token alone; the stdin tag names the field that the
  // input is meant for.
  bool TokenStdin = false;
  // Stored together with the token, as is APIURL, so both take effect only in a call that also
  // gives one.
  std::string AccountID;
  std::string APIURL;
};
KV_RECORD(
    DNSProviderSetParams, KV_FIELD(Domain, R"~(json:"domain" arg:"1" required:"true" validate:"domain" doc:"Zone to bind")~"),
    KV_FIELD(Provider, R"~(json:"provider" arg:"2" required:"true" enum:"powerdns,cloudflare" doc:"Backend that serves this zone")~"),
    KV_FIELD(Credential, R"~(json:"credential" cli:"credential" doc:"Stored credential to use (default: the account name, then \"default\")")~"),
    KV_FIELD(Token, R"~(json:"token" cli:"token" secret:"true" doc:"API token; prefer --token-stdin, argv is world-readable")~"),
    KV_FIELD(TokenStdin, R"~(json:"token_stdin" cli:"token-stdin" stdin:"token" doc:"Read the API token from stdin")~"),
    KV_FIELD(AccountID, R"~(json:"account_id" cli:"cf-account" doc:"Cloudflare account id new zones are created in")~"),
    KV_FIELD(APIURL, R"~(json:"api_url" cli:"api-url" doc:"Override the API root (a Cloudflare-compatible endpoint or a proxy); empty = the real API")~"));

struct DNSProviderUnsetParams {
  std::string Domain;
};
KV_RECORD(DNSProviderUnsetParams,
          KV_FIELD(Domain, R"~(json:"domain" arg:"1" required:"true" validate:"domain" doc:"Zone to unbind")~"));

struct DNSProviderDefaultParams {
  std::string Provider;
  // May stay empty; the empty value is saved as it is, not replaced by "default".
  std::string Credential;
};
KV_RECORD(DNSProviderDefaultParams,
          KV_FIELD(Provider, R"~(json:"provider" arg:"1" required:"true" enum:"powerdns,cloudflare" doc:"Backend new zones are created on")~"),
          KV_FIELD(Credential, R"~(json:"credential" cli:"credential" doc:"Stored credential new zones use")~"));

// Has no token field, so no answer built from it can reveal one. After a removal only Name is
// filled.
struct DNSCredentialView {
  std::string Name;
  std::string Provider;
  std::string AccountID;
  std::string APIURL;
  // Time of the last store in UTC, taken from nowStamp; storing a credential again gives it a new
  // one.
  std::string CreatedAt;
};
KV_RECORD(DNSCredentialView, KV_FIELD(Name, R"~(json:"name")~"), KV_FIELD(Provider, R"~(json:"provider")~"),
          KV_FIELD(AccountID, R"~(json:"account_id,omitempty")~"), KV_FIELD(APIURL, R"~(json:"api_url,omitempty")~"),
          KV_FIELD(CreatedAt, R"~(json:"created_at,omitempty")~"));

struct DNSCredentialList : std::vector<DNSCredentialView> {
  std::string Text() const;
};

struct DNSCredentialListParams {};
KV_RECORD(DNSCredentialListParams);

// Unlike binding a zone, this always needs a token, and the operation refuses one that is empty
// after trimming.
struct DNSCredentialSetParams {
  std::string Name;
  std::string Provider;
  std::string Token;
  bool TokenStdin = false;
  std::string AccountID;
  std::string APIURL;
};
// Token carries no required tag, since it may come from stdin instead of an argument; the
// operation makes the check itself.
KV_RECORD(
    DNSCredentialSetParams,
    KV_FIELD(Name, R"~(json:"name" arg:"1" required:"true" validate:"credential" doc:"Name of the credential (an account, a node group, or \"default\")")~"),
    KV_FIELD(Provider, R"~(json:"provider" cli:"provider" default:"cloudflare" enum:"cloudflare" doc:"Backend this credential is for")~"),
    KV_FIELD(Token, R"~(json:"token" cli:"token" secret:"true" doc:"API token; prefer --token-stdin, argv is world-readable")~"),
    KV_FIELD(TokenStdin, R"~(json:"token_stdin" cli:"token-stdin" stdin:"token" doc:"Read the API token from stdin")~"),
    KV_FIELD(AccountID, R"~(json:"account_id" cli:"cf-account" doc:"Cloudflare account id new zones are created in")~"),
    KV_FIELD(APIURL, R"~(json:"api_url" cli:"api-url" doc:"Override the API root (a Cloudflare-compatible endpoint or a proxy); empty = the real API")~"));

// The name must match the stored one exactly, as it is compared directly with the credential named
// in each binding.
struct DNSCredentialRemoveParams {
  std::string Name;
};
KV_RECORD(DNSCredentialRemoveParams,
          KV_FIELD(Name, R"~(json:"name" arg:"1" required:"true" validate:"credential" doc:"Credential to remove")~"));

// Which setting decides the zone's backend, in the order of resolveProvider.
std::string providerSource(const state::DNSZone* binding, const state::Domain* domain,
                           const account::AccountTable& accounts, const state::DNSState& st);
// The account of the website record of that name; "" without one.
std::string domainOwner(std::string_view name);
// Show uses this to decide whether it may name the zone that holds a missing one.
bool sameDomainOwner(std::string_view a, std::string_view b);

// Contacts no zone's assigned backend to resolve it, so a hosted provider that is down does not
// fail the list.
base::Result<DNSProviderList> dnsProviderList(opreg::Ctx& ctx, const DNSProviderListParams& p);
// Fails only when local state cannot be loaded or the node has no DNS duties; backend trouble is
// reported inside the view.
base::Result<DNSProviderView> dnsProviderShow(opreg::Ctx& ctx, const DNSProviderShowParams& p);
// This and the other operations that change something require root and check it before they touch
// any state.
base::Result<DNSProviderView> dnsProviderSet(opreg::Ctx& ctx, const DNSProviderSetParams& p);
base::Result<DNSProviderView> dnsProviderUnset(opreg::Ctx& ctx, const DNSProviderUnsetParams& p);
base::Result<DNSProviderDefault> dnsProviderDefault(opreg::Ctx& ctx, const DNSProviderDefaultParams& p);
base::Result<DNSCredentialList> dnsCredentialList(opreg::Ctx& ctx, const DNSCredentialListParams& p);
base::Result<DNSCredentialView> dnsCredentialSet(opreg::Ctx& ctx, const DNSCredentialSetParams& p);
base::Result<DNSCredentialView> dnsCredentialRemove(opreg::Ctx& ctx, const DNSCredentialRemoveParams& p);

// Registers the five provider operations, then the three credential ones.
void registerDNSProviders();

}  // namespace kelvra::zone

// Stands outside the namespace, hence the fully qualified type names; the second argument gives
// the plain name of the list.
KV_LIST(kelvra::zone::DNSProviderList, "DNSProviderList")
KV_LIST(kelvra::zone::DNSCredentialList, "DNSCredentialList")
