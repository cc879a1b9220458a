// The small text files the foreign panels keep account settings in
// (key=value files, line lists, colon lists, lines of URL-style pairs) and
// the mapping of their values onto the node's own. Every function is pure:
// bytes are taken as they are, nothing fails, nothing is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "opreg/message.hpp"

namespace kelvra::foreign {

using StringTable = std::map<std::string, std::string>;

// The value of key in t, white space trimmed; empty when there is none.
inline std::string tableValue(const StringTable& t, std::string_view key) {
  auto it = t.find(std::string(key));
  return it == t.end() ? std::string() : std::string(base::ascii::TrimSpace(it->second));
}
// At most n bytes of s; a longer s is cut there and ends in "…".
inline std::string cutWithEllipsis(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + "…";
}

// Longest lines the parsers take; a longer line ends the parse, keeping what
// came before it.
inline constexpr size_t kConfLineMax = 4u << 20;
inline constexpr size_t kEncodedLineMax = 8u << 20;
inline constexpr size_t kListLineMax = 64u << 10;

// "key=value" lines; a repeated key keeps its last value.
StringTable parseDAConf(std::string_view data);
// cPanel's "KEY=value" lines (cp/<user>): keys trimmed and in upper case,
// a repeated key keeps its last value.
StringTable parseCPConf(std::string_view data);
// One item per line, in file order, duplicates kept.
std::vector<std::string> parseDAList(std::string_view data);
// "key:value" lines; the value keeps any further colons.
StringTable parseDAColonList(std::string_view data);
// "name=k1=v1&k2=v2" lines; values are not decoded.
std::map<std::string, StringTable> parseDAEncodedLines(std::string_view data);
// The first crypt hash of a shadow-style file ("user:$hash:..." or "$hash"),
// or empty.
std::string parseDAShadow(std::string_view data);

bool daBool(std::string_view text);
// Megabytes; 0 means no limit (also for "unlimited", blanks and junk).
int64_t daQuotaMB(std::string_view text);
int64_t daUnlimitedInt(std::string_view text);

struct PHPSeries {
  std::string series;  // "82"
  bool ok = false;
};
// "8.2", "8.2.27" or "82" as the node's dotless series.
PHPSeries daPHPVersion(std::string_view text);
// The raw PHP setting of a DirectAdmin domain's settings, or empty.
std::string daDomainPHP(const StringTable& domainConf);

struct DovecotHash {
  std::string hash;
  bool ok = false;
};
// A crypt(3) hash with the Dovecot scheme prefix its form needs.
DovecotHash dovecotHash(std::string_view hash);
// A mailbox name that cannot become "mail/<domain>/<local>" and the
// mailbox's home on this node: empty, a leading ".", "/", "@", a blank, "\"
// or a control character.
bool mailLocalPartRefused(std::string_view local);
// A short name of a hash's form for messages; never its secret part.
std::string hashShape(std::string_view hash);

// "%s: PHP %s is not installed; --php-fallback serves it on PHP %s instead".
opreg::Message phpFallbackWarning(std::string_view domain, std::string_view asked, std::string_view fallback);

// The first n items, then "and %d more" when some were left out.
std::vector<std::string> listHead(const std::vector<std::string>& items, size_t n);

}  // namespace kelvra::foreign
