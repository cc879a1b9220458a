// The blocklist pass: each public IPv4 address of the node asked of the DNS
// blocklist through the system's resolver, all lookups within one deadline.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "advisor/refresh.hpp"
#include "advisor/rows.hpp"
#include "base/fmt.hpp"

namespace kelvra::advisor {

namespace {

bool inside(const unsigned char* a, const unsigned char* net, int bits) {
  for (int i = 0; bits > 0; i++, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

// Whether an address reads as IPv4, also in its IPv6-mapped form; its four
// bytes then go to v4.
bool asIPv4(std::string_view text, unsigned char v4[4]) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) return true;
  unsigned char b[16];
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (inet_pton(AF_INET6, s.c_str(), b) == 1 && std::memcmp(b, mapped, 12) == 0) {
    std::memcpy(v4, b + 12, 4);
    return true;
  }
  return false;
}

// A parsed address that is neither loopback, private nor link-local.
bool isPublic(std::string_view text) {
  unsigned char v4[4];
  if (asIPv4(text, v4)) {
    static const unsigned char lo[] = {127}, ten[] = {10}, b172[] = {172, 16}, b192[] = {192, 168}, ll[] = {169, 254};
    return !(inside(v4, lo, 8) || inside(v4, ten, 8) || inside(v4, b172, 12) || inside(v4, b192, 16) ||
             inside(v4, ll, 16));
  }
  unsigned char b[16];
  std::string s(text);
  if (inet_pton(AF_INET6, s.c_str(), b) != 1) return false;
  static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char ula[] = {0xfc}, ll6[] = {0xfe, 0x80};
  if (std::memcmp(b, loop6, 16) == 0) return false;
  // The /7 mask is 0xfe, so both fc and fd first bytes match; the /10 covers fe80 through febf.
  return !(inside(b, ula, 7) || inside(b, ll6, 10));
}

// The reasons of the codes the blocklist is known to give, in answer order.
std::string reasonOf(const std::vector<std::string>& codes) {
  std::string out;
  // A code without a known message is skipped, and the separator depends on out rather than on the
  // position, so an unknown first code leaves no leading "; ".
  for (const std::string& c : codes)
    if (const opreg::Message* m = blocklistCode(c)) out += (out.empty() ? "" : "; ") + m->Text;
  return out;
}

}  // namespace

// Keeps the order of first appearance: the node's main IPv4, its main IPv6, then the pool. A main
// address that is also in the pool is returned once.
std::vector<std::string> publicAddressesOf(const state::NodeState& node) {
  std::vector<std::string> candidates{node.IPv4, node.IPv6};
  for (const state::NodeIP& ip : node.IPs) candidates.push_back(ip.Address);
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const std::string& a : candidates) {
    if (a.empty() || taken.contains(a) || !isPublic(a)) continue;
    taken.insert(a);
    out.push_back(a);
  }
  return out;
}

std::string reverseIPv4(std::string_view address) {
  unsigned char v4[4] = {};
  asIPv4(address, v4);
  return base::Sprintf("%d.%d.%d.%d", int(v4[3]), int(v4[2]), int(v4[1]), int(v4[0]));
}

