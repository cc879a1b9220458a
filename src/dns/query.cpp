/*
 * Asks DNS servers directly, with libldns for the packets and plain sockets for the transport. A
 * query goes out over UDP and is repeated over TCP when the answer is truncated, while a zone
 * transfer reads message after message from one TCP connection. Records are copied into DNSRR
 * strings that outlive their packet. On top of this, SOA queries find out for which primary a
 * secondary serves a zone, and that feeds the conflict guard, the takeover warning and the choice
 * of serial. A mutex guards two replaceable hooks, the resolver and the pause.
 */
#include "dns/query.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ldns/ldns.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/ascii.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/ctx.hpp"
#include "sys/dial.hpp"

namespace kelvra::dns {

namespace {

using Clock = std::chrono::steady_clock;
using base::ascii::ToLower;
using base::ascii::TrimSpace;

// Sets one deadline shared by the dial, send and read of an exchange. The TCP repeat of a
// truncated answer starts a fresh one.
constexpr auto kExchangeLimit = std::chrono::seconds(5);
// Applies to each message of a transfer, not to the whole, so a large zone may take longer as long
// as messages keep arriving.
constexpr auto kXfrReadLimit = std::chrono::seconds(60);

std::mutex g_seam_mu;  // guards the two seams below
// Empty means that the system's resolver is used.
std::string g_resolver;
// Empty means that the thread really sleeps.
std::function<void(std::chrono::milliseconds)> g_sleep;

using base::Fd;

// ldns_rdf2str returns malloc'd memory, hence the free deleter. A failed conversion becomes an
// empty string.
std::string str(ldns_rdf* rdf) {
  const std::unique_ptr<char, decltype(&std::free)> s(ldns_rdf2str(rdf), &std::free);
  return s ? s.get() : "";
}

// Empty for a type libldns has no name for; rrOf relies on that to fall back to the numeric form.
std::string typeName(ldns_rr_type t) {
  if (!ldns_rr_descript(t) || ldns_rr_descript(t)->_name == nullptr) return "";
  return ldns_rr_descript(t)->_name;
}

// The mnemonics of libldns's own table, kept here so that only its functions
// are called (the program opens libldns on first use).
std::string rcodeName(int rc) {
  // The index is the response code, so the order must stay: 3 gives NXDOMAIN. A code past the end
  // gives an empty string.
  static constexpr const char* kNames[] = {"NOERROR", "FORMERR",  "SERVFAIL", "NXDOMAIN", "NOTIMPL", "REFUSED",
                                           "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE"};
  return rc >= 0 && rc < static_cast<int>(std::size(kNames)) ? kNames[rc] : "";
}

// Removes one trailing dot: "ns1.example.com." becomes "ns1.example.com", and the root "." becomes
// empty.
std::string stripDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Makes a name fully qualified; an empty name becomes the root ".".
std::string absolute(std::string_view name) {
  std::string n(name);
  if (n.empty() || n.back() != '.') n += '.';
  return n;
}

// Go's net.SplitHostPort, enough of it for the server rule.
bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
  if (s.starts_with('[')) {
    size_t end = s.find(']');
    // The bracketed form needs a colon right after the bracket: "[::1]:53" splits into "::1" and
    // "53", while "[::1]" is refused.
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') return false;
    host = std::string(s.substr(1, end - 1));
    port = std::string(s.substr(end + 2));
    return true;
  }
  size_t colon = s.find(':');
  // Exactly one colon is accepted. A bare IPv6 address has more and is refused, which lets
  // serverAddress tell it from host:port.
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return false;
  host = std::string(s.substr(0, colon));
  port = std::string(s.substr(colon + 1));
  return true;
}

base::Error timeoutError() { return base::New("i/o timeout"); }

// Rounds down to whole milliseconds and never goes negative. With 0.9 ms left the result is 0,
// which waitFor takes as expired; a negative value would make poll wait forever.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

base::Error waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = remainingMs(deadline);
    if (ms == 0) return timeoutError();
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, ms);
    // The remaining time is computed again on each pass, so signals cannot stretch the deadline.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errno(errno);
    if (n == 0) return timeoutError();
    // Also reached when poll reports only an error or hangup; the send or recv that follows then
    // returns the actual error.
    return nullptr;
  }
}

