// Which backend serves each zone, the backend values themselves, the zones
// held here and the nearest of them that encloses a name; delegation of a
// child zone inside a parent held here.
//
// Every reader or writer of a zone calls providerForZone and then
// rememberZoneID with what it returned. Nothing here caches: each call
// reloads the node, the DNS state, the binding, the domain and the accounts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/account.hpp"
#include "base/error.hpp"
#include "dns/api.hpp"
#include "dns/credentials.hpp"
#include "dns/model.hpp"
#include "opreg/ctx.hpp"
#include "state/dns.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::zone {

// The node record and its DNS state.
struct Surface {
  state::NodeState node;
  state::DNSState dns;
};
// Both loaded; refused (role_required) on a node with neither the dns role
// nor any zone binding.
base::Result<Surface> dnsSurface();

struct Resolved {
  std::string provider;
  std::string credential;
  bool operator==(const Resolved&) const = default;
};
// Binding, then the account chain (8 accounts at most), then the node
// default, then "powerdns"; the credential is never empty.
Resolved resolveProvider(const state::DNSZone* binding, const state::Domain* domain,
                         const account::AccountTable& accounts, const state::DNSState& st);

// The first account of the domain's owner chain (8 accounts at most) that
// names a backend; none when no account does.
const state::Account* chainProviderAccount(const state::Domain& domain, const account::AccountTable& accounts);

// A zone's backend with the binding it was resolved from.
struct ZoneBackend {
  std::unique_ptr<dns::Provider> provider;
  std::optional<state::DNSZone> binding;
};

// The backend of `zone` (one trailing dot dropped, lower-cased); an explicit
// provider or credential replaces the resolved one.
base::Result<ZoneBackend> providerForZone(const opreg::Ctx& ctx, std::string_view zone,
                                          std::string_view provider = "", std::string_view credential = "");
base::Result<std::unique_ptr<dns::Provider>> buildProvider(const opreg::Ctx& ctx, const state::NodeState& node,
                                                           const state::DNSState& st, std::string_view provider,
                                                           std::string_view credential, std::string_view zone,
                                                           const state::DNSZone* binding);

// Builds the hosted backend from a stored credential; replaceable by tests.
using HostedFactory = std::function<std::unique_ptr<dns::Provider>(const dns::Credential&)>;
HostedFactory& hostedFactory();
// The hosted backend of a credential (through hostedFactory when set).
std::unique_ptr<dns::Provider> hostedBackend(const dns::Credential& cred);

// Keeps the backend's own id of the zone in its binding when it changed.
// Inside a mutation (the caller holds the node write lock) the binding is
// written at once.
void rememberZoneID(dns::Provider* p, state::DNSZone* binding);
// The same for reads, which run beside mutations: only when the node write
// lock is free at once (else the id, a mere cache, is not kept), and only
// when the binding file still names the same provider and credential.
void rememberZoneIDRead(dns::Provider* p, state::DNSZone* binding);

// One zone held here, as the enclosing-zone search sees it.
struct hostedZone {
  std::string Name;  // lower case, no trailing dot
  std::string Kind;  // "Master" for zones known only from a binding
  std::string Provider;
};
// The local server's zones (a listing failure skipped), then zones known only
// from bindings.
std::vector<hostedZone> hostedZones(const dns::pdnsClient* client);
// The nearest zone of kind "Master" or "Native" that strictly encloses name.
std::string enclosingZoneIn(const std::vector<hostedZone>& zones, std::string_view name);
std::string enclosingZone(const dns::pdnsClient* client, std::string_view name);
// The zone served here that holds the name: itself, its binding, or its parent.
std::string zoneHolding(const dns::pdnsClient* client, std::string_view name);

// The node reconcile's DNS-providers step: warns about bindings whose
// backend cannot be reached or lacks the zone; writes only a new zone id.
base::Error reconcileDNSProviders(const opreg::Ctx& ctx);

// The local server's client when the node has the dns role, else none.
std::optional<dns::pdnsClient> localClient(const Surface& s);

// ---- delegation in parent zones ------------------------------------------------------

struct delegation {
  std::string Parent;
  std::string Provider;
  std::vector<std::string> NS;
  std::vector<std::string> DS;
};

struct ParentBackend {
  std::string zone;  // empty when no parent zone is held here
  std::unique_ptr<dns::Provider> provider;
};
base::Result<ParentBackend> parentProviderFor(const opreg::Ctx& ctx, std::string_view child);

dns::RRSet nsSet(std::string_view child, const std::vector<std::string>& nameservers);
dns::RRSet dsSet(std::string_view child, const std::vector<std::string>& ds);

// Writes NS (and DS when given) for the child into its parent held here;
// none when there is no such parent.
base::Result<std::optional<delegation>> publishDelegation(const opreg::Ctx& ctx, std::string_view child,
                                                          const std::vector<std::string>& nameservers,
                                                          const std::vector<std::string>& ds);
base::Result<std::string> publishDelegationDS(const opreg::Ctx& ctx, std::string_view child,
                                              const std::vector<std::string>& ds);
base::Result<std::string> withdrawDelegationDS(const opreg::Ctx& ctx, std::string_view child);
base::Result<std::string> withdrawDelegation(const opreg::Ctx& ctx, std::string_view child);
// What to set at the registrar when no parent zone is held here.
void registrarStep(const opreg::Ctx& ctx, std::string_view child, const std::vector<std::string>& nameservers,
                   const std::vector<std::string>& ds);
// Now in UTC, RFC 3339 with whole seconds and "Z".
std::string nowStamp();

// One trailing dot dropped, lower-cased.
std::string normZone(std::string_view name);

}  // namespace kelvra::zone
