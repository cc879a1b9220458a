/*
 * Turns the bytes of small settings files into tables and lists, and maps single values onto the
 * forms the node uses. The line parsers share one walk, eachLine, which settles line ends,
 * comments and the length limit before a callback cuts the line at its separator. The mappers for
 * flags, quotas, PHP versions and hashes trim their input themselves, so table values can be
 * passed to them as they are. Input they do not recognise comes back as false, 0, an empty string
 * or a result whose ok is false. No state survives a call, so the order of calls is free.
 */
#include "foreign/formats.hpp"

#include <charconv>

#include "base/fmt.hpp"

namespace kelvra::foreign {

namespace {

// A fixed ASCII set: unlike std::isspace it ignores the locale and accepts negative char values.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's bytes, so it must not outlive them.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Calls `fn` with every trimmed line that is neither blank nor a comment; a
// line longer than `max` ends the walk.
template <class F>
void eachLine(std::string_view data, size_t max, F&& fn) {
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    // Without a final newline nl is npos, and substr then takes all that is left.
    std::string_view line = data.substr(0, nl);
    // Advancing before the checks below lets `continue` skip a line without looping on it forever.
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    // Dropped before the length check, so a CRLF ending does not count towards `max`; other
    // surrounding white space does.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > max) return;
    line = trim(line);
    // Only a leading '#' marks a comment: "hash=a#b" reaches the callback whole.
    if (line.empty() || line.front() == '#') continue;
    fn(line);
  }
}

StringTable cutLines(std::string_view data, char sep, bool upperKeys = false) {
  StringTable out;
  eachLine(data, kConfLineMax, [&](std::string_view line) {
    // The first separator decides, so "name=a=b" gives the key "name" and the value "a=b".
    const size_t at = line.find(sep);
    // Returns from the callback only: a line without a separator is skipped and the walk goes on.
    if (at == std::string_view::npos) return;
    std::string key(trim(line.substr(0, at)));
    if (upperKeys)
      for (char& c : key)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Assigning through operator[] makes the last of repeated keys win. An empty key is kept too:
    // "=x" is stored under "".
    out[std::move(key)] = std::string(trim(line.substr(at + 1)));
  });
  return out;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Never returns an empty vector: without a separator the whole of s is the one element, so callers
// may read element 0 unchecked. Empty fields are kept, as in "a::b", which gives "a", "" and "b".
// The elements are views into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

StringTable parseDAConf(std::string_view data) { return cutLines(data, '='); }

StringTable parseDAColonList(std::string_view data) { return cutLines(data, ':'); }

StringTable parseCPConf(std::string_view data) { return cutLines(data, '=', true); }

std::vector<std::string> parseDAList(std::string_view data) {
  std::vector<std::string> out;
  eachLine(data, kListLineMax, [&](std::string_view line) { out.emplace_back(line); });
  return out;
}

std::map<std::string, StringTable> parseDAEncodedLines(std::string_view data) {
  std::map<std::string, StringTable> out;
  eachLine(data, kEncodedLineMax, [&](std::string_view line) {
    const size_t at = line.find('=');
    if (at == std::string_view::npos) return;
    StringTable pieces;
    for (std::string_view piece : split(line.substr(at + 1), '&')) {
      const size_t eq = piece.find('=');
      if (eq == std::string_view::npos) continue;
      // The key is trimmed but the value is not: spaces inside the line may belong to the value.
      pieces[std::string(trim(piece.substr(0, eq)))] = std::string(piece.substr(eq + 1));
    }
    // A repeated name replaces the whole earlier table instead of merging: "rep=k=1" followed by
    // "rep=j=2" leaves only j.
    out[std::string(trim(line.substr(0, at)))] = std::move(pieces);
  });
  return out;
}

std::string parseDAShadow(std::string_view data) {
  for (const std::string& line : parseDAList(data)) {
    const std::vector<std::string_view> fields = split(line, ':');
    // The second field is tried first, for "user:$6$...". If neither field starts with '$', as in
    // "user:!locked", the search moves on to the next line. The copy is needed because the fields
    // are views into a list that dies with the loop.
    if (fields.size() > 1 && fields[1].starts_with('$')) return std::string(fields[1]);
    if (fields[0].starts_with('$')) return std::string(fields[0]);
  }
  return {};
}

bool daBool(std::string_view text) {
  const std::string t = lower(trim(text));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

int64_t daQuotaMB(std::string_view text) {
  const std::string t = lower(trim(text));
  if (t.empty() || t == "unlimited") return 0;
  std::string_view digits = t;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars does not accept a leading '+'.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Refuses units and other trailing text: "12MB" gives 0, not 12.
  if (!allDigits(digits)) return 0;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Digits alone can still overflow int64_t; twenty nines end here and give 0.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return negative ? 0 : v;
}

int64_t daUnlimitedInt(std::string_view text) { return daQuotaMB(text); }

PHPSeries daPHPVersion(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return {};
  // A dotless value is taken as a finished series and skips the range check on the major number
  // below: "82" passes, "8" is too short, "1234" passes unchanged.
  if (t.find('.') == std::string_view::npos) {
    if (t.size() >= 2 && allDigits(t)) return {std::string(t), true};
    return {};
  }
  const std::vector<std::string_view> parts = split(t, '.');
  // Parts after the second are ignored, so "8.2.27" counts as 8.2; "8." fails because its second
  // part is empty.
  if (parts.size() < 2 || !allDigits(parts[0]) || !allDigits(parts[1])) return {};
  uint64_t major = 0, minor = 0;
  if (std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), major).ec != std::errc() ||
      std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), minor).ec != std::errc()) {
    return {};
  }
  if (major < 5 || major > 9) return {};
  // Joining the parsed numbers drops leading zeros: "8.01" becomes "81", while "8.10" becomes
  // "810".
  return {std::to_string(major) + std::to_string(minor), true};
}

