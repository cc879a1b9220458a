// Five-field cron expressions of customers' recurring backups: parsed into
// the sets of values they match, normalised, and rendered as the systemd
// calendar value of the schedule's timer.
//
// Only decimal numbers, "*", ranges, steps and lists are accepted: no month
// or weekday names, no "@daily" shorthands, no "?", "L", "W" or "#"; a sign
// only on a step. An expression whose days never fall in its months (the
// 30th of February) would never run and is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::userbackup {

// A parsed expression. Days, Months and Weekdays stay empty (any) only when
// their field was exactly "*"; Minutes and Hours are always listed.
struct CronSpec {
  std::vector<int> Minutes;   // 0-59, ascending
  std::vector<int> Hours;     // 0-23, ascending
  std::vector<int> Days;      // 1-31, ascending
  std::vector<int> Months;    // 1-12, ascending
  std::vector<int> Weekdays;  // 0 (Sunday) - 6, ascending, 7 folded into 0
  std::string Text;           // the five fields joined by single spaces

  // The systemd calendar value: "[Sun,Mon ]*-MM-DD HH:MM:00".
  std::string OnCalendar() const;
  // How many runs a day the expression makes: minutes times hours.
  int64_t RunsPerDay() const { return static_cast<int64_t>(Minutes.size() * Hours.size()); }
};

// The expression parsed, or an error naming what is wrong with it.
base::Result<CronSpec> ParseCron(std::string_view expr);
// One field: the ascending values it matches between the bounds.
base::Result<std::vector<int>> parseCronField(std::string_view field, std::string_view name, int lo, int hi);
// One component of the calendar value: "*" for no values or all `full` of
// them, else the values as two digits at least, joined by ",".
std::string calendarList(const std::vector<int>& values, size_t full);

}  // namespace kelvra::userbackup
