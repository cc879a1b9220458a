#include "stats/accesslog.hpp"

#include <array>

namespace kelvra::stats {
namespace {

bool digits(std::string_view s, size_t at, size_t n, int64_t& v) {
  if (at + n > s.size()) return false;
  v = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// "01/Mar/2026:12:00:00 +0000"
bool parseTime(std::string_view s, int64_t& unix) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (s.size() != 26 || s[2] != '/' || s[6] != '/' || s[11] != ':' || s[14] != ':' || s[17] != ':' || s[20] != ' ')
    return false;
  int64_t day, year, hour, min, sec, oh, om;
  if (!digits(s, 0, 2, day) || !digits(s, 7, 4, year) || !digits(s, 12, 2, hour) || !digits(s, 15, 2, min) ||
      !digits(s, 18, 2, sec) || !digits(s, 22, 2, oh) || !digits(s, 24, 2, om))
    return false;
  int64_t month = 0;
  for (size_t i = 0; i < kMonths.size(); i++)
    if (s.substr(3, 3) == kMonths[i]) month = int64_t(i) + 1;
  if (month == 0 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60 || om > 59) return false;
  if (s[21] != '+' && s[21] != '-') return false;
  int64_t offset = oh * 3600 + om * 60;
  if (s[21] == '-') offset = -offset;
  unix = daysFromCivil(year, month, day) * 86400 + hour * 3600 + min * 60 + sec - offset;
  return true;
}

// The next blank-separated word from `at`, blanks before it skipped.
std::string_view word(std::string_view s, size_t& at) {
  while (at < s.size() && s[at] == ' ') at++;
  const size_t start = at;
  while (at < s.size() && s[at] != ' ') at++;
  return s.substr(start, at - start);
}

// A double-quoted field from `at` (blanks before it skipped), backslash
// escapes kept as written. False when there is none.
bool quoted(std::string_view s, size_t& at, std::string_view& out) {
  while (at < s.size() && s[at] == ' ') at++;
  if (at >= s.size() || s[at] != '"') return false;
  const size_t start = ++at;
  while (at < s.size() && s[at] != '"') {
    if (s[at] == '\\' && at + 1 < s.size()) at++;
    at++;
  }
  if (at >= s.size()) return false;
  out = s.substr(start, at - start);
  at++;
  return true;
}

bool number(std::string_view w, int64_t& v) {
  if (w == "-") {
    v = 0;
    return true;
  }
  return !w.empty() && w.size() <= 18 && digits(w, 0, w.size(), v);
}

}  // namespace

std::string LogPath(std::string_view dir, std::string_view domain, std::string_view webserver) {
  std::string_view word = webserver == "apache" || webserver == "litespeed" ? webserver : "nginx";
  std::string out(dir);
  out += "/domains/";
  out += domain;
  out += '.';
  out += word;
  out += ".access.log";
  return out;
}

bool ParseLogLine(std::string_view line, LogEntry& out) {
  out = LogEntry{};
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t at = 0;
  out.Client = word(line, at);
  if (out.Client.empty()) return false;
  const size_t open = line.find('[', at);
  if (open == std::string_view::npos) return false;
  const size_t close = line.find(']', open);
  if (close == std::string_view::npos || !parseTime(line.substr(open + 1, close - open - 1), out.Unix)) return false;
  at = close + 1;
  if (!quoted(line, at, out.Request)) return false;
  if (!number(word(line, at), out.Status) || out.Status == 0) return false;
  if (!number(word(line, at), out.Size)) return false;
  if (!quoted(line, at, out.Referrer) || !quoted(line, at, out.UserAgent)) return true;
  const std::string_view reqSize = word(line, at);
  if (reqSize.empty() || !number(reqSize, out.RequestSize)) return true;
  const std::string_view local = word(line, at);
  if (local != "-") out.LocalAddr = local;
  return true;
}

}  // namespace kelvra::stats
