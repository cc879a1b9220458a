/*
 * Turns address text into a 16-byte form and back into one canonical spelling, then uses that
 * spelling to search and maintain the node's address lists. IPv4 is held as IPv4-mapped IPv6
 * throughout, so one array type serves both families and IsMapped tells them apart. NormalizeIP is
 * the gate for outside input; the list methods compare plain strings and rely on stored addresses
 * having passed through it. InterfaceOf adds what the kernel reports, which the NodeState methods
 * use to fill gaps in the record.
 */
#include "state/addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/fmt.hpp"
#include "state/node.hpp"
#include "base/ascii.hpp"

namespace kelvra::state {
namespace {

using IP16 = std::array<uint8_t, 16>;

bool IsMapped(const IP16& ip) {
  for (int i = 0; i < 10; i++)
    if (ip[i] != 0) return false;
  return ip[10] == 0xff && ip[11] == 0xff;
}

// Leading one bits of a mask, or 0 when it is not ones followed by zeros.
int64_t MaskBits(const uint8_t* mask, size_t len) {
  int64_t bits = 0;
  size_t i = 0;
  for (; i < len && mask[i] == 0xff; i++) bits += 8;
  if (i < len) {
    uint8_t b = mask[i];
    while (b & 0x80) {
      bits++;
      b = static_cast<uint8_t>(b << 1);
    }
    // A bit left after the leading ones means a gap: 0xa0 shifts once to 0x40, which is not zero,
    // so the mask is rejected.
    if (b != 0) return 0;
    for (i++; i < len; i++)
      if (mask[i] != 0) return 0;
  }
  return bits;
}

}  // namespace

std::optional<IP16> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  IP16 ip{};
  if (s.find(':') == std::string::npos) {
    in_addr a4{};
    if (::inet_pton(AF_INET, s.c_str(), &a4) != 1) return std::nullopt;
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  std::memcpy(ip.data(), &a6, 16);
  return ip;
}

std::string FormatIP(const IP16& ip) {
  if (IsMapped(ip)) return base::Sprintf("%d.%d.%d.%d", ip[12], ip[13], ip[14], ip[15]);
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  // The longest run of two or more zero groups, the first one on a tie.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    // Starting best_len at 1 rules out a lone zero group, and the strict comparison keeps the
    // earlier run. In 2001:db8:0:0:1:0:0:1 the runs at groups 2 and 5 are both two long, so best
    // stays 2.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      // One less than the run, because the loop's own increment steps over the last group.
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there.
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (g[i] >> shift) & 0xf;
      // Leading zeros are dropped, but the last digit is written regardless, so a zero group
      // outside the chosen run prints as "0".
      if (d != 0 || started || shift == 0) out += hex[d], started = true;
    }
  }
  return out;
}

bool IsV6(std::string_view address) {
  if (address.find(':') == std::string_view::npos) return false;  // IPv4, or no address: spares the parse
  auto ip = ParseIP(address);
  return ip && !IsMapped(*ip);
}

base::Result<std::string> NormalizeIP(std::string_view input) {
  std::string_view s = base::ascii::TrimSpace(input);
  if (size_t slash = s.find('/'); slash != std::string_view::npos) s = s.substr(0, slash);
  auto ip = ParseIP(s);
  if (!ip) return base::Fail(base::Errorf("invalid IP address %q", input));
  const IP16& a = *ip;
  std::string canon = FormatIP(a);
  bool v4 = IsMapped(a);
  IP16 loop6{};
  loop6[15] = 1;
  if ((v4 && a[12] == 127) || a == loop6) return base::Fail(base::Errorf("%s is a loopback address", canon));
  // The 0xc0 mask tests the top two bits of the second byte, which makes this fe80::/10: febf::
  // matches, fec0:: does not.
  if ((v4 && a[12] == 169 && a[13] == 254) || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80))
    return base::Fail(base::Errorf("%s is a link-local address", canon));
  if ((v4 && a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0) || a == IP16{})
    return base::Fail(base::Errorf("%s is the unspecified address", canon));
  return canon;
}