// A connected non-blocking socket to the server's first address.
base::Result<Fd> dial(std::string_view server, int socktype, Clock::time_point deadline) {
  std::string host, port;
  if (!splitHostPort(serverAddress(server), host, port)) return base::Fail(base::Errorf("bad address %q", server));
  sys::DialRules rules{.datagram = socktype == SOCK_DGRAM, .lookup_in_time = false, .first_address_only = true};
  // The callback captures host by reference, so it must not be used after this function returns.
  rules.words = [&host](const sys::DialEvent& e) -> base::Error {
    switch (e.kind) {
      case sys::DialEvent::Kind::Lookup: return base::Errorf("lookup %s: %s", host, gai_strerror(e.code));
      case sys::DialEvent::Kind::Socket: return base::Errno(e.code);
      case sys::DialEvent::Kind::Timeout: return base::Errorf("dial: %w", timeoutError());
      default: return base::Errorf("dial: %w", base::Errno(e.code));
    }
  };
  // The deadline is on steady_clock, so it is carried over as a remaining span added to
  // MonotonicNs. The minimum of 1 keeps an expired deadline from giving a zero or negative span.
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
  auto fd = sys::Dial(host, port, sys::MonotonicNs() + std::max<int64_t>(left, 1), rules);
  if (!fd) return base::Fail(fd.error());
  return Fd(*fd);
}

// Sends first and waits only when the socket would block, so the deadline is checked only then. A
// short write moves data forward and the loop sends the rest.
base::Error writeAll(int fd, const uint8_t* data, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // could end the process.
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (base::Error err = waitFor(fd, POLLOUT, deadline)) return err;
      continue;
    }
    if (w < 0) return base::Errno(errno);
    data += w;
    n -= static_cast<size_t>(w);
  }
  return nullptr;
}

base::Error readFull(int fd, uint8_t* data, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    ssize_t r = recv(fd, data, n, 0);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (base::Error err = waitFor(fd, POLLIN, deadline)) return err;
      continue;
    }
    if (r < 0) return base::Errno(errno);
    // axfrFrom compares this exact text, so it must reach it unwrapped and unchanged. It is also
    // returned when the peer closes in the middle of a message.
    if (r == 0) return base::New("EOF");
    data += r;
    n -= static_cast<size_t>(r);
  }
  return nullptr;
}

// Owns the buffer that ldns_pkt2wire allocates with malloc. Pass it by reference: a copy would
// free the same buffer twice.
struct Wire {
  uint8_t* buf = nullptr;
  size_t size = 0;
  ~Wire() { free(buf); }
};

base::Error toWire(const Message& msg, Wire& w) {
  if (ldns_pkt2wire(&w.buf, msg.get(), &w.size) != LDNS_STATUS_OK) return base::New("cannot pack the message");
  return nullptr;
}

base::Result<Message> fromWire(const uint8_t* data, size_t n) {
  ldns_pkt* p = nullptr;
  ldns_status st = ldns_wire2pkt(&p, data, n);
  if (st != LDNS_STATUS_OK) return base::Fail(base::Errorf("bad answer: %s", ldns_get_errorstr_by_id(st)));
  return Message(p);
}

// One TCP message: two bytes of length, then the message.
base::Error sendTCP(int fd, const Wire& w, Clock::time_point deadline) {
  // High byte first: a message of 300 bytes is announced as 1 and 44, and readTCP puts them
  // together again as 1 * 256 + 44.
  uint8_t len[2] = {static_cast<uint8_t>(w.size >> 8), static_cast<uint8_t>(w.size)};
  if (base::Error err = writeAll(fd, len, 2, deadline)) return err;
  return writeAll(fd, w.buf, w.size, deadline);
}

base::Result<Message> readTCP(int fd, Clock::time_point deadline) {
  uint8_t len[2];
  // Errors are passed on as they are, because axfrFrom looks for the bare EOF text.
  if (base::Error err = readFull(fd, len, 2, deadline)) return base::Fail(err);
  std::vector<uint8_t> body((len[0] << 8) | len[1]);
  if (base::Error err = readFull(fd, body.data(), body.size(), deadline)) return base::Fail(err);
  return fromWire(body.data(), body.size());
}

