// The node's own DNS client: one exchange with a server, plain queries, the
// authoritative SOA probe, zone transfers, and the checks about registered
// secondaries that may hold their own copy of a zone. No state is kept and
// each exchange has its own socket, so any number may run at once.
//
// Servers are texts: "addr", "addr:port", "[v6]:port", "name[:port]" or a
// bare IPv6 address (asked at port 53).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "state/dns.hpp"

struct ldns_struct_pkt;
struct ldns_struct_rr;

namespace kelvra::opreg {
struct Ctx;
}

namespace kelvra::dns {

// A DNS message (owns its ldns packet).
class Message {
 public:
  Message() = default;
  explicit Message(ldns_struct_pkt* p);
  ldns_struct_pkt* get() const { return p_.get(); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  std::shared_ptr<ldns_struct_pkt> p_;
};

// One resource record of an answer, in presentation form.
struct DNSRR {
  std::string Name;    // owner, absolute
  std::string Type;    // mnemonic ("TYPE65280" when unnamed)
  uint32_t TTL = 0;
  std::vector<std::string> Fields;  // rdata fields in presentation form
  std::string Data() const;         // the fields joined by spaces
};

struct SOA {
  std::string MName;
  std::string RName;
  uint32_t Serial = 0;
};

struct zoneClaim {
  std::string Secondary;
  std::string Primary;
  uint32_t Serial = 0;
};

// A record of the DNS message library in this form.
DNSRR rrOf(const ldns_struct_rr* rr);

// "host:port" by the server-address rule.
std::string serverAddress(std::string_view server);

// A query for `name` (made absolute), class IN.
Message newQuery(std::string_view name, std::string_view type, bool rd);

// The same with one EDNS0 OPT record: owner ".", UDP payload 4096, DO off.
Message newEDNSQuery(std::string_view name, std::string_view type, bool rd);
// The response code of a message (0 NOERROR, 3 NXDOMAIN, ...).
int responseCode(const Message& msg);
// The records of the answer and of the authority section, in order.
std::vector<DNSRR> answerRRs(const Message& msg);
std::vector<DNSRR> authorityRRs(const Message& msg);

base::Result<Message> dnsExchange(std::string_view server, const Message& msg);
base::Result<std::vector<DNSRR>> queryAt(std::string_view server, std::string_view name, std::string_view type);
base::Result<std::optional<SOA>> soaAt(std::string_view server, std::string_view zone);
base::Result<std::vector<DNSRR>> axfrFrom(std::string_view server, std::string_view zone);

struct NameServers {
  std::vector<std::string> names;
  std::vector<std::string> addresses;
};
// The zone's NS names (as the stub resolver answers) and their addresses; on
// "none of the nameservers … resolve" the names come with the error.
base::Result<NameServers> authoritativeServers(std::string_view zone, std::vector<std::string>* names_on_error = nullptr);

// The addresses of a host name through the system's host-name resolution,
// in the order returned, each once.
base::Result<std::vector<std::string>> lookupHost(const std::string& name);

std::vector<zoneClaim> claimsOnSecondaries(const state::DNSState& st, std::string_view zone);
base::Error checkZoneConflict(const state::DNSState& st, std::string_view zone, const std::vector<std::string>& ours);
void warnTakeoverIncomplete(const opreg::Ctx& ctx, const state::DNSState& st, std::string_view zone,
                            const std::vector<std::string>& ours);
uint32_t takeoverSerial(const state::DNSState& st, std::string_view zone, uint32_t serial);

// The machine's resolver: the first `nameserver` of /etc/resolv.conf,
// 127.0.0.53 when it names none. What every check of "the outside view"
// asks, and what PowerDNS is given as its resolver.
std::string systemResolver();

// Test seams: the resolver asked by authoritativeServers, and the wait of
// warnTakeoverIncomplete. Empty/null restores the default.
void setResolverForTest(std::string server);
void setSleepForTest(std::function<void(std::chrono::milliseconds)> sleep);

}  // namespace kelvra::dns
