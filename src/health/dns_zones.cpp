#include <map>

#include "base/fmt.hpp"
#include "dns/cloudflare.hpp"
#include "dns/credentials.hpp"
#include "health/dns_rows.hpp"
#include "state/dns.hpp"

namespace kelvra::health {

std::vector<advisor::check> checkDNSProviders() {
  auto zones = state::ListDNSZones();
  if (!zones || zones->empty()) return {};
  const dns::Store store;
  // A token is asked about once per call, however many zones use it.
  std::map<std::string, base::Error> verified;
  std::vector<advisor::check> rows;
  for (const state::DNSZone& z : *zones) {
    const std::string name = "dns zone " + z.Zone;
    if (z.Provider.empty() || z.Provider == "powerdns") {
      rows.push_back(advisor::check::of(name, true, {opreg::New("doctor.detail.zoneOnPowerDNS", "powerdns (this node)")}));
      continue;
    }
    const std::string stored = z.Credential.empty() ? std::string("default") : z.Credential;
    const std::string credential = base::Sprintf("%q", stored);
    auto cred = store.Get(stored);
    if (!cred) {
      const std::string err = cred.error().Message();
      rows.push_back(advisor::failingCheck(
          name, opreg::New("doctor.detail.zoneCredentialUnreadable",
                           z.Provider + ", credential " + credential + " unreadable: " + err)
                    .With({{"credential", credential}, {"error", err}, {"provider", z.Provider}})));
      continue;
    }
    auto seen = verified.find(stored);
    if (seen == verified.end()) {
      // The token goes to the API root the credential was stored for (the
      // provider's public one when it names none), as the zone's own
      // provider does: a token meant for another API is never sent to the
      // public one.
      auto provider = dns::NewCloudflare(cred->Token, cred->AccountID, cred->APIURL);
      auto ok = provider->VerifyToken();
      seen = verified.emplace(stored, ok ? base::Error() : ok.error()).first;
    }
    if (seen->second) {
      const std::string err = seen->second.Message();
      rows.push_back(advisor::failingCheck(
          name, opreg::New("doctor.detail.zoneCredentialRejected", z.Provider + ", credential " + credential + ": " + err)
                    .With({{"credential", credential}, {"error", err}, {"provider", z.Provider}})));
      continue;
    }
    std::vector<opreg::Message> msgs = {
        opreg::New("doctor.detail.zoneCredential", z.Provider + ", credential " + credential)
            .With({{"credential", credential}, {"provider", z.Provider}})};
    if (z.ZoneID.empty())
      msgs.push_back(opreg::New("doctor.detail.zoneIDNotCached", " \u2014 zone id not cached yet (kelvctl reconcile)"));
    rows.push_back(advisor::check::of(name, true, std::move(msgs)));
  }
  return rows;
}

}  // namespace kelvra::health
