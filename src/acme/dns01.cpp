/*
 * Sends DNS queries through ldns and uses them to follow CNAMEs, read TXT values and poll until a
 * value shows up. The queries share one helper, which sets up a new resolver object each time and
 * returns a packet whose records the callers only borrow. Names are compared as lower-case text
 * with a final dot, so both sides must have that form. A polling round asks the recursive resolver
 * first and goes on to the zone's own servers only once that check passes or is left out. Zone and
 * servers are looked up again in each such round.
 */
#include "acme/dns01.hpp"

#include <arpa/inet.h>
#include <ldns/ldns.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"

namespace kelvra::acme {

namespace {

// Bounds the lookups when CNAMEs point at each other: an endless chain costs 50 queries and yields
// the name reached by then.
constexpr int kMaxCNAMEs = 50;

// Frees a packet that ldns has set although the query is then treated as failed. On success ask
// takes the pointer out first, so the packet is not freed twice.
struct Pkt {
  ldns_pkt* p = nullptr;
  ~Pkt() {
    if (p) ldns_pkt_free(p);
  }
};

std::string absolute(std::string name) {
  if (name.empty() || name.back() != '.') name += '.';
  return base::ascii::ToLower(name);
}

// "addr", "addr:port", "[v6]:port" or a bare IPv6 address.
bool splitServer(const std::string& server, int defaultPort, std::string& host, int& port) {
  port = defaultPort;
  host = server;
  if (server.starts_with('[')) {
    size_t close = server.find(']');
    if (close == std::string::npos) return false;
    // In "[::1]:5353" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    host = server.substr(1, close - 1);
    if (close + 1 < server.size()) {
      if (server[close + 1] != ':') return false;
      auto p = base::ParseInt(server.substr(close + 2), 64);
      if (!p) return false;
      port = static_cast<int>(*p);
    }
  } else if (std::count(server.begin(), server.end(), ':') == 1) {
    // Exactly one colon means that a port follows. A bare "2001:db8::1" has more, skips this
    // branch and keeps the whole text as host with the default port.
    size_t colon = server.find(':');
    host = server.substr(0, colon);
    auto p = base::ParseInt(server.substr(colon + 1), 64);
    if (!p) return false;
    port = static_cast<int>(*p);
  }
  return port > 0 && port < 65536;
}

// One query at one server: UDP, then TCP when the answer is truncated.
base::Result<std::shared_ptr<ldns_pkt>> ask(const std::string& server, int defaultPort, const std::string& name,
                                           ldns_rr_type type, bool recursive, base::Duration timeout) {
  std::string host;
  int port = 0;
  if (!splitServer(server, defaultPort, host, port)) return base::Fail(base::Errorf("dns: bad server address %q", server));
  in6_addr a6{};
  // inet_pton only tells the families apart. Text that is not IPv6 is tried as IPv4, where a host
  // name fails, so servers must be given as addresses.
  ldns_rdf* addr = ::inet_pton(AF_INET6, host.c_str(), &a6) == 1 ? ldns_rdf_new_frm_str(LDNS_RDF_TYPE_AAAA, host.c_str())
                                                                  : ldns_rdf_new_frm_str(LDNS_RDF_TYPE_A, host.c_str());
  if (!addr) return base::Fail(base::Errorf("dns: %q is not an IP address", host));
  std::unique_ptr<ldns_resolver, void (*)(ldns_resolver*)> r(ldns_resolver_new(), ldns_resolver_deep_free);
  if (!r || ldns_resolver_push_nameserver(r.get(), addr) != LDNS_STATUS_OK) {
    ldns_rdf_deep_free(addr);
    return base::Fail(base::New("dns: cannot make a resolver"));
  }
  // The resolver holds its own copy of the address, so this one is freed here as well as on the
  // failure path.
  ldns_rdf_deep_free(addr);
  ldns_resolver_set_port(r.get(), static_cast<uint16_t>(port));
  ldns_resolver_set_recursive(r.get(), recursive);
  ldns_resolver_set_retry(r.get(), 1);
  ldns_resolver_set_random(r.get(), false);
  // The retry over TCP after a truncated answer depends on this flag; the EDNS size below lets
  // answers of up to 4096 bytes arrive over UDP.
  ldns_resolver_set_fallback(r.get(), true);
  ldns_resolver_set_edns_udp_size(r.get(), 4096);
  // Splits nanoseconds into seconds and microseconds: 1.5 s becomes 1 and 500000.
  timeval tv{static_cast<time_t>(timeout.ns / base::Duration::Second),
             static_cast<suseconds_t>((timeout.ns % base::Duration::Second) / 1000)};
  ldns_resolver_set_timeout(r.get(), tv);
  ldns_rdf* qname = ldns_dname_new_frm_str(absolute(name).c_str());
  if (!qname) return base::Fail(base::Errorf("dns: %q is not a domain name", name));
  Pkt pkt;
  // Recursion is requested from a resolver but not from an authoritative server, which is to
  // answer from its own zone. The response code is not examined: NXDOMAIN counts as a reply, and
  // callers notice only that no record matches.
  ldns_status st = ldns_resolver_query_status(&pkt.p, r.get(), qname, type, LDNS_RR_CLASS_IN, recursive ? LDNS_RD : 0);
  ldns_rdf_deep_free(qname);
  if (st != LDNS_STATUS_OK || !pkt.p)
    return base::Fail(base::Errorf("dns: query to %s for %s: %s", server, name, ldns_get_errorstr_by_id(st)));
  ldns_pkt* p = std::exchange(pkt.p, nullptr);
  return std::shared_ptr<ldns_pkt>(p, ldns_pkt_free);
}

// ldns allocates the text with malloc, hence free. Names come out with their final dot, so they
// compare directly with the result of absolute.
std::string dname(const ldns_rdf* rdf) {
  char* s = ldns_rdf2str(rdf);
  std::string out = s ? s : "";
  free(s);
  return base::ascii::ToLower(out);
}

// The packet still owns the records, so the pointers must not outlive it. A null list gives an
// empty result.
std::vector<ldns_rr*> section(ldns_rr_list* list) {
  std::vector<ldns_rr*> out;
  for (size_t i = 0; list && i < ldns_rr_list_rr_count(list); i++) out.push_back(ldns_rr_list_rr(list, i));
  return out;
}

bool holds(const std::vector<std::string>& values, const std::string& v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

void pause(const DNS01Settings& s, base::Duration d) {
  if (s.Sleep) return s.Sleep(d);
  std::this_thread::sleep_for(d.Chrono());
}

// The zone of fqdn: the nearest SOA the resolver reports at or above it.
base::Result<std::string> zoneOf(const std::string& fqdn, const DNS01Settings& s) {
  std::string name = absolute(fqdn);
  for (;;) {
    auto p = ask(s.Resolvers.front(), 53, name, LDNS_RR_TYPE_SOA, true, s.QueryTimeout);
    if (!p) return base::Fail(p.error());
    // The owner must match because an answer that went through a CNAME can carry the SOA of
    // another name.
    for (ldns_rr* rr : section(ldns_pkt_answer(p->get())))
      if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_SOA && dname(ldns_rr_owner(rr)) == name) return name;
    size_t dot = name.find('.');
    if (dot == std::string::npos || dot + 1 >= name.size()) break;
    name = name.substr(dot + 1);
  }
  return base::Fail(base::Errorf("dns: no zone found for %s", fqdn));
}

// The addresses of the zone's NS names, through the resolver.
base::Result<std::vector<std::string>> nameServers(const std::string& zone, const DNS01Settings& s) {
  auto p = ask(s.Resolvers.front(), 53, zone, LDNS_RR_TYPE_NS, true, s.QueryTimeout);
  if (!p) return base::Fail(p.error());
  std::vector<std::string> addrs;
  for (ldns_rr* rr : section(ldns_pkt_answer(p->get()))) {
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_NS || ldns_rr_rd_count(rr) < 1) continue;
    std::string ns = dname(ldns_rr_rdf(rr, 0));
    for (ldns_rr_type t : {LDNS_RR_TYPE_A, LDNS_RR_TYPE_AAAA}) {
      auto a = ask(s.Resolvers.front(), 53, ns, t, true, s.QueryTimeout);
      // A failed address lookup is passed over; it becomes an error only if no address is found
      // for any of the servers.
      if (!a) continue;
      for (ldns_rr* ar : section(ldns_pkt_answer(a->get())))
        if (ldns_rr_get_type(ar) == t && ldns_rr_rd_count(ar) >= 1) {
          std::string ip = dname(ldns_rr_rdf(ar, 0));
          addrs.push_back(t == LDNS_RR_TYPE_AAAA ? "[" + ip + "]" : ip);
        }
    }
  }
  if (addrs.empty()) return base::Fail(base::Errorf("dns: no nameserver of %s resolves", zone));
  return addrs;
}

}  // namespace

