/*
 * Compares the SOA serials this primary publishes with what its secondaries answer, and turns the
 * outcome into log lines, repeated NOTIFYs, an advisor row and a status reply. measureReplication
 * collects the DNS role, the zone list and the time, then hands them to measureAgainst, which does
 * the comparison through a probe passed in as an argument. The section it returns is the only
 * state carried between passes: its LastZone and BehindSince values feed the next pass, so the
 * saved section has to be handed back in. The re-notify, row and view functions read a finished
 * section and ask no secondary.
 */
#include "dns/replication_health.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "advisor/hooks.hpp"
#include "advisor/rows.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "dns/status.hpp"
#include "opreg/registry.hpp"
#include "sys/host.hpp"

namespace kelvra::dns {

namespace {

using advisor::AdvisorReplication;
using advisor::AdvisorReplicationPeer;

constexpr base::Duration kSecond{base::Duration::Second};

// Go's Duration.Round: to the nearest multiple of m, halves away from zero.
base::Duration roundTo(base::Duration d, base::Duration m) {
  // In C++ the remainder takes the sign of the dividend, so a negative duration needs its
  // remainder negated before the comparison with half a unit.
  int64_t r = d.ns % m.ns;
  if (d.ns < 0) {
    r = -r;
    // For -90s and a unit of 60s, r is 30s; 60 < 60 is false, so the result is -90 - 60 + 30 =
    // -120s, away from zero.
    return base::Duration(r + r < m.ns ? d.ns + r : d.ns - m.ns + r);
  }
  return base::Duration(r + r < m.ns ? d.ns - r : d.ns + m.ns - r);
}

// The lag of a peer at `now`, cut to whole seconds.
base::Duration wholeLag(const AdvisorReplicationPeer& p, base::Time now) {
  // The cast drops the fraction, so a lag of 599.9s counts as 599s and stays below a 600s limit.
  return base::Duration(static_cast<int64_t>(p.LagSeconds(now)) * base::Duration::Second);
}

std::string stamp(const std::optional<base::Time>& t) { return t ? t->RFC3339() : std::string(); }

// An exact, case-sensitive match; a zone of another kind, such as Slave, is not published by this
// node and must not be compared.
bool primaryKind(const std::string& kind) { return kind == "Master" || kind == "Producer" || kind == "Native"; }

}  // namespace

std::string replicationProbeAddress(const std::vector<std::string>& addresses) {
  // The text form of an IPv6 address contains a colon, so its absence is taken as IPv4; no address
  // is parsed here.
  for (const std::string& a : addresses)
    if (a.find(':') == std::string::npos) return a;
  return addresses.empty() ? std::string() : addresses.front();
}

std::string roundLag(base::Duration lag) {
  // The unit is picked from the size before rounding, so a result can reach the next unit: 3599s
  // is rounded to minutes and gives 60 of them, printed as "1h0m0s".
  base::Duration size = lag.ns < 0 ? base::Duration(-lag.ns) : lag;
  base::Duration unit = size < base::Duration(base::Duration::Minute) ? kSecond
                        : size >= base::Duration(base::Duration::Hour) ? base::Duration(base::Duration::Hour)
                                                                        : base::Duration(base::Duration::Minute);
  return roundTo(lag, unit).String();
}

std::vector<publishedZone> primaryZones(const std::vector<pdnsZone>& zones) {
  std::vector<publishedZone> out;
  for (const pdnsZone& z : zones)
    if (primaryKind(z.Kind)) out.push_back({z.Name, static_cast<uint32_t>(z.Serial)});
  return out;
}

AdvisorReplication measureReplication(const opreg::Ctx* ctx, const AdvisorReplication& previous) {
  base::Time now = base::Time::Now().UTC();
  AdvisorReplication out;
  // Set before the first return, so that a pass that fails still counts as measured and its error
  // is shown instead of "not measured yet".
  out.Probe.CheckedAt = now;
  auto role = requireDNSRole();
  // With nothing to compare, the section holds only its time and the PowerDNS API is not
  // contacted.
  if (!role || role->dns.Mode != "primary" || role->dns.Secondaries.empty()) return out;
  auto client = pdnsAPI(role->dns);
  if (!client) {
    out.Probe.Error = client.error().Message();
    return out;
  }
  auto zones = client->listZones();
  if (!zones) {
    out.Probe.Error = zones.error().Message();
    return out;
  }
  return measureAgainst(ctx, previous, role->dns, primaryZones(*zones), soaAt, now);
}

AdvisorReplication measureAgainst(const opreg::Ctx* ctx, const AdvisorReplication& previous,
                                  const state::DNSState& st, std::vector<publishedZone> zones,
                                  const SOAProbe& probe, base::Time now) {
  AdvisorReplication out;
  out.Probe.CheckedAt = now;
  // The rotation searches this list by name, so it must be sorted with the same byte-wise order
  // that the search below uses.
  std::sort(zones.begin(), zones.end(), [](const publishedZone& a, const publishedZone& b) { return a.Name < b.Name; });
  out.Zones = static_cast<int64_t>(zones.size());

  // Holds pointers into zones, which must therefore not be resized or reordered from here on.
  std::vector<const publishedZone*> window;
  if (zones.size() <= kReplicationWindow) {
    for (const publishedZone& z : zones) window.push_back(&z);
  } else {
    // Looks for the first name after the cursor, not the cursor itself, so the rotation goes on
    // even if that zone has been deleted since. With 300 zones and LastZone "z100.test.", start is
    // 100 and the window runs from z101 to z300, then from z001 to z050.
    auto after = std::upper_bound(zones.begin(), zones.end(), previous.LastZone,
                                  [](const std::string& last, const publishedZone& z) { return last < z.Name; });
    size_t start = after == zones.end() ? 0 : static_cast<size_t>(after - zones.begin());
    // Wraps at the end of the list; since there are more zones than the window holds, no entry is
    // taken twice.
    for (size_t i = 0; i < kReplicationWindow; i++) window.push_back(&zones[(start + i) % zones.size()]);
    out.Skipped = out.Zones - static_cast<int64_t>(kReplicationWindow);
  }
  if (!window.empty()) out.LastZone = window.back()->Name;

  std::map<std::string, const AdvisorReplicationPeer*> before;
  // Keyed by lower-case host, so a change of case keeps the history; emplace keeps the first of
  // two equal hosts. The pointers refer into previous.
  for (const AdvisorReplicationPeer& p : previous.Secondaries) before.emplace(base::ascii::ToLower(p.Host), &p);

  for (const state::DNSSecondary& sec : st.Secondaries) {
    AdvisorReplicationPeer p;
    p.Host = sec.Host;
    p.TSIGKey = sec.TSIGKey;
    p.Address = replicationProbeAddress(sec.IPs);
    // Such a peer is kept in the section with Answered unset, so the row counts it as silent, but
    // it gets no BehindSince.
    if (p.Address.empty()) {
      p.Error = "no address registered";
      opreg::Logf(ctx, "%s has not answered for any zone (%s)", p.Host, p.Error);
      out.Secondaries.push_back(std::move(p));
      continue;
    }
    for (const publishedZone* z : window) {
      std::string name = unfqdn(z->Name);
      auto soa = probe(p.Address, name);
      if (!soa) {
        // Only the first error is kept and the remaining zones are still asked. A peer can thus
        // have both Answered and Error set, which is why readers test Answered first.
        if (p.Error.empty()) p.Error = soa.error().Message();
        continue;
      }
      // An empty result is also an answer: the server replied but is not authoritative for the
      // zone, which counts as missing below.
      p.Answered = true;
      p.ZonesChecked++;
      uint32_t theirs = 0;
      if (!*soa) {
        // A plain unsigned comparison: an equal or higher serial counts as current. theirs stays 0
        // for a missing zone.
        p.ZonesMissing++;
      } else if ((theirs = (*soa)->Serial) < z->Serial) {
        p.ZonesBehind++;
      } else {
        continue;
      }
      // Limits the list, not the counters: with 25 missing zones, ZonesMissing is 25 and Behind
      // holds 20.
      if (p.Behind.size() < kReplicationBehindKept) p.Behind.push_back({name, z->Serial, theirs});
    }
    // Covers an empty window, where no probe ran and so no error was recorded.
    if (!p.Answered && p.Error.empty()) p.Error = "no authoritative answer";
    if (p.ZonesMissing + p.ZonesBehind > 0 || !p.Answered) {
      auto was = before.find(base::ascii::ToLower(p.Host));
      // Silence counts as being behind. An earlier start time is carried over so the lag grows
      // across passes; a peer that is current leaves it unset, and its next fall starts from now.
      p.BehindSince = was != before.end() && was->second->BehindSince ? was->second->BehindSince : now;
    }
    if (!p.Answered)
      opreg::Logf(ctx, "%s has not answered for any zone since %s", p.Host, stamp(p.BehindSince));
    else if (p.ZonesMissing + p.ZonesBehind > 0)
      opreg::Logf(ctx, "%s is behind on %d zone(s) since %s", p.Host, p.ZonesMissing + p.ZonesBehind,
                  stamp(p.BehindSince));
    out.Secondaries.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> renotifyNames(const AdvisorReplication& section) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const AdvisorReplicationPeer& p : section.Secondaries) {
    if (!p.Answered) continue;
    for (const advisor::AdvisorReplicationZone& z : p.Behind) {
      // The limit applies to the whole list, so the secondaries listed first can use it up.
      if (names.size() >= kReplicationBehindKept) return names;
      std::string name = base::ascii::ToLower(unfqdn(z.Zone));
      if (!name.empty() && seen.insert(name).second) names.push_back(name);
    }
  }
  return names;
}

void renotifyBehind(const opreg::Ctx* ctx, const AdvisorReplication& section) {
  auto role = requireDNSRole();
  // The role is read again, so a node that is no longer a primary sends nothing for an older
  // section.
  if (!role || role->dns.Mode != "primary") return;
  std::vector<std::string> names = renotifyNames(section);
  if (names.empty()) return;
  auto client = pdnsAPI(role->dns);
  if (!client) return;
  std::vector<std::string> sent;
  std::string failed;
  for (const std::string& name : names) {
    // A failed zone does not stop the others; only the first failure is logged.
    if (auto r = client->notify(name); r)
      sent.push_back(name);
    else if (failed.empty())
      failed = base::Sprintf("%s: %v", name, r.error());
  }
  if (!sent.empty())
    opreg::Logf(ctx, "re-sent NOTIFY for %d zone(s) a secondary is behind on: %s", static_cast<int64_t>(sent.size()),
                Join(sent, ", "));
  if (!failed.empty()) opreg::Logf(ctx, "could not re-send a NOTIFY (%s)", failed);
}

advisor::NodeCheck checkDNSReplication(const AdvisorReplication& section, base::Time now) {
  advisor::NodeCheck row;
  row.Name = "dns replication";
  // Stays true on every path; findings are expressed through Warn and Severity alone.
  row.OK = true;
  if (!section.Probe.CheckedAt) {
    row.Detail = advisor::notMeasuredYet().Text;
    return row;
  }
  // Must come before the test for no secondaries, since a failed pass has an empty list as well.
  if (!section.Probe.Error.empty()) {
    row.Detail = advisor::measureFailed(section.Probe.Error).Text;
    row.Warn = true;
    return row;
  }
  if (section.Secondaries.empty()) {
    row.Detail = "no secondaries registered — this zone data exists on one machine only";
    return row;
  }
  std::vector<std::string> lines;
  size_t silent = 0;
  base::Duration largest;
  for (const AdvisorReplicationPeer& p : section.Secondaries) {
    if (!p.Answered) {
      silent++;
      lines.push_back(base::Sprintf("%s does not answer (%s)", p.Host, p.Error.empty() ? "no reply" : p.Error));
    } else if (p.ZonesMissing + p.ZonesBehind > 0) {
      base::Duration lag = wholeLag(p, now);
      // Only answering peers add to the largest lag; silent ones are judged by their number.
      largest = std::max(largest, lag);
      lines.push_back(base::Sprintf("%s is %d zone(s) behind for %s", p.Host, p.ZonesMissing + p.ZonesBehind,
                                    roundLag(lag)));
    }
  }
  if (lines.empty()) {
    row.Detail = base::Sprintf("%d secondary/secondaries carry all %d zones",
                               static_cast<int64_t>(section.Secondaries.size()), section.Zones);
    if (section.Skipped > 0) row.Detail += base::Sprintf(" (%d zones not compared this pass)", section.Skipped);
    return row;
  }
  row.Detail = Join(lines, "; ");
  row.Warn = true;
  // One silent secondary out of two is a warning, one out of one is critical. A critical row
  // clears Warn, so a row carries one or the other.
  if (largest >= base::Duration(6 * base::Duration::Hour) || silent == section.Secondaries.size()) {
    row.Severity = "crit";
    row.Warn = false;
  } else if (silent == 0 && largest < kReplicationInterval) {
    row.Warn = false;
    row.Detail += " (still inside the window a transfer takes)";
  }
  return row;
}

// ---- dns.replication.status -------------------------------------------------------

DNSReplicationStatus replicationStatusView(const AdvisorReplication& section, base::Time now) {
  DNSReplicationStatus v;
  v.Mode = "primary";
  v.Zones = section.Zones;
  v.Skipped = section.Skipped;
  v.Error = section.Probe.Error;
  v.CheckedAt = stamp(section.Probe.CheckedAt);
  for (const AdvisorReplicationPeer& p : section.Secondaries) {
    // Copies just the answer part of the peer, which the status shares with the cache.
    DNSReplicationPeerStatus s{static_cast<const advisor::AdvisorReplicationAnswer&>(p)};
    for (const advisor::AdvisorReplicationZone& z : p.Behind) s.BehindZones.push_back(z.Zone);
    s.LagSeconds = p.LagSeconds(now);
    s.BehindSince = stamp(p.BehindSince);
    v.Peers.push_back(std::move(s));
  }
  return v;
}

std::string DNSReplicationStatus::Text() const {
  if (Mode != "primary") return "this node is a dns secondary; replication is measured on the primary";
  std::string s = base::Sprintf("zones         %d compared", Zones);
  if (Skipped > 0) s += base::Sprintf(" (%d not compared this pass)", Skipped);
  s += "\n";
  if (!CheckedAt.empty()) s += base::Sprintf("measured      %s\n", CheckedAt);
  if (!Error.empty()) s += base::Sprintf("error         %s\n", Error);
  if (Peers.empty()) s += "secondaries   (none) — this zone data exists on one machine only\n";
  for (const DNSReplicationPeerStatus& p : Peers) {
    std::string state;
    if (!p.Answered)
      state = "no answer: " + (p.Error.empty() ? std::string("silent") : p.Error);
    else if (p.ZonesBehind + p.ZonesMissing == 0)
      state = "in sync";
    else
      state = base::Sprintf("%d behind, %d missing, lag %s", p.ZonesBehind, p.ZonesMissing,
                            roundLag(base::Duration(static_cast<int64_t>(p.LagSeconds) * base::Duration::Second)));
    s += base::Sprintf("secondary     %-28s %-20s %s\n", p.Host, p.Address, state);
    if (!p.BehindZones.empty()) s += base::Sprintf("              %s\n", Join(p.BehindZones, ", "));
  }
  // Removes the final newline; the zones line ends in one, so the string is not empty here.
  s.pop_back();
  return s;
}

base::Result<DNSReplicationStatus> dnsReplicationStatus(opreg::Ctx& ctx, const DNSReplicationStatusParams& p) {
  auto role = requireDNSRole();
  if (!role) return base::Fail(role.error());
  if (role->dns.Mode != "primary") return DNSReplicationStatus{.Mode = role->dns.Mode};
  advisor::AdvisorCache cache = advisor::LoadAdvisorCache();
  const advisor::AdvisorProbe& probe = cache.Replication.Probe;
  // The first call measures even without Refresh; later, Refresh alone is not enough, as the
  // section must also be past its interval.
  if (!probe.CheckedAt || (p.Refresh && probe.Stale(kReplicationInterval))) {
    // Checked only on the branch that measures and saves; a cached answer does not get here.
    if (base::Error err = sys::RequireRoot()) return base::Fail(err);
    // The old section goes in for its cursor and start times, and is then replaced.
    cache.Replication = measureReplication(&ctx, cache.Replication);
    if (base::Error err = advisor::SaveAdvisorCache(cache)) return base::Fail(err);
  }
  return replicationStatusView(cache.Replication, base::Time::Now());
}

void registerAdvisorHooks() {
  advisor::AdvisorHooks& h = advisor::advisorHooks();
  h.measureReplication = measureReplication;
  h.renotifyBehind = renotifyBehind;
  // A default argument is not part of a function's type, so the lambda supplies the one-argument
  // call that uses the current time.
  h.replicationRow = [](const AdvisorReplication& section) { return checkDNSReplication(section); };
}

void registerDNSReplicationStatus() {
  opreg::Register<DNSReplicationStatusParams, DNSReplicationStatus>(
      {.Name = "dns.replication.status",
       .Summary = "What each secondary is serving, against what this primary publishes",
       .Method = "GET",
       .Path = "/v1/dns/replication",
       .CLI = "dns replication status"},
      dnsReplicationStatus);
}

}  // namespace kelvra::dns