base::Result<Message> exchangeUDP(std::string_view server, const Wire& w, uint16_t id) {
  // Set once before the loop, so stray datagrams do not extend the wait.
  auto deadline = Clock::now() + kExchangeLimit;
  auto fd = dial(server, SOCK_DGRAM, deadline);
  if (!fd) return base::Fail(fd.error());
  if (base::Error err = writeAll(fd->get(), w.buf, w.size, deadline)) return base::Fail(err);
  // The length of a UDP datagram is a 16-bit field, so no answer is cut off by this buffer.
  std::vector<uint8_t> buf(65535);
  for (;;) {
    if (base::Error err = waitFor(fd->get(), POLLIN, deadline)) return base::Fail(err);
    ssize_t r = recv(fd->get(), buf.data(), buf.size(), 0);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r < 0) return base::Fail(base::Errorf("read: %w", base::Errno(errno)));
    auto m = fromWire(buf.data(), static_cast<size_t>(r));
    // A datagram that does not parse is skipped just like one with a foreign id. If nothing else
    // arrives, the caller sees a timeout and not the parse error.
    if (m && ldns_pkt_id(m->get()) == id) return m;
    // Not our answer: keep waiting for it.
  }
}

base::Result<Message> exchangeTCP(std::string_view server, const Wire& w, uint16_t id) {
  auto deadline = Clock::now() + kExchangeLimit;
  auto fd = dial(server, SOCK_STREAM, deadline);
  if (!fd) return base::Fail(fd.error());
  if (base::Error err = sendTCP(fd->get(), w, deadline)) return base::Fail(err);
  auto m = readTCP(fd->get(), deadline);
  if (!m) return m;
  // Unlike over UDP, a foreign id is an error here: the connection was opened for this single
  // query.
  if (ldns_pkt_id(m->get()) != id) return base::Fail(base::New("id mismatch"));
  return m;
}

}  // namespace

// Copies the record into strings, so the result stays valid after its packet is freed. A type
// without a name is written by number, for example TYPE65280.
DNSRR rrOf(const ldns_rr* rr) {
  DNSRR out;
  out.Name = str(ldns_rr_owner(rr));
  out.Type = typeName(ldns_rr_get_type(rr));
  if (out.Type.empty()) out.Type = base::Sprintf("TYPE%d", static_cast<int>(ldns_rr_get_type(rr)));
  out.TTL = ldns_rr_ttl(rr);
  for (size_t i = 0; i < ldns_rr_rd_count(rr); ++i) out.Fields.push_back(str(ldns_rr_rdf(rr, i)));
  return out;
}

namespace {

std::vector<DNSRR> rrsOf(const ldns_rr_list* list) {
  std::vector<DNSRR> out;
  // The null check comes first in the condition, so a missing section gives an empty vector.
  for (size_t i = 0; list && i < ldns_rr_list_rr_count(list); ++i) out.push_back(rrOf(ldns_rr_list_rr(list, i)));
  return out;
}

std::vector<DNSRR> answers(const Message& m) { return rrsOf(ldns_pkt_answer(m.get())); }

// Lowercases the names and drops the final dot, so that "NS1.Example.com." and "ns1.example.com"
// compare equal. Look up only names treated the same way.
std::set<std::string> ourNames(const std::vector<std::string>& ours) {
  std::set<std::string> out;
  for (const std::string& n : ours) out.insert(ToLower(stripDot(n)));
  return out;
}

}  // namespace

// Takes ownership of the packet, which is released with ldns_pkt_free.
Message::Message(ldns_struct_pkt* p) : p_(p, ldns_pkt_free) {}

