/*
 * Turns a version text and a moment into a support state, a label or a sentence, all from one
 * constant table. The version is first reduced to its dotted series, which picks the row; a series
 * without a row gets a made-up one with no dates. The state follows from comparing the row's two
 * end days with the given time, and the notice and label functions build on that state. Only
 * PHPSupportLabel reads the clock itself.
 */
#include "state/phpseries.hpp"

#include "base/fmt.hpp"

namespace kelvra::state {

namespace {

// Must stay above kSeries: the rows copy it, and such objects in one source file are initialised
// from top to bottom.
const std::string kUp(kPHPUpstream);

const PHPSeriesSpec kSeries[] = {
    {"8.5", "85", "2025-11-20", "2027-12-31", "2029-12-31", "", "", kUp},
    {"8.4", "84", "2024-11-21", "2026-12-31", "2028-12-31", "", "", kUp},
    {"8.3", "83", "2023-11-23", "2025-12-31", "2027-12-31", "", "", kUp},
    {"8.2", "82", "2022-12-08", "2024-12-31", "2026-12-31", "", "", kUp},
    {"8.1", "81", "2021-11-25", "2023-11-25", "2025-12-31", "8.1.34", "", ""},
    {"8.0", "80", "2020-11-26", "2022-11-26", "2023-11-26", "8.0.30", "", ""},
    {"7.4", "74", "2019-11-28", "2021-11-28", "2022-11-28", "7.4.33", "", ""},
    {"7.3", "73", "2018-12-06", "2020-12-06", "2021-12-06", "7.3.33", "", ""},
    {"7.2", "72", "2017-11-30", "2019-11-30", "2020-11-30", "7.2.34", "", ""},
    {"7.1", "71", "2016-12-01", "2018-12-01", "2019-12-01", "7.1.33", "", ""},
    {"7.0", "70", "2015-12-03", "2018-01-04", "2019-01-10", "7.0.33", "", ""},
    {"5.6", "56", "2014-08-28", "2017-01-19", "2018-12-31", "5.6.40", "", ""},
};

// Whether the day (midnight UTC) has come at `now`; an empty or unreadable
// day never comes.
bool hasCome(base::Time now, const std::string& day) {
  // A missing date counts as not yet reached, which is what makes a made-up row "supported".
  if (day.size() != 10) return false;
  auto t = base::ParseRFC3339(day + "T00:00:00Z");
  // The day counts from its first moment: an end of 2027-12-31 is reached at 00:00 UTC on that
  // day, not after it.
  return t && !now.Before(*t);
}

}  // namespace

std::span<const PHPSeriesSpec> PHPSeriesTable() { return kSeries; }

std::string PHPSeriesID(std::string_view version) {
  std::string digits;
  // Major and minor are the first two digits, whatever stands between them: "php8.4.27" collects
  // 8427 and gives "8.4".
  for (char c : version)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() < 2) return std::string(version);
  return std::string{digits[0], '.', digits[1]};
}

std::optional<PHPSeriesSpec> PHPSeriesFor(std::string_view version) {
  std::string dot = PHPSeriesID(version);
  for (const PHPSeriesSpec& s : kSeries)
    if (s.Dot == dot) return s;
  return std::nullopt;
}

PHPSeriesSpec PHPSeriesSpecOf(std::string_view version) {
  if (auto s = PHPSeriesFor(version)) return *s;
  PHPSeriesSpec s;
  s.Dot = PHPSeriesID(version);
  for (char c : s.Dot)
    if (c != '.') s.ID += c;
  s.Coverage = kUp;
  return s;
}

std::string PHPSeriesSupport(base::Time now, const PHPSeriesSpec& s) {
  // The later stage is tested first, as an ended series is past both days. On 2026-06-01 the 8.3
  // row has passed 2025-12-31 but not 2027-12-31, so it is "security-only".
  if (hasCome(now, s.SecurityUntil)) return "end-of-life";
  if (!hasCome(now, s.ActiveUntil)) return "supported";
  return "security-only";
}

std::string PHPSeriesOffer(base::Time now, const PHPSeriesSpec& s) {
  return !s.Withdrawn.empty() && hasCome(now, s.Withdrawn) ? "removed" : "offered";
}

bool PHPSeriesDismissible(base::Time now, const PHPSeriesSpec& s) {
  if (PHPSeriesSupport(now, s) != "end-of-life") return true;
  // An ended series is dismissible only when someone other than the PHP project supplies fixes;
  // empty coverage keeps the notice in place.
  return !s.Coverage.empty() && s.Coverage != kPHPUpstream;
}

std::string PHPSeriesCoverage(const PHPSeriesSpec& s, std::string_view support) {
  if (support == "end-of-life" && s.Coverage == kPHPUpstream) return "";
  return s.Coverage;
}

std::string PHPSeriesNote(base::Time now, const PHPSeriesSpec& s) {
  std::string label = "PHP " + s.Dot;
  if (PHPSeriesOffer(now, s) == "removed")
    return base::Sprintf("%s is no longer offered (withdrawn %s) — it receives no security fixes", label, s.Withdrawn);
  std::string support = PHPSeriesSupport(now, s);
  if (support == "end-of-life") {
    std::string coverage = PHPSeriesCoverage(s, support);
    if (!coverage.empty())
      return base::Sprintf("%s reached its end of life on %s — security fixes come from %s", label, s.SecurityUntil,
                           coverage);
    return base::Sprintf("%s reached its end of life on %s — it receives no security fixes", label, s.SecurityUntil);
  }
  if (support == "security-only")
    return base::Sprintf("%s receives security fixes only until %s", label, s.SecurityUntil);
  // A made-up row also counts as "supported", so it is caught here before the last sentence would
  // print two empty dates.
  if (s.ActiveUntil.empty() && s.SecurityUntil.empty())
    return base::Sprintf("%s is not in this node's series table, so no support dates are known", label);
  return base::Sprintf("%s is fully supported: fixes until %s, security fixes until %s", label, s.ActiveUntil,
                       s.SecurityUntil);
}

std::string PHPSupportLabel(std::string_view version) { return PHPSupportLabelAt(base::Time::Now(), version); }

std::string PHPSupportLabelAt(base::Time now, std::string_view version) {
  std::string support = PHPSeriesSupport(now, PHPSeriesSpecOf(version));
  if (support == "end-of-life") return "eol";
  if (support == "security-only") return "security";
  return "supported";
}

}  // namespace kelvra::state