// Follows one CNAME per query: "Example.com" starts at "_acme-challenge.example.com.", and if that
// points at "x.example.net." the next query goes there. A query that fails midway ends the walk
// with the name reached so far, so the caller sees no error.
std::string DNS01RecordName(const std::string& domain, const DNS01Settings& s) {
  std::string name = absolute("_acme-challenge." + domain);
  if (s.Resolvers.empty()) return name;
  for (int i = 0; i < kMaxCNAMEs; i++) {
    auto p = ask(s.Resolvers.front(), 53, name, LDNS_RR_TYPE_CNAME, true, s.QueryTimeout);
    if (!p) return name;
    std::string next;
    for (ldns_rr* rr : section(ldns_pkt_answer(p->get())))
      if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_CNAME && dname(ldns_rr_owner(rr)) == name && ldns_rr_rd_count(rr) >= 1)
        next = dname(ldns_rr_rdf(rr, 0));
    if (next.empty()) return name;
    name = next;
  }
  return name;
}

base::Result<std::vector<std::string>> QueryTXT(const std::string& server, int defaultPort, const std::string& name,
                                                bool recursive, base::Duration timeout) {
  auto p = ask(server, defaultPort, name, LDNS_RR_TYPE_TXT, recursive, timeout);
  if (!p) return base::Fail(p.error());
  std::vector<std::string> out;
  std::string want = absolute(name);
  for (ldns_rr* rr : section(ldns_pkt_answer(p->get()))) {
    // A TXT record reached through a CNAME is owned by the target and is dropped here, so name
    // must be the end of the chain, as DNS01RecordName gives it.
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_TXT || dname(ldns_rr_owner(rr)) != want) continue;
    std::string joined;
    for (size_t i = 0; i < ldns_rr_rd_count(rr); i++) {
      const ldns_rdf* f = ldns_rr_rdf(rr, i);
      const uint8_t* d = ldns_rdf_data(f);
      size_t n = ldns_rdf_size(f);
      // Each string is a length byte followed by its text: the bytes 3, 'a', 'b', 'c' have size 4
      // and add "abc". A length that runs past the data is skipped. A value over 255 bytes needs
      // several strings, which is why they are joined.
      if (n >= 1 && d[0] + 1u <= n) joined.append(reinterpret_cast<const char*>(d + 1), d[0]);
    }
    out.push_back(std::move(joined));
  }
  return out;
}

