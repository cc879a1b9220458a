/*
 * Translates the generic zone operations into calls on the PowerDNS HTTP API client and turns the
 * answers back into the shared zone and DNSSEC types, dropping trailing dots from names on the way
 * out. Creation posts the zone, then signs, then sends NOTIFY, and ends by reading the zone back.
 * Once the zone exists, a failed signing or NOTIFY during creation is only a warning, whereas
 * switching DNSSEC later returns such failures to the caller.
 */
#include "zone/powerdns.hpp"

#include "base/fmt.hpp"
#include "dns/dns_serial.hpp"
#include "dns/model.hpp"
#include "sys/run.hpp"
#include "zone/signing.hpp"

namespace kelvra::zone {

namespace {

dns::Zone zoneOf(const dns::pdnsZone& p) {
  dns::Zone z;
  z.Name = dns::DropDot(p.Name);
  z.Catalog = dns::DropDot(p.Catalog);
  z.Kind = p.Kind;
  z.Serial = static_cast<uint32_t>(p.Serial);
  z.DNSSEC = p.DNSSEC;
  z.Account = p.Account;
  return z;
}

dns::DNSSECState unsignedState(std::string_view zone) {
  return {.Zone = dns::DropDot(zone), .Signed = false, .Status = "unsigned", .KeyManager = "kelvra"};
}

}  // namespace

dns::pdnsZone newPowerDNSZone(const dns::NewZone& z, const state::DNSState& st) {
  dns::pdnsZone b;
  b.Name = dns::fqdn(z.Name);
  b.Kind = "Master";
  b.RRsets = z.RRsets;
  b.SOAEditAPI = "SOA-EDIT-INCREASE";
  b.APIRectify = true;
  b.Account = z.Account;
  // INCEPTION-INCREMENT lets the served serial move when signatures are renewed, so secondaries
  // transfer the fresh ones even though no record was edited.
  if (z.Sign) b.SOAEdit = "INCEPTION-INCREMENT";
  // The zone joins the catalog only when a catalog name is set and there is at least one secondary
  // to consume it.
  if (!st.Catalog.empty() && !st.Secondaries.empty()) b.Catalog = dns::fqdn(st.Catalog);
  return b;
}

base::Result<void> powerdnsProvider::Apply(std::string_view zone, const std::vector<dns::RRSet>& sets) {
  return c_.patchRRsets(zone, sets);
}

base::Result<dns::Zone> powerdnsProvider::CreateZone(const dns::NewZone& z) {
  if (auto r = c_.createZone(newPowerDNSZone(z, dns_)); !r) return base::Fail(r.error());
  if (z.Sign)
    if (base::Error err = dnssecSecure(ctx_, c_, z.Name, true))
      ctx_.Warnf("[kelvra] warning: signing %s failed: %v", z.Name, err);
  if (auto r = c_.notify(z.Name); !r) ctx_.Warnf("[kelvra] warning: NOTIFY failed: %v", r.error());
  (void)sys::RunQ("resolvectl", {"flush-caches"});
  return GetZone(z.Name);
}

base::Error powerdnsProvider::readDNSSEC(std::string_view zone, dns::DNSSECState& st) {
  // Cleared first, so a failed key read leaves a blank state, distinct from the "unsigned" one set
  // once the server has answered with no keys.
  st = {};
  auto keys = c_.cryptokeys(zone);
  if (!keys) return keys.error();
  st = unsignedState(zone);
  if (keys->empty()) return nullptr;
  st.Signed = true;
  st.Status = "signed";
  for (const dns::pdnsCryptokey& k : *keys)
    st.Keys.push_back({.ID = k.ID, .Type = k.KeyType, .Active = k.Active, .Algorithm = k.Algorithm, .Bits = k.Bits});
  auto ds = zoneDS(zone);
  if (!ds) return ds.error();
  st.DS = std::move(*ds);
  return nullptr;
}

base::Result<dns::DNSSECState> powerdnsProvider::DNSSEC(std::string_view zone) {
  dns::DNSSECState st;
  if (base::Error err = readDNSSEC(zone, st)) return base::Fail(err);
  return st;
}

base::Result<void> powerdnsProvider::DeleteZone(std::string_view zone) { return c_.deleteZone(zone); }

base::Result<std::string> powerdnsProvider::Export(std::string_view zone) { return c_.exportZone(zone); }

base::Result<dns::Zone> powerdnsProvider::GetZone(std::string_view zone) {
  auto p = c_.getZone(zone);
  if (!p) return base::Fail(p.error());
  // zoneOf copies only the header fields; nameservers and record sets are filled in below.
  dns::Zone z = zoneOf(*p);
  z.Provider = "powerdns";
  if (const dns::RRSet* ns = p->findRRset(p->Name, "NS"))
    for (const dns::Record& r : ns->Records) z.Nameservers.push_back(dns::DropDot(r.Content));
  // Moved last, because the NS lookup above reads the same sets.
  z.RRsets = std::move(p->RRsets);
  return z;
}

base::Result<std::vector<dns::Zone>> powerdnsProvider::ListZones() {
  auto list = c_.listZones();
  if (!list) return base::Fail(list.error());
  std::vector<dns::Zone> out;
  for (const dns::pdnsZone& p : *list) out.push_back(zoneOf(p));
  return out;
}

base::Result<void> powerdnsProvider::Notify(std::string_view zone) { return c_.notify(zone); }

base::Result<dns::DNSSECState> powerdnsProvider::SetDNSSEC(std::string_view zone, bool on, bool nsec3) {
  if (on) {
    if (base::Error err = dnssecSecure(ctx_, c_, zone, nsec3)) return base::Fail(err);
    // Runs after the keys exist and before NOTIFY, so secondaries are told once the serial policy
    // is in place.
    dns::setSignedSOAEdit(ctx_, c_, zone);
    if (auto r = c_.notify(zone); !r) return base::Fail(r.error());
    return DNSSEC(zone);
  }
  if (base::Error err = dnssecDisable(zone)) return base::Fail(err);
  if (auto r = c_.notify(zone); !r) return base::Fail(r.error());
  // Built directly rather than read back, so no further request can fail here.
  return unsignedState(zone);
}

base::Result<bool> powerdnsProvider::ZoneExists(std::string_view zone) { return c_.getZone(zone).has_value(); }

}  // namespace kelvra::zone