std::string DNSRR::Data() const {
  std::string out;
  for (const std::string& f : Fields) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

std::string serverAddress(std::string_view server) {
  std::string host, port;
  if (splitHostPort(server, host, port)) return std::string(server);
  if (server.find(':') == std::string_view::npos) return std::string(server) + ":53";
  return "[" + std::string(server) + "]:53";
}

Message newQuery(std::string_view name, std::string_view type, bool rd) {
  ldns_rdf* owner = ldns_dname_new_frm_str(absolute(name).c_str());
  // A name libldns rejects, such as one with a label over 63 characters, is replaced by the root,
  // so the packet still gets a valid owner.
  if (!owner) owner = ldns_dname_new_frm_str(".");
  std::string t(type);
  ldns_rr_type rt = ldns_get_rr_type_by_name(t.c_str());
  // The packet takes over the owner name, so it is not freed here.
  ldns_pkt* p = ldns_pkt_query_new(owner, rt, LDNS_RR_CLASS_IN, rd ? LDNS_RD : 0);
  ldns_pkt_set_random_id(p);
  return Message(p);
}

Message newEDNSQuery(std::string_view name, std::string_view type, bool rd) {
  Message q = newQuery(name, type, rd);
  // A non-zero size is what makes libldns add the EDNS record. It tells the server that UDP
  // answers of up to 4096 bytes are accepted, so fewer need the TCP repeat.
  ldns_pkt_set_edns_udp_size(q.get(), 4096);
  ldns_pkt_set_edns_extended_rcode(q.get(), 0);
  ldns_pkt_set_edns_version(q.get(), 0);
  ldns_pkt_set_edns_do(q.get(), false);
  return q;
}

int responseCode(const Message& msg) { return ldns_pkt_get_rcode(msg.get()); }

std::vector<DNSRR> answerRRs(const Message& msg) { return answers(msg); }

std::vector<DNSRR> authorityRRs(const Message& msg) { return rrsOf(ldns_pkt_authority(msg.get())); }

// The message is packed once, and the same bytes and id serve both transports. The UDP answer is
// returned unless its truncation bit is set; then the TCP answer replaces it, and a TCP failure is
// an error even though a partial answer was there.
base::Result<Message> dnsExchange(std::string_view server, const Message& msg) {
  Wire w;
  if (base::Error err = toWire(msg, w)) return base::Fail(base::Errorf("query to %s: %w", server, err));
  uint16_t id = ldns_pkt_id(msg.get());
  auto m = exchangeUDP(server, w, id);
  if (!m) return base::Fail(base::Errorf("query to %s: %w", server, m.error()));
  if (!ldns_pkt_tc(m->get())) return m;
  auto t = exchangeTCP(server, w, id);
  if (!t) return base::Fail(base::Errorf("tcp query to %s: %w", server, t.error()));
  return t;
}

base::Result<std::vector<DNSRR>> queryAt(std::string_view server, std::string_view name, std::string_view type) {
  auto m = dnsExchange(server, newEDNSQuery(name, type, false));
  if (!m) return base::Fail(m.error());
  int rc = ldns_pkt_get_rcode(m->get());
  // NXDOMAIN is not an error here, so a caller that must tell a missing name from a name without
  // such records needs the response code from dnsExchange.
  if (rc != LDNS_RCODE_NOERROR && rc != LDNS_RCODE_NXDOMAIN) {
    std::string t(type);
    return base::Fail(base::Errorf("%s answered %s for %s/%s", server, rcodeName(rc), name,
                                   typeName(ldns_get_rr_type_by_name(t.c_str()))));
  }
  return answers(*m);
}

// Has three outcomes: an error when the exchange failed, an empty optional when the server
// answered without owning the zone, and the SOA otherwise. Callers therefore test both the result
// and the optional inside it.
base::Result<std::optional<SOA>> soaAt(std::string_view server, std::string_view zone) {
  Message q = newQuery(zone, "SOA", false);
  auto m = dnsExchange(server, q);
  if (!m) return base::Fail(m.error());
  // Without the authoritative bit the answer may come from a cache, which does not show that this
  // server holds the zone.
  if (!ldns_pkt_aa(m->get()) || ldns_pkt_get_rcode(m->get()) != LDNS_RCODE_NOERROR) return std::optional<SOA>();
  ldns_rr_list* list = ldns_pkt_answer(m->get());
  for (size_t i = 0; list && i < ldns_rr_list_rr_count(list); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(list, i);
    // The first three fields of an SOA are the primary, the mailbox and the serial; a shorter
    // record could not be read below.
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_SOA || ldns_rr_rd_count(rr) < 3) continue;
    SOA soa;
    soa.MName = str(ldns_rr_rdf(rr, 0));
    soa.RName = str(ldns_rr_rdf(rr, 1));
    soa.Serial = ldns_rdf2native_int32(ldns_rr_rdf(rr, 2));
    return std::optional<SOA>(soa);
  }
  return std::optional<SOA>();
}

