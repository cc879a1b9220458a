/*
 * Reads lines of access, web error and PHP logs into entries, or into glances that carry only
 * text, time and level. The three readers share one signature: entryOf hands them a field map,
 * glanceOf a null pointer, and both answer blank lines themselves. A reader sets a default level
 * first and improves on it as far as the line can be understood, so an odd line still gives an
 * entry. The time texts go through Scan, and a time that does not read stays unset.
 */
#include "logtail/parse.hpp"

#include <array>
#include <optional>

#include "base/ascii.hpp"
#include "base/civil.hpp"

namespace kelvra::logtail {
namespace {

// The position is the month number less one. Scan::name compares lower-cased letters with these,
// so they must stay lower case and three letters long.
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// A little cursor over a time text; every read consumes on success only.
struct Scan {
  std::string_view s;
  // Once false it stays false and the later reads do nothing, so a caller can chain reads and
  // check once at the end.
  bool ok = true;

  // Takes exactly n digits. The comma expression on failure clears ok and returns 0, so a returned
  // 0 means nothing until ok is checked.
  int digits(size_t n) {
    if (!ok || s.size() < n) return ok = false, 0;
    int v = 0;
    for (size_t i = 0; i < n; i++) {
      if (s[i] < '0' || s[i] > '9') return ok = false, 0;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  void lit(char c) {
    if (!ok || s.empty() || s[0] != c) ok = false;
    else s.remove_prefix(1);
  }
  // The index of a three-letter English name (the tables are lower case),
  // in any case.
  template <size_t N>
  int name(const std::array<std::string_view, N>& names) {
    if (!ok || s.size() < 3) return ok = false, 0;
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const char a = low(s[0]), b = low(s[1]), c = low(s[2]);
    for (size_t i = 0; i < N; i++)
      if (names[i][0] == a && names[i][1] == b && names[i][2] == c) {
        s.remove_prefix(3);
        return static_cast<int>(i);
      }
    return ok = false, 0;
  }
  // 02<sep>Jan<sep>2006
  void dayMonthYear(char sep, int& d, int& mo, int& y) {
    d = digits(2);
    lit(sep);
    // A failed name gives 0 and so January here; ok tells the two apart.
    mo = name(kMonths) + 1;
    lit(sep);
    y = digits(4);
  }
  // hh:mm:ss
  void clock(int& h, int& m, int& sec) {
    // Only the digits are checked, not their ranges: "99:99:99" passes here and is handed on to
    // CivilUTC.
    h = digits(2);
    lit(':');
    m = digits(2);
    lit(':');
    sec = digits(2);
  }
  // A fraction of a second: exactly `n` digits after a dot (0: any number
  // of digits, the dot included, is optional).
  int64_t fraction(size_t n) {
    if (!ok) return 0;
    // With n 0 a missing dot is no failure: the fraction is just zero and nothing is consumed.
    if (n == 0 && (s.empty() || s[0] != '.')) return 0;
    lit('.');
    size_t got = 0;
    int64_t ns = 0;
    while (got < s.size() && s[got] >= '0' && s[got] <= '9') {
      // Digits past the ninth are consumed but not counted, which keeps the value in nanoseconds
      // and clear of overflow.
      if (got < 9) ns = ns * 10 + (s[got] - '0');
      got++;
    }
    if (got == 0 || (n != 0 && got != n)) return ok = false, 0;
    // Scales to nanoseconds: ".25" gives 25 from two digits, and seven more tens make 250000000.
    for (size_t i = got; i < 9; i++) ns *= 10;
    s.remove_prefix(got);
    return ns;
  }
};

// 02/Jan/2006:15:04:05 -0700
std::optional<base::Time> accessTime(std::string_view text) {
  Scan sc{text};
  int d, mo, y;
  sc.dayMonthYear('/', d, mo, y);
  sc.lit(':');
  int h, mi, s;
  sc.clock(h, mi, s);
  sc.lit(' ');
  // ok is tested before the sign is looked at, and the empty check guards the index.
  if (!sc.ok || sc.s.empty() || (sc.s[0] != '+' && sc.s[0] != '-')) return std::nullopt;
  const int sign = sc.s[0] == '-' ? -1 : 1;
  sc.s.remove_prefix(1);
  const int zh = sc.digits(2), zm = sc.digits(2);
  if (!sc.ok || !sc.s.empty() || zm > 59) return std::nullopt;
  // The sign covers hours and minutes together: "-0530" is -(5 * 3600 + 30 * 60) = -19800 seconds.
  return base::CivilUTC(y, mo, d, h, mi, s, 0, sign * (zh * 3600 + zm * 60));
}

// 2006/01/02 15:04:05
std::optional<base::Time> nginxTime(std::string_view text) {
  Scan sc{text};
  const int y = sc.digits(4);
  sc.lit('/');
  const int mo = sc.digits(2);
  sc.lit('/');
  const int d = sc.digits(2);
  sc.lit(' ');
  int h, mi, s;
  sc.clock(h, mi, s);
  if (!sc.ok || !sc.s.empty()) return std::nullopt;
  return base::CivilUTC(y, mo, d, h, mi, s, 0, 0);
}

// Mon Jan 02 15:04:05.000000 2006, with six, three or no fraction digits
// (the last form, as Go's parser, also takes any fraction).
std::optional<base::Time> apacheTime(std::string_view text) {
  // Each width starts over with a fresh Scan, since a failed attempt has already consumed part of
  // the text.
  for (size_t digits : {size_t{6}, size_t{3}, size_t{0}}) {
    Scan sc{text};
    // The name must be a weekday, but its index is not used.
    sc.name(kDays);
    sc.lit(' ');
    const int mo = sc.name(kMonths) + 1;
    sc.lit(' ');
    const int d = sc.digits(2);
    sc.lit(' ');
    int h, mi, s;
    sc.clock(h, mi, s);
    const int64_t ns = sc.fraction(digits);
    sc.lit(' ');
    const int y = sc.digits(4);
    if (sc.ok && sc.s.empty())
      if (auto t = base::CivilUTC(y, mo, d, h, mi, s, ns, 0)) return t;
  }
  return std::nullopt;
}

// The offset of a zone abbreviation: UTC and GMT are 0; the local zone's own
// abbreviation (at that moment) its offset; any other reads as 0.
int zoneOffset(std::string_view abbrev, int64_t utc_guess) {
  if (abbrev == "UTC" || abbrev == "GMT") return 0;
  // The guess is the wall clock read as UTC, so near a clock change it can fall on the wrong side.
  // With Berlin as the local zone, "29-Mar-2026 01:30:00 CET" is 00:30 UTC, yet the guess of 01:30
  // UTC is already CEST; the probe 12 hours earlier finds CET and its 3600 seconds.
  for (int64_t probe : {utc_guess, utc_guess - 12 * 3600, utc_guess + 12 * 3600}) {
    const base::Time local = base::Time::Unix(probe).Local();
    if (local.ZoneName() == abbrev) return local.OffsetSeconds();
  }
  return 0;
}

// 02-Jan-2006 15:04:05 MST, or without the zone.
std::optional<base::Time> phpTime(std::string_view text) {
  Scan sc{text};
  int d, mo, y;
  sc.dayMonthYear('-', d, mo, y);
  sc.lit(' ');
  int h, mi, s;
  sc.clock(h, mi, s);
  if (!sc.ok) return std::nullopt;
  if (sc.s.empty()) return base::CivilUTC(y, mo, d, h, mi, s, 0, 0);
  if (sc.s[0] != ' ') return std::nullopt;
  const std::string_view zone = sc.s.substr(1);
  // Only abbreviations of three to five capitals count. With a name such as "Europe/Berlin" the
  // whole time is refused, not read as UTC.
  if (zone.size() < 3 || zone.size() > 5) return std::nullopt;
  for (char c : zone)
    if (c < 'A' || c > 'Z') return std::nullopt;
  // Read as UTC first, because zoneOffset needs a moment to look the abbreviation up at.
  auto t = base::CivilUTC(y, mo, d, h, mi, s, 0, 0);
  if (!t) return t;
  const int offset = zoneOffset(zone, t->Unix());
  return offset == 0 ? t : base::CivilUTC(y, mo, d, h, mi, s, 0, offset);
}

// The blank-separated words of a text (runs of blanks count once).
std::string_view firstWord(std::string_view s, std::string_view* rest = nullptr) {
  // The rest keeps its leading blank, which the next call skips: "GET /a HTTP/1.1" gives "GET" and
  // " /a HTTP/1.1". A text of blanks only gives an empty word and an empty rest.
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) {
    if (rest) *rest = {};
    return {};
  }
  s.remove_prefix(b);
  const size_t e = s.find(' ');
  if (rest) *rest = e == std::string_view::npos ? std::string_view() : s.substr(e);
  return s.substr(0, e);
}

// The fields of an entry being read, or nullptr when only its time and
// level are wanted (a tail's first look at a line).
using FieldMap = std::map<std::string, std::string>;

// Reads a line's time and level, and its fields into `fields` when given;
// the line is not blank.
using LineReader = void (*)(std::string_view path, std::string_view line, base::Time& at, Level& level,
                            FieldMap* fields);

// Whether a line holds no character but white space (a line opening with
// any other ASCII character is answered at once).
bool blank(std::string_view line) {
  if (!line.empty()) {
    // Without the cast a byte from 0x80 up could be negative and pass for ASCII. Such bytes go on
    // to trimSpace, as do the blank and the control characters from tab to carriage return.
    const auto c = static_cast<unsigned char>(line[0]);
    if (c < 0x80 && c != ' ' && (c < '\t' || c > '\r')) return false;
  }
  return trimSpace(line).empty();
}

std::pair<LogEntry, bool> entryOf(LineReader read, std::string_view path, std::string_view line) {
  if (blank(line)) return {{}, false};
  LogEntry e;
  e.Text = std::string(line);
  read(path, line, e.At, e.Level, &e.Fields);
  return {std::move(e), true};
}

// The text refers to the caller's line and is not copied, so the glance must not outlive that
// line.
LineGlance glanceOf(LineReader read, std::string_view path, std::string_view line) {
  if (blank(line)) return {};
  LineGlance g{.Ok = true, .Text = line};
  read(path, line, g.At, g.Level, nullptr);
  return g;
}

// Reads from left to right and returns at the first part that is missing, keeping what it has: a
// line without a quoted request still has its time and client.
void readAccess(std::string_view, std::string_view line, base::Time& at, Level& level, FieldMap* fields) {
  level = "info";
  const size_t lb = line.find('['), rb = line.find(']');
  if (lb != std::string_view::npos && rb != std::string_view::npos && lb < rb)
    if (auto t = accessTime(line.substr(lb + 1, rb - lb - 1))) at = *t;
  // The fields go in in key order, each at the end of the table.
  auto set = [fields](const char* key, std::string_view value) {
    if (fields) fields->emplace_hint(fields->end(), key, value);
  };
  if (fields)
    if (const size_t blank = line.find(' '); blank != std::string_view::npos && blank > 0)
      set("client", line.substr(0, blank));
  const size_t q1 = line.find('"');
  // Without a first quote this is npos as well, so one check covers both quotes.
  const size_t q2 = q1 == std::string_view::npos ? q1 : line.find('"', q1 + 1);
  if (q2 == std::string_view::npos) return;
  const std::string_view request = line.substr(q1 + 1, q2 - q1 - 1);
  if (fields) {
    std::string_view rest;
    const std::string_view method = firstWord(request, &rest);
    const std::string_view target = firstWord(rest);
    if (!method.empty() && !target.empty()) {
      set("method", method);
      set("path", target);
    }
  }
  set("request", request);
  const std::string_view status = firstWord(line.substr(q2 + 1));
  // Nine digits at most keep the number within an int.
  if (!status.empty() && status.size() <= 9) {
    int code = 0;
    for (char c : status) {
      if (c < '0' || c > '9') return;
      code = code * 10 + (c - '0');
    }
    // A 502 makes the line an error, a 404 a warning, and a 200 leaves it at info. A number
    // outside 100 to 599 is not kept as a status.
    if (code >= 100 && code <= 599) {
      set("status", status);
      if (code >= 500) level = "error";
      else if (code >= 400) level = "warning";
    }
  }
}

// Takes both web server forms: nginx opens with its time and has the level in brackets, Apache
// puts time and module:level in brackets of their own. The brackets are walked until one holds a
// level.
void readWebError(std::string_view, std::string_view line, base::Time& at, Level& level, FieldMap* fields) {
  level = "error";
  if (line.size() >= 19)
    if (auto t = nginxTime(line.substr(0, 19))) at = *t;
  size_t from = 0;
  for (;;) {
    const size_t lb = line.find('[', from);
    if (lb == std::string_view::npos) break;
    const size_t rb = line.find(']', lb + 1);
    if (rb == std::string_view::npos) break;
    std::string_view inside = line.substr(lb + 1, rb - lb - 1);
    from = rb;
    // A time already read from the start of the line is not replaced by a bracket's.
    if (at.IsZero())
      if (auto t = apacheTime(inside)) at = *t;
    if (const size_t colon = inside.find(':'); colon != std::string_view::npos) {
      // Assigned, not inserted, because Apache's time bracket has a colon too: in "[Wed Aug 12
      // 10:00:00 2026] [proxy:error]" the later "proxy" has to replace what the time left.
      if (fields) (*fields)["module"] = std::string(inside.substr(0, colon));
      inside.remove_prefix(colon + 1);
    }
    if (auto l = ParseLevel(inside); l.Ok) {
      level = l.Level;
      // Stopping here keeps later brackets, such as a client address with its port, from changing
      // the module.
      break;
    }
  }
}

void readPHP(std::string_view path, std::string_view line, base::Time& at, Level& level, FieldMap* fields) {
  // Kept for lines that do not open with a bracketed time, such as those of a stack trace.
  level = "debug";
  if (fields)
    if (std::string series = phpSeriesOf(path); !series.empty()) (*fields)["php"] = std::move(series);
  const size_t rb = line.find(']');
  if (!line.starts_with('[') || rb == std::string_view::npos) return;
  if (auto t = phpTime(line.substr(1, rb - 1))) at = *t;
  const std::string_view msg = trimSpace(line.substr(rb + 1));
  struct Prefix {
    std::string_view text, level;
  };
  // No prefix begins another, so their order does not matter. The comparison is case-sensitive.
  static constexpr Prefix kPrefixes[] = {
      {"PHP Fatal error", "crit"}, {"PHP Parse error", "crit"},  {"PHP Recoverable fatal error", "error"},
      {"PHP Warning", "warning"},  {"PHP Notice", "notice"},     {"PHP Deprecated", "notice"},
      {"PHP message", "info"},
  };
  // The level of a line that has its bracket but none of the prefixes, even when the time inside
  // did not read.
  level = "notice";
  for (const Prefix& p : kPrefixes)
    if (msg.starts_with(p.text)) {
      level = std::string(p.level);
      break;
    }
  // "PHP Warning:  Undefined variable" gives "PHP Warning". The text before the first colon is
  // taken whether or not a known prefix matched.
  if (fields)
    if (const size_t colon = msg.find(':'); colon != std::string_view::npos && colon > 0)
      (*fields)["kind"] = std::string(trimSpace(msg.substr(0, colon)));
}

}  // namespace

std::pair<LogEntry, bool> ParseAccess(std::string_view path, std::string_view line) {
  return entryOf(readAccess, path, line);
}
LineGlance GlanceAccess(std::string_view path, std::string_view line) { return glanceOf(readAccess, path, line); }

std::pair<LogEntry, bool> ParseWebError(std::string_view path, std::string_view line) {
  return entryOf(readWebError, path, line);
}
LineGlance GlanceWebError(std::string_view path, std::string_view line) {
  return glanceOf(readWebError, path, line);
}

std::pair<LogEntry, bool> ParsePHP(std::string_view path, std::string_view line) {
  return entryOf(readPHP, path, line);
}
LineGlance GlancePHP(std::string_view path, std::string_view line) { return glanceOf(readPHP, path, line); }

// Takes the file name between "php-" and the next dot: "/var/log/php-82.log" gives "82". A name
// that does not begin with "php-" gives an empty text, and readPHP then sets no field.
std::string phpSeriesOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!base.starts_with("php-")) return {};
  base.remove_prefix(4);
  return std::string(base.substr(0, base.find('.')));
}

// Knows two levels only: whatever is not a spelling of warning, the empty text included, is info.
Level ParseTaskLevel(std::string_view level) {
  return base::ascii::EqualFold(level, "warning") || base::ascii::EqualFold(level, "warn") ? "warning" : "info";
}

}  // namespace kelvra::logtail
