/*
 * Turns a nanosecond count into text such as "1h30m0s" and back. String fills a stack buffer from
 * its end towards its start, peeling the smallest unit off first, so no length has to be known
 * beforehand. ParseDuration goes left to right, eating number and unit pairs from a shrinking view
 * and summing them. Both work on an unsigned magnitude and deal with the sign separately, since
 * the lowest int64 has no positive counterpart.
 */
#include "base/duration.hpp"

#include <cstring>

#include "base/time_quote.hpp"

namespace kelvra::base {

namespace detail {

// Works byte by byte, so a two-byte micro sign comes out as \xc2\xb5. The unsigned loop variable
// keeps c >> 4 within the 16 hex digits.
std::string TimeQuote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace detail

namespace {

// Writes the digits of v right to left before buf[w], as Go's fmtInt.
int fmt_int(char* buf, int w, uint64_t v) {
  // The loop below writes nothing for zero, yet "20m0s" needs its 0.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// The last prec digits of v as a fraction without trailing zeros (Go's fmtFrac).
int fmt_frac(char* buf, int w, uint64_t& v, int prec) {
  // Set at the first nonzero digit from the right. v is divided either way, so on return it holds
  // the whole part: 1100 with prec 3 writes ".1" and leaves 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

}  // namespace

std::string Duration::String() const {
  char buf[32];
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(ns);
  const bool neg = ns < 0;
  // Negating the unsigned value is defined even for the lowest int64, giving 2^63.
  if (neg) u = -u;
  if (u < static_cast<uint64_t>(Second)) {
    int prec = 0;
    buf[--w] = 's';
    // Zero would otherwise fall into the nanosecond case and print "0ns".
    if (u == 0) return "0s";
    if (u < static_cast<uint64_t>(Microsecond)) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < static_cast<uint64_t>(Millisecond)) {
      prec = 3;
      w -= 2;
      std::memcpy(buf + w, "\xc2\xb5", 2);  // U+00B5 micro sign
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmt_frac(buf, w, u, prec);
    w = fmt_int(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmt_frac(buf, w, u, 9);
    // fmt_frac has used up nine digits, so u is now whole seconds. For 5400 this writes 0, then 30
    // minutes, then 1 hour: "1h30m0s".
    w = fmt_int(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmt_int(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmt_int(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

// The magnitude of the lowest int64, one more than the highest. It is allowed until the sign is
// applied.
constexpr uint64_t kMaxAbs = uint64_t{1} << 63;

// Consumes a leading [0-9]*; false on overflow.
bool leading_int(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    // Keeps the multiplication from wrapping; the second check then catches the last digit, taking
    // ...808 and refusing ...809.
    if (x > kMaxAbs / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxAbs) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes a leading [0-9]* after the point: value x / scale, digits beyond
// the precision dropped.
void leading_fraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    // Surplus digits are still consumed, or they would be taken for the start of the next number.
    if (overflow) continue;
    if (x > (kMaxAbs - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxAbs) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t unit_of(std::string_view u) {
  if (u == "ns") return Duration::Nanosecond;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return Duration::Microsecond;
  if (u == "ms") return Duration::Millisecond;
  if (u == "s") return Duration::Second;
  if (u == "m") return Duration::Minute;
  if (u == "h") return Duration::Hour;
  // No unit is 0, so 0 can mean unknown.
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Fail(New("time: invalid duration " + detail::TimeQuote(orig))); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign, so "-0" and "+0" pass too; other numbers need a unit.
  if (s == "0") return Duration();
  if (s.empty()) return invalid();
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t pl = s.size();
    if (!leading_int(s, v)) return invalid();
    // Compares lengths because v is 0 both for "0" and for no digits at all.
    const bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      pl = s.size();
      leading_fraction(s, f, scale);
      post = pl != s.size();
    }
    if (!pre && !post) return invalid();
    // The unit runs to the next digit or point, so "3h30m" splits after h, while "1h-2m" has the
    // unknown unit "h-".
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) i++;
    if (i == 0) return Fail(New("time: missing unit in duration " + detail::TimeQuote(orig)));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = unit_of(u);
    if (unit == 0)
      return Fail(New("time: unknown unit " + detail::TimeQuote(u) + " in duration " + detail::TimeQuote(orig)));
    // Dividing first avoids a wrapped product: 2562047 hours is the most that fits, so "3000000h"
    // stops here.
    if (v > kMaxAbs / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double is exact enough here: f*unit/scale is at most an hour in ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxAbs) return invalid();
    }
    d += v;
    if (d > kMaxAbs) return invalid();
  }
  // Unsigned negation maps 2^63 to itself, which converts to the lowest int64.
  if (neg) return Duration(static_cast<int64_t>(-d));
  if (d > kMaxAbs - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

// The pointer only selects the overload and is not read. The descriptor is built on the first call
// and shared by later ones.
const TypeDesc* kelvra_describe(const Duration*) {
  static const TypeDesc d = [] {
    TypeDesc t;
    t.kind = Kind::Int;
    t.bits = 64;
    t.name = "time.Duration";
    t.get_int = [](const void* p) { return static_cast<const Duration*>(p)->ns; };
    t.set_int = [](void* p, int64_t v) { static_cast<Duration*>(p)->ns = v; };
    t.to_string = [](const void* p) { return static_cast<const Duration*>(p)->String(); };
    detail::FillLifecycle<Duration>(t);
    return t;
  }();
  return &d;
}

}  // namespace kelvra::base
