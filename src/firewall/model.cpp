/*
 * Turns written addresses, ranges and lifetimes into checked values, and puts entries into a
 * repeatable order. ParseAddress and Split both try ParseRange first and ParsePlain second;
 * ParseAddress returns the canonical text, while Split uses the parse only to pick a family and
 * keeps the text as written. The parse helpers fill their out parameter only on success, so a
 * failed range attempt leaves nothing behind for the next one.
 */
#include "firewall/model.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "state/addresses.hpp"

namespace kelvra::firewall {
namespace {

using IP16 = std::array<uint8_t, 16>;

// An IPv4 address sits in the last four of the 16 bytes, after ten zero bytes and two of 0xff.
bool Mapped(const IP16& ip) {
  for (int i = 0; i < 10; i++)
    if (ip[i] != 0) return false;
  return ip[10] == 0xff && ip[11] == 0xff;
}

// A prefix length: decimal digits, no sign, no leading zero, within max.
bool ParseBits(std::string_view s, int max, int& bits) {
  // Three digits cap v at 999, so the sum below cannot overflow an int.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  bits = v;
  return true;
}

struct Parsed {
  std::string text;
  bool v6 = false;
};

// A CIDR range in canonical form; the family is the written address's.
bool ParseRange(std::string_view s, Parsed& out) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view addr = s.substr(0, slash);
  auto ip = state::ParseIP(addr);
  if (!ip) return false;
  bool v6 = addr.find(':') != std::string_view::npos;
  int bits = 0;
  if (!ParseBits(s.substr(slash + 1), v6 ? 128 : 32, bits)) return false;
  int keep = v6 ? bits : bits + 96;
  IP16 net = *ip;
  for (int i = keep; i < 128; i++) net[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
  std::string text = state::FormatIP(net);
  // A range written in IPv6 form stays IPv6, the mapped block included.
  if (v6 && Mapped(net)) text = "::ffff:" + text;
  out = {text + "/" + std::to_string(bits), v6};
  return true;
}

bool ParsePlain(std::string_view s, Parsed& out) {
  auto ip = state::ParseIP(s);
  if (!ip) return false;
  out = {state::FormatIP(*ip), !Mapped(*ip)};
  return true;
}

}  // namespace

std::string LocalDoor::UIDSet() const {
  std::string out;
  for (size_t i = 0; i < UIDs.size(); i++) {
    if (i) out += ", ";
    out += std::to_string(UIDs[i]);
  }
  return out;
}

bool CountryBlocking(const Desired& d) { return !d.Countries.empty(); }

base::Result<Address> ParseAddress(std::string_view text) {
  std::string_view s = base::ascii::TrimSpace(text);
  if (s.empty()) return base::Fail(base::New("name an address or a CIDR range"));
  Parsed p;
  if (ParseRange(s, p) || ParsePlain(s, p)) return Address{std::move(p.text), p.v6};
  return base::Fail(base::Errorf("%q is not an IP address or CIDR range", s));
}

Families Split(const std::vector<std::string>& items) {
  Families out;
  for (const auto& item : items) {
    std::string_view s = base::ascii::TrimSpace(item);
    if (s.empty()) continue;
    Parsed p;
    if (ParseRange(s, p) || ParsePlain(s, p))
      (p.v6 ? out.V6 : out.V4).emplace_back(s);
    else
      out.Bad.emplace_back(s);
  }
  return out;
}

base::Result<int64_t> ParseDuration(std::string_view text) {
  std::string s = base::ascii::ToLower(base::ascii::TrimSpace(text));
  if (s.empty()) return int64_t{0};
  auto refuse = [&] { return base::Fail(base::Errorf("%q is not a lifetime \xE2\x80\x94 try 10m, 2h or 7d", s)); };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t total = 0, number = 0;
  bool digits = false;
  auto add = [&](int64_t unit) {
    // Dividing first keeps the product within 64 bits: 106751991167301d is one day over kMax /
    // 86400 and is refused.
    if (number > kMax / unit) return false;
    int64_t part = number * unit;
    if (total > kMax - part) return false;
    total += part;
    number = 0;
    digits = false;
    return true;
  };
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      if (number > (kMax - (c - '0')) / 10) return refuse();
      number = number * 10 + (c - '0');
      digits = true;
      continue;
    }
    int64_t unit = c == 'd' ? 86400 : c == 'h' ? 3600 : c == 'm' ? 60 : c == 's' ? 1 : 0;
    // A unit needs digits of its own, and add clears the flag, so both h5 and 1hh are refused.
    if (unit == 0 || !digits || !add(unit)) return refuse();
  }
  // Digits left at the end count as seconds, so 1h30 is 3600 + 30 = 3630.
  if (digits && !add(1)) return refuse();
  // A written zero such as 0m is refused, while blank text has already returned 0.
  if (total == 0) return refuse();
  return total;
}

std::vector<Entry> SortEntries(const std::vector<Entry>& entries) {
  std::vector<Entry> out = entries;
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.Address < b.Address; });
  return out;
}

std::vector<Temp> SortTemp(const std::vector<Temp>& entries) {
  std::vector<Temp> out = entries;
  std::stable_sort(out.begin(), out.end(), [](const Temp& a, const Temp& b) {
    if (a.Seconds != b.Seconds) return a.Seconds < b.Seconds;
    return a.Address < b.Address;
  });
  return out;
}

}  // namespace kelvra::firewall
