/*
 * Checks the cron parser against tables of accepted and refused expressions, then against systemd
 * itself. For the systemd checks, the rendered calendar value goes to systemd-analyze, and its
 * answer is compared either with nextMatch, a plain minute-by-minute search over the parsed lists,
 * or with whether ParseCron accepted the expression. Those two tests therefore need
 * systemd-analyze on the machine; the others need only the parser.
 */
#include "userbackup/cron.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "base/fmt.hpp"
#include "sys/run.hpp"

namespace kelvra::userbackup {
namespace {

TEST(ParseCron, RendersTheCalendarAndCountsRuns) {
  struct Case {
    const char* expr;
    const char* text;
    const char* calendar;
    int64_t perDay;
  } cases[] = {
      {"30 3 * * *", "30 3 * * *", "*-*-* 03:30:00", 1},
      {"30 2 * * 1-5", "30 2 * * 1-5", "Mon,Tue,Wed,Thu,Fri *-*-* 02:30:00", 1},
      {"*/15 * * * *", "*/15 * * * *", "*-*-* *:00,15,30,45:00", 96},
      {"0 */6 * * *", "0 */6 * * *", "*-*-* 00,06,12,18:00:00", 4},
      {"0 4 1,15 * *", "0 4 1,15 * *", "*-*-01,15 04:00:00", 1},
      {"5 4 * 6 *", "5 4 * 6 *", "*-06-* 04:05:00", 1},
      {"0 0 1 1-12 0,7", "0 0 1 1-12 0,7", "Sun *-*-01 00:00:00", 1},
      {"0 1 * * 0-6", "0 1 * * 0-6", "Sun,Mon,Tue,Wed,Thu,Fri,Sat *-*-* 01:00:00", 1},
      {"  30   3 * *  * ", "30 3 * * *", "*-*-* 03:30:00", 1},
      {"0 3 * * 7", "0 3 * * 7", "Sun *-*-* 03:00:00", 1},
      {"0 3 * * 1-7", "0 3 * * 1-7", "Sun,Mon,Tue,Wed,Thu,Fri,Sat *-*-* 03:00:00", 1},
      {"0 3 */1 * *", "0 3 */1 * *", "*-*-* 03:00:00", 1},
      {"5/15 * * * *", "5/15 * * * *", "*-*-* *:05:00", 24},
      {"*/7 0 * * *", "*/7 0 * * *", "*-*-* 00:00,07,14,21,28,35,42,49,56:00", 9},
      {"0 1-10/3,22 * * *", "0 1-10/3,22 * * *", "*-*-* 01,04,07,10,22:00:00", 5},
      {"07 008 * * *", "07 008 * * *", "*-*-* 08:07:00", 1},
      {"\t0 3 * * 1\n", "0 3 * * 1", "Mon *-*-* 03:00:00", 1},
      {"0 0 * * */+02", "0 0 * * */+02", "Sun,Tue,Thu,Sat *-*-* 00:00:00", 1},
  };
  for (const Case& c : cases) {
    auto spec = ParseCron(c.expr);
    // An expression that is refused ends the test here, since the checks below read through the
    // result; a mere mismatch in them lets the remaining rows run.
    ASSERT_TRUE(spec) << c.expr << ": " << spec.error().Message();
    EXPECT_EQ(spec->Text, c.text) << c.expr;
    EXPECT_EQ(spec->OnCalendar(), c.calendar) << c.expr;
    EXPECT_EQ(spec->RunsPerDay(), c.perDay) << c.expr;
  }
}

TEST(ParseCron, AWildcardStaysEmptyAndAFullListDoesNot) {
  auto star = ParseCron("* * * * *");
  ASSERT_TRUE(star);
  EXPECT_EQ(star->Minutes.size(), 60u);
  EXPECT_EQ(star->Hours.size(), 24u);
  EXPECT_TRUE(star->Days.empty() && star->Months.empty() && star->Weekdays.empty());
  // These fields cover their whole range without being "*", so the lists must be filled. "0-7" has
  // eight values but yields seven weekdays, because 7 folds into 0.
  auto full = ParseCron("0 3 */1 1-12 0-7");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Days.size(), 31u);
  EXPECT_EQ(full->Months.size(), 12u);
  EXPECT_EQ(full->Weekdays, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  auto seven = ParseCron("*/7 * * * *");
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->Minutes, (std::vector<int>{0, 7, 14, 21, 28, 35, 42, 49, 56}));
}

// Messages are compared whole, so any rewording in the parser has to be made here as well. Some
// rows show less obvious paths: a step too large for 64 bits is reported like any other bad step,
// "/5" leaves an empty value before the slash, and a line break counts as whitespace, so text
// after it adds a sixth field.
TEST(ParseCron, RefusesWithItsMessages) {
  struct Case {
    const char* expr;
    const char* message;
  } cases[] = {
      {"30 3 * *",
       "a cron expression has five fields (minute hour day-of-month month day-of-week), got 4 in \"30 3 * *\""},
      {"@daily",
       "a cron expression has five fields (minute hour day-of-month month day-of-week), got 1 in \"@daily\""},
      {" 1 2\t3 ",
       "a cron expression has five fields (minute hour day-of-month month day-of-week), got 3 in \" 1 2\\t3 \""},
      {"0 3 * * *\nExecStart=/bin/sh",
       "a cron expression has five fields (minute hour day-of-month month day-of-week), got 6 in "
       "\"0 3 * * *\\nExecStart=/bin/sh\""},
      {"", "a cron expression has five fields (minute hour day-of-month month day-of-week), got 0 in \"\""},
      {"60 3 * * *", "\"60\" is not valid for the minute field (0-59)"},
      {"0 5-2 * * *", "range \"5-2\" is not valid for the hour field (0-23)"},
      {"*/0 * * * *", "step \"0\" in the minute field is not a positive number"},
      {"*/-1 * * * *", "step \"-1\" in the minute field is not a positive number"},
      {"*/x * * * *", "step \"x\" in the minute field is not a positive number"},
      {"*/99999999999999999999 * * * *",
       "step \"99999999999999999999\" in the minute field is not a positive number"},
      {"1,,2 * * * *", "empty value in the minute field of the cron expression"},
      {"1, * * * *", "empty value in the minute field of the cron expression"},
      {"0 3 * * mon", "\"mon\" is not valid for the day of week field (0-7)"},
      {"0 3 * jan *", "\"jan\" is not valid for the month field (1-12)"},
      {"0 3 0 * *", "\"0\" is not valid for the day of month field (1-31)"},
      {"0 3 ? * *", "\"?\" is not valid for the day of month field (1-31)"},
      {"0 3 L * *", "\"L\" is not valid for the day of month field (1-31)"},
      {"0 3 15W * *", "\"15W\" is not valid for the day of month field (1-31)"},
      {"0 3 * * 1#2", "\"1#2\" is not valid for the day of week field (0-7)"},
      {"-5 3 * * *", "range \"-5\" is not valid for the minute field (0-59)"},
      {"0 3 * 0-12 *", "range \"0-12\" is not valid for the month field (1-12)"},
      {"0 3 * * 1-8", "range \"1-8\" is not valid for the day of week field (0-7)"},
      {"1-2-3 3 * * *", "range \"1-2-3\" is not valid for the minute field (0-59)"},
      {"/5 3 * * *", "\"\" is not valid for the minute field (0-59)"},
      {"+5 * * * *", "\"+5\" is not valid for the minute field (0-59)"},
      {"0 +1-3 * * *", "range \"+1-3\" is not valid for the hour field (0-23)"},
      {"0 1-+3 * * *", "range \"1-+3\" is not valid for the hour field (0-23)"},
      {"0 0 30 2 *", "day of month \"30\" never falls in month \"2\", so the schedule would never run"},
      {"0 0 31 4 *", "day of month \"31\" never falls in month \"4\", so the schedule would never run"},
      {"0 0 31 2,4,6,9,11 *",
       "day of month \"31\" never falls in month \"2,4,6,9,11\", so the schedule would never run"},
      {"0 0 30-31 2 1", "day of month \"30-31\" never falls in month \"2\", so the schedule would never run"},
  };
  for (const Case& c : cases) {
    auto spec = ParseCron(c.expr);
    ASSERT_FALSE(spec) << c.expr;
    EXPECT_EQ(spec.error().Message(), c.message) << c.expr;
  }
}

// The next minute after `from` (UTC) that the schedule matches, as systemd
// prints an elapse: "Fri 2026-05-01 04:00:00 UTC". Day of month and day of
// week must both match when both are restricted, as in the timer.
std::string nextMatch(const CronSpec& s, time_t from) {
  // An empty list matches everything, the same meaning it has in CronSpec.
  auto has = [](const std::vector<int>& v, int x) { return v.empty() || std::ranges::count(v, x) > 0; };
  // Rounding down and adding 60 starts the search at the next whole minute, so a match at `from`
  // itself doesn't count. The limit of 400 days, at most 576,000 steps, is long enough for a
  // schedule that runs once a year, but not for every 29 February.
  for (time_t t = from - from % 60 + 60; t < from + 400LL * 86400; t += 60) {
    struct tm tm{};
    ::gmtime_r(&t, &tm);
    // tm_mon counts from 0, hence the + 1; tm_wday already has Sunday as 0, like Weekdays.
    if (has(s.Minutes, tm.tm_min) && has(s.Hours, tm.tm_hour) && has(s.Days, tm.tm_mday) &&
        has(s.Months, tm.tm_mon + 1) && has(s.Weekdays, tm.tm_wday)) {
      char buf[64];
      // The layout must match systemd's own output to the character, because the caller searches
      // for this text in it.
      std::strftime(buf, sizeof buf, "%a %Y-%m-%d %H:%M:%S UTC", &tm);
      return buf;
    }
  }
  return "";
}

// systemd-analyze reads calendar values without systemd running: each value
// must come back unchanged in meaning, and elapse where the expression says.
TEST(ParseCron, SystemdAcceptsEveryCalendarValue) {
  // "0 4 13 * 5" shows that day and weekday must both match: from Thursday 1 January 2026 the
  // first hit is Friday 13 February, not the first Friday or the first 13th.
  const char* exprs[] = {"30 3 * * *",     "30 2 * * 1-5",   "*/15 * * * *", "0 */6 * * *",
                         "0 4 1,15 * *",   "5 4 * 6 *",      "0 0 1 1-12 0,7", "0 1 * * 0-6",
                         "0 3 * * 7",      "5/15 * * * *",   "0 4 13 * 5",   "10 22 1-7 2,8 0", "*/+20 * * * *"};
  // Must stay the same moment as the --base-time given below, or the two searches start from
  // different points.
  const time_t base = 1767225600;  // 2026-01-01 00:00:00 UTC, a Thursday
  for (const char* expr : exprs) {
    auto spec = ParseCron(expr);
    ASSERT_TRUE(spec) << expr;
    // TZ=UTC makes the tool print its elapse in UTC, the zone nextMatch formats in.
    sys::Captured out = sys::Output("env", {"TZ=UTC", "systemd-analyze", "calendar",
                                            "--base-time=2026-01-01 00:00:00 UTC", spec->OnCalendar()});
    ASSERT_FALSE(out.err) << expr << ": " << spec->OnCalendar() << ": " << out.err.Message();
    EXPECT_NE(out.text.find("Next elapse: " + nextMatch(*spec, base)), std::string::npos)
        << expr << " as " << spec->OnCalendar() << ":\n" << out.text;
  }
}

// Days and months that meet only rarely, or never. systemd is asked about the calendar value the fields make
// (built here, since ParseCron refuses the ones that never run): the expression is refused exactly when
// systemd finds no elapse, or gives up looking.
TEST(ParseCron, RefusesExactlyWhatSystemdNeverRuns) {
  // The rows sit around the edge between rare and never: "29" in "2" runs in leap years, even when
  // limited to Mondays, "31" in "4,5" runs through May, and "31" in "2,4,6,9,11" can't run at all.
  struct Case {
    const char* days;
    const char* months;
    const char* weekdays;
  } cases[] = {
      {"29", "2", "*"},  {"29", "2", "1"},        {"30", "2", "*"},          {"31", "4", "*"},
      {"31", "4,5", "*"}, {"31", "2,4,6,9,11", "*"}, {"29-31", "2", "*"},    {"30,31", "2", "*"},
      {"31", "*/2", "*"}, {"30-31", "*/2", "1"},   {"31", "2-4", "*"},       {"31", "*", "*"},
  };
  for (const Case& c : cases) {
    const std::string expr = base::Sprintf("0 0 %s %s %s", c.days, c.months, c.weekdays);
    // The lists are filled without ParseCron, so its folding of 7 into 0 doesn't happen here.
    // Weekday rows must keep to 0-6, the range OnCalendar can look up a name for.
    CronSpec fields{.Minutes = {0}, .Hours = {0}};
    fields.Days = *parseCronField(c.days, "day of month", 1, 31);
    // "*" has to leave the list empty, as ParseCron does.
    if (std::string_view(c.months) != "*") fields.Months = *parseCronField(c.months, "month", 1, 12);
    if (std::string_view(c.weekdays) != "*") fields.Weekdays = *parseCronField(c.weekdays, "day of week", 0, 7);
    sys::Captured out = sys::Output("env", {"TZ=UTC", "systemd-analyze", "calendar",
                                            "--base-time=2026-01-01 00:00:00 UTC", fields.OnCalendar()});
    // A failed command counts as "does not run", just like an explicit "never".
    const bool systemdRuns = !out.err && out.text.find("Next elapse: never") == std::string::npos;
    auto spec = ParseCron(expr);
    EXPECT_EQ(bool(spec), systemdRuns) << expr << " as " << fields.OnCalendar() << ":\n"
                                       << out.text << (spec ? "" : spec.error().Message());
    if (spec) {
      // For accepted rows the value built by hand must equal the parser's, which shows that
      // systemd was asked about the same schedule.
      EXPECT_EQ(spec->OnCalendar(), fields.OnCalendar()) << expr;
    }
  }
}

}  // namespace
}  // namespace kelvra::userbackup
