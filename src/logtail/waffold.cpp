/*
 * Turns the lines of a ModSecurity audit log into entries with a small state machine. Fold lets
 * boundary lines choose the section and passes other lines to that section's reader, which fills
 * rec_. An A or Z boundary or Flush calls close, which moves rec_ into pending_ or merges it
 * there, and emit makes the entry. Output lags one transaction behind the input, so Flush has to
 * follow the last line. The path is ignored: lines from different files share this state.
 */
#include "logtail/waffold.hpp"

#include <re2/re2.h>

#include <array>

#include "base/ascii.hpp"
#include "base/fields.hpp"
#include "base/strconv.hpp"

namespace kelvra::logtail {

namespace {

// The captures are the id and the letter: "--aa-B--" and "---aa---B--" both give "aa" and "B". The
// pattern is compiled once, on first use.
const RE2& boundaryRE() {
  static const RE2 re(R"(^---?([0-9A-Za-z]+)-(?:--)?([A-Z])--$)");
  return re;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Gives -1 when a character is missing or not a digit, which the range checks in parseAuditTime
// turn into a failed parse.
int twoDigitValue(std::string_view s, size_t at) {
  if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// Days from 1970-01-01 to the civil date (Howard Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day comes last in its year. For 1970-01-01 y becomes
  // 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int rank(const std::string& level) { return level.empty() ? 99 : Priority(level); }

}  // namespace

base::Time parseAuditTime(std::string_view s) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // dd/Mon/yyyy:hh:mm:ss[.frac] +hhmm
  if (s.size() < 26 || s[2] != '/' || s[6] != '/' || s[11] != ':' || s[14] != ':' || s[17] != ':') return {};
  int day = twoDigitValue(s, 0), hour = twoDigitValue(s, 12), min = twoDigitValue(s, 15), sec = twoDigitValue(s, 18);
  int month = 0;
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (s.substr(3, 3) == kMonths[i]) month = static_cast<int>(i) + 1;
  // Has to come before std::stoi, which throws on text that does not start with a number.
  if (!allDigits(s.substr(7, 4))) return {};
  const int year = std::stoi(std::string(s.substr(7, 4)));
  if (day < 1 || day > 31 || month == 0 || hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 60)
    return {};
  size_t i = 20;
  int64_t nsec = 0;
  // Each digit weighs a tenth of the one before: ".123456" gives 123456000 ns. After nine digits
  // scale is 0, so further ones are consumed but add nothing. A dot without digits fails.
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    int64_t scale = 100000000;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
      nsec += (s[j] - '0') * scale;
      scale /= 10;
      ++j;
    }
    if (j == i + 1) return {};
    i = j;
  }
  if (i + 6 != s.size() || s[i] != ' ' || (s[i + 1] != '+' && s[i + 1] != '-')) return {};
  int oh = twoDigitValue(s, i + 2), om = twoDigitValue(s, i + 4);
  if (oh < 0 || om < 0) return {};
  // "-0230" gives -9000 seconds, and subtracting that turns 00:00:09 local into 02:30:09 UTC.
  const int offset = (s[i + 1] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  const int64_t local = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                        hour * 3600 + min * 60 + sec;
  return base::Time::Unix(local - offset, nsec).In(offset, "");
}

// This record keeps its uid and time. The later score wins, and so does the higher status, so the
// 0 of a record without a response gives way to a 403. The request fields are taken over together,
// and only when this record has no method.
void wafRecord::merge(const wafRecord& c) {
  ruleIDs.insert(ruleIDs.end(), c.ruleIDs.begin(), c.ruleIDs.end());
  messages.insert(messages.end(), c.messages.begin(), c.messages.end());
  if (!c.score.empty()) score = c.score;
  status = std::max(status, c.status);
  if (!c.severity.empty() && (severity.empty() || rank(c.severity) < rank(severity))) severity = c.severity;
  modsec2 = modsec2 || c.modsec2;
  modsec3 = modsec3 || c.modsec3;
  intercepted = intercepted || c.intercepted;
  blocking = blocking || c.blocking;
  if (method.empty()) {
    method = c.method;
    uri = c.uri;
    host = c.host;
    client = c.client;
  }
}

// A time that does not parse leaves the record's time at zero, but the unique id and client are
// still read from the first two words after the bracket.
void WAFFolder::readHeadline(std::string_view line) {
  line = base::ascii::TrimSpace(line);
  const size_t close = line.find(']');
  if (!line.starts_with('[') || close == std::string_view::npos) return;
  if (base::Time t = parseAuditTime(line.substr(1, close - 1)); !t.IsZero()) rec_.at = t.UTC();
  auto words = base::ascii::Fields(line.substr(close + 1));
  if (words.size() < 2) return;
  rec_.uid = std::string(words[0]);
  rec_.client = std::string(words[1]);
}

void WAFFolder::readRequest(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // An empty method means the request line is still to come. After it only the Host header is
  // used: "Host: A.test:8443" gives "a.test", the lower-case form that emit compares.
  if (rec_.method.empty()) {
    auto words = base::ascii::Fields(line);
    if (words.size() < 2) return;
    rec_.method = std::string(words[0]);
    rec_.uri = std::string(words[1]);
    if (words.size() > 2) rec_.proto = std::string(words[2]);
    return;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || !base::ascii::EqualFold(base::ascii::TrimSpace(line.substr(0, colon)), "host"))
    return;
  const std::string_view value = base::ascii::TrimSpace(line.substr(colon + 1));
  rec_.host = base::ascii::ToLower(value.substr(0, value.find(':')));
}

void WAFFolder::readResponse(std::string_view line) {
  if (rec_.status != 0) return;
  auto words = base::ascii::Fields(base::ascii::TrimSpace(line));
  if (words.size() < 2 || !words[0].starts_with("HTTP/")) return;
  if (auto n = base::ParseInt(words[1])) rec_.status = *n;
}

void WAFFolder::readMessage(std::string_view line) {
  line = base::ascii::TrimSpace(line);
  // The engine marks are set even if the line names no rule, because emit needs them to decide how
  // a refusal is recognised.
  if (line.starts_with("Action: Intercepted")) rec_.modsec2 = rec_.intercepted = true;
  if (line.starts_with("Engine-Mode:") || line.starts_with("Producer: ModSecurity for Apache")) rec_.modsec2 = true;
  std::string_view text;
  const bool modsec3 = line.starts_with("ModSecurity: ");
  if (line.starts_with("Message:")) {
    text = line.substr(8);
  } else if (modsec3) {
    rec_.modsec3 = true;
    text = line.substr(13);
    if (text.starts_with("Access denied with code")) rec_.intercepted = true;
  } else {
    return;
  }
  text = base::ascii::TrimSpace(text);
  static const RE2 tag(R"re(\[([a-z]+) "((?:[^"\\]|\\.)*)"\])re");
  std::string id, msg, severity, name, value;
  bool reporting = false;
  re2::StringPiece rest(text.data(), text.size());
  // Each match moves rest past one [name "value"] group. Of a repeated name the last value stays,
  // and an escaped quote does not end a value.
  while (RE2::FindAndConsume(&rest, tag, &name, &value)) {
    if (name == "id") id = value;
    else if (name == "msg") msg = value;
    else if (name == "severity") severity = value;
    else if (name == "tag" && value == "reporting") reporting = true;
  }
  if (id.empty() || reporting) return;
  if (id == "949110" || id == "959100") rec_.blocking = true;
  rec_.ruleIDs.push_back(id);
  // The id stands in for an empty msg, so both lists stay equally long and emit has a last message
  // to show.
  rec_.messages.push_back(msg.empty() ? id : msg);
  static const RE2 score(R"(Total Score: ([0-9]+))");
  if (std::string digits; RE2::PartialMatch(rec_.messages.back(), score, &digits)) rec_.score = digits;
  if (modsec3 && severity == "0") severity.clear();
  if (ParsedLevel lv = ParseLevel(severity); lv.Ok && (rec_.severity.empty() || rank(lv.Level) < rank(rec_.severity)))
    rec_.severity = lv.Level;
}

// rec_ is emptied before any return, so the next transaction starts clean. A record without an A
// boundary or without a rule is dropped, and the held one stays held.
std::vector<LogEntry> WAFFolder::close() {
  wafRecord r = std::move(rec_);
  rec_ = {};
  section_ = 0;
  if (!r.started || r.ruleIDs.empty()) return {};
  if (pending_ && !pending_->uid.empty() && pending_->uid == r.uid) {
    pending_->merge(r);
    return {};
  }
  // Has to run before the new record is stored, since it reads and clears pending_.
  std::vector<LogEntry> out = emit();
  pending_ = std::move(r);
  return out;
}

std::vector<LogEntry> WAFFolder::emit() {
  if (!pending_) return {};
  wafRecord r = std::move(*pending_);
  pending_.reset();
  if (!Host.empty() && base::ascii::ToLower(Host) != r.host) return {};
  // With an engine mark, an interception or a blocking rule is what counts, so a 403 without
  // either is "logged". Without a mark the status decides, from 400 up.
  const bool refused = r.modsec2 || r.modsec3 ? r.intercepted || r.blocking : r.status >= 400;
  const char* verb = !refused ? "logged" : Detecting ? "would have refused" : "refused";
  const std::string message = r.messages.empty() ? std::string() : r.messages.back();
  std::string spaced, commas;
  for (const std::string& id : r.ruleIDs) {
    spaced += (spaced.empty() ? "" : " ") + id;
    commas += (commas.empty() ? "" : ",") + id;
  }
  LogEntry e;
  e.At = r.at;
  e.Level = r.severity.empty() ? "warning" : r.severity;
  e.Text = std::string(verb) + " " + std::to_string(r.status) + " " + r.method + " " + r.uri + " \xE2\x80\x94 " +
           message + " [" + spaced + "]";
  e.Fields = {{"host", r.host},     {"method", r.method}, {"uri", r.uri}, {"status", std::to_string(r.status)},
              {"client", r.client}, {"rules", commas},    {"msg", message}};
  if (refused) e.Fields["denied"] = "1";
  if (!r.score.empty()) e.Fields["score"] = r.score;
  if (!r.severity.empty()) e.Fields["severity"] = r.severity;
  std::vector<LogEntry> out;
  out.push_back(std::move(e));
  return out;
}

std::vector<LogEntry> WAFFolder::Fold(std::string_view, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::string id, letter;
  if (line.starts_with("--") && RE2::FullMatch(line, boundaryRE(), &id, &letter)) {
    // Also ends a transaction whose Z boundary never came.
    if (letter == "A") {
      std::vector<LogEntry> out = close();
      rec_.started = true;
      id_ = id;
      section_ = 'A';
      return out;
    }
    // Lines under a foreign id are skipped up to the next boundary, while rec_ stays as it is, so
    // the open transaction can go on after them.
    if (id != id_) {
      section_ = 0;
      return {};
    }
    std::vector<LogEntry> out;
    if (letter == "Z") out = close();
    section_ = letter[0];
    return out;
  }
  if (!rec_.started) return {};
  switch (section_) {
    case 'A': readHeadline(line); break;
    case 'B': readRequest(line); break;
    case 'F': readResponse(line); break;
    case 'H': readMessage(line); break;
    default: break;
  }
  return {};
}

// Can give two entries: close hands out the record held until now, and emit the one that close has
// just stored.
std::vector<LogEntry> WAFFolder::Flush(std::string_view) {
  std::vector<LogEntry> out = close();
  for (LogEntry& e : emit()) out.push_back(std::move(e));
  return out;
}

}  // namespace kelvra::logtail
