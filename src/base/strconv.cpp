#include "base/strconv.hpp"

namespace kelvra::base {

namespace {
void append_utf8(std::string& out, char32_t r) {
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
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<std::string> Unquote(std::string_view s) {
  auto syntax = [] { return Fail(New("invalid syntax")); };
  if (s.size() < 2) return syntax();
  char q = s.front();
  if (q != s.back()) return syntax();
  std::string_view body = s.substr(1, s.size() - 2);
  if (q == '`') {
    if (body.find('`') != std::string_view::npos) return syntax();
    std::string out;
    for (char c : body)
      if (c != '\r') out += c;
    return out;
  }
  if (q != '"' && q != '\'') return syntax();
  std::string out;
  for (size_t i = 0; i < body.size();) {
    char c = body[i];
    if (c == q || c == '\n') return syntax();
    if (c != '\\') {
      out += c;
      i++;
      continue;
    }
    if (++i >= body.size()) return syntax();
    char e = body[i++];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '\'':
      case '"':
        if (e != q) return syntax();
        out += e;
        break;
      case 'x':
      case 'u':
      case 'U': {
        int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > body.size()) return syntax();
        uint32_t v = 0;
        for (int k = 0; k < n; k++) {
          int h = hexval(body[i + k]);
          if (h < 0) return syntax();
          v = v * 16 + h;
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return syntax();
          append_utf8(out, v);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          if (i + 2 > body.size()) return syntax();
          uint32_t v = e - '0';
          for (int k = 0; k < 2; k++) {
            char d = body[i + k];
            if (d < '0' || d > '7') return syntax();
            v = v * 8 + (d - '0');
          }
          if (v > 255) return syntax();
          i += 2;
          out += static_cast<char>(v);
          break;
        }
        return syntax();
    }
  }
  return out;
}

}  // namespace kelvra::base

// Interim: replaced by the full rune-aware version.
namespace kelvra::base {
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace kelvra::base
