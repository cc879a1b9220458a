/*
 * Turns a zone's binding, its website record, the account chain and the node default into an
 * answer about which backend serves it, and changes the stored parts of that answer. List and show
 * share one resolution step that asks no backend; show then asks the backend whether it has the
 * zone. Binding checks the hosted credential and the zone at the backend before it writes the
 * binding, while unbinding removes that record and answers through show. State lives in the stored
 * records rather than in this code, so each operation loads what it needs again. Names are
 * normalized on entry, because they serve as lookup keys and are compared as plain strings.
 */
#include "zone/provider_ops.hpp"

#include <optional>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "dns/api.hpp"
#include "dns/credentials.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "zone/accounts.hpp"
#include "zone/provider.hpp"
#include "zone/zone_life.hpp"

namespace kelvra::zone {

namespace {

// A binding that fails to load and one that does not exist both come back as nullopt, so callers
// treat the zone as unbound in either case.
std::optional<state::DNSZone> bindingOf(std::string_view zone) {
  if (auto b = state::LoadDNSZone(zone)) return std::move(*b);
  return std::nullopt;
}

// As with bindingOf, a failed load counts as no website record; the resolution then goes on to the
// node setting.
std::optional<state::Domain> domainOf(std::string_view zone) {
  if (auto d = state::LoadDomain(zone)) return std::move(*d);
  return std::nullopt;
}

// Bridges the optionals held here to the nullable pointers that resolveProvider, providerSource
// and hostedZones take. The pointer points into the optional, so that optional must outlive the
// call.
template <class T>
const T* ptr(const std::optional<T>& o) {
  return o ? &*o : nullptr;
}

// The resolution of one zone without asking its backend.
DNSProviderView resolvedView(std::string_view zone, const std::optional<state::DNSZone>& binding,
                             const std::optional<state::Domain>& domain, const account::AccountTable& accounts,
                             const state::DNSState& st) {
  Resolved r = resolveProvider(ptr(binding), ptr(domain), accounts, st);
  // providerSource repeats the walk of resolveProvider, so both must get the same four inputs or
  // the source would not match the provider shown.
  DNSProviderView v{.Zone = std::string(zone), .Provider = r.provider,
                    .Source = providerSource(ptr(binding), ptr(domain), accounts, st)};
  // resolveProvider never leaves the credential empty, so without this test a powerdns zone would
  // show a credential it has no use for.
  if (r.provider != "powerdns") v.Credential = r.credential;
  // Account and zone id come from the binding alone. A zone that inherits its backend shows
  // neither, even when its website record names an account.
  if (binding) {
    v.Account = binding->Account;
    v.ZoneID = binding->ZoneID;
  }
  return v;
}

std::string secretsDir() { return paths::Secrets(); }

}  // namespace

// Tests the settings in the order of precedence and stops at the first that names a provider. A
// binding with an empty provider does not count, so such a zone can still report "account" or
// "node".
std::string providerSource(const state::DNSZone* binding, const state::Domain* domain,
                           const account::AccountTable& accounts, const state::DNSState& st) {
  if (binding && !binding->Provider.empty()) return "zone";
  // The chain starts at the domain's own account. If "alice" owns the domain but her reseller
  // "bob" is the first to name a backend, a->Username is "bob" and the answer is "reseller".
  if (domain)
    if (const state::Account* a = chainProviderAccount(*domain, accounts))
      return a->Username == domain->Account ? "account" : "reseller";
  // "default" means no setting named a backend at all, which is where resolveProvider falls back
  // to powerdns.
  return st.Provider.empty() ? "default" : "node";
}

// Normalizes the name itself, so callers may pass "Example.com." and reach the record of
// "example.com".
std::string domainOwner(std::string_view name) {
  auto d = state::LoadDomain(normZone(name));
  return d ? d->Account : "";
}

// Two names without a website record compare equal, since both owners are then "". A name with an
// account and one without do not.
bool sameDomainOwner(std::string_view a, std::string_view b) { return domainOwner(a) == domainOwner(b); }

// ---- provider operations ---------------------------------------------------------------

base::Result<DNSProviderList> dnsProviderList(opreg::Ctx&, const DNSProviderListParams&) {
  // dnsSurface also acts as the gate: a node with neither the dns role nor a zone binding is
  // refused here.
  auto s = dnsSurface();
  if (!s) return base::Fail(s.error());
  auto accounts = accountsByName();
  if (!accounts) return base::Fail(accounts.error());
  // Empty on a node without the dns role, so hostedZones is handed a null client there.
  std::optional<dns::pdnsClient> c = localClient(*s);
  DNSProviderList out;
  for (const hostedZone& z : hostedZones(ptr(c))) {
    // Keeps the zones this node is the source for and drops other kinds, such as secondaries
    // copied from elsewhere. Zones known only from a binding are reported as "Master" and so pass.
    if (z.Kind != "Master" && z.Kind != "Native") continue;
    out.push_back(resolvedView(z.Name, bindingOf(z.Name), domainOf(z.Name), *accounts, s->dns));
  }
  return out;
}

// Once the local state is loaded, trouble with the backend goes into the view's Error and the
// operation still succeeds. The caller thus sees the resolved provider and its source even when
// the backend cannot be built or does not answer.
base::Result<DNSProviderView> dnsProviderShow(opreg::Ctx& ctx, const DNSProviderShowParams& p) {
  std::string zone = normZone(p.Domain);
  auto s = dnsSurface();
  if (!s) return base::Fail(s.error());
  auto binding = bindingOf(zone);
  auto accounts = accountsByName();
  if (!accounts) return base::Fail(accounts.error());
  DNSProviderView v = resolvedView(zone, binding, domainOf(zone), *accounts, s->dns);
  // Filled before the backend is contacted, so the early return below carries it too.
  v.Contract = dns::ContractFor(v.Provider);

  auto b = providerForZone(ctx, zone);
  if (!b) {
    v.Error = b.error().Message();
    return v;
  }
  // Show runs beside mutations, so it uses the guarded variant, which gives up when the write lock
  // is taken. It may change b->binding in place, which is why the zone id is copied into the view
  // only further down.
  rememberZoneIDRead(b->provider.get(), b->binding ? &*b->binding : nullptr);
  auto exists = b->provider->ZoneExists(zone);
  if (!exists) {
    v.Error = exists.error().Message();
  } else if (*exists) {
    v.Reachable = true;
  } else {
    // The backend answered but has no such zone. The name may still be served as part of a larger
    // one: shop.example.com with its records in example.com gives HoldingZone "example.com". A
    // holding zone of a different owner is not named, and the view then reports the missing zone
    // instead.
    std::string holding = holdingZoneFor(&ctx, s->node, s->dns, zone);
    if (!holding.empty() && holding != zone && sameDomainOwner(zone, holding))
      v.HoldingZone = holding;
    else
      v.Error = base::Sprintf("%s does not have this zone", b->provider->Name());
  }
  // Replaces the id that resolvedView took from the earlier load with the one from the binding the
  // backend was built with.
  if (b->binding) v.ZoneID = b->binding->ZoneID;
  return v;
}

// Works in a fixed order: settle the credential, make sure it is stored, rule out a second local
// copy, ask the backend, then write the website record and the binding. A refusal by the backend
// therefore leaves both records as they were.
base::Result<DNSProviderView> dnsProviderSet(opreg::Ctx& ctx, const DNSProviderSetParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  std::string zone = normZone(p.Domain);
  auto s = dnsSurface();
  if (!s) return base::Fail(s.error());
  auto domain = domainOf(zone);
  std::string cred = p.Credential;
  // An explicit credential wins, then the account of the website record, then "default". For a
  // site of "alice" with nothing given, cred is "alice"; "default" is used when there is no
  // website record or its account is empty.
  if (cred.empty() && domain) cred = domain->Account;
  if (cred.empty()) cred = "default";

  // The local server needs no API token, so for powerdns the token, account id and API URL are not
  // looked at.
  if (p.Provider != "powerdns") {
    dns::Store store;
    // A token made of blanks alone counts as not given, and the stored credential must then exist.
    std::string token(base::ascii::TrimSpace(p.Token));
    if (!token.empty()) {
      // buildProvider receives just the credential's name, so a token passed with this call has to
      // be in the store before the backend is built.
      if (auto r = store.Put(cred, p.Provider, token, p.AccountID, p.APIURL, nowStamp()); !r)
        return base::Fail(r.error());
      ctx.Logf("credential %q stored encrypted in %s/dns-providers", cred, secretsDir());
    } else if (!store.Has(cred)) {
      return base::Fail(opreg::Fail(
          "parameter_required", "token",
          base::Sprintf("no credential named %q yet — pass the API token with --token-stdin, or store it first: "
                        "kelvctl dns credential set %s --token-stdin",
                        cred, cred)));
    }
    // Skipped for powerdns, where the local zone is the very one being bound, and on nodes without
    // a local client.
    if (std::optional<dns::pdnsClient> c = localClient(*s); c && c->getZone(zone))
      return base::Fail(opreg::Fail(
          "zone_exists", "provider",
          base::Sprintf("%s is still an authoritative zone in our own PowerDNS. Two copies of one zone drift apart "
                        "silently: export it first (kelvctl dns zone export %s), create it at %s, then remove it "
                        "here and bind it",
                        zone, zone, p.Provider)));
  }

  // The null binding keeps the old record out of it: the backend is built from the provider and
  // credential chosen here, not from the ones about to be replaced.
  auto built = buildProvider(ctx, s->node, s->dns, p.Provider, cred, zone, nullptr);
  if (!built) return base::Fail(built.error());
  dns::Provider& prov = **built;
  // Token checking is an optional interface. The cast gives null for a backend that does not
  // implement it, and the check is skipped.
  if (auto* v = dynamic_cast<dns::TokenVerifier*>(&prov))
    if (auto r = v->VerifyToken(); !r) return base::Fail(r.error());
  auto exists = prov.ZoneExists(zone);
  if (!exists) return base::Fail(exists.error());
  if (!*exists)
    return base::Fail(opreg::Fail(
        "not_found", "domain",
        base::Sprintf("%s does not have a zone for %s — add it there first, or create it from here: kelvctl dns zone "
                      "add %s --provider %s",
                      p.Provider, zone, zone, p.Provider)));

  // An existing binding is updated rather than replaced, so it keeps its CreatedAt; only a first
  // binding gets a new stamp.
  state::DNSZone binding = bindingOf(zone).value_or(state::DNSZone{.Zone = zone, .CreatedAt = nowStamp()});
  binding.Provider = p.Provider;
  // Left empty for powerdns, so that dnsCredentialRemove does not count this zone as a user of
  // cred.
  binding.Credential = p.Provider == "powerdns" ? "" : cred;
  if (domain) {
    binding.Account = domain->Account;
    // Written for hosted providers as well as for powerdns. The website record is saved first, so
    // a failure here leaves the old binding untouched.
    domain->DNS = "local";
    if (auto r = domain->Save(); !r) return base::Fail(r.error());
  }
  if (auto r = binding.Save(); !r) return base::Fail(r.error());
  // The plain variant is right here because set runs under the node write lock. It works on
  // binding in place, so the view returned below carries the id it learned.
  rememberZoneID(&prov, &binding);
  auto z = prov.GetZone(zone);
  if (!z) return base::Fail(z.error());
  ctx.Logf("%s is managed here on %s (%d rrsets)", zone, p.Provider, static_cast<int64_t>(z->RRsets.size()));
  if (prov.ManagesApex() && !z->Nameservers.empty())
    ctx.Logf("the registrar must point %s at %s", zone, textfmt::Join(z->Nameservers, " / "));
  return DNSProviderView{.Zone = zone, .Provider = p.Provider, .Source = "zone", .Credential = binding.Credential,
                         .Account = binding.Account, .ZoneID = binding.ZoneID, .Reachable = true};
}

base::Result<DNSProviderView> dnsProviderUnset(opreg::Ctx& ctx, const DNSProviderUnsetParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  std::string zone = normZone(p.Domain);
  // Removes the local record alone; no call goes to the backend to change or delete the zone
  // there.
  if (auto r = state::RemoveDNSZone(zone); !r) return base::Fail(r.error());
  ctx.Logf("%s inherits its DNS backend again (kelvctl dns provider show %s)", zone, zone);
  ctx.Logf("nothing was deleted at the old backend; the zone is only no longer bound here");
  // Show loads everything again after the removal, so the view names the inherited backend and the
  // setting it now comes from.
  return dnsProviderShow(ctx, {zone});
}

// Changes the last setting resolveProvider consults before its built-in fallback, so a binding or
// an account that names a backend still wins over it.
base::Result<DNSProviderDefault> dnsProviderDefault(opreg::Ctx& ctx, const DNSProviderDefaultParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto st = state::LoadDNS(*node);
  if (!st) return base::Fail(st.error());
  // With no credential named, a hosted default relies on the one called "default", so that one
  // must already be stored. Choosing powerdns skips the test.
  if (p.Provider != "powerdns" && p.Credential.empty() && !dns::Store().Has("default"))
    return base::Fail(opreg::Fail(
        "parameter_required", "credential",
        base::Sprintf("no %q credential stored yet — kelvctl dns credential set %s --token-stdin", "default",
                      "default")));
  st->Provider = p.Provider;
  st->Credential = p.Credential;
  if (auto r = st->Save(); !r) return base::Fail(r.error());
  ctx.Logf("existing zones keep the backend they were created on");
  return DNSProviderDefault{p.Provider, p.Credential};
}

// ---- credential operations -------------------------------------------------------------

base::Result<DNSCredentialList> dnsCredentialList(opreg::Ctx&, const DNSCredentialListParams&) {
  auto list = dns::Store().List();
  if (!list) return base::Fail(list.error());
  DNSCredentialList out;
  // The entries are moved out of the local list, which is not used afterwards. The view has no
  // field for a token.
  for (dns::CredentialInfo& c : *list)
    out.push_back({std::move(c.Name), std::move(c.Provider), std::move(c.AccountID), std::move(c.APIURL),
                   std::move(c.CreatedAt)});
  return out;
}

base::Result<DNSCredentialView> dnsCredentialSet(opreg::Ctx& ctx, const DNSCredentialSetParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  // Surrounding whitespace is cut because a token read from stdin usually ends in a newline, which
  // would otherwise become part of the stored secret.
  std::string token(base::ascii::TrimSpace(p.Token));
  if (token.empty())
    return base::Fail(opreg::Fail("parameter_required", "token",
                                  "no token given (--token-stdin reads it from stdin, which keeps it out of argv)"));
  // Repeats the default declared on the parameter, so a call that arrives with an empty provider
  // is still stored under a name.
  std::string provider = p.Provider.empty() ? "cloudflare" : p.Provider;
  if (provider == "cloudflare") {
    // The backend is built from a credential held in memory, so a token the provider rejects is
    // refused before anything is written. This also means an earlier credential of the same name
    // survives a failed attempt.
    std::unique_ptr<dns::Provider> backend = hostedBackend({.Provider = provider, .Token = token,
                                                            .AccountID = p.AccountID, .APIURL = p.APIURL});
    if (auto* v = dynamic_cast<dns::TokenVerifier*>(backend.get()))
      if (auto r = v->VerifyToken(); !r)
        return base::Fail(opreg::Fail(
            "invalid_parameter", "token",
            base::Sprintf("Cloudflare did not accept this token: %v. It needs Zone:Read + Zone:Edit and DNS:Read + "
                          "DNS:Edit on the zones it manages, and it must not have expired.",
                          r.error())));
  }
  // The stamp is taken once and passed on to Put, so the stored and the returned CreatedAt agree.
  // The initializer is positional and depends on the field order of DNSCredentialView.
  DNSCredentialView out{p.Name, provider, p.AccountID, p.APIURL, nowStamp()};
  if (auto r = dns::Store().Put(p.Name, provider, token, p.AccountID, p.APIURL, out.CreatedAt); !r)
    return base::Fail(r.error());
  ctx.Logf("credential %q stored encrypted in %s/dns-providers (0600, root)", p.Name, secretsDir());
  ctx.Logf("the token needs Zone:Read + Zone:Edit and DNS:Read + DNS:Edit on the zones it manages");
  return out;
}

base::Result<DNSCredentialView> dnsCredentialRemove(opreg::Ctx& ctx, const DNSCredentialRemoveParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto bindings = state::ListDNSZones();
  // Without the full list of bindings it is unknown who names the credential, so a listing failure
  // stops the removal.
  if (!bindings) return base::Fail(bindings.error());
  std::vector<std::string> uses;
  // Collects every binding that names the credential, so one error lists all zones to rebind. Two
  // bindings, a.com and b.com, give "a.com, b.com".
  for (const state::DNSZone& b : *bindings)
    if (b.Credential == p.Name) uses.push_back(b.Zone);
  if (!uses.empty())
    return base::Fail(opreg::Fail("in_use", "name",
                                  base::Sprintf("credential %q is still used by %s — rebind those zones first", p.Name,
                                                textfmt::Join(uses, ", "))));
  if (auto r = dns::Store().Delete(p.Name); !r) return base::Fail(r.error());
  ctx.Logf("credential %q removed", p.Name);
  return DNSCredentialView{.Name = p.Name};
}

// ---- text forms ------------------------------------------------------------------------

std::string DNSProviderView::Text() const {
  // At most one status line is added, with an error taking precedence over a holding zone and that
  // over reachable. A view that never asked the backend has none of the three and prints no
  // status.
  std::string s = base::Sprintf("zone        %s\nprovider    %s (from the %s setting)\n", Zone, Provider, Source);
  if (!Credential.empty()) s += base::Sprintf("credential  %s\n", Credential);
  if (!ZoneID.empty()) s += base::Sprintf("zone id     %s\n", ZoneID);
  if (!Error.empty())
    s += base::Sprintf("status      unreachable: %s\n", Error);
  else if (!HoldingZone.empty())
    s += base::Sprintf("status      no zone of its own; its records live in %s\n", HoldingZone);
  else if (Reachable)
    s += "status      reachable\n";
  // Each piece ends in a newline and the first is unconditional, so there is always one to drop.
  s.pop_back();
  return s;
}

std::string DNSProviderList::Text() const {
  if (empty()) return "no zones";
  // One format serves heading and rows, which keeps the columns aligned. Longer values are not
  // cut; they push the rest of their row to the right.
  const char* row = "%-36s %-11s %-10s %s\n";
  std::string s = base::Sprintf(row, "ZONE", "PROVIDER", "SOURCE", "CREDENTIAL");
  for (const DNSProviderView& v : *this) s += base::Sprintf(row, v.Zone, v.Provider, v.Source, v.Credential);
  s.pop_back();
  return s;
}

std::string DNSProviderDefault::Text() const { return base::Sprintf("new zones are created on %s", Provider); }

std::string DNSCredentialList::Text() const {
  if (empty()) return "no DNS provider credentials (kelvctl dns credential set default --token-stdin)";
  const char* row = "%-24s %-12s %-34s %s\n";
  std::string s = base::Sprintf(row, "NAME", "PROVIDER", "ACCOUNT", "CREATED");
  for (const DNSCredentialView& c : *this) s += base::Sprintf(row, c.Name, c.Provider, c.AccountID, c.CreatedAt);
  s.pop_back();
  // The newline of the last row was just dropped, so the two here leave one blank line before the
  // closing note.
  return s + base::Sprintf("\n\nTokens are stored encrypted in %s/dns-providers.", secretsDir());
}

// ---- registration ----------------------------------------------------------------------

void registerDNSProviders() {
  // The placeholder in a path, {domain} or {name}, matches the JSON name of a parameter field, so
  // renaming one means renaming the other. Operations that write carry Mutates; the three GET ones
  // do not.
  opreg::Register<DNSProviderListParams, DNSProviderList>(
      {.Name = "dns.provider.list", .Summary = "List every zone and the backend that serves it", .Method = "GET",
       .Path = "/v1/dns/providers", .CLI = "dns provider list"},
      dnsProviderList);
  opreg::Register<DNSProviderShowParams, DNSProviderView>(
      {.Name = "dns.provider.show", .Summary = "Show which backend serves a zone, and whether it answers",
       .Method = "GET", .Path = "/v1/dns/zones/{domain}/provider", .CLI = "dns provider show"},
      dnsProviderShow);
  // Show, set and unset share one path and differ by HTTP method alone.
  opreg::Register<DNSProviderSetParams, DNSProviderView>(
      {.Name = "dns.provider.set", .Summary = "Bind a zone to a DNS backend", .Method = "PUT",
       .Path = "/v1/dns/zones/{domain}/provider", .CLI = "dns provider set", .Mutates = true},
      dnsProviderSet);
  opreg::Register<DNSProviderUnsetParams, DNSProviderView>(
      {.Name = "dns.provider.unset", .Summary = "Let a zone inherit its backend again", .Method = "DELETE",
       .Path = "/v1/dns/zones/{domain}/provider", .CLI = "dns provider unset", .Mutates = true},
      dnsProviderUnset);
  opreg::Register<DNSProviderDefaultParams, DNSProviderDefault>(
      {.Name = "dns.provider.default", .Summary = "Set the backend new zones are created on", .Method = "PUT",
       .Path = "/v1/dns/settings/provider", .CLI = "dns provider default", .Mutates = true, .AIHidden = true},
      dnsProviderDefault);
  opreg::Register<DNSCredentialListParams, DNSCredentialList>(
      {.Name = "dns.credential.list", .Summary = "List the stored DNS provider credentials", .Method = "GET",
       .Path = "/v1/dns/credentials", .CLI = "dns credential list"},
      dnsCredentialList);
  opreg::Register<DNSCredentialSetParams, DNSCredentialView>(
      {.Name = "dns.credential.set", .Summary = "Store an API credential for a hosted DNS backend", .Method = "PUT",
       .Path = "/v1/dns/credentials/{name}", .CLI = "dns credential set", .Mutates = true, .AIHidden = true},
      dnsCredentialSet);
  opreg::Register<DNSCredentialRemoveParams, DNSCredentialView>(
      {.Name = "dns.credential.remove", .Summary = "Remove a stored DNS provider credential", .Method = "DELETE",
       .Path = "/v1/dns/credentials/{name}", .CLI = "dns credential remove", .Aliases = {"dns credential delete"},
       .Mutates = true, .AIHidden = true},
      dnsCredentialRemove);
}

}  // namespace kelvra::zone
