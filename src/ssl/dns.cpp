/*
 * Answers DNS-01 challenges by editing TXT records through the local PowerDNS API. Present and
 * CleanUp derive the same record name and value and differ only in the flag they pass to update,
 * which finds the zone, reads the current set and sends back a new one. registerDNS01 has to run
 * before an order can obtain this solver through the factory.
 */
#include "ssl/dns.hpp"

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "dns/model.hpp"
#include "dns/query.hpp"
#include "ssl/account.hpp"

namespace kelvra::ssl {

namespace {

constexpr int64_t kChallengeTTL = 60;

base::Result<std::unique_ptr<acme::DNS01Solver>> makeSolver(const state::DNSState& st, bool skipPropagation) {
  auto c = dns::pdnsAPI(st);
  if (!c) return base::Fail(c.error());
  return std::unique_ptr<acme::DNS01Solver>(new pdnsChallenge(*c, st, dns01Options(st, skipPropagation)));
}

}  // namespace

acme::DNS01Settings dns01Options(const state::DNSState&, bool skipPropagation) {
  acme::DNS01Settings s;
  s.Resolvers = {dns::systemResolver()};
  s.QueryTimeout = base::Duration(10 * base::Duration::Second);
  s.AuthoritativePort = 53;
  // One flag drops both propagation checks, the authoritative and the recursive.
  s.SkipAuthoritative = skipPropagation;
  s.SkipRecursive = skipPropagation;
  return s;
}

void registerDNS01() { SetDNS01Factory(makeSolver); }

base::Error pdnsChallenge::Present(const std::string& domain, const std::string&, const std::string& keyAuth) {
  return update(acme::DNS01RecordName(domain, settings_), acme::DNS01Value(keyAuth), true);
}

base::Error pdnsChallenge::CleanUp(const std::string& domain, const std::string&, const std::string& keyAuth) {
  return update(acme::DNS01RecordName(domain, settings_), acme::DNS01Value(keyAuth), false);
}

base::Result<std::string> pdnsChallenge::zoneFor(const std::string& name) {
  auto zones = c.listZones();
  if (!zones) return base::Fail(zones.error());
  std::string want = base::ascii::ToLower(dns::fqdn(name));
  std::string best;
  for (const dns::pdnsZone& z : *zones) {
    // Other kinds, such as Slave, are skipped because their content comes from another server.
    if (z.Kind != "Master" && z.Kind != "Native") continue;
    std::string zn = base::ascii::ToLower(dns::fqdn(z.Name));
    bool match = zn == want || (want.size() > zn.size() && want.ends_with(zn) && want[want.size() - zn.size() - 1] == '.');
    if (match && zn.size() > best.size()) best = zn;  // the first of equal length stays
  }
  if (best.empty()) {
    std::string shown = dns::DropDot(name);
    std::string bare = shown;
    // The hint names the domain itself, since that is the zone to add.
    if (bare.starts_with("_acme-challenge.")) bare = bare.substr(std::string_view("_acme-challenge.").size());
    return base::Fail(base::Errorf(
        "no local zone holds %s — the wildcard needs its zone on this node (kelvctl dns zone add %s)", shown, bare));
  }
  return dns::DropDot(best);
}

base::Error pdnsChallenge::update(const std::string& name, const std::string& value, bool add) {
  auto zone = zoneFor(name);
  if (!zone) return zone.error();
  auto z = c.getZone(*zone);
  if (!z) return z.error();
  std::string quoted = dns::quoteTXT(value);
  std::string recordName = dns::DropDot(name);
  std::vector<dns::Record> keep;
  if (const dns::RRSet* set = z->findRRset(recordName, "TXT"))
    for (const dns::Record& r : set->Records)
      if (base::ascii::ToLower(r.Content) != base::ascii::ToLower(quoted)) keep.push_back(r);
  // Any earlier copy was filtered out above, so publishing a value twice leaves one record.
  if (add) keep.push_back({quoted, false});
  dns::RRSet set{.Name = dns::fqdn(recordName), .Type = "TXT", .TTL = kChallengeTTL, .Records = keep};
  // Withdrawing the last value removes the whole set instead of sending an empty one.
  if (keep.empty()) set.ChangeType = "DELETE";
  if (auto r = c.patchRRsets(*zone, {set}); !r) return r.error();
  (void)c.notify(*zone);  // the secondaries pick the change up at their next refresh otherwise
  return nullptr;
}

}  // namespace kelvra::ssl
