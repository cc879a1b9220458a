/*
 * Parses a daily maintenance window and answers whether a moment falls inside it and how long it
 * lasts. Times are held as minutes since midnight, and an end before the start means the window
 * runs past midnight.
 */
#include "state/maintenance_window.hpp"

#include <cctype>
#include <vector>

#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "base/ascii.hpp"

namespace kelvra::state {

namespace {

// One integer the way a "%d" verb of a formatted scan reads it: blanks
// skipped, an optional sign, then the digits (and underscores, which the
// conversion then refuses). Advances `pos`; false when nothing converts.
bool scanInt(std::string_view s, size_t& pos, int64_t& out) {
  while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
  // Taken before the sign so that ParseInt sees it, while the digit count starts after it, so a
  // lone "-" is refused.
  size_t start = pos;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
  size_t digits = pos;
  while (pos < s.size() && (std::isdigit(static_cast<unsigned char>(s[pos])) || s[pos] == '_')) ++pos;
  if (pos == digits) return false;
  auto v = base::ParseInt(s.substr(start, pos - start));
  if (!v) return false;
  out = *v;
  return true;
}

}  // namespace

base::Result<int> parseClock(std::string_view raw) {
  const std::string piece(base::ascii::TrimSpace(raw));
  int64_t hour = 0, minute = 0;
  size_t pos = 0;
  bool scanned = scanInt(piece, pos, hour) && pos < piece.size() && piece[pos++] == ':' && scanInt(piece, pos, minute);
  // The scan alone would take "7:30"; the length and colon tests insist on two-digit hours.
  if (!scanned || piece.size() != 5 || piece[2] != ':') return base::Fail(base::Errorf("%q is not HH:MM", piece));
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59)
    return base::Fail(base::Errorf("%q is not a time of day", piece));
  return static_cast<int>(hour * 60 + minute);
}

base::Result<MaintenanceWindow> ParseMaintenanceWindow(std::string_view text) {
  const std::string_view trimmed = base::ascii::TrimSpace(text);
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t dash = trimmed.find('-', start);
    pieces.push_back(trimmed.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (pieces.size() != 2) return base::Fail(base::Errorf("invalid window %q, expected HH:MM-HH:MM", text));
  auto start = parseClock(pieces[0]);
  if (!start) return base::Fail(base::Errorf("invalid window %q: %w", text, start.error()));
  auto end = parseClock(pieces[1]);
  if (!end) return base::Fail(base::Errorf("invalid window %q: %w", text, end.error()));
  // Equal times are refused because Contains and Minutes would both read them as a full day.
  if (*start == *end) return base::Fail(base::Errorf("invalid window %q: start and end are the same time", text));
  MaintenanceWindow w{.Start = *start, .End = *end};
  // Rebuilt from the numbers, so "22:00 - 06:00" is kept as "22:00-06:00".
  w.Spec = base::Sprintf("%02d:%02d-%02d:%02d", *start / 60, *start % 60, *end / 60, *end % 60);
  return w;
}

// The end minute is outside. For 22:00-06:00 (1320 to 360), 23:30 is 1410 and inside, while 06:00
// is 360 and outside.
bool MaintenanceWindow::Contains(const base::Time& moment) const {
  const int minute = moment.Hour() * 60 + moment.Minute();
  if (Start < End) return Start <= minute && minute < End;
  return minute >= Start || minute < End;
}

// Past midnight a day is added: 360 - 1320 + 1440 = 480 minutes.
int MaintenanceWindow::Minutes() const { return End > Start ? End - Start : End - Start + 1440; }

}  // namespace kelvra::state
