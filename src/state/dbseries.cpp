/*
 * Holds the table of MariaDB series and answers lookups, newest-first listings and the support
 * state at a given moment. Ordering rests on splitSeries, which turns an id into two numbers for
 * compareSeries, which DBSeriesList in turn sorts by. The support state is worked out from the EOL
 * date on each call and not stored, so the table stays constant.
 */
#include "state/dbseries.hpp"

#include <algorithm>
#include <charconv>

#include "base/fmt.hpp"

namespace kelvra::state {

const std::vector<DBSeriesSpec>& DBSeriesCatalogue() {
  // Built on the first call and kept until the program ends, so pointers from FindDBSeries stay
  // valid. An empty AptSuite does not tell whether a row can be installed: 11.8 comes from the
  // distribution, while 10.6 has no suite and is not installable.
  static const std::vector<DBSeriesSpec> kCatalogue = {
      {.ID = "11.8", .Label = "MariaDB 11.8 LTS", .LTS = true, .EOL = "2030-02-13", .UpstreamCodename = "resolute",
       .Installable = true, .Why = "the series Ubuntu 26.04 ships; installed from the distribution itself"},
      {.ID = "11.4", .Label = "MariaDB 11.4 LTS", .LTS = true, .EOL = "2029-05-29", .AptSuite = "mariadb-11.4",
       .UpstreamCodename = "plucky", .DataDir = "/var/lib/mysql", .Installable = true},
      {.ID = "10.11", .Label = "MariaDB 10.11 LTS", .LTS = true, .EOL = "2028-02-16", .AptSuite = "mariadb-10.11",
       .UpstreamCodename = "noble", .DataDir = "/var/lib/mysql", .Installable = true},
      {.ID = "10.6", .Label = "MariaDB 10.6 LTS", .LTS = true, .EOL = "2026-07-06", .UpstreamCodename = "jammy",
       .ServerPackages = {"mariadb-server-10.6", "mariadb-client-10.6"}, .ClientPackages = {"mariadb-client-10.6"},
       .DataDir = "/var/lib/mysql", .Installable = false,
       .Why = "upstream stops building 10.6 at Ubuntu 22.04 and those packages need libssl3, which Ubuntu 26.04 does "
              "not have. A 10.6 dump imports into 10.11."},
  };
  return kCatalogue;
}

const DBSeriesSpec* FindDBSeries(std::string_view id) {
  for (const DBSeriesSpec& s : DBSeriesCatalogue())
    if (s.ID == id) return &s;
  return nullptr;
}

std::vector<DBSeriesSpec> DBSeriesList() {
  std::vector<DBSeriesSpec> out = DBSeriesCatalogue();
  std::stable_sort(out.begin(), out.end(),
                   [](const DBSeriesSpec& a, const DBSeriesSpec& b) { return compareSeries(a.ID, b.ID) > 0; });
  return out;
}

std::vector<std::string> DBSeriesIDs() {
  std::vector<std::string> out;
  for (const DBSeriesSpec& s : DBSeriesList()) out.push_back(s.ID);
  return out;
}

std::string DBSeriesSupport(base::Time at, const DBSeriesSpec& s) {
  // The length is tested first, which keeps both index reads inside the string. Text of this shape
  // that is no date, such as "2020-13-45", is caught by the parse.
  bool dated = s.EOL.size() == 10 && s.EOL[4] == '-' && s.EOL[7] == '-';
  if (dated) {
    auto eol = base::ParseRFC3339(s.EOL + "T00:00:00Z");
    if (eol && !at.Before(*eol)) return "end-of-life";
  }
  return s.ID == kDefaultDBSeries ? "current" : "frozen";
}

std::string DBSeriesSupportNote(base::Time at, const DBSeriesSpec& s) {
  std::string state = DBSeriesSupport(at, s);
  if (state == "frozen") return base::Sprintf("%s is frozen: security and bug fixes until %s, no new features", s.Label, s.EOL);
  if (state == "end-of-life")
    return base::Sprintf("%s reached its end of life on %s — upstream ships no more fixes for it", s.Label, s.EOL);
  return base::Sprintf("%s is the current series, supported until %s", s.Label, s.EOL);
}

namespace {

// Go's fmt.Sscanf "%d" at the start of s: optional sign and decimal digits;
// the number of bytes read (0 when no number starts there).
size_t scanInt(std::string_view s, int& out) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  // Marks where the digits must begin, so that a lone sign reads as no number.
  size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
  if (i == digits) return 0;
  int v = 0;
  // from_chars accepts a leading '-' but not a '+', so a plus is stepped over. Reading s[0] is
  // valid here because at least one digit was found.
  auto [p, ec] = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + i, v);
  // A number too large for int counts as none, and out keeps its earlier value.
  if (ec != std::errc()) return 0;
  out = v;
  return i;
}

}  // namespace

std::pair<int, int> splitSeries(std::string_view s) {
  int major = 0, minor = 0;
  size_t n = scanInt(s, major);
  // For "10.11" n is 2, s[2] is the dot and 11 is read after it. For "12" n equals the size, and
  // for "11.x" the minor scan returns 0; both fall through to the major alone.
  if (n > 0 && n < s.size() && s[n] == '.' && scanInt(s.substr(n + 1), minor) > 0) return {major, minor};
  major = 0;
  minor = 0;
  scanInt(s, major);
  return {major, 0};
}

int compareSeries(std::string_view a, std::string_view b) {
  auto [am, an] = splitSeries(a);
  auto [bm, bn] = splitSeries(b);
  if (am != bm) return am < bm ? -1 : 1;
  if (an != bn) return an < bn ? -1 : 1;
  return 0;
}

}  // namespace kelvra::state
