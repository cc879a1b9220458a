#include "ssl/dnslag.hpp"

#include <ldns/ldns.h>

#include <algorithm>
#include <thread>

#include "acme/problem.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/joined.hpp"
#include "base/strconv.hpp"

namespace kelvra::ssl {

namespace {

constexpr std::string_view kErrDNS = "urn:ietf:params:acme:error:dns";
constexpr std::string_view kErrConnection = "urn:ietf:params:acme:error:connection";

constexpr std::string_view resolutionFailureMarkers[] = {
    "no such host", "server misbehaving", "nxdomain", "dns problem", "lookup ", "could not resolve",
    "no valid a records", "no valid aaaa records",
};

std::function<base::Time()> gNow;
std::function<void(base::Duration)> gSleep;

base::Time lagNow() { return gNow ? gNow() : base::Time::Now(); }

std::string absoluteLower(std::string name) {
  if (name.empty() || name.back() != '.') name += '.';
  return base::ascii::ToLower(name);
}

std::string rdfText(const ldns_rdf* rdf) {
  char* s = ldns_rdf2str(rdf);
  std::string out = s ? s : "";
  free(s);
  return out;
}

// The SOA records of the answer and authority sections, in that order.
std::vector<dns::DNSRR> soaRecords(const dns::Message& m) {
  std::vector<dns::DNSRR> out;
  for (ldns_rr_list* list : {ldns_pkt_answer(m.get()), ldns_pkt_authority(m.get())}) {
    for (size_t i = 0; list && i < ldns_rr_list_rr_count(list); i++) {
      ldns_rr* rr = ldns_rr_list_rr(list, i);
      if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_SOA) continue;
      dns::DNSRR r{.Name = rdfText(ldns_rr_owner(rr)), .Type = "SOA", .TTL = ldns_rr_ttl(rr)};
      for (size_t f = 0; f < ldns_rr_rd_count(rr); f++) r.Fields.push_back(rdfText(ldns_rr_rdf(rr, f)));
      out.push_back(std::move(r));
    }
  }
  return out;
}

base::Duration seconds(int64_t s) { return base::Duration(s * base::Duration::Second); }

}  // namespace

base::Duration wholeSeconds(base::Duration d) {
  int64_t s = (d.ns + base::Duration::Second / 2) / base::Duration::Second;
  return seconds(s);
}

void setDNSLagClockForTesting(std::function<base::Time()> now, std::function<void(base::Duration)> sleep) {
  gNow = std::move(now);
  gSleep = std::move(sleep);
}

bool namesAResolutionFailure(std::string_view detail) {
  std::string lower = base::ascii::ToLower(detail);
  for (std::string_view m : resolutionFailureMarkers)
    if (lower.find(m) != std::string::npos) return true;
  return false;
}

bool caCouldNotSeeTheName(const base::Error& err) {
  if (!err) return false;
  for (base::Error e = err; e; e = e.Unwrap()) {
    if (auto* joined = dynamic_cast<const base::JoinedError*>(e.get())) {
      for (const base::Error& held : joined->Errors())
        if (caCouldNotSeeTheName(held)) return true;
      return false;
    }
  }
  const auto* p = base::As<acme::ProblemError>(err);
  if (!p) return false;
  if (p->Type == kErrDNS) return true;
  if (p->Type == kErrConnection) return namesAResolutionFailure(p->Detail);
  return false;
}

