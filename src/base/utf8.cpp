#include "base/utf8.hpp"

#include "base/unicode.hpp"

namespace kelvra::base::utf8 {

Decoded DecodeRune(std::string_view s) {
  if (s.empty()) return {RuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  const Decoded bad{RuneError, 1};
  size_t n;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return bad;
  }
  if (s.size() < n) return bad;
  if (b(1) < lo || b(1) > hi) return bad;
  r = (r << 6) | (b(1) & 0x3F);
  for (size_t i = 2; i < n; i++) {
    if (b(i) < 0x80 || b(i) > 0xBF) return bad;
    r = (r << 6) | (b(i) & 0x3F);
  }
  return {r, n};
}

Decoded DecodeLastRune(std::string_view s) {
  if (s.empty()) return {RuneError, 0};
  for (size_t back = 1; back <= 4 && back <= s.size(); back++) {
    const Decoded d = DecodeRune(s.substr(s.size() - back));
    if (d.size == back && !(d.rune == RuneError && back == 1)) return d;
  }
  return {RuneError, 1};
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const Decoded d = DecodeRune(s);
    if (!unicode::IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    const Decoded d = DecodeLastRune(s);
    if (!unicode::IsSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

bool ValidRune(char32_t r) { return r <= MaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

bool Valid(std::string_view s) {
  while (!s.empty()) {
    auto d = DecodeRune(s);
    if (d.rune == RuneError && d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
    } else {
      s.remove_prefix(DecodeRune(s).size);
    }
    n++;
  }
  return n;
}

void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = RuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    Decoded da = DecodeRune(a), db = DecodeRune(b);
    a.remove_prefix(da.size);
    b.remove_prefix(db.size);
    char32_t r = da.rune, t = db.rune;
    if (r == t) continue;
    if (t < r) std::swap(r, t);
    // The orbit of the smaller rune is walked upwards until it reaches or
    // passes the larger one.
    char32_t f = unicode::SimpleFold(r);
    while (f != r && f < t) f = unicode::SimpleFold(f);
    if (f != t) return false;
  }
  return a.empty() && b.empty();
}

}  // namespace kelvra::base::utf8
