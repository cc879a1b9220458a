/*
 * Decides which DNS backend serves a zone and builds it, then uses that to manage delegations in
 * parent zones held here. The node's configuration is loaded first, then binding, domain and
 * accounts settle a provider and credential, and the backend is built from those. Delegation calls
 * find the closest enclosing zone, resolve its backend the same way, apply the record sets and
 * send NOTIFY where supported. An empty parent name means that no parent is held here, and it is
 * not an error. Hosted zone ids learned on the way are stored in the bindings.
 */
#include "zone/provider.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "dns/cloudflare.hpp"
#include "nodelock/lock.hpp"
#include "opreg/failure.hpp"
#include "zone/accounts.hpp"
#include "zone/powerdns.hpp"

namespace kelvra::zone {

namespace {

// Returns a reference to one of its arguments, so both must outlive its use; that is why the
// default credential name below is a static.
const std::string& firstOf(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

// The more specific setting wins: the given name, then the node's credential, then "default". With
// nothing given and "main" on the node, the result is "main".
std::string credentialOr(const std::string& own, const state::DNSState& st) {
  static const std::string kDefault = "default";
  return firstOf(own, firstOf(st.Credential, kDefault));
}

bool hasRole(const state::NodeState& node, std::string_view role) {
  for (const std::string& r : node.Roles)
    if (r == role) return true;
  return false;
}

// Lower case with the trailing dot, so names can be compared as suffixes.
std::string absLower(std::string_view name) { return base::ascii::ToLower(dns::FQDN(name)); }

}  // namespace

// The form used as the key for bindings and domains: "Shop.Test." becomes "shop.test". One
// trailing dot is removed at most.
std::string normZone(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return base::ascii::ToLower(name);
}

// A node has DNS work to do if it holds the dns role or has at least one zone binding. An
// unreadable binding list counts as none, so a node without the role then gets the role error.
base::Result<Surface> dnsSurface() {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto st = state::LoadDNS(*node);
  if (!st) return base::Fail(st.error());
  if (hasRole(*node, "dns")) return Surface{std::move(*node), std::move(*st)};
  if (auto bindings = state::ListDNSZones(); bindings && !bindings->empty())
    return Surface{std::move(*node), std::move(*st)};
  return base::Fail(opreg::Fail("role_required", "",
                                "this node has no dns role (kelvctl role add dns) and no zone on a hosted DNS provider"));
}

// Having no role and failing to build a client both give an empty optional, so callers carry on
// with the bindings alone.
std::optional<dns::pdnsClient> localClient(const Surface& s) {
  if (!hasRole(s.node, "dns")) return std::nullopt;
  auto c = dns::pdnsAPI(s.dns);
  if (!c) return std::nullopt;
  return std::move(*c);
}

// Climbs from the domain's account through its owners and stops at the first one naming a
// provider. The step limit ends the walk even if owners form a loop. The result points into the
// given table and is valid only as long as that is.
const state::Account* chainProviderAccount(const state::Domain& domain, const account::AccountTable& accounts) {
  std::string name = domain.Account;
  for (int seen = 0; seen < kChainSteps && !name.empty(); seen++) {
    auto it = accounts.find(name);
    if (it == accounts.end()) break;
    const state::Account& a = it->second;
    if (!a.DNSProvider.empty()) return &a;
    name = a.Owner;
  }
  return nullptr;
}

// First match wins: binding, then account chain, then node default, then powerdns. The credential
// comes from the level that named the provider and falls back through credentialOr, so a
// cloudflare binding without a credential uses the node's.
Resolved resolveProvider(const state::DNSZone* binding, const state::Domain* domain,
                         const account::AccountTable& accounts, const state::DNSState& st) {
  if (binding && !binding->Provider.empty()) return {binding->Provider, credentialOr(binding->Credential, st)};
  if (domain)
    if (const state::Account* a = chainProviderAccount(*domain, accounts))
      return {a->DNSProvider, credentialOr(a->DNSCredential, st)};
  if (!st.Provider.empty()) return {st.Provider, credentialOr("", st)};
  return {"powerdns", credentialOr("", st)};
}

// Handed out by reference so that a caller can install a factory; once set, it replaces the
// Cloudflare backend for every credential.
HostedFactory& hostedFactory() {
  static HostedFactory f;
  return f;
}

std::unique_ptr<dns::Provider> hostedBackend(const dns::Credential& cred) {
  if (hostedFactory()) return hostedFactory()(cred);
  return dns::NewCloudflare(cred.Token, cred.AccountID, cred.APIURL);
}

// An empty provider means powerdns, which needs the dns role on this node; cloudflare needs a
// stored credential instead. Any other name is an error.
base::Result<std::unique_ptr<dns::Provider>> buildProvider(const opreg::Ctx& ctx, const state::NodeState& node,
                                                           const state::DNSState& st, std::string_view provider,
                                                           std::string_view credential, std::string_view zone,
                                                           const state::DNSZone* binding) {
  if (provider.empty() || provider == "powerdns") {
    if (!hasRole(node, "dns"))
      return base::Fail(opreg::Fail(
          "role_required", "",
          base::Sprintf("zone %s is on provider powerdns, but this node does not have the dns role (kelvctl role "
                        "add dns, or bind the zone to a hosted provider with kelvctl dns provider set %s cloudflare)",
                        zone, zone)));
    auto c = dns::pdnsAPI(st);
    if (!c) return base::Fail(c.error());
    return std::unique_ptr<dns::Provider>(std::make_unique<powerdnsProvider>(ctx, std::move(*c), node, st));
  }
  if (provider == "cloudflare") {
    auto cred = dns::Store().Get(credential);
    if (!cred) return base::Fail(cred.error());
    std::unique_ptr<dns::Provider> p = hostedBackend(*cred);
    // Only backends that address zones by id implement ZoneReferencer; for the others the cast
    // gives null and the stored id is not used.
    if (binding && !binding->ZoneID.empty())
      if (auto* ref = dynamic_cast<dns::ZoneReferencer*>(p.get())) ref->SetZoneID(zone, binding->ZoneID);
    return p;
  }
  return base::Fail(opreg::Fail("invalid_parameter", "provider",
                                base::Sprintf("unknown DNS provider %q (one of: %s)", provider, "powerdns, cloudflare")));
}

// Explicit arguments override the resolved provider and credential one by one, so naming only a
// provider keeps the resolved credential. A binding or domain that does not load counts as absent,
// while a failed account load is an error.
base::Result<ZoneBackend> providerForZone(const opreg::Ctx& ctx, std::string_view zone, std::string_view provider,
                                          std::string_view credential) {
  std::string name = normZone(zone);
  auto s = dnsSurface();
  if (!s) return base::Fail(s.error());
  std::optional<state::DNSZone> binding;
  if (auto b = state::LoadDNSZone(name)) binding = std::move(*b);
  std::optional<state::Domain> domain;
  if (auto d = state::LoadDomain(name)) domain = std::move(*d);
  auto accounts = accountsByName();
  if (!accounts) return base::Fail(accounts.error());
  Resolved r = resolveProvider(binding ? &*binding : nullptr, domain ? &*domain : nullptr, *accounts, s->dns);
  if (!provider.empty()) r.provider = provider;
  if (!credential.empty()) r.credential = credential;
  auto p = buildProvider(ctx, s->node, s->dns, r.provider, r.credential, name, binding ? &*binding : nullptr);
  if (!p) return base::Fail(p.error());
  // The binding is moved out only after buildProvider has read it through a pointer.
  return ZoneBackend{std::move(*p), std::move(binding)};
}

namespace {

// The id the backend reports for the binding's zone when it differs from
// the stored one; empty otherwise.
std::string changedZoneID(dns::Provider* p, const state::DNSZone* binding) {
  if (!p || !binding) return "";
  auto* ref = dynamic_cast<dns::ZoneReferencer*>(p);
  if (!ref) return "";
  auto id = ref->ZoneID(binding->Zone);
  // A failed lookup and an empty id both count as no change, so a known id is never overwritten
  // with nothing.
  if (!id || id->empty() || *id == binding->ZoneID) return "";
  return *id;
}

}  // namespace

// Updates and saves the caller's copy as it stands, without reloading it or taking the lock.
// Failing to save is ignored, because the id can be looked up again.
void rememberZoneID(dns::Provider* p, state::DNSZone* binding) {
  std::string id = changedZoneID(p, binding);
  if (id.empty()) return;
  binding->ZoneID = id;
  (void)binding->Save();
}

// The variant for read-only paths: it must not wait for a running mutation or overwrite its
// result, so it takes the lock and works on a fresh copy.
void rememberZoneIDRead(dns::Provider* p, state::DNSZone* binding) {
  std::string id = changedZoneID(p, binding);
  if (id.empty()) return;
  // One try: a mutation holding the lock may be rebinding this very zone.
  auto lock = nodelock::AcquireWait(paths::Tasks(), base::Duration(1));
  // Without the lock the id is simply dropped; a later read can learn it again.
  if (!lock) return;
  auto now = state::LoadDNSZone(binding->Zone);
  // The id belongs to one provider and credential. If either changed since the caller loaded the
  // binding, it may refer to a zone in another account.
  if (!now || now->Provider != binding->Provider || now->Credential != binding->Credential) return;
  now->ZoneID = id;
  // The caller's copy takes the id only once it has been saved, so both stay in step.
  if (now->Save()) binding->ZoneID = id;
}

// Merges the zones on the local server with those known from bindings. The server comes first, so
// a zone found in both keeps its real kind. If either list fails, the other is still returned.
std::vector<hostedZone> hostedZones(const dns::pdnsClient* client) {
  std::vector<hostedZone> out;
  std::vector<std::string> seen;
  if (client)
    if (auto list = client->listZones())
      for (const dns::pdnsZone& z : *list) {
        std::string name = normZone(z.Name);
        seen.push_back(name);
        out.push_back({name, z.Kind, "powerdns"});
      }
  auto bindings = state::ListDNSZones();
  if (!bindings) return out;
  for (const state::DNSZone& b : *bindings) {
    std::string name = normZone(b.Zone);
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    // Bindings carry no kind; "Master" lets enclosingZoneIn accept them as zones that can be
    // written here.
    out.push_back({name, "Master", b.Provider});
  }
  return out;
}

// Picks the longest zone that ends the name on a label boundary. With parent.test and
// a.parent.test held, x.a.parent.test gives a.parent.test. The dot put before the candidate keeps
// badparent.test from matching parent.test.
std::string enclosingZoneIn(const std::vector<hostedZone>& zones, std::string_view name) {
  std::string target = absLower(name);
  std::string best;
  for (const hostedZone& z : zones) {
    // Other kinds, such as copies transferred from elsewhere, are no place to write records.
    if (z.Kind != "Master" && z.Kind != "Native") continue;
    std::string cand = absLower(z.Name);
    // A zone does not enclose itself; the search is for a parent.
    if (cand == target) continue;
    if (target.size() > cand.size() && target.ends_with("." + cand) && cand.size() > best.size()) best = cand;
  }
  if (!best.empty()) best.pop_back();
  return best;
}

std::string enclosingZone(const dns::pdnsClient* client, std::string_view name) {
  return enclosingZoneIn(hostedZones(client), name);
}

// Prefers a zone with exactly this name, on the server or in a binding, and only then looks for a
// parent. A server match returns the name as given, a binding match the normalised one, and no
// match an empty string.
std::string zoneHolding(const dns::pdnsClient* client, std::string_view name) {
  if (client && client->getZone(name)) return std::string(name);
  std::string norm = normZone(name);
  if (state::LoadDNSZone(norm)) return norm;
  return enclosingZone(client, name);
}

// Checks each hosted binding and warns about it instead of stopping, so one bad zone does not hide
// the rest. Bindings on powerdns are skipped, and those that already have an id need no provider
// call.
base::Error reconcileDNSProviders(const opreg::Ctx& ctx) {
  auto bindings = state::ListDNSZones();
  if (!bindings) return bindings.error();
  if (bindings->empty()) return nullptr;
  auto s = dnsSurface();
  if (!s) return nullptr;
  dns::Store store;
  for (state::DNSZone& b : *bindings) {
    if (b.Provider.empty() || b.Provider == "powerdns") continue;
    if (b.Provider != "cloudflare") {
      ctx.Warnf("[kelvra] warning: zone %s names an unknown DNS provider %q", b.Zone, b.Provider);
      continue;
    }
    std::string cred = b.Credential.empty() ? "default" : b.Credential;
    if (!store.Has(cred)) {
      ctx.Warnf("[kelvra] warning: zone %s uses credential %q, which is not stored on this node (kelvctl dns "
                "credential set %s --token-stdin)",
                b.Zone, cred, cred);
      continue;
    }
    if (!b.ZoneID.empty()) continue;
    auto p = buildProvider(ctx, s->node, s->dns, b.Provider, cred, b.Zone, &b);
    if (!p) {
      ctx.Warnf("[kelvra] warning: zone %s on %s: %v", b.Zone, b.Provider, p.error());
      continue;
    }
    rememberZoneID(p->get(), &b);
    // Still empty after the lookup, so the provider reported no id for this zone.
    if (b.ZoneID.empty()) ctx.Warnf("[kelvra] warning: %s does not have a zone for %s", b.Provider, b.Zone);
  }
  return nullptr;
}

// ---- delegation ---------------------------------------------------------------------

base::Result<ParentBackend> parentProviderFor(const opreg::Ctx& ctx, std::string_view child) {
  auto s = dnsSurface();
  if (!s) return base::Fail(s.error());
  std::optional<dns::pdnsClient> c = localClient(*s);
  std::string parent = enclosingZone(c ? &*c : nullptr, child);
  if (parent.empty()) return ParentBackend{};
  auto b = providerForZone(ctx, parent);
  if (!b) return base::Fail(b.error());
  rememberZoneID(b->provider.get(), b->binding ? &*b->binding : nullptr);
  return ParentBackend{parent, std::move(b->provider)};
}

dns::RRSet nsSet(std::string_view child, const std::vector<std::string>& nameservers) {
  dns::RRSet s{.Name = dns::FQDN(child), .Type = "NS", .TTL = 3600};
  for (const std::string& n : nameservers) s.Records.push_back({dns::FQDN(n), false});
  return s;
}

// Entries that yield no rdata are left out, so the set can end up with fewer records than the
// input, or none.
dns::RRSet dsSet(std::string_view child, const std::vector<std::string>& ds) {
  dns::RRSet s{.Name = dns::FQDN(child), .Type = "DS", .TTL = 3600};
  for (const std::string& t : ds)
    if (std::string rdata = dns::DSRData(t); !rdata.empty()) s.Records.push_back({rdata, false});
  return s;
}

namespace {

// Best effort: the records are already applied, so a failed NOTIFY does not turn the change into
// an error.
void notifyParent(dns::Provider& p, std::string_view parent) {
  if (p.SupportsNotify()) (void)p.Notify(parent);
}

}  // namespace

// An empty optional means that no parent is held here and the registrar has to act. That is
// decided before the nameserver check, so an empty list is an error only when there is a parent to
// write to.
base::Result<std::optional<delegation>> publishDelegation(const opreg::Ctx& ctx, std::string_view child,
                                                          const std::vector<std::string>& nameservers,
                                                          const std::vector<std::string>& ds) {
  auto pp = parentProviderFor(ctx, child);
  if (!pp) return base::Fail(pp.error());
  if (pp->zone.empty()) return std::optional<delegation>();
  if (nameservers.empty()) return base::Fail(base::Errorf("no nameservers to delegate %s with", child));
  std::vector<dns::RRSet> sets{nsSet(child, nameservers)};
  if (!ds.empty()) sets.push_back(dsSet(child, ds));
  // NS and DS go in one call, so the delegation and its DS are sent together.
  if (auto r = pp->provider->Apply(pp->zone, sets); !r) return base::Fail(r.error());
  notifyParent(*pp->provider, pp->zone);
  ctx.Logf("delegated %s from the %s zone on %s (NS %s)", child, pp->zone, pp->provider->Name(),
           dns::Join(nameservers, " "));
  if (!ds.empty())
    ctx.Logf("DS published in %s — the chain from %s validates without a registrar step", pp->zone, pp->zone);
  return std::optional<delegation>(delegation{pp->zone, pp->provider->Name(), nameservers, ds});
}

base::Result<std::string> publishDelegationDS(const opreg::Ctx& ctx, std::string_view child,
                                              const std::vector<std::string>& ds) {
  auto pp = parentProviderFor(ctx, child);
  if (!pp) return base::Fail(pp.error());
  if (pp->zone.empty()) return std::string();
  dns::RRSet set = dsSet(child, ds);
  // Without this check, input that holds no valid DS would send an empty set to the parent.
  if (set.Records.empty()) return base::Fail(base::Errorf("no usable DS rdata in [%s]", dns::Join(ds, " ")));
  if (auto r = pp->provider->Apply(pp->zone, {set}); !r) return base::Fail(r.error());
  notifyParent(*pp->provider, pp->zone);
  ctx.Logf("DS for %s published in the %s zone", child, pp->zone);
  return pp->zone;
}

namespace {

// Deletes the child's sets of the given types from its parent held here;
// the parent's name, or empty when nothing was there to delete.
base::Result<std::string> withdrawTypes(const opreg::Ctx& ctx, std::string_view child,
                                        const std::vector<std::string>& types) {
  auto pp = parentProviderFor(ctx, child);
  if (!pp) return base::Fail(pp.error());
  if (pp->zone.empty()) return std::string();
  auto parent = pp->provider->GetZone(pp->zone);
  if (!parent) return base::Fail(parent.error());
  std::vector<dns::RRSet> dels;
  for (const std::string& t : types)
    if (parent->Find(child, t)) dels.push_back({.Name = dns::FQDN(child), .Type = t, .ChangeType = "DELETE"});
  if (dels.empty()) return std::string();
  if (auto r = pp->provider->Apply(pp->zone, dels); !r) return base::Fail(r.error());
  notifyParent(*pp->provider, pp->zone);
  return pp->zone;
}

}  // namespace

// Leaves the NS set in place, so the child stays delegated but is no longer linked as signed.
base::Result<std::string> withdrawDelegationDS(const opreg::Ctx& ctx, std::string_view child) {
  return withdrawTypes(ctx, child, {"DS"});
}

base::Result<std::string> withdrawDelegation(const opreg::Ctx& ctx, std::string_view child) {
  auto parent = withdrawTypes(ctx, child, {"NS", "DS"});
  // Logged only when something was deleted; an empty name means there was nothing to withdraw.
  if (parent && !parent->empty()) ctx.Logf("delegation for %s withdrawn from the %s zone", child, *parent);
  return parent;
}

// Only logs what has to be done by hand; nothing is sent anywhere.
void registrarStep(const opreg::Ctx& ctx, std::string_view child, const std::vector<std::string>& nameservers,
                   const std::vector<std::string>& ds) {
  ctx.Logf("delegate at the registrar: %s NS %s", child, dns::Join(nameservers, " / "));
  if (!ds.empty())
    ctx.Logf("and publish the DS record there as well — the zone is signed but nothing validates until it is");
}

std::string nowStamp() { return base::Time::Now().UTC().RFC3339(); }

}  // namespace kelvra::zone
