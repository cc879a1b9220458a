/*
 * Folds slow-log lines into entries by keeping one entry open between calls. Header comments fill
 * its time, user and fields, other lines collect in stmt_, and close() joins them and empties the
 * state for the next statement. Since the state spans lines, one folder must see a log's lines in
 * order, and the last statement may come out only with FlushSlow.
 */
#include "logtail/slowfold.hpp"

#include "base/ascii.hpp"
#include "base/fields.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "base/time.hpp"

namespace kelvra::logtail {
namespace {

bool digitsAt(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; i++)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The caller must have checked with digitsAt or a like loop that these are digits, since stoi
// throws on anything else.
int num(std::string_view s, size_t at, size_t n) { return std::stoi(std::string(s.substr(at, n))); }

// "yymmdd hh:mm:ss", the hour possibly one digit after more blanks.
base::Time parseOldSlowTime(std::string_view s) {
  if (!digitsAt(s, 0, 6) || s.size() < 7 || s[6] != ' ') return {};
  size_t i = 6;
  while (i < s.size() && s[i] == ' ') i++;
  size_t h = i;
  while (i < s.size() && i - h < 2 && s[i] >= '0' && s[i] <= '9') i++;
  // For "261216  9:05:01" the hour starts at 8 and i stops at 9, so the size must be 9 + 6 = 15.
  // That exact size rules out trailing text and keeps s[i] and s[i + 3] in bounds.
  if (i == h || s.size() != i + 6 || s[i] != ':' || !digitsAt(s, i + 1, 2) || s[i + 3] != ':' || !digitsAt(s, i + 4, 2))
    return {};
  const int year = 2000 + num(s, 0, 2), month = num(s, 2, 2), day = num(s, 4, 2);
  const int hour = num(s, h, i - h), minute = num(s, i + 1, 2), second = num(s, i + 4, 2);
  if (hour > 23 || minute > 59 || second > 59) return {};
  const std::optional<base::Time> midnight = base::ParseDay(base::Sprintf("%04d-%02d-%02d", year, month, day));
  if (!midnight) return {};
  return midnight->Add(base::Duration((hour * 3600LL + minute * 60 + second) * base::Duration::Second));
}

}  // namespace

base::Time parseSlowTime(std::string_view text) {
  if (auto t = base::ParseRFC3339(text)) return t->UTC();
  return parseOldSlowTime(text);
}

void SlowFolder::start() {
  cur_ = LogEntry{};
  cur_->Level = "warning";
  user_.clear();
  stmt_.clear();
  dated_ = false;
}

std::vector<LogEntry> SlowFolder::close() {
  if (!cur_) return {};
  LogEntry e = std::move(*cur_);
  std::string statement;
  for (const std::string& l : stmt_) statement += (statement.empty() ? "" : " ") + l;
  const std::string user = std::move(user_);
  cur_.reset();
  user_.clear();
  stmt_.clear();
  dated_ = false;
  // The state is already cleared here, so a dropped entry leaves nothing behind for the next one.
  // An entry without a user fails any set prefix.
  if (statement.empty() || (!UserPrefix.empty() && !user.starts_with(UserPrefix))) return {};
  e.Text = std::move(statement);
  std::vector<LogEntry> out;
  out.push_back(std::move(e));
  return out;
}

std::vector<LogEntry> SlowFolder::Fold(std::string_view, std::string_view raw) {
  const std::string_view line = base::ascii::TrimSpace(raw);
  if (line.starts_with("# Time:")) {
    std::vector<LogEntry> out = close();
    start();
    if (base::Time t = parseSlowTime(base::ascii::TrimSpace(line.substr(7))); !t.IsZero()) {
      cur_->At = t;
      dated_ = true;
    }
    return out;
  }
  if (line.starts_with("# User@Host:")) {
    std::vector<LogEntry> out;
    // An open entry without a user, as a "# Time:" line leaves it, is taken over, which keeps its
    // time. One that has a user is finished first.
    if (!cur_) {
      start();
    } else if (!user_.empty()) {
      out = close();
      start();
    }
    std::string_view rest = base::ascii::TrimSpace(line.substr(12));
    // "shop_wp[shop_wp] @ localhost []" gives "shop_wp". With a bracket in first place nothing is
    // cut.
    if (const size_t cut = rest.find_first_of("[ "); cut != std::string_view::npos && cut > 0) rest = rest.substr(0, cut);
    user_ = std::string(rest);
    cur_->Fields["user"] = user_;
    return out;
  }
  if (line.starts_with('#')) {
    if (!cur_) start();
    auto words = base::ascii::Fields(line.substr(1));
    for (size_t i = 0; i + 1 < words.size(); i++) {
      const std::string_view w = words[i];
      if (w == "Query_time:" || w == "Lock_time:" || w == "Rows_sent:" || w == "Rows_examined:")
        cur_->Fields[base::ascii::ToLower(w.substr(0, w.size() - 1))] = std::string(words[i + 1]);
    }
    return {};
  }
  if (line.starts_with("SET timestamp=") || line.starts_with("use ") || line.starts_with("USE ")) {
    // dated_ lets the first source of a time win: after a readable "# Time:" line, or an earlier
    // timestamp, this one is ignored.
    if (cur_ && !dated_ && line.starts_with("SET timestamp=")) {
      std::string_view v = line.substr(14);
      if (v.ends_with(';')) v.remove_suffix(1);
      if (auto sec = base::ParseInt(v)) {
        cur_->At = base::Time::Unix(*sec);
        dated_ = true;
      }
    }
    return {};
  }
  if (line.empty()) return {};
  if (!cur_) start();
  stmt_.emplace_back(line);
  // Closing at the ";" means that a following statement without headers starts an entry with no
  // user and no time.
  if (line.ends_with(';')) return close();
  return {};
}

std::vector<LogEntry> SlowFolder::FlushSlow(std::string_view) { return close(); }

}  // namespace kelvra::logtail