// A transfer starts and ends with the zone's SOA, so the loop reads until it has counted two. SOA,
// NS, A, SOA in one message ends it after a single read, and a zone split over many messages ends
// when the closing SOA comes in. Both SOA records stay in the result.
base::Result<std::vector<DNSRR>> axfrFrom(std::string_view server, std::string_view zone) {
  auto start = [&]() -> base::Result<Fd> {
    auto fd = dial(server, SOCK_STREAM, Clock::now() + kExchangeLimit);
    if (!fd) return fd;
    Message q = newQuery(zone, "AXFR", false);
    Wire w;
    if (base::Error err = toWire(q, w)) return base::Fail(err);
    if (base::Error err = sendTCP(fd->get(), w, Clock::now() + kXfrReadLimit)) return base::Fail(err);
    return fd;
  };
  auto fd = start();
  if (!fd) return base::Fail(base::Errorf("AXFR from %s: %w", server, fd.error()));
  std::vector<DNSRR> out;
  int soas = 0;
  while (soas < 2) {
    auto m = readTCP(fd->get(), Clock::now() + kXfrReadLimit);
    base::Error err;
    if (!m) {
      // EOF after some records means that the closing SOA never came, so the transfer is reported
      // as cut short and the partial zone is dropped.
      err = (m.error().Message() == "EOF" && !out.empty()) ? base::New("transfer cut short") : m.error();
      // EOF before any record leaves the loop instead, and ends in the "returned nothing" error
      // below.
      if (m.error().Message() == "EOF" && out.empty()) break;
    } else if (int rc = ldns_pkt_get_rcode(m->get()); rc != LDNS_RCODE_NOERROR) {
      err = base::Errorf("transfer answered %s", rcodeName(rc));
    }
    if (err) return base::Fail(base::Errorf("AXFR from %s: %w (does it allow transfers from this node?)", server, err));
    std::vector<DNSRR> got = answers(*m);
    if (got.empty()) break;
    for (DNSRR& rr : got) {
      if (rr.Type == "SOA") ++soas;
      out.push_back(std::move(rr));
    }
  }
  if (out.empty()) return base::Fail(base::Errorf("AXFR from %s returned nothing for %s", server, zone));
  return out;
}

base::Result<NameServers> authoritativeServers(std::string_view zone, std::vector<std::string>* names_on_error) {
  std::string resolver;
  {
    // The hook is copied under the lock and the query runs without it, so a slow server does not
    // block the setters.
    std::lock_guard lock(g_seam_mu);
    resolver = g_resolver;
  }
  if (resolver.empty()) resolver = systemResolver();
  // Recursion is requested because a resolver is asked here; the other queries go straight to a
  // server and leave it off.
  auto m = dnsExchange(resolver, newQuery(zone, "NS", true));
  if (!m) return base::Fail(m.error());
  NameServers ns;
  for (const DNSRR& rr : answers(*m))
    if (rr.Type == "NS" && !rr.Fields.empty()) ns.names.push_back(stripDot(rr.Fields[0]));
  if (ns.names.empty()) return base::Fail(base::Errorf("no NS records found for %s", zone));
  for (const std::string& name : ns.names) {
    auto addrs = lookupHost(name);
    // A nameserver that does not resolve is skipped; one address from any of them is enough for
    // success.
    if (addrs) ns.addresses.insert(ns.addresses.end(), addrs->begin(), addrs->end());
  }
  if (ns.addresses.empty()) {
    // Filled only in this case, where NS records exist but none resolves. On the earlier errors
    // the caller's vector is left untouched.
    if (names_on_error) *names_on_error = ns.names;
    std::string joined;
    for (const std::string& n : ns.names) joined += (joined.empty() ? "" : ", ") + n;
    return base::Fail(base::Errorf("none of the nameservers of %s resolve (%s)", zone, joined));
  }
  return ns;
}