int CompareIP(std::string_view a, std::string_view b) {
  auto x = ParseIP(a), y = ParseIP(b);
  if (x && y) {
    int c = std::memcmp(x->data(), y->data(), 16);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

InterfaceAddress InterfaceOf(std::string_view address) {
  auto want = NormalizeIP(address);
  if (!want) return {};
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  InterfaceAddress found;
  for (ifaddrs* it = list; it && !found.Found; it = it->ifa_next) {
    // getifaddrs may list an interface with a null address, so the pointers are tested before the
    // family is read.
    if (!it->ifa_addr || !it->ifa_netmask || (it->ifa_flags & IFF_LOOPBACK)) continue;
    IP16 ip{};
    int64_t prefix = 0;
    if (it->ifa_addr->sa_family == AF_INET) {
      ip[10] = ip[11] = 0xff;
      std::memcpy(ip.data() + 12, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
      prefix = MaskBits(reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(it->ifa_netmask)->sin_addr), 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      std::memcpy(ip.data(), &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
      prefix =
          MaskBits(reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(it->ifa_netmask)->sin6_addr), 16);
    } else {
      continue;
    }
    // Interface addresses take the same path as the query, so both sides are canonical. Link-local
    // ones fail here and are passed over.
    auto got = NormalizeIP(FormatIP(ip));
    if (got && *got == *want) found = {it->ifa_name, prefix, true};
  }
  ::freeifaddrs(list);
  return found;
}

bool NodeIP::IsV6() const { return state::IsV6(Address); }
std::string NodeIP::Family() const { return IsV6() ? "v6" : "v4"; }

// ---- NodeState: the ips and ip_overlaps lists ----

const NodeIP* NodeState::FindIP(std::string_view address) const {
  auto norm = NormalizeIP(address);
  if (!norm) return nullptr;
  for (const auto& ip : IPs)
    if (ip.Address == *norm) return &ip;
  return nullptr;
}

NodeIP* NodeState::FindIP(std::string_view address) {
  return const_cast<NodeIP*>(std::as_const(*this).FindIP(address));
}

// An entry with the same address is replaced whole, not merged. The insertion and the sort can
// move elements, so pointers from FindIP must not be kept across this call.
void NodeState::AddIP(const NodeIP& ip) {
  auto it = std::find_if(IPs.begin(), IPs.end(), [&](const NodeIP& e) { return e.Address == ip.Address; });
  if (it != IPs.end())
    *it = ip;
  else
    IPs.push_back(ip);
  SortIPs();
}

// Compares the text as given, so the caller passes the canonical form.
void NodeState::RemoveIP(std::string_view address) {
  std::erase_if(IPs, [&](const NodeIP& e) { return e.Address == address; });
}

void NodeState::SortIPs() {
  std::stable_sort(IPs.begin(), IPs.end(), [](const NodeIP& a, const NodeIP& b) {
    bool a6 = a.IsV6(), b6 = b.IsV6();
    // IPv4 goes before IPv6, then primary entries before the rest, then numeric order.
    if (a6 != b6) return !a6;
    if (a.Primary != b.Primary) return a.Primary;
    return CompareIP(a.Address, b.Address) < 0;
  });
}

std::vector<std::string> NodeState::PoolIPs(bool v6) const {
  std::vector<std::string> out;
  for (const auto& ip : IPs)
    if (ip.IsV6() == v6 && ip.Type == "shared") out.push_back(ip.Address);
  return out;
}

std::string NodeState::DefaultIP(bool v6) const {
  std::string addr;
  for (const auto& ip : IPs)
    if (ip.IsV6() == v6 && ip.Primary) {
      addr = ip.Address;
      break;
    }
  if (addr.empty()) {
    auto pool = PoolIPs(v6);
    // Without a primary entry the first shared address serves, and the node's top-level field is
    // the last resort.
    addr = !pool.empty() ? pool.front() : v6 ? IPv6 : IPv4;
  }
  if (!addr.empty())
    if (const IPOverlap* o = FindOverlap(addr)) return o->To;
  return addr;
}

std::string NodeState::OverlapFor(std::string_view to) const {
  for (const auto& o : IPOverlaps)
    if (o.To == to) return o.From;
  return "";
}

const IPOverlap* NodeState::FindOverlap(std::string_view from) const {
  for (const auto& o : IPOverlaps)
    if (o.From == from) return &o;
  return nullptr;
}

IPOverlap* NodeState::FindOverlap(std::string_view from) {
  return const_cast<IPOverlap*>(std::as_const(*this).FindOverlap(from));
}

void NodeState::RemoveOverlap(std::string_view from) {
  std::erase_if(IPOverlaps, [&](const IPOverlap& o) { return o.From == from; });
}

std::string NodeState::PrimaryInterface() const {
  // The live interfaces are asked first, for IPv4 and then IPv6; the names recorded in the list
  // serve only when neither is found.
  for (const std::string* top : {&IPv4, &IPv6}) {
    if (top->empty()) continue;
    if (auto at = InterfaceOf(*top); at.Found) return at.Iface;
  }
  for (const auto& ip : IPs)
    if (!ip.Iface.empty()) return ip.Iface;
  return "";
}

// The argument only picks the family. The result is the primary entry's prefix, then that of the
// interface carrying the node's top-level address, then 64 or 24.
int64_t NodeState::PrefixFor(std::string_view address) const {
  bool v6 = IsV6(address);
  for (const auto& ip : IPs)
    if (ip.IsV6() == v6 && ip.Primary && ip.Prefix > 0) return ip.Prefix;
  const std::string& top = v6 ? IPv6 : IPv4;
  if (!top.empty())
    if (auto at = InterfaceOf(top); at.Found) return at.Prefix;
  return v6 ? 64 : 24;
}

bool NodeState::EnsurePrimaryIPs() {
  bool changed = false;
  std::vector<std::string> management;
  for (const std::string* top : {&IPv4, &IPv6}) {
    if (top->empty()) continue;
    auto addr = NormalizeIP(*top);
    if (!addr) continue;
    management.push_back(*addr);
    InterfaceAddress at = InterfaceOf(*addr);
    // Looked up afresh for each family, since AddIP in an earlier pass may have moved the entries.
    if (NodeIP* ip = FindIP(*addr)) {
      if (!ip->Primary) ip->Primary = true, changed = true;
      if (ip->Type.empty()) ip->Type = "shared", changed = true;
      if (ip->Iface.empty() && at.Found && !at.Iface.empty()) ip->Iface = at.Iface, changed = true;
      // A prefix of 0 means unknown, so a recorded one is never overwritten.
      if (ip->Prefix == 0 && at.Prefix > 0) ip->Prefix = at.Prefix, changed = true;
    } else {
      AddIP(NodeIP{.Address = *addr, .Prefix = at.Prefix, .Iface = at.Iface, .Type = "shared", .Primary = true});
      changed = true;
    }
  }
  // Any entry that is not a usable top-level address loses the flag. This runs after both families
  // are collected, or the first pass would clear the other family's primary.
  for (auto& ip : IPs) {
    if (ip.Primary && std::find(management.begin(), management.end(), ip.Address) == management.end()) {
      ip.Primary = false;
      changed = true;
    }
  }
  return changed;
}

}  // namespace kelvra::state
