// Debian's order of package versions (declared in packages.hpp).
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "update/packages.hpp"

namespace kelvra::update {

namespace {

// The rune that ends at `end` (exclusive): its start, or `end` when the
// bytes before it are no valid rune ending there.
size_t runeStartBefore(std::string_view s, size_t end) {
  for (size_t n = 1; n <= 4 && n <= end; ++n) {
    base::utf8::Decoded d = base::utf8::DecodeRune(s.substr(end - n, n));
    if (d.size == n && !(d.rune == base::utf8::RuneError && n == 1)) return end - n;
  }
  return end;
}

// The text without Unicode white space at both ends.
std::string_view trimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(s);
    if (d.rune == base::utf8::RuneError || !base::unicode::IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    size_t start = runeStartBefore(s, s.size());
    if (start == s.size()) break;
    base::utf8::Decoded d = base::utf8::DecodeRune(s.substr(start));
    if (!base::unicode::IsSpace(d.rune)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// The three parts as views into the version; the epoch as its digits.
struct versionParts {
  std::string_view epoch, upstream, revision;
};

versionParts parts(std::string_view v) {
  versionParts out;
  v = trimUnicodeSpace(v);
  if (size_t colon = v.find(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view e = v.substr(0, colon);
    bool digits = true;
    for (char c : e) digits = digits && isDigit(c);
    if (digits) {
      out.epoch = e;
      v.remove_prefix(colon + 1);
    }
  }
  if (size_t dash = v.rfind('-'); dash != std::string_view::npos) {
    out.revision = v.substr(dash + 1);
    v = v.substr(0, dash);
  }
  out.upstream = v;
  return out;
}

// The weight of position i of a non-digit run (0 past its end).
int weight(std::string_view run, size_t i) {
  if (i >= run.size()) return 0;
  const unsigned char c = static_cast<unsigned char>(run[i]);
  if (c == '~') return -1;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return c;
  return c + 256;
}

int compareNonDigit(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
    const int x = weight(a, i), y = weight(b, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

int compareDigits(std::string_view a, std::string_view b) {
  while (!a.empty() && a.front() == '0') a.remove_prefix(1);
  while (!b.empty() && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Cuts the longest leading run of digits (or of non-digits) off `s`.
std::string_view takeRun(std::string_view& s, bool digits) {
  size_t n = 0;
  while (n < s.size() && isDigit(s[n]) == digits) ++n;
  std::string_view run = s.substr(0, n);
  s.remove_prefix(n);
  return run;
}

int compareFragment(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    if (int c = compareNonDigit(takeRun(a, false), takeRun(b, false))) return c;
    if (int c = compareDigits(takeRun(a, true), takeRun(b, true))) return c;
  }
  return 0;
}

}  // namespace

debVersion splitVersion(std::string_view version) {
  const versionParts p = parts(version);
  debVersion out{.upstream = std::string(p.upstream), .revision = std::string(p.revision)};
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (char c : p.epoch) {
    const int64_t d = c - '0';
    if (out.epoch > (kMax - d) / 10) {
      out.epoch = kMax;
      break;
    }
    out.epoch = out.epoch * 10 + d;
  }
  return out;
}

int CompareVersions(std::string_view a, std::string_view b) {
  const versionParts x = parts(a), y = parts(b);
  if (int c = compareDigits(x.epoch, y.epoch)) return c;
  if (int c = compareFragment(x.upstream, y.upstream)) return c;
  return compareFragment(x.revision, y.revision);
}

}  // namespace kelvra::update
