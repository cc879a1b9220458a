/*
 * Show, enable and disable share one path: normalise the domain, resolve its provider and stored
 * binding, call the provider, and shape the returned state into a DNSSECStatus. Enable, disable
 * and default demand root before touching anything; show does not. Trouble with the parent zone is
 * reported as a warning on ctx and does not stop the operation, while a failed signing change is
 * returned as an error. The Text() methods render the results for a terminal, and the registration
 * at the end binds each handler to its name, route and command line.
 */
#include "zone/dnssec_ops.hpp"

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "dns/status.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "sys/host.hpp"
#include "zone/dnssec_check.hpp"
#include "zone/powerdns.hpp"
#include "zone/provider.hpp"
#include "zone/signing.hpp"

namespace kelvra::zone {

DNSSECStatus dnssecView(const dns::Provider& backend, const dns::DNSSECState& st) {
  // DelegatedFrom stays empty here because the backend's state does not carry it; dnssecEnable
  // fills it in after publishing to a parent.
  DNSSECStatus v{.Zone = st.Zone,
                 .Provider = backend.Name(),
                 .Signed = st.Signed,
                 .Status = st.Status,
                 .KeyManager = st.KeyManager,
                 .DS = st.DS};
  for (const dns::Key& k : st.Keys)
    v.Keys.push_back({.ID = k.ID, .KeyType = k.Type, .Active = k.Active, .Algorithm = k.Algorithm, .Bits = k.Bits});
  return v;
}

bool confirmsZone(std::string_view confirm, std::string_view zone) {
  // Only confirm is trimmed, so the caller must pass a zone already put through normZone, as
  // dnssecDisable does.
  return base::ascii::EqualFold(base::ascii::TrimSpace(confirm), zone);
}

std::string unsignRefusal(std::string_view zone, std::string_view parent) {
  // The zone goes in three times: the suggested command names it as the target and again as the
  // --confirm value, so that command satisfies confirmsZone as printed.
  return base::Sprintf(
      "%s is delegated as signed: %s publishes a DS for a key that signs it.\nUnsigning now takes the whole domain "
      "down for every validating resolver\nuntil the DS is removed at the registrar — remove it there FIRST, wait "
      "for\nit to expire from caches, and only then run:\n\n  kelvctl dns dnssec disable %s --confirm %s",
      zone, parent, zone, zone);
}

std::string DNSSECStatus::Text() const {
  // An unsigned zone ends here, so keys, DS or a status word still present in the record are not
  // printed.
  if (!Signed) return base::Sprintf("%s is not signed (kelvctl dns dnssec enable %s)", Zone, Zone);
  std::string s;
  if (KeyManager == "cloudflare")
    s += "Cloudflare holds the signing key for this zone: there is no key here to roll,\nand the DS below comes from "
         "Cloudflare's DNSSEC endpoint rather than from pdnsutil.\n\n";
  // Both "signed" and "active" count as finished; any other non-empty word, such as "pending",
  // gets the line.
  if (!Status.empty() && Status != "signed" && Status != "active")
    s += base::Sprintf("status   %s (not finished yet)\n\n", Status);
  if (!DelegatedFrom.empty())
    s += base::Sprintf("The DS is published in the %s zone, which we host — no registrar step.\n\n", DelegatedFrom);
  if (!Keys.empty()) {
    // These widths must match the row format below. They are minimums: "ECDSAP256SHA256" has 15
    // characters in a column of 10, so it pushes its BITS value to the right instead of being cut.
    s += base::Sprintf("%-6s %-6s %-8s %-10s %s\n", "ID", "TYPE", "ACTIVE", "ALGORITHM", "BITS");
    for (const DNSSECKeyView& k : Keys)
      s += base::Sprintf("%-6d %-6s %-8v %-10s %d\n", k.ID, k.KeyType, k.Active, k.Algorithm, k.Bits);
    s += "\n";
  }
  // The blocks above end in newlines to separate them from what follows. With nothing after them
  // the loop strips those, so a pending zone without DS ends at "(not finished yet)".
  s += dsText(Zone, DS);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string DNSSECDefault::Text() const {
  return base::Sprintf("new zones are %s", DNSSECDefaultOn
                                               ? "signed automatically — publish the DS at the registrar for each"
                                               : "left unsigned");
}

namespace {

// Finds the zone's provider and lets it and the binding exchange the zone id, by the read variant
// when the operation is not a mutation.
base::Result<ZoneBackend> backendOf(opreg::Ctx& ctx, const std::string& zone, bool mutation) {
  auto b = providerForZone(ctx, zone);
  if (!b) return base::Fail(b.error());
  // Points into b, so it must be used before b is returned; it is null when the zone has no stored
  // binding.
  state::DNSZone* binding = b->binding ? &*b->binding : nullptr;
  if (mutation)
    rememberZoneID(b->provider.get(), binding);
  else
    rememberZoneIDRead(b->provider.get(), binding);
  return b;
}

}  // namespace

// Fails only when no backend can be resolved. An error while reading the state becomes a warning,
// and the view is built from whatever st holds, which after a hosted failure is the default,
// unsigned state.
base::Result<DNSSECStatus> dnssecShow(opreg::Ctx& ctx, const DNSSECShowParams& p) {
  std::string zone = normZone(p.Domain);
  auto b = backendOf(ctx, zone, false);
  if (!b) return base::Fail(b.error());
  dns::DNSSECState st;
  base::Error err;
  // The PowerDNS reader fills st through a reference and returns its error separately, unlike the
  // DNSSEC() call, which yields either a state or an error.
  if (auto* local = dynamic_cast<powerdnsProvider*>(b->provider.get())) {
    err = local->readDNSSEC(zone, st);
  } else if (auto s = b->provider->DNSSEC(zone)) {
    st = std::move(*s);
  } else {
    err = s.error();
  }
  if (err) ctx.Warnf("[kelvra] warning: %v", err);
  return dnssecView(*b->provider, st);
}

base::Result<DNSSECStatus> dnssecEnable(opreg::Ctx& ctx, const DNSSECParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  std::string zone = normZone(p.Domain);
  auto b = backendOf(ctx, zone, true);
  if (!b) return base::Fail(b.error());
  dns::Provider& backend = *b->provider;
  if (p.NSEC) {
    // A backend that manages the apex picks its own scheme, so the flag earns a warning there
    // instead of the note on zone walking.
    if (!backend.ManagesApex())
      ctx.Logf("using NSEC instead of NSEC3 — the zone can be walked");
    else
      ctx.Warnf("[kelvra] --nsec is ignored on %s: the backend chooses its own denial-of-existence scheme",
                backend.Name());
  }
  // The last argument asks for NSEC3, hence the inverted flag.
  auto st = backend.SetDNSSEC(zone, true, !p.NSEC);
  if (!st) return base::Fail(st.error());
  DNSSECStatus out = dnssecView(backend, *st);
  // Without DS records there is nothing to hand to a parent, and DelegatedFrom stays empty.
  if (!st->DS.empty()) {
    auto parent = publishDelegationDS(ctx, zone, st->DS);
    // The zone is already signed by now, so a parent that cannot be updated must not turn the
    // result into an error.
    if (!parent)
      ctx.Warnf("[kelvra] warning: DS not published in the parent zone: %v", parent.error());
    else
      out.DelegatedFrom = *parent;
  }
  return out;
}

// The order matters: the confirmation check comes before any change, and the parent's DS is
// withdrawn before signing stops. If SetDNSSEC then fails, the zone is signed without a DS, which
// resolvers treat as unsigned rather than broken.
base::Result<DNSSECStatus> dnssecDisable(opreg::Ctx& ctx, const DNSSECDisableParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  std::string zone = normZone(p.Domain);
  auto b = backendOf(ctx, zone, true);
  if (!b) return base::Fail(b.error());
  // Only a check that succeeds and finds a match asks for the name; a failed lookup skips the
  // whole block.
  if (auto check = dnssecCheck(ctx, zone); check && check->Matched) {
    if (!confirmsZone(p.Confirm, zone))
      return base::Fail(opreg::Fail("confirmation_required", "confirm", unsignRefusal(zone, check->Parent)));
    ctx.Warnf("[kelvra] %s still has a DS at %s. Remove it at the registrar now — until you do,\n         validating "
              "resolvers refuse this domain entirely.\n",
              zone, check->Parent);
  }
  // An empty parent name means no zone here gave up a DS, so nothing is logged.
  if (auto parent = withdrawDelegationDS(ctx, zone); !parent)
    ctx.Warnf("[kelvra] warning: DS not withdrawn from the parent zone: %v", parent.error());
  else if (!parent->empty())
    ctx.Logf("DS withdrawn from the %s zone — wait for it to expire from caches before anything else", *parent);
  auto st = b->provider->SetDNSSEC(zone, false, false);
  if (!st) return base::Fail(st.error());
  ctx.Logf("%s is no longer signed — remove the DS record at the registrar", zone);
  ctx.Logf("leaving the DS in place makes the zone fail validation entirely");
  return dnssecView(*b->provider, *st);
}

base::Result<DNSSECDefault> dnssecDefault(opreg::Ctx& ctx, const DNSSECDefaultParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  // Refuses on a node without the DNS role, before any setting is changed.
  auto role = dns::requireDNSRole();
  if (!role) return base::Fail(role.error());
  std::string state = base::ascii::ToLower(p.State);
  // Lower-casing lets "YES" and "True" count as on; any word other than these three means off.
  role->dns.DNSSEC = state == "on" || state == "yes" || state == "true";
  if (auto r = role->dns.Save(); !r) return base::Fail(r.error());
  ctx.Logf("existing zones are untouched");
  return DNSSECDefault{role->dns.DNSSEC};
}

void registerDNSSEC() {
  // Show, enable and disable share one path and differ only by method (GET, PUT, DELETE), so the
  // methods must stay distinct. Show alone lacks Mutates, matching its missing root check.
  opreg::Register<DNSSECShowParams, DNSSECStatus>(
      {.Name = "dns.dnssec.show", .Summary = "Show a zone's signing keys and DS records", .Method = "GET",
       .Path = "/v1/dns/zones/{domain}/dnssec", .CLI = "dns dnssec show"},
      dnssecShow);
  opreg::Register<DNSSECParams, DNSSECStatus>(
      {.Name = "dns.dnssec.enable", .Summary = "Sign a zone and print its DS records", .Method = "PUT",
       .Path = "/v1/dns/zones/{domain}/dnssec", .CLI = "dns dnssec enable", .Mutates = true},
      dnssecEnable);
  opreg::Register<DNSSECDisableParams, DNSSECStatus>(
      {.Name = "dns.dnssec.disable", .Summary = "Stop signing a zone", .Method = "DELETE",
       .Path = "/v1/dns/zones/{domain}/dnssec", .CLI = "dns dnssec disable", .Mutates = true},
      [](opreg::Ctx& ctx, const DNSSECDisableParams& p) { return dnssecDisable(ctx, p); });
  opreg::Register<DNSSECDefaultParams, DNSSECDefault>(
      {.Name = "dns.dnssec.default", .Summary = "Set whether new zones are signed", .Method = "PUT",
       .Path = "/v1/dns/settings/dnssec", .CLI = "dns dnssec default", .Mutates = true, .AIHidden = true},
      dnssecDefault);
}

}  // namespace kelvra::zone
