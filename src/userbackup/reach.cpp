/*
 * Decides from the addresses of its host whether a backup destination may be used. The host is
 * taken out of the destination record, an address written literally is judged as it stands, and a
 * name is resolved and judged by the addresses it has; a single private one refuses the
 * destination. What passed is handed back as name and address pairs, to which the later connection
 * can be held.
 */
#include "userbackup/reach.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "state/addresses.hpp"
#include "state/node.hpp"
#include "sys/host.hpp"

namespace kelvra::userbackup {

namespace {

// The masks compare only the high bits of the second byte: 0xc0 against 64 matches 64 to 127 after
// 100, and 0xf0 against 16 matches 16 to 31 after 172.
bool v4Private(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return a == 0 || a == 10 || a == 127 || (a == 100 && (b & 0xc0) == 64) || (a == 169 && b == 254) ||
         (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) || (a == 192 && b == 0 && c == 0) || a >= 224 ||
         (a == 255 && b == 255 && c == 255 && d == 255);
}

// The authority of an endpoint, login and port included: what stands
// between the scheme (when there is one) and the path.
std::string_view authorityOf(std::string_view endpoint) {
  std::string_view rest = base::ascii::TrimSpace(endpoint);
  if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  // Without a path, query or fragment the search gives npos, and substr then keeps the whole rest.
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::string_view fieldOf(const UserDest& d) { return d.Type == "s3" ? "endpoint" : "host"; }

// A literal address arrives as both host and ip and is named once; a resolved name is shown with
// the address that caused the refusal.
base::Error refused(const UserDest& d, std::string_view host, std::string_view ip) {
  const std::string where = host == ip ? std::string(host) : base::Sprintf("%s (%s)", host, ip);
  return opreg::Fail("forbidden", std::string(fieldOf(d)),
                     base::Sprintf("%s is an address of this node or of a private network; backup destinations are "
                                   "outside servers unless the administrator allows private ones on the node "
                                   "(user_backups.allow_private_dests in /etc/kelvra/node.yaml)",
                                   where));
}

}  // namespace

bool privateAddress(std::string_view ip) {
  // A zone suffix such as %eth0 is no part of the address and is cut before parsing.
  auto parsed = state::ParseIP(ip.substr(0, ip.find('%')));
  if (!parsed) return false;
  const std::array<uint8_t, 16>& b = *parsed;
  const bool zeroHead = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; });
  // An IPv4-mapped address is judged by its last four bytes under the IPv4 rules, so the mapped
  // spelling gives no other answer.
  if (zeroHead && b[10] == 0xff && b[11] == 0xff) return v4Private(b[12], b[13], b[14], b[15]);
  const bool zeroTo15 = zeroHead && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
  if (zeroTo15 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  // In order: first byte fc or fd (unique-local), fe with a second byte of 80 to bf (link-local),
  // and ff (multicast).
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || b[0] == 0xff;
}

std::string destHost(const UserDest& d) {
  if (d.Type == "ftp" || d.Type == "sftp") return std::string(base::ascii::TrimSpace(d.Host));
  if (d.Type != "s3") return "";
  std::string_view rest = authorityOf(d.Endpoint);
  // The last @ ends the login, since a password may hold one itself: "a:b@c@host" gives "host".
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  // Exactly one colon sets off a port; more than one means an IPv6 address written without
  // brackets, which is kept whole.
  if (std::count(rest.begin(), rest.end(), ':') == 1) rest = rest.substr(0, rest.find(':'));
  return std::string(rest);
}

bool endpointHasLogin(std::string_view endpoint) {
  return authorityOf(endpoint).find('@') != std::string_view::npos;
}

base::Error checkDestReach(const UserDest& d, bool allowPrivate, bool connecting, CheckedNames* checked) {
  if (allowPrivate) return {};
  std::string host = destHost(d);
  if (host.empty()) return {};
  // destHost takes brackets off an s3 endpoint, but passes the Host of ftp and sftp on as written.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (state::ParseIP(host.substr(0, host.find('%')))) return privateAddress(host) ? refused(d, host, host) : base::Error();
  auto addrs = sys::ResolveHost(host);
  if (!addrs || addrs->empty()) {
    if (!connecting) return {};
    return opreg::Fail("unresolvable_host", std::string(fieldOf(d)),
                       base::Sprintf("the destination's host %s cannot be resolved: %s", host,
                                     addrs ? std::string("no address") : addrs.error().Message()));
  }
  // Every address is judged before the first is recorded, so a refusal adds nothing to checked.
  for (const std::string& ip : *addrs)
    if (privateAddress(ip)) return refused(d, host, ip);
  if (checked)
    for (const std::string& ip : *addrs) checked->emplace_back(host, ip);
  return {};
}

// Types without a host of their own return before the node record is read.
base::Result<CheckedNames> checkDestBeforeConnecting(const UserDest& d) {
  if (destHost(d).empty()) return CheckedNames{};
  auto node = state::LoadNode();
  CheckedNames checked;
  if (base::Error err = checkDestReach(d, node && node->UserBackups.AllowPrivateDests, true, &checked))
    return base::Fail(err);
  return checked;
}

}  // namespace kelvra::userbackup