base::Result<std::vector<std::string>> lookupHost(const std::string& name) {
  addrinfo hints{};
  // With a socket type set, getaddrinfo does not repeat each address for every type. Repeats that
  // remain are dropped below, and the order is kept.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res); rc != 0)
    return base::Fail(base::Errorf("lookup %s: %s", name, gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    const void* src = a->ai_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
    if (inet_ntop(a->ai_family, src, buf, sizeof buf) && std::find(out.begin(), out.end(), buf) == out.end())
      out.push_back(buf);
  }
  // The addresses are already copied as text, so the list can be released.
  freeaddrinfo(res);
  return out;
}

// Gives at most one claim per secondary, from the first of its addresses that answers with
// authority. Addresses are asked one after the other, so each unreachable one adds its timeout.
std::vector<zoneClaim> claimsOnSecondaries(const state::DNSState& st, std::string_view zone) {
  std::vector<zoneClaim> out;
  for (const state::DNSSecondary& sec : st.Secondaries) {
    for (const std::string& ip : sec.IPs) {
      auto soa = soaAt(ip, zone);
      if (!soa || !*soa) continue;
      out.push_back({sec.Host, stripDot((*soa)->MName), (*soa)->Serial});
      break;
    }
  }
  return out;
}

base::Error checkZoneConflict(const state::DNSState& st, std::string_view zone, const std::vector<std::string>& ours) {
  std::set<std::string> names = ourNames(ours);
  for (const state::DNSSecondary& sec : st.Secondaries) {
    // Only secondaries with the check turned on can block; claimsOnSecondaries asks them all.
    if (!sec.CheckDomain) continue;
    for (const std::string& ip : sec.IPs) {
      auto soa = soaAt(ip, zone);
      // No answer or no authority is not a conflict, and the next address is tried.
      if (!soa || !*soa) continue;
      std::string primary = stripDot((*soa)->MName);
      // The secondary already serves the zone for one of our names, so its other addresses are not
      // asked and the loop goes on to the next secondary.
      if (names.contains(ToLower(primary))) break;
      return base::Errorf(
          "secondary %s (%s) already serves %s for primary %s.\n  This guard exists because that nameserver is "
          "shared: publishing the zone\n  here would take it away from the server that owns it.\n  Take it over "
          "anyway with --takeover, or turn the guard off for that\n  secondary with: kelvctl dns secondary add %s "
          "--no-check-domain",
          sec.Host, ip, zone, primary, sec.Host);
    }
  }
  return nullptr;
}

void warnTakeoverIncomplete(const opreg::Ctx& ctx, const state::DNSState& st, std::string_view zone,
                            const std::vector<std::string>& ours) {
  std::set<std::string> names = ourNames(ours);
  std::function<void(std::chrono::milliseconds)> sleep;
  {
    std::lock_guard lock(g_seam_mu);
    // Copied so that the pause runs without the lock held.
    sleep = g_sleep;
  }
  if (sleep)
    sleep(std::chrono::milliseconds(3000));
  else
    std::this_thread::sleep_for(std::chrono::seconds(3));
  // Asked after the pause, so the warning reflects what the secondaries answer by then. Claims
  // that name one of our own primaries are left out.
  for (const zoneClaim& c : claimsOnSecondaries(st, zone)) {
    if (names.contains(ToLower(c.Primary))) continue;
    ctx.Warnf(
        "[kelvra] warning: %s still answers %s from its own copy (primary %s).\n  A secondary does not replace a zone "
        "it holds itself. Remove it there first:\n    on a Kelvra nameserver:  kelvctl dns zone remove %s\n    on a "
        "DirectAdmin ns2:    delete the domain in the DNS administration\n  then re-send the zone from here: kelvctl "
        "dns notify %s",
        c.Secondary, zone, c.Primary, zone, zone);
  }
}

// Raises the serial above that of each secondary that answers, because a secondary fetches a zone
// only when the serial is newer. With 5 here and claims of 9 and 7, the first raises it to 10 and
// the second changes nothing; an equal serial is raised too.
uint32_t takeoverSerial(const state::DNSState& st, std::string_view zone, uint32_t serial) {
  for (const zoneClaim& c : claimsOnSecondaries(st, zone))
    if (!(serial > c.Serial)) serial = c.Serial + 1;  // wraps at 32 bits
  return serial;
}

std::string systemResolver() {
  auto text = base::ReadFile(paths::At("/etc/resolv.conf"));
  if (text) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = TrimSpace(rest.substr(0, nl));
      // Moved on before the checks below, since a continue would otherwise read the same line
      // forever. The last line may lack a newline.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.starts_with("nameserver")) continue;
      std::string_view addr = TrimSpace(line.substr(10));
      // The length is tested before index 10 is read. A longer word such as "nameservers" fails
      // the space test and is skipped.
      if (line.size() == 10 || !base::ascii::IsSpace(line[10]) || addr.empty()) continue;
      addr = addr.substr(0, addr.find_first_of(" \t#;"));
      // A scoped link-local address ("fe80::1%eth0") is asked without its zone.
      return std::string(addr.substr(0, addr.find('%')));
    }
  }
  // The local stub address of systemd-resolved, used when the file cannot be read or names no
  // server.
  return "127.0.0.53";
}

// Affects authoritativeServers only; lookupHost still goes through the system's own resolution.
void setResolverForTest(std::string server) {
  std::lock_guard lock(g_seam_mu);
  g_resolver = std::move(server);
}

void setSleepForTest(std::function<void(std::chrono::milliseconds)> sleep) {
  std::lock_guard lock(g_seam_mu);
  g_sleep = std::move(sleep);
}

}  // namespace kelvra::dns
