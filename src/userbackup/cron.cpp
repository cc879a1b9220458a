/*
 * Turns a five-field cron line into sorted lists of values and renders them as a systemd calendar
 * value. ParseCron splits the line on whitespace, sends each field other than a bare "*" through
 * parseCronField, folds the weekdays and checks the days against the months. OnCalendar later
 * joins the stored lists, using calendarList for each numeric part. No state is shared between
 * calls, and the first error ends the parse.
 */
#include "userbackup/cron.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "textfmt/text.hpp"

namespace kelvra::userbackup {

namespace {

struct FieldBounds {
  const char* name;
  int lo, hi;
};
// The order is that of the fields in the expression, and ParseCron relies on it when it picks
// lists by index. The names end up in error messages. Day of week runs to 7 because cron takes
// both 0 and 7 as Sunday.
constexpr std::array<FieldBounds, 5> kFields = {{
    {"minute", 0, 59},
    {"hour", 0, 23},
    {"day of month", 1, 31},
    {"month", 1, 12},
    {"day of week", 0, 7},
}};

constexpr std::array<const char*, 7> kWeekdayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// A whole decimal number (an optional sign, then digits), as Go's Atoi.
bool decimal(std::string_view s, int64_t& out) {
  auto v = base::ParseInt(s, 64);
  if (!v) return false;
  out = *v;
  return true;
}

// A value or a range end: digits only. A sign is taken on a step alone; "+5" as a minute reads as an
// offset to most readers of cron lines, and cron itself refuses it.
bool digits(std::string_view s, int64_t& out) {
  // Testing the first character keeps out signs and empty text; decimal then refuses trailing
  // junk, as in "15W".
  return !s.empty() && s.front() >= '0' && s.front() <= '9' && decimal(s, out);
}

// The most days month `m` has (February in a leap year).
int longestMonth(int m) { return m == 2 ? 29 : (m == 4 || m == 6 || m == 9 || m == 11) ? 30 : 31; }

// Whether some listed day falls in some listed month (empty lists match all).
bool daysMeetMonths(const std::vector<int>& days, const std::vector<int>& months) {
  if (days.empty()) return true;
  // The lists ascend, so the first day is the smallest: if it doesn't fit a month, no later one
  // does. Days 30-31 with February fail as 30 > 29, while day 31 with months 4,5 passes through
  // May.
  const int first = days.front();
  if (months.empty()) return first <= 31;
  return std::ranges::any_of(months, [&](int m) { return first <= longestMonth(m); });
}

// lo, lo + step, ... while not above hi; the step never overflows.
void addSteps(std::set<int>& into, int64_t lo, int64_t hi, int64_t step) {
  for (int64_t v = lo; v <= hi; v += step) {
    into.insert(static_cast<int>(v));
    if (step > hi - v) break;
  }
}

std::vector<int> every(int lo, int hi) {
  std::vector<int> out;
  for (int v = lo; v <= hi; v++) out.push_back(v);
  return out;
}

}  // namespace

base::Result<std::vector<int>> parseCronField(std::string_view field, std::string_view name, int lo, int hi) {
  // The set sorts and drops duplicates, so "5,1-5" gives 1,2,3,4,5.
  std::set<int> values;
  size_t start = 0;
  for (;;) {
    const size_t comma = field.find(',', start);
    const std::string_view part =
        base::ascii::TrimSpace(field.substr(start, comma == std::string_view::npos ? comma : comma - start));
    // A trailing comma ends up here too: "1," goes round once more with nothing left.
    if (part.empty()) return base::Fail(base::Errorf("empty value in the %s field of the cron expression", name));
    std::string_view rangeText = part;
    int64_t step = 1;
    if (size_t slash = part.find('/'); slash != std::string_view::npos) {
      const std::string_view stepText = part.substr(slash + 1);
      rangeText = part.substr(0, slash);
      if (stepText.starts_with('-') || !decimal(stepText, step) || step < 1)
        return base::Fail(base::Errorf("step %q in the %s field is not a positive number", stepText, name));
    }
    if (rangeText == "*") {
      addSteps(values, lo, hi, step);
    } else if (size_t dash = rangeText.find('-'); dash == std::string_view::npos) {
      // A step after a single value is ignored: "5/15" is minute 5 alone.
      int64_t v = 0;
      if (!digits(rangeText, v) || v < lo || v > hi)
        return base::Fail(base::Errorf("%q is not valid for the %s field (%d-%d)", rangeText, name, lo, hi));
      values.insert(static_cast<int>(v));
    } else {
      // The split is at the first dash, so "1-2-3" gets "2-3" as its end and "-5" an empty start;
      // digits refuses both.
      int64_t first = 0, last = 0;
      if (!digits(base::ascii::TrimSpace(rangeText.substr(0, dash)), first) ||
          !digits(base::ascii::TrimSpace(rangeText.substr(dash + 1)), last) || first < lo || last > hi ||
          first > last)
        return base::Fail(base::Errorf("range %q is not valid for the %s field (%d-%d)", rangeText, name, lo, hi));
      addSteps(values, first, last, step);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::vector<int>(values.begin(), values.end());
}

base::Result<CronSpec> ParseCron(std::string_view expr) {
  const std::vector<std::string> parts = textfmt::fields(expr);
  if (parts.size() != kFields.size())
    return base::Fail(base::Errorf(
        "a cron expression has five fields (minute hour day-of-month month day-of-week), got %d in %q", parts.size(),
        expr));
  std::array<std::vector<int>, 5> lists;
  for (size_t i = 0; i < kFields.size(); i++) {
    const FieldBounds& f = kFields[i];
    if (parts[i] == "*") {
      lists[i] = every(f.lo, f.hi);
      continue;
    }
    auto values = parseCronField(parts[i], f.name, f.lo, f.hi);
    if (!values) return base::Fail(values.error());
    lists[i] = std::move(*values);
  }
  CronSpec spec{.Minutes = std::move(lists[0]), .Hours = std::move(lists[1]), .Text = textfmt::Join(parts, " ")};
  if (parts[2] != "*") spec.Days = std::move(lists[2]);
  if (parts[3] != "*") spec.Months = std::move(lists[3]);
  if (parts[4] != "*") {
    std::set<int> days;
    // "1-7" becomes 1 to 6 and 0, which the set puts back in order; "0,7" becomes a single 0.
    for (int d : lists[4]) days.insert(d % 7);
    spec.Weekdays.assign(days.begin(), days.end());
  }
  if (!daysMeetMonths(spec.Days, spec.Months))
    return base::Fail(base::Errorf("day of month %q never falls in month %q, so the schedule would never run",
                                   parts[2], parts[3]));
  return spec;
}

std::string calendarList(const std::vector<int>& values, size_t full) {
  // Comparing sizes is enough because parsed values are distinct and within bounds.
  if (values.empty() || values.size() == full) return "*";
  std::string out;
  for (int v : values) {
    if (!out.empty()) out += ',';
    out += base::Sprintf("%02d", v);
  }
  return out;
}

std::string CronSpec::OnCalendar() const {
  std::string out;
  for (int d : Weekdays) {
    if (!out.empty()) out += ',';
    out += kWeekdayNames[static_cast<size_t>(d)];
  }
  if (!out.empty()) out += ' ';
  return out + "*-" + calendarList(Months, 12) + "-" + calendarList(Days, 31) + " " + calendarList(Hours, 24) + ":" +
         calendarList(Minutes, 60) + ":00";
}

}  // namespace kelvra::userbackup