std::pair<std::string, bool> parentName(const std::string& name) {
  if (name.empty() || name == ".") return {"", false};
  size_t dot = name.find('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return {".", true};
  return {name.substr(dot + 1), true};
}

std::optional<dns::DNSRR> soaEnclosing(const std::string& name, const std::vector<dns::DNSRR>& records) {
  std::string want = absoluteLower(name);
  for (const dns::DNSRR& rr : records) {
    if (rr.Type != "SOA") continue;
    std::string owner = absoluteLower(rr.Name);
    if (owner == want || owner == "." || want.ends_with("." + owner)) return rr;
  }
  return std::nullopt;
}

base::Result<std::pair<std::string, base::Duration>> zoneSOA(const std::string& name) {
  std::string asked = absoluteLower(name);
  std::string server = dns::systemResolver();
  for (;;) {
    auto m = dns::dnsExchange(server, dns::newQuery(asked, "SOA", true));
    if (!m) return base::Fail(m.error());
    if (auto soa = soaEnclosing(asked, soaRecords(*m))) {
      int64_t bound = soa->TTL;
      if (soa->Fields.size() >= 7)
        if (auto min = base::ParseInt(soa->Fields[6], 64); min && *min < bound) bound = *min;
      std::string zone = soa->Name;
      if (zone.size() > 1 && zone.ends_with('.')) zone.pop_back();
      return std::pair{zone, seconds(bound)};
    }
    auto [parent, ok] = parentName(asked);
    if (!ok) break;
    asked = parent;
  }
  return base::Fail(base::Errorf("no SOA for %s", name));
}

bool answeredBy(const std::string& server, const std::string& name) {
  for (std::string_view type : {"A", "AAAA"}) {
    auto got = dns::queryAt(server, name, type);
    if (!got) return false;
    for (const dns::DNSRR& rr : *got)
      if (rr.Type == "A" || rr.Type == "AAAA" || rr.Type == "CNAME") return true;
  }
  return false;
}

dnsAnswered answeredEverywhere(const std::string& name) {
  auto soa = zoneSOA(name);
  if (!soa) return {false, base::Sprintf("%s: %v", name, soa.error()), {}};
  const std::string& zone = soa->first;
  std::vector<std::string> names;
  auto ns = dns::authoritativeServers(zone, &names);
  if (!ns) return {false, base::Sprintf("%s: %v", zone, ns.error()), {}};
  if (ns->addresses.empty()) {
    std::string joined;
    for (const std::string& n : ns->names) joined += (joined.empty() ? "" : ", ") + n;
    return {false, base::Sprintf("none of the nameservers of %s resolve (%s)", zone, joined), {}};
  }
  for (const std::string& addr : ns->addresses)
    if (!answeredBy(addr, name)) return {false, base::Sprintf("%s does not answer %s yet", addr, name), {}};
  size_t n = ns->addresses.size();
  return {true,
          base::Sprintf("all %d authoritative %s of %s answer %s", static_cast<int>(n), n == 1 ? "server" : "servers",
                        zone, name),
          soa->second};
}

dnsLagDecision dnsLagRetry(const base::Error& orderErr, const std::vector<std::string>& names) {
  if (!caCouldNotSeeTheName(orderErr) || names.empty()) return {};
  base::Time deadline = lagNow().Add(kDNSLagBudget);
  std::vector<std::string> details;
  base::Duration largest;
  for (const std::string& name : names) {
    if (lagNow().After(deadline))
      return {{}, base::Sprintf("the DNS of these names could not be settled within %s", kDNSLagBudget), false};
    dnsAnswered a = answeredEverywhere(name);
    if (!a.Answered) return {{}, a.Detail, false};
    details.push_back(a.Detail);
    if (a.Bound.ns > largest.ns) largest = a.Bound;
  }
  std::string detail;
  for (const std::string& d : details) detail += (detail.empty() ? "" : "; ") + d;
  base::Duration wait = largest;
  if (wait.ns <= kDNSLagLongest.ns) {
    if (wait.ns < kDNSLagShortest.ns) wait = kDNSLagShortest;
  } else {
    wait = kDNSLagLongest;
    detail += base::Sprintf("; the zone's negative-cache TTL is %s, longer than the %s this waits",
                            wholeSeconds(largest), kDNSLagLongest);
  }
  return {wait, detail, true};
}

void waitForDNSLag(const opreg::Ctx& ctx, const std::string& name, base::Duration wait, const std::string& detail) {
  ctx.Warnf("[kelvra] the certificate authority could not resolve a name of %s, but %s.\n"
            "         Its resolver was behind ours, and an ACME authorization that came back invalid is\n"
            "         never asked again — so this waits %s and places one more order.\n",
            name, detail, wholeSeconds(wait));
  if (gSleep) return gSleep(wait);
  std::this_thread::sleep_for(wait.Chrono());
}

}  // namespace kelvra::ssl
