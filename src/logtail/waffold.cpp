#include "logtail/waffold.hpp"

#include <re2/re2.h>

#include <array>

#include "base/ascii.hpp"
#include "base/strconv.hpp"

namespace kelvra::logtail {

namespace {

const RE2& boundaryRE() {
  static const RE2 re(R"(^---?([0-9A-Za-z]+)-(?:--)?([A-Z])--$)");
  return re;
}

std::vector<std::string_view> fieldsOf(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && base::ascii::IsSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !base::ascii::IsSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int twoDigits(std::string_view s, size_t at) {
  if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// Days from 1970-01-01 to the civil date (Howard Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct pair {
  std::string name, value;
};

// The bracketed [name "value"] pairs of a rule message.
std::vector<pair> bracketPairs(std::string_view s) {
  std::vector<pair> out;
  size_t i = 0;
  while ((i = s.find('[', i)) != std::string_view::npos) {
    size_t j = i + 1;
    while (j < s.size() && s[j] >= 'a' && s[j] <= 'z') ++j;
    if (j == i + 1 || j + 1 >= s.size() || s[j] != ' ' || s[j + 1] != '"') {
      ++i;
      continue;
    }
    std::string value;
    size_t k = j + 2;
    bool closed = false;
    while (k < s.size()) {
      if (s[k] == '\\' && k + 1 < s.size()) {
        value += s[k + 1];
        k += 2;
        continue;
      }
      if (s[k] == '"') {
        closed = true;
        break;
      }
      value += s[k++];
    }
    if (!closed || k + 1 >= s.size() || s[k + 1] != ']') {
      ++i;
      continue;
    }
    out.push_back({std::string(s.substr(i + 1, j - i - 1)), std::move(value)});
    i = k + 2;
  }
  return out;
}

int rank(const std::string& level) { return level.empty() ? 99 : Priority(level); }

}  // namespace

base::Time parseAuditTime(std::string_view s) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // dd/Mon/yyyy:hh:mm:ss[.frac] +hhmm
  if (s.size() < 26 || s[2] != '/' || s[6] != '/' || s[11] != ':' || s[14] != ':' || s[17] != ':') return {};
  int day = twoDigits(s, 0), hour = twoDigits(s, 12), min = twoDigits(s, 15), sec = twoDigits(s, 18);
  int month = 0;
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (s.substr(3, 3) == kMonths[i]) month = static_cast<int>(i) + 1;
  if (!allDigits(s.substr(7, 4))) return {};
  const int year = std::stoi(std::string(s.substr(7, 4)));
  if (day < 1 || day > 31 || month == 0 || hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 60)
    return {};
  size_t i = 20;
  int64_t nsec = 0;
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
  int oh = twoDigits(s, i + 2), om = twoDigits(s, i + 4);
  if (oh < 0 || om < 0) return {};
  const int offset = (s[i + 1] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  const int64_t local = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                        hour * 3600 + min * 60 + sec;
  return base::Time::Unix(local - offset, nsec).In(offset, "");
}

void WAFFolder::ruleMessage(std::string_view text, bool modsec3) {
  std::string id, msg, severity;
  bool reporting = false;
  for (const pair& p : bracketPairs(text)) {
    if (p.name == "id" && id.empty()) id = p.value;
    else if (p.name == "msg" && msg.empty()) msg = p.value;
    else if (p.name == "severity" && severity.empty()) severity = p.value;
    else if (p.name == "tag" && p.value == "reporting") reporting = true;
  }
  if (id.empty() || reporting) return;
  txn& t = *cur_;
  t.rules.push_back(id);
  t.msgs.push_back(msg.empty() ? id : msg);
  const std::string& said = t.msgs.back();
  if (size_t at = said.find("Total Score: "); at != std::string::npos) {
    size_t j = at + 13, k = j;
    while (k < said.size() && said[k] >= '0' && said[k] <= '9') ++k;
    if (k > j)
      if (auto n = base::ParseInt(said.substr(j, k - j))) t.score = *n;
  }
  if (id == "949110" || id == "959100") t.blocking = true;
  if (modsec3 && severity == "0") severity.clear();
  if (ParsedLevel lv = ParseLevel(severity); lv.Ok && (t.severity.empty() || rank(lv.Level) < rank(t.severity)))
    t.severity = lv.Level;
}

void WAFFolder::line(std::string_view l) {
  txn& t = *cur_;
  switch (part_) {
    case 'A': {
      if (t.headerRead) return;
      size_t close = l.find(']');
      if (l.empty() || l[0] != '[' || close == std::string_view::npos) return;
      t.headerRead = true;
      t.at = parseAuditTime(l.substr(1, close - 1));
      std::vector<std::string_view> f = fieldsOf(l.substr(close + 1));
      if (!f.empty()) t.id = f[0];
      if (f.size() > 1) t.client = f[1];
      return;
    }
    case 'B': {
      if (!t.requestLineRead) {
        std::vector<std::string_view> f = fieldsOf(l);
        if (f.size() < 2) return;
        t.requestLineRead = true;
        t.method = f[0];
        t.uri = f[1];
        if (f.size() > 2) t.proto = f[2];
        return;
      }
      size_t colon = l.find(':');
      if (colon == std::string_view::npos || !base::ascii::EqualFold(l.substr(0, colon), "host")) return;
      std::string_view v = base::ascii::TrimSpace(l.substr(colon + 1));
      t.host = base::ascii::ToLower(v.substr(0, v.find(':')));
      return;
    }
    case 'F': {
      if (t.statusRead) return;
      std::vector<std::string_view> f = fieldsOf(l);
      if (f.size() < 2 || !f[0].starts_with("HTTP/") || !allDigits(f[1])) return;
      if (auto n = base::ParseInt(f[1])) {
        t.status = *n;
        t.statusRead = true;
      }
      return;
    }
    case 'H': {
      if (l.starts_with("Action: Intercepted")) {
        t.ms2 = t.intercepted = true;
      } else if (l.starts_with("Engine-Mode:") || l.starts_with("Producer: ModSecurity for Apache")) {
        t.ms2 = true;
      } else if (l.starts_with("Message:")) {
        ruleMessage(l.substr(8), false);
      } else if (l.starts_with("ModSecurity: ")) {
        t.ms3 = true;
        std::string_view text = l.substr(13);
        if (text.starts_with("Access denied with code")) t.intercepted = true;
        ruleMessage(text, true);
      }
      return;
    }
    default:
      return;
  }
}

void WAFFolder::pass(txn&& t, std::vector<LogEntry>& out) {
  const bool engine = t.ms2 || t.ms3;
  const bool denied = engine ? (t.intercepted || t.blocking) : t.status >= 400;
  if (!Host.empty() && t.host != base::ascii::ToLower(Host)) return;
  LogEntry e;
  e.At = t.at;
  e.Level = t.severity.empty() ? "warning" : t.severity;
  const char* word = !denied ? "logged" : Detecting ? "would have refused" : "refused";
  e.Text = std::string(word) + " " + t.method + " " + t.uri;
  std::string rules;
  for (const std::string& r : t.rules) rules += (rules.empty() ? "" : ",") + r;
  e.Fields = {{"host", t.host},     {"method", t.method}, {"uri", t.uri},
              {"status", std::to_string(t.status)}, {"client", t.client}, {"rules", rules},
              {"msg", t.msgs.empty() ? "" : t.msgs.back()}};
  if (denied) e.Fields["denied"] = "1";
  if (t.score) e.Fields["score"] = std::to_string(*t.score);
  if (!t.severity.empty()) e.Fields["severity"] = t.severity;
  out.push_back(std::move(e));
}

void WAFFolder::close(std::vector<LogEntry>& out) {
  if (!cur_) return;
  txn t = std::move(*cur_);
  cur_.reset();
  if (t.rules.empty()) return;
  if (held_ && !t.id.empty() && held_->id == t.id) {
    txn& h = *held_;
    h.rules.insert(h.rules.end(), t.rules.begin(), t.rules.end());
    h.msgs.insert(h.msgs.end(), t.msgs.begin(), t.msgs.end());
    if (t.score) h.score = t.score;
    h.status = std::max(h.status, t.status);
    if (!t.severity.empty() && (h.severity.empty() || rank(t.severity) < rank(h.severity))) h.severity = t.severity;
    h.intercepted = h.intercepted || t.intercepted;
    h.blocking = h.blocking || t.blocking;
    h.ms2 = h.ms2 || t.ms2;
    h.ms3 = h.ms3 || t.ms3;
    if (h.method.empty()) {
      h.method = t.method;
      h.uri = t.uri;
      h.host = t.host;
      h.client = t.client;
    }
    return;
  }
  if (held_) pass(std::move(*held_), out);
  held_ = std::move(t);
}

std::vector<LogEntry> WAFFolder::Fold(std::string_view l) {
  while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
  std::vector<LogEntry> out;
  std::string id, letter;
  if (l.starts_with("--") && RE2::FullMatch(l, boundaryRE(), &id, &letter)) {
    if (letter == "A") {
      close(out);
      cur_ = txn{};
      cur_->boundary = id;
      part_ = 'A';
    } else if (letter == "Z") {
      close(out);
      part_ = 0;
    } else if (cur_ && cur_->boundary == id) {
      part_ = letter[0];
    } else {
      part_ = 0;
    }
    return out;
  }
  if (cur_ && part_) line(l);
  return out;
}

std::vector<LogEntry> WAFFolder::Flush() {
  std::vector<LogEntry> out;
  close(out);
  if (held_) pass(std::move(*held_), out);
  held_.reset();
  part_ = 0;
  return out;
}

}  // namespace kelvra::logtail