std::string daDomainPHP(const StringTable& domainConf) {
  // Listed by precedence; a key that is present but blank falls through to the next one.
  for (const char* key : {"php1_select", "php_select", "php1_version"}) {
    const auto it = domainConf.find(key);
    if (it == domainConf.end()) continue;
    const std::string_view v = trim(it->second);
    if (!v.empty()) return std::string(v);
  }
  return {};
}

DovecotHash dovecotHash(std::string_view hash) {
  const std::string_view h = trim(hash);
  if (h.empty()) return {};
  // A hash that already names its scheme passes through unchanged, even if the scheme is not in
  // the table below.
  if (h.front() == '{' && h.find('}') != std::string_view::npos) return {std::string(h), true};
  static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"$1$", "{MD5-CRYPT}"},       {"$2a$", "{BLF-CRYPT}"},   {"$2b$", "{BLF-CRYPT}"},
      {"$2y$", "{BLF-CRYPT}"},      {"$5$", "{SHA256-CRYPT}"}, {"$6$", "{SHA512-CRYPT}"},
      {"$y$", "{CRYPT}"},           {"$7$", "{CRYPT}"},        {"$argon2id$", "{ARGON2ID}"},
      {"$argon2i$", "{ARGON2I}"},
  };
  // Each entry includes its closing '$', so no entry is a prefix of another ("$argon2i$" does not
  // match "$argon2id$...") and their order does not matter.
  for (const auto& [begin, prefix] : kPrefixes) {
    if (h.starts_with(begin)) return {std::string(prefix) + std::string(h), true};
  }
  return {};
}

std::string hashShape(std::string_view hash) {
  const std::string_view h = trim(hash);
  if (h.empty()) return "empty";
  if (h.front() == '$') {
    const size_t next = h.find('$', 1);
    // Keeps only the part up to the second '$': "$6$salt$secret" gives "$6$". With next > 1, "$$"
    // does not count as a form, since nothing stands between the signs.
    if (next != std::string_view::npos && next > 1) return std::string(h.substr(0, next + 1));
  }
  if (h.size() == 13) return "traditional DES crypt";
  return "unrecognised";
}

opreg::Message phpFallbackWarning(std::string_view domain, std::string_view asked, std::string_view fallback) {
  opreg::Message m;
  m.Key = "import.warn.phpFallback";
  m.Args = {{"domain", std::string(domain)}, {"php", std::string(asked)}, {"fallback", std::string(fallback)}};
  m.Text = base::Sprintf("%s: PHP %s is not installed; --php-fallback serves it on PHP %s instead", domain, asked,
                         fallback);
  return m;
}

std::vector<std::string> listHead(const std::vector<std::string>& items, size_t n) {
  if (items.size() <= n) return items;
  // Here n is below items.size(), so the end iterator is in range. The result has n + 1 entries:
  // five items with n = 3 give three items and "and 2 more".
  std::vector<std::string> out(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n));
  out.push_back(base::Sprintf("and %d more", items.size() - n));
  return out;
}

bool mailLocalPartRefused(std::string_view local) {
  if (local.empty() || local.front() == '.') return true;
  for (char c : local) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters.
    if (c == '/' || c == '@' || c == ' ' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return true;
  }
  return false;
}

}  // namespace kelvra::foreign
