/*
 * Judges the node's own PowerDNS in a chain of steps, each relying on the one before: settings,
 * running unit, API, a zone answered over DNS. The first step that fails returns its own row, so
 * later ones are not tried. Once they pass, the summary and the installed release are gathered as
 * messages, and the release alone decides whether the row passes.
 */
#include "health/dns_rows.hpp"

#include "base/fmt.hpp"
#include "dns/api.hpp"
#include "dns/query.hpp"
#include "state/dns.hpp"
#include "sys/run.hpp"
#include "update/packages.hpp"

namespace kelvra::health {

namespace {

using advisor::check;

constexpr const char* kRow = "dns role";

// The first zone of a kind that answers queries itself (catalog zones are
// passed over), without its trailing dot; empty when there is none.
std::string probeZone(const std::vector<dns::pdnsZone>& zones) {
  // With a Producer zone first and `example.org.` of kind Native second, the loop skips the first
  // and returns `example.org`.
  for (const dns::pdnsZone& z : zones) {
    if (z.Kind != "Master" && z.Kind != "Slave" && z.Kind != "Native") continue;
    std::string name = z.Name;
    if (name.ends_with('.')) name.pop_back();
    return name;
  }
  return "";
}

}  // namespace

opreg::Message pdnsSourceMsg(const std::string& version) {
  if (version.empty()) return opreg::New("doctor.detail.pdnsNotInstalled", "PowerDNS is not installed");
  const std::string track(kPDNSTrack), suite(kPDNSSuite);
  // The added dot keeps the match to whole version parts: 5.1.2-1 begins with `5.1.`, while 5.10.1
  // does not.
  if (version.starts_with(track + "."))
    return opreg::New("doctor.detail.pdnsFrom", base::Sprintf("PowerDNS %s from %s", version, suite))
        .With({{"suite", suite}, {"version", version}});
  return opreg::New("doctor.detail.pdnsOffTrack",
                    base::Sprintf("PowerDNS %s \u2014 not on the %s branch this platform runs", version, track))
      .With({{"track", track}, {"version", version}});
}

check checkDNSRole(const state::NodeState& node, const std::string& server) {
  auto st = state::LoadDNS(node);
  if (!st) return check{kRow, false, st.error().Message(), {}};
  // RunQ yields a true value on failure, so this branch is taken when the unit is not active.
  if (sys::RunQ("systemctl", {"is-active", "--quiet", "pdns"}))
    return advisor::failingCheck(kRow, opreg::New("doctor.detail.pdnsNotRunning", "pdns is not running (journalctl -u pdns)"));
  auto api = dns::pdnsAPI(*st);
  if (!api) return check{kRow, false, api.error().Message(), {}};
  auto zones = api->listZones();
  if (!zones) {
    const std::string err = zones.error().Message();
    return advisor::failingCheck(
        kRow, opreg::New("doctor.detail.pdnsAPIUnreachable", "API unreachable: " + err).With({{"error", err}}));
  }
  if (std::string zone = probeZone(*zones); !zone.empty()) {
    auto soa = dns::soaAt(server, zone);
    // Fails both when the query errors and when it succeeds without finding an SOA.
    if (!soa || !soa->has_value())
      return advisor::failingCheck(
          kRow, opreg::New("doctor.detail.pdnsZoneNotAnswered",
                           base::Sprintf("%s is in the database but not answered on 127.0.0.1:53", zone))
                    .With({{"zone", zone}}));
  }
  const int64_t count = static_cast<int64_t>(zones->size());
  std::vector<opreg::Message> msgs = {
      opreg::New("doctor.detail.dnsRoleSummary", base::Sprintf("%s, %d zones", st->Mode, count))
          .With({{"count", std::to_string(count)}, {"mode", st->Mode}})};
  // The text opens with a space because the pieces are joined with nothing between them.
  if (st->Mode == "primary" && st->Secondaries.empty())
    msgs.push_back(opreg::New("doctor.detail.dnsNoSecondary", " (no secondary \u2014 single point of failure)"));
  const std::string version = update::installedPackageVersion("pdns-server");
  const bool onTrack = version.starts_with(std::string(kPDNSTrack) + ".");
  // An empty version counts as off the track, so a missing package also gets the dash and fails
  // the row.
  msgs.push_back(onTrack ? opreg::New("doctor.detail.sepComma", ", ") : advisor::sepDash());
  msgs.push_back(pdnsSourceMsg(version));
  return check::of(kRow, onTrack, std::move(msgs));
}

}  // namespace kelvra::health
