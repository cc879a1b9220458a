/*
 * Turns a caller's texts into a Query. logQuery trims and checks each filter and stops at the
 * first failure; for the two bounds it calls parseMoment, which tries the absolute forms before it
 * falls back to parseWindow and counts back from now. Blank filters leave their Query fields
 * unset.
 */
#include "logtail/moment.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "opreg/failure.hpp"

namespace kelvra::logtail {
namespace {

bool twoDigits(std::string_view s, size_t at) {
  return at + 2 <= s.size() && s[at] >= '0' && s[at] <= '9' && s[at + 1] >= '0' && s[at + 1] <= '9';
}

// "2006-01-02 15:04:05", read as UTC.
std::optional<base::Time> dateAndTime(std::string_view s) {
  // The length and separators are fixed; the date's own dashes are left to ParseDay.
  if (s.size() != 19 || s[10] != ' ' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (!twoDigits(s, 11) || !twoDigits(s, 14) || !twoDigits(s, 17)) return std::nullopt;
  auto day = base::ParseDay(s.substr(0, 10));
  if (!day) return std::nullopt;
  const int h = (s[11] - '0') * 10 + (s[12] - '0'), m = (s[14] - '0') * 10 + (s[15] - '0'),
            sec = (s[17] - '0') * 10 + (s[18] - '0');
  if (h > 23 || m > 59 || sec > 59) return std::nullopt;
  // For "10:00:00" this adds 36000 seconds to midnight. The LL keeps the arithmetic in 64 bits.
  return day->Add(base::Duration((h * 3600LL + m * 60 + sec) * base::Duration::Second));
}

}  // namespace

// One "-" and then one "+" are dropped ahead of the day form, so "-+3d" reads as minus three days.
// A text not ending in "d" goes whole to ParseDuration, hence "2d3h" fails.
base::Result<base::Duration> parseWindow(std::string_view text) {
  const bool negative = text.starts_with('-');
  std::string_view rest = text;
  if (rest.starts_with('-')) rest.remove_prefix(1);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.ends_with('d')) {
    auto days = base::ParseFloat(rest.substr(0, rest.size() - 1));
    if (!days) return base::Fail(days.error());
    // The limit of 9.2e18 ns, about 106481 days, lies just under the int64 maximum, so the cast
    // below stays defined.
    const double ns = *days * 86400.0 * static_cast<double>(base::Duration::Second);
    // A window beyond what a duration holds (or not a number) is no window.
    if (!std::isfinite(ns) || std::fabs(ns) >= 9.2e18)
      return base::Fail(base::Errorf("time: invalid duration %q", text));
    const auto d = base::Duration(static_cast<int64_t>(ns));
    return negative ? base::Duration(-d.ns) : d;
  }
  return base::ParseDuration(text);
}

base::Result<base::Time> parseMoment(std::string_view text) {
  if (auto t = base::ParseRFC3339(text)) return t->UTC();
  if (auto day = base::ParseDay(text)) return *day;
  if (auto t = dateAndTime(text)) return *t;
  // "2h" and "-2h" both become "-2h". "+3d" becomes "-+3d", which the day form accepts, while
  // "-+2h" is refused as a duration.
  const std::string window = text.starts_with('-') ? std::string(text) : "-" + std::string(text);
  auto d = parseWindow(window);
  if (!d) return base::Fail(d.error());
  return base::Time::Now().UTC().Add(*d);
}

base::Result<Query> logQuery(int64_t lines, std::string_view since, std::string_view until, std::string_view level,
                             std::string_view grep) {
  Query q;
  q.Lines = lines < 1 ? 300 : std::min<int64_t>(lines, 5000);
  q.Grep = std::string(base::ascii::TrimSpace(grep));
  if (std::string_view lv = base::ascii::TrimSpace(level); !lv.empty()) {
    ParsedLevel parsed = ParseLevel(lv);
    if (!parsed.Ok)
      return base::Fail(opreg::Fail(
          "invalid_parameter", "level",
          base::Sprintf("%q is not a level; the levels are emerg, alert, crit, error, warning, notice, info and debug",
                        level)));
    q.Level = parsed.Level;
  }
  // Since is read first, so it is the one named when both texts are bad.
  for (auto [field, text, into] : {std::tuple{"since", since, &q.Since}, std::tuple{"until", until, &q.Until}}) {
    const std::string_view v = base::ascii::TrimSpace(text);
    if (v.empty()) continue;
    auto at = parseMoment(v);
    if (!at)
      return base::Fail(opreg::Fail(
          "invalid_parameter", field,
          base::Sprintf("%s is an RFC3339 moment (2026-08-12T00:00:00Z) or a duration back from now (-2h)", field)));
    *into = *at;
  }
  // Only two given bounds are compared, and equal ones pass.
  if (!q.Since.IsZero() && !q.Until.IsZero() && q.Until.Before(q.Since))
    return base::Fail(opreg::Fail("invalid_parameter", "until", "until is before since"));
  return q;
}

}  // namespace kelvra::logtail
