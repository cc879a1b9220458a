/*
 * Keeps the DNS settings in one YAML file and the provider bindings in one file per zone, all
 * under paths::Etc(). LoadDNS fills in defaults in memory only; they reach the disk when the
 * caller saves the state. The address and key lists are computed from the entries on each call, so
 * they follow AddPrimary and AddSecondary at once.
 */
#include "state/dns.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/paths.hpp"
#include "state/list.hpp"
#include "state/store.hpp"

namespace kelvra::state {
namespace {

std::string ZonesDir() { return paths::Etc() + "/dns/zones"; }
std::string DNSPath() { return paths::Etc() + "/dns.yaml"; }

// The reference points into the vector and holds only until the next append. A new entry comes
// back blank, host included, so the caller has to fill it in.
template <class Entry>
Entry& Upsert(std::vector<Entry>& list, const std::string& host) {
  std::string want = base::ascii::ToLower(host);
  for (auto& e : list)
    if (base::ascii::ToLower(e.Host) == want) return e;
  return list.emplace_back();
}

}  // namespace

std::vector<std::string> DNSState::PrimaryIPs() const {
  std::vector<std::string> out;
  for (auto& p : Primaries) out.insert(out.end(), p.IPs.begin(), p.IPs.end());
  return out;
}

std::vector<std::string> DNSState::SecondaryIPs() const {
  std::vector<std::string> out;
  for (auto& s : Secondaries) out.insert(out.end(), s.IPs.begin(), s.IPs.end());
  return out;
}

std::vector<std::string> DNSState::AXFRAllowedIPs() const {
  std::vector<std::string> out;
  // TSIGOnly takes effect only with a key set: a secondary with the flag but an empty TSIGKey
  // keeps its addresses here, as no key could stand in for them.
  for (auto& s : Secondaries)
    if (!(s.TSIGOnly && !s.TSIGKey.empty())) out.insert(out.end(), s.IPs.begin(), s.IPs.end());
  return out;
}

std::vector<std::string> DNSState::TSIGKeyNames() const {
  std::vector<std::string> out;
  for (auto& s : Secondaries)
    if (!s.TSIGKey.empty()) out.push_back(base::ascii::ToLower(s.TSIGKey));
  // std::unique removes only equal neighbours, so the sort must come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void DNSState::AddPrimary(const std::string& host, std::vector<std::string> ips, const std::string& catalog,
                          const std::string& tsig_key) {
  DNSPrimary& p = Upsert(Primaries, host);
  // The whole entry is overwritten: nothing of the old one survives, and Host takes the spelling
  // passed now.
  p = DNSPrimary{host, std::move(ips), catalog, tsig_key};
}

void DNSState::AddSecondary(const std::string& host, std::vector<std::string> ips, bool catalog, bool check_domain,
                            const std::string& tsig_key, bool tsig_only) {
  DNSSecondary& s = Upsert(Secondaries, host);
  s = DNSSecondary{host, std::move(ips), catalog, check_domain, tsig_key, tsig_only};
}

base::Result<void> DNSState::Save() const { return saveYAML(DNSPath(), *this); }

std::string CatalogZoneName(const NodeState& node) {
  std::string h = node.Hostname;
  size_t dot = h.find('.');
  // "web1.example.com" is cut to "web1"; a name that starts with a dot stays whole, since cutting
  // there would leave nothing.
  if (dot != std::string::npos && dot > 0) h.resize(dot);
  if (h.empty()) h = "node";
  return h + ".catalog.invalid";
}

base::Result<DNSState> LoadDNS(const NodeState& node) {
  DNSState d;
  if (auto r = loadYAML(DNSPath(), d); !r) {
    // Only a missing file leads to defaults. Another failure is returned, so a caller does not go
    // on to save defaults over settings that could not be read.
    if (!IsMissing(r.error())) return base::Fail(r.error());
    d = DNSState{};
  }
  if (d.Mode.empty()) d.Mode = "primary";
  if (d.SOAContact.empty()) d.SOAContact = "hostmaster." + node.Hostname;
  if (d.TTL == 0) d.TTL = 3600;
  // Once saved, this name no longer follows a change of the host name.
  if (d.Catalog.empty()) d.Catalog = CatalogZoneName(node);
  if (d.APIPort == 0 || d.APIPort == kOldPDNSAPIPort) d.APIPort = kPDNSAPIPort;
  return d;
}

base::Result<void> DNSZone::Save() const {
  // The zone becomes part of a file name, so it is checked before the path is built.
  if (auto r = CheckName("zone", Zone); !r) return r;
  return saveYAML(ZonesDir() + "/" + Zone + ".yaml", *this);
}

base::Result<DNSZone> LoadDNSZone(std::string_view zone) {
  return LoadNamed<DNSZone>(ZonesDir(), zone, "zone %q has no provider binding");
}

base::Result<void> RemoveDNSZone(std::string_view zone) {
  if (auto r = CheckName("zone", zone); !r) return r;
  return removeYAML(ZonesDir() + "/" + std::string(zone) + ".yaml");
}

base::Result<std::vector<DNSZone>> ListDNSZones() {
  return ListNamed<DNSZone>(ZonesDir(), &LoadDNSZone, [](const DNSZone& z) -> const std::string& { return z.Zone; });
}

}  // namespace kelvra::state
