// Go's rune classes from Go 1.19's own tables (Unicode 13.0), generated into
// unicode_tables.inc by scripts/gen-unicode-tables.go. Header-only and
// standard-library-only, so the template parser (built alone for fuzzing)
// uses the same tables as strconv.
#pragma once

#include <cstddef>
#include <iterator>
#include <span>

namespace kelvra::base::unicode {

struct Range {
  char32_t lo, hi;
};
// One step of unicode.SimpleFold: the rune and the next rune of its orbit.
struct Fold {
  char32_t from, to;
};

#include "base/unicode_tables.inc"

inline bool InTable(std::span<const Range> t, char32_t r) {
  size_t lo = 0, hi = t.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (t[mid].hi < r) lo = mid + 1;
    else if (t[mid].lo > r) hi = mid;
    else return true;
  }
  return false;
}

// strconv.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020.
inline bool IsPrint(char32_t r) {
  if (r >= 0x20 && r < 0x7F) return true;
  if (r > 0x10FFFF) return false;
  return !InTable(kNotPrint, r);
}

// unicode.IsLetter and unicode.IsDigit.
// unicode.IsSpace: the Latin-1 spaces (tab, line feed, vertical tab, form
// feed, carriage return, space, U+0085, U+00A0) and Unicode's White_Space.
inline bool IsSpace(char32_t r) {
  if (r <= 0xFF) return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

inline bool IsLetter(char32_t r) {
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return InTable(kLetter, r);
}
inline bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return InTable(kDigit, r);
}

// unicode.SimpleFold: the next rune of r's case-folding orbit (r itself
// when it has none).
inline char32_t SimpleFold(char32_t r) {
  size_t lo = 0, hi = std::size(kSimpleFold);
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (kSimpleFold[mid].from < r) lo = mid + 1;
    else if (kSimpleFold[mid].from > r) hi = mid;
    else return kSimpleFold[mid].to;
  }
  return r;
}

}  // namespace kelvra::base::unicode