base::Result<blocklistAnswer> lookupBlocklistName(const std::string& name, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
  if (left <= milliseconds(0))
    return base::Fail(base::Errorf("lookup %s: the blocklist pass ran out of time", name));
  // A resolver state of this call's own, so the retry and timeout set below reach no other lookup
  // in the process. Once res_ninit has succeeded, each path has to pass res_nclose.
  struct __res_state res;
  std::memset(&res, 0, sizeof res);
  if (res_ninit(&res) != 0) return base::Fail(base::Errorf("lookup %s: the resolver could not be set up", name));
  // One try per server, no longer than what is left of the pass.
  res.retry = 1;
  // Rounds the time left up to whole seconds and divides it among the servers, within 1 to 5: 7200
  // ms and two servers give 8 / 2 = 4 seconds each. The max keeps a count of zero from dividing.
  res.retrans = static_cast<int>(std::clamp<int64_t>((left.count() + 999) / 1000 / std::max(1, res.nscount), 1, 5));
  unsigned char query[NS_PACKETSZ], answer[NS_MAXMSG];
  int qlen = res_nmkquery(&res, ns_o_query, name.c_str(), ns_c_in, ns_t_a, nullptr, 0, nullptr, query, sizeof query);
  if (qlen < 0) {
    res_nclose(&res);
    return base::Fail(base::Errorf("lookup %s: the name cannot be asked", name));
  }
  errno = 0;
  int n = res_nsend(&res, query, qlen, answer, sizeof answer);
  // Saved before res_nclose, which may change errno. As errno was cleared before the send, a zero
  // here means a failure that gave no cause, and it is reported as a timeout.
  int sendErr = errno;
  res_nclose(&res);
  if (n < 0) {
    if (sendErr == ETIMEDOUT || sendErr == 0) return base::Fail(base::Errorf("lookup %s: i/o timeout", name));
    return base::Fail(base::Errorf("lookup %s: %s", name, std::strerror(sendErr)));
  }
  ns_msg msg;
  if (ns_initparse(answer, n, &msg) != 0) return base::Fail(base::Errorf("lookup %s: the answer does not parse", name));
  switch (ns_msg_getflag(msg, ns_f_rcode)) {
    case ns_r_noerror: break;
    // A name that does not exist is the blocklist's way of saying "not listed", so it is a
    // successful, empty answer.
    case ns_r_nxdomain: return blocklistAnswer{};
    case ns_r_servfail: return base::Fail(base::Errorf("lookup %s: server misbehaving", name));
    default: return base::Fail(base::Errorf("lookup %s: the server refused the query", name));
  }
  blocklistAnswer a;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); i++) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) continue;
    // Skips records such as a CNAME on the way to the address; the length check guarantees the
    // four bytes inet_ntop reads.
    if (ns_rr_type(rr) != ns_t_a || ns_rr_rdlen(rr) != 4) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, ns_rr_rdata(rr), text, sizeof text);
    a.Codes.push_back(text);
  }
  a.Listed = !a.Codes.empty();
  return a;
}

AdvisorRBL measureBlocklist(const opreg::Ctx& ctx, const state::NodeState& node) {
  const advisorSourceSet& src = advisorSources();
  AdvisorRBL s;
  s.Probe.CheckedAt = base::Time::Now().UTC();
  const auto deadline = std::chrono::steady_clock::now() + src.BlocklistDeadline.Chrono();
  for (const std::string& address : publicAddressesOf(node)) {
    unsigned char v4[4];
    if (!asIPv4(address, v4)) continue;
    // Recorded before the lookup, so an address whose lookup fails still counts among the checked
    // ones.
    s.Checked.push_back(address);
    auto answer = lookupBlocklistName(reverseIPv4(address) + "." + src.BlocklistZone, deadline);
    if (!answer) {
      // One failure does not end the pass, and Error keeps the latest. Once the deadline has
      // passed, the remaining addresses fail at once without a query.
      s.Probe.Error = answer.error().Message();
      ctx.Warnf("warning: %s could not be checked against %s: %v", address, src.BlocklistZone, answer.error());
      continue;
    }
    if (!answer->Listed) continue;
    // Codes under 127.255.255. speak about the query and not the address, so one of them turns the
    // whole answer into a probe error instead of a listing.
    if (std::any_of(answer->Codes.begin(), answer->Codes.end(),
                    [](const std::string& c) { return c.starts_with("127.255.255."); })) {
      s.Probe.Error = blocklistRefusal(src.BlocklistZone);
      continue;
    }
    s.Listings.push_back(AdvisorListing{.Address = address, .Zone = src.BlocklistZone, .Codes = answer->Codes,
                                        .Reason = reasonOf(answer->Codes),
                                        .Delist = src.LookupBase + "/listed/?searchterm=" + address});
  }
  return s;
}

}  // namespace kelvra::advisor