base::Error WaitForDNS01(const std::string& fqdn, const std::string& value, base::Duration timeout,
                         base::Duration interval, const DNS01Settings& s) {
  // Both checks start from the first resolver, so the list may be empty only when both are left
  // out; the wait then succeeds at once.
  if (s.Resolvers.empty() && !(s.SkipRecursive && s.SkipAuthoritative))
    return base::New("acme: no DNS resolver to check the DNS-01 record with");
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    base::Error missing;
    if (!s.SkipRecursive) {
      auto got = QueryTXT(s.Resolvers.front(), 53, fqdn, true, s.QueryTimeout);
      if (!got) missing = got.error();
      else if (!holds(*got, value)) missing = base::Errorf("%s does not answer the record yet", s.Resolvers.front());
    }
    if (!missing && !s.SkipAuthoritative) {
      auto zone = zoneOf(fqdn, s);
      auto servers = zone ? nameServers(*zone, s) : base::Result<std::vector<std::string>>(base::Fail(zone.error()));
      if (!servers) {
        missing = servers.error();
      } else {
        // One address without the value ends the round, so success needs all of them to have it in
        // the same round.
        for (const std::string& ns : *servers) {
          auto got = QueryTXT(ns, s.AuthoritativePort, fqdn, false, s.QueryTimeout);
          if (!got) missing = got.error();
          else if (!holds(*got, value)) missing = base::Errorf("%s does not answer the record yet", ns);
          if (missing) break;
        }
      }
    }
    if (!missing) return nullptr;
    base::Duration spent(std::chrono::steady_clock::now() - start);
    // Gives up rather than start a pause that would end past the limit: with a timeout of 60 s and
    // an interval of 5 s, a round that ends at 56 s is the last. The first round runs even when
    // the timeout is zero.
    if (spent + interval > timeout)
      return base::Errorf("acme: the DNS-01 record %s was not visible within %s: %v", fqdn, timeout, missing);
    pause(s, interval);
  }
}

}  // namespace kelvra::acme
