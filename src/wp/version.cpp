#include "wp/version.hpp"

#include "base/ascii.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace kelvra::wp {

namespace {

bool isVersionSeparator(char32_t r) { return r == '.' || r == '-' || r == '_' || r == '+'; }
bool isVersionDigit(char32_t r) { return r >= '0' && r <= '9'; }

// The character at s[i]; ASCII without a call into the decoder.
base::utf8::Decoded runeAt(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  return base::utf8::DecodeRune(s.substr(i));
}

// The version without surrounding white space (Unicode's, as Go trims).
std::string_view trimVersion(std::string_view v) {
  size_t start = 0;
  while (start < v.size()) {
    base::utf8::Decoded d = runeAt(v, start);
    if (d.rune == base::utf8::RuneError || !base::unicode::IsSpace(d.rune)) break;
    start += d.size;
  }
  size_t end = start;
  for (size_t i = start; i < v.size();) {
    base::utf8::Decoded d = runeAt(v, i);
    i += d.size;
    if (d.rune == base::utf8::RuneError || !base::unicode::IsSpace(d.rune)) end = i;
  }
  return v.substr(start, end - start);
}

// Walks the parts of a trimmed version without copying them. A part is the
// bytes of its characters; only a character's kind matters for where parts
// end, and separators and digits are ASCII, so an invalid byte can neither
// start nor end a part of its own.
class versionParts {
 public:
  explicit versionParts(std::string_view v) : s_(trimVersion(v)) {}
  // The next part, or false at the end.
  bool next(std::string_view& part) {
    size_t start = pos_;
    int kind = 0;  // 0 none, 1 digit, 2 other
    while (pos_ < s_.size()) {
      base::utf8::Decoded d = runeAt(s_, pos_);
      if (isVersionSeparator(d.rune)) {
        if (kind) break;
        pos_ += d.size;
        start = pos_;
        continue;
      }
      int k = isVersionDigit(d.rune) ? 1 : 2;
      if (kind && k != kind) break;
      kind = k;
      pos_ += d.size;
    }
    if (!kind) return false;
    part = s_.substr(start, pos_ - start);
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::vector<std::string> wpCanonicalVersion(std::string_view v) {
  std::vector<std::string> out;
  versionParts walk(v);
  for (std::string_view p; walk.next(p);) {
    std::string text;
    for (size_t i = 0; i < p.size();) {
      base::utf8::Decoded d = runeAt(p, i);
      base::utf8::AppendRune(text, d.rune);
      i += d.size;
    }
    out.push_back(std::move(text));
  }
  return out;
}

int wpFormOrder(std::string_view part) {
  using base::ascii::EqualFold;
  if (part.empty()) return 0;
  if (isVersionDigit(static_cast<unsigned char>(part[0]))) return 5;
  if (EqualFold(part, "dev")) return 1;
  if (EqualFold(part, "alpha") || EqualFold(part, "a")) return 2;
  if (EqualFold(part, "beta") || EqualFold(part, "b")) return 3;
  if (EqualFold(part, "rc")) return 4;
  if (EqualFold(part, "pl") || EqualFold(part, "p")) return 6;
  return 0;
}

int wpCompareNumeric(std::string_view a, std::string_view b) {
  while (!a.empty() && a.front() == '0') a.remove_prefix(1);
  while (!b.empty() && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int wpComparePart(std::string_view a, std::string_view b) {
  int oa = wpFormOrder(a), ob = wpFormOrder(b);
  if (oa != ob) return oa < ob ? -1 : 1;
  return oa == 5 ? wpCompareNumeric(a, b) : 0;
}

int wpVersionCompare(std::string_view a, std::string_view b) {
  versionParts pa(a), pb(b);
  std::string_view x, y;
  for (;;) {
    bool hasA = pa.next(x), hasB = pb.next(y);
    if (!hasA && !hasB) return 0;
    if (hasA && hasB) {
      if (int c = wpComparePart(x, y)) return c;
      continue;
    }
    // The longer list's first extra part decides.
    int longer = hasA ? 1 : -1;
    return wpFormOrder(hasA ? x : y) >= 5 ? longer : -longer;
  }
}

bool wpOpenBound(std::string_view bound) {
  std::string_view t = trimVersion(bound);
  return t.empty() || t == "*";
}

bool wpVersionInRange(std::string_view v, std::string_view from, bool fromInclusive, std::string_view to,
                      bool toInclusive) {
  return wpVersionInRange(v, from, fromInclusive, wpOpenBound(from), to, toInclusive, wpOpenBound(to));
}

bool wpVersionInRange(std::string_view v, std::string_view from, bool fromInclusive, bool fromOpen,
                      std::string_view to, bool toInclusive, bool toOpen) {
  if (trimVersion(v).empty()) return false;
  if (!fromOpen) {
    int c = wpVersionCompare(v, from);
    if (c < 0 || (c == 0 && !fromInclusive)) return false;
  }
  if (toOpen) return true;
  int c = wpVersionCompare(v, to);
  return c < 0 || (c == 0 && toInclusive);
}

}  // namespace kelvra::wp
