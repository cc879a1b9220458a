/*
 * Walks UTF-8 text rune by rune and writes runes in Go's notation, leaving decoding and character
 * classes to the base library. TruncateRunes and QuoteGo advance by the byte width DecodeRune
 * returns, while FormatRuneU and QuoteGo ask IsPrint whether a rune may appear as itself.
 */
#include "tmpl/utf8.hpp"

#include "base/unicode.hpp"
#include "base/utf8.hpp"

#include <cstdio>


namespace kelvra::tmpl {

std::pair<char32_t, int> DecodeRune(std::string_view s) {
  auto d = base::utf8::DecodeRune(s);
  return {d.rune, static_cast<int>(d.size)};
}

void AppendRune(std::string& out, char32_t r) { base::utf8::AppendRune(out, r); }

size_t RuneCount(std::string_view s) { return base::utf8::RuneCount(s); }

// Returns a view into s, so the text behind s must outlive it. For "héllo" and n = 2 the widths 1
// + 2 give the first 3 bytes; an n past the end gives all of s.
std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  while (n-- > 0 && i < s.size()) i += DecodeRune(s.substr(i)).second;
  return s.substr(0, i);
}

bool IsDigit(char32_t r) { return base::unicode::IsDigit(r); }
bool IsLetter(char32_t r) { return base::unicode::IsLetter(r); }
bool IsPrint(char32_t r) { return base::unicode::IsPrint(r); }

std::string FormatRuneU(char32_t r) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  std::string out = buf;
  if (IsPrint(r)) {
    out += " '";
    AppendRune(out, r);
    out += "'";
  }
  return out;
}

std::string QuoteGo(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    // Width 1 marks an undecodable byte, such as 0xFF, written \xff. A U+FFFD really present in
    // the text is 3 bytes wide and goes on to the branches below.
    if (r == 0xFFFD && w == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      unsigned char b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(0, static_cast<size_t>(w)));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          char buf[16];
          if (r < ' ' || r == 0x7F) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          else if (r < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
      }
    }
    s.remove_prefix(static_cast<size_t>(w));
  }
  out += '"';
  return out;
}

}  // namespace kelvra::tmpl
