/*
 * Adjusts how the local server numbers its zones, so that secondaries notice changes. Settings are
 * written through putZone, and a failed write there is only a warning; repairSerial rewrites the
 * SOA record itself and returns its errors, apart from a failed notify.
 */
#include "dns/dns_serial.hpp"

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "dns/model.hpp"
#include "dns/query.hpp"

namespace kelvra::dns {

void ensureSOAEditAPI(const opreg::Ctx& ctx, const pdnsClient& client, std::string_view zone) {
  auto z = client.getZone(zone);
  if (!z) return;
  // Besides the zone name, only settings that differ are filled in. A signed zone whose
  // SOA-EDIT-API is already right sends SOA-EDIT alone, and a zone with nothing to change sends no
  // request.
  pdnsZone change;
  change.Name = fqdn(zone);
  std::vector<std::string> names, what;
  if (z->SOAEditAPI != "SOA-EDIT-INCREASE") {
    change.SOAEditAPI = "SOA-EDIT-INCREASE";
    names.push_back("SOA-EDIT-API");
    what.push_back(base::Sprintf("SOA-EDIT-API %s → %s", z->SOAEditAPI.empty() ? "unset" : z->SOAEditAPI,
                                 change.SOAEditAPI));
  }
  if (z->DNSSEC && z->SOAEdit != "INCEPTION-INCREMENT") {
    change.SOAEdit = "INCEPTION-INCREMENT";
    names.push_back("SOA-EDIT");
    what.push_back(
        base::Sprintf("SOA-EDIT %s → %s", z->SOAEdit.empty() ? "unset" : z->SOAEdit, change.SOAEdit));
  }
  if (names.empty()) return;
  if (auto r = client.putZone(zone, change); !r) {
    ctx.Warnf("[kelvra] warning: could not set %s on %s: %v", Join(names, " and "), zone, r.error());
    return;
  }
  ctx.Logf("%s: %s (changes were not reaching the secondaries)", zone, Join(what, ", "));
}

// Writes without reading the zone or checking that it is signed, so that is for the caller to
// know.
void setSignedSOAEdit(const opreg::Ctx& ctx, const pdnsClient& client, std::string_view zone) {
  pdnsZone change;
  change.Name = fqdn(zone);
  change.SOAEdit = "INCEPTION-INCREMENT";
  if (auto r = client.putZone(zone, change); !r)
    ctx.Warnf("[kelvra] warning: could not set SOA-EDIT on %s: %v", zone, r.error());
}

base::Result<bool> repairSerial(const opreg::Ctx& ctx, const pdnsClient& client, const state::DNSState& st,
                                std::string_view zone) {
  auto z = client.getZone(zone);
  if (!z) return base::Fail(z.error());
  const RRSet* soa = z->findRRset(fqdn(zone), "SOA");
  if (!soa || soa->Records.empty()) return base::Fail(base::Errorf("%s has no SOA record", zone));
  // SOA content has seven fields: primary server, mailbox, serial, refresh, retry, expire and
  // minimum. The serial is therefore f[2].
  std::vector<std::string> f = Fields(soa->Records[0].Content);
  if (f.size() < 7) return base::Fail(base::Errorf("%s has a malformed SOA: %q", zone, soa->Records[0].Content));
  // Parsing is limited to 32 bits, so the cast below loses nothing.
  auto serial = base::ParseUint(f[2], 32);
  if (!serial) return base::Fail(base::Errorf("%s has a non-numeric serial %q", zone, f[2]));
  uint32_t current = static_cast<uint32_t>(*serial);
  uint32_t needed = takeoverSerial(st, zone, current);
  // Equal is enough: with current and needed both 7, nothing is written, nobody is notified and
  // the result is false.
  if (needed <= current) return false;
  f[2] = base::Sprintf("%d", needed);
  std::string content = Join(f, " ");
  // REPLACE swaps the whole record set, so the TTL and the other six fields are carried over from
  // the SOA just read.
  RRSet set{.Name = fqdn(zone), .Type = "SOA", .TTL = soa->TTL, .ChangeType = "REPLACE", .Records = {{content}}};
  if (auto r = client.patchRRsets(zone, {set}); !r) return base::Fail(r.error());
  ctx.Logf("%s: serial %d → %d, past the copy the secondaries hold", zone, current, needed);
  if (auto n = client.notify(zone); !n)
    ctx.Warnf("[kelvra] warning: %s: the serial was raised, but the secondaries were not notified (they take it "
              "at their next refresh): %v",
              zone, n.error());
  return true;
}

}  // namespace kelvra::dns
