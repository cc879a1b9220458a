#include "base/urlredact.hpp"

#include <algorithm>

namespace kelvra::base {

namespace {

bool schemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where a URL that starts at `from` ends in free text.
bool urlEnd(char c) {
  return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' ||
         c == 0x7f;
}

// The start of the scheme that ends right before "://" at `sep`, or npos.
size_t schemeStart(std::string_view text, size_t sep) {
  size_t i = sep;
  while (i > 0 && schemeChar(text[i - 1], false)) i--;
  while (i < sep && !schemeChar(text[i], true)) i++;
  return i < sep ? i : std::string_view::npos;
}

// Schemes whose login without a password is a user name, shown as such
// ("sftp://backup@host/"); elsewhere a user part alone is often a token.
bool namesUser(std::string_view scheme) {
  for (std::string_view s : {"ftp", "ftps", "sftp", "ssh"})
    if (scheme.size() == s.size() && std::equal(s.begin(), s.end(), scheme.begin(), [](char a, char b) {
          return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
        }))
      return true;
  return false;
}

std::string redactQuery(std::string_view query) {
  std::string out;
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out += part;
    } else {
      out += part.substr(0, eq + 1);
      out += "***";
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0 || schemeStart(url, sep) != 0) return std::string(url);
  std::string out(url.substr(0, sep + 3));
  std::string_view rest = url.substr(sep + 3);
  // The login ends at the last "@" before the query: a password may hold an
  // unescaped "/" (a path's "@" after a plain host is left alone).
  const size_t at = rest.substr(0, rest.find_first_of("?#")).rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view login = rest.substr(0, at);
    const bool password = login.find(':') != std::string_view::npos;
    if (password || (login.find('/') == std::string_view::npos && !namesUser(url.substr(0, sep))))
      rest.remove_prefix(at + 1);
  }
  const size_t authEnd = rest.find_first_of("/?#");
  out += rest.substr(0, authEnd);
  if (authEnd == std::string_view::npos) return out;
  rest.remove_prefix(authEnd);
  const size_t hash = rest.find('#');
  const std::string_view beforeHash = rest.substr(0, hash);
  const size_t q = beforeHash.find('?');
  out += beforeHash.substr(0, q);
  if (q != std::string_view::npos) out += "?" + redactQuery(beforeHash.substr(q + 1));
  if (hash != std::string_view::npos) out += rest.substr(hash);
  return out;
}

std::string RedactURLs(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", sep + 3)) {
    if (sep < done) continue;
    const size_t start = schemeStart(text, sep);
    if (start == std::string_view::npos || start < done) continue;
    size_t end = sep + 3;
    while (end < text.size() && !urlEnd(text[end])) end++;
    out += text.substr(done, start - done);
    out += RedactURL(text.substr(start, end - start));
    done = end;
  }
  out += text.substr(done);
  return out;
}

}  // namespace kelvra::base
