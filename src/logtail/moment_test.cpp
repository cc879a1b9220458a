/*
 * Checks the moment forms, the windows and the query built from them. Fixed dates are compared
 * exactly, durations against a clock reading taken just before the call, and refusals by their
 * full error text.
 */
#include "logtail/moment.hpp"

#include <gtest/gtest.h>

#include "opreg/failure.hpp"
#include "testsupport/failure_text.hpp"

namespace kelvra::logtail {
namespace {

using kelvra::testing::said;

TEST(Moment, FourFormsAndWindows) {
  struct Fixed {
    std::string text, want;
  } fixed[] = {
      {"2026-08-12T00:00:00Z", "2026-08-12T00:00:00Z"},
      {"2026-08-12T02:00:00.25+02:00", "2026-08-12T00:00:00.25Z"},
      {"2026-08-12", "2026-08-12T00:00:00Z"},
      {"2026-08-12 10:00:00", "2026-08-12T10:00:00Z"},
  };
  for (const Fixed& f : fixed) {
    auto t = parseMoment(f.text);
    ASSERT_TRUE(t) << f.text;
    EXPECT_EQ(t->RFC3339Nano(), f.want);
  }
  struct Back {
    std::string text;
    int64_t seconds;
  } back[] = {{"2h", 7200}, {"-2h", 7200}, {"1.5d", 129600}, {"+3d", 259200}, {"-1h30m", 5400}, {"0", 0}, {"1e1d", 864000}};
  // parseMoment reads the clock a little later than this loop does, so the distance comes out
  // slightly short: "2h" gives 7199.99 seconds, which the division cuts to 7199. Hence the one
  // second of tolerance.
  for (const Back& b : back) {
    const base::Time before = base::Time::Now().UTC();
    auto t = parseMoment(b.text);
    ASSERT_TRUE(t) << b.text;
    const int64_t ago = before.Sub(*t).ns / base::Duration::Second;
    EXPECT_TRUE(ago == b.seconds || ago == b.seconds - 1) << b.text << " " << ago;
    EXPECT_EQ(t->ZoneName(), "UTC");
  }
  // Near misses: "2d3h" mixes days with hours, "2026-08-12 25:00:00" has no such hour, and the
  // empty text turns into a lone "-".
  for (const char* bad : {"+2h", "2d3h", "yesterday", "2026-13-01", "2026-08-12 25:00:00", "2026-08-12T10:00", "", "nand"})
    EXPECT_FALSE(parseMoment(bad)) << bad;
  EXPECT_EQ(parseWindow("-1.5d")->ns, -36 * base::Duration::Hour);
  EXPECT_EQ(parseWindow("2d")->ns, 48 * base::Duration::Hour);
  // A finite number, but far beyond what a duration can hold.
  EXPECT_FALSE(parseWindow("1e300d"));
}

TEST(Moment, QueryFromTexts) {
  auto q = logQuery(0, " 2026-08-12 ", "", " warn ", "  timeout ");
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(q->Lines, 300);
  EXPECT_EQ(q->Level, "warning");
  EXPECT_EQ(q->Grep, "timeout");
  EXPECT_EQ(q->Since.RFC3339(), "2026-08-12T00:00:00Z");
  EXPECT_TRUE(q->Until.IsZero());
  EXPECT_EQ(logQuery(9000, "", "", "", "")->Lines, 5000);
  EXPECT_EQ(logQuery(-4, "", "", "", "")->Lines, 300);
  // Levels may also be given as syslog numbers; 3 is error.
  EXPECT_EQ(logQuery(12, "", "", "3", "")->Level, "error");
  EXPECT_TRUE(logQuery(1, "2026-08-12", "2026-08-12", "", ""));  // equal bounds pass

  // The expected text is the failure's code, its field and its message, so each case also pins
  // which filter gets the blame.
  struct Refused {
    std::string since, until, level, want;
  } refused[] = {
      {"", "", "loud",
       R"(invalid_parameter/level: "loud" is not a level; the levels are emerg, alert, crit, error, warning, notice, info and debug)"},
      {"soon", "", "",
       "invalid_parameter/since: since is an RFC3339 moment (2026-08-12T00:00:00Z) or a duration back from now (-2h)"},
      {"", "+2h", "",
       "invalid_parameter/until: until is an RFC3339 moment (2026-08-12T00:00:00Z) or a duration back from now (-2h)"},
      {"2026-08-13", "2026-08-12", "", "invalid_parameter/until: until is before since"},
  };
  for (const Refused& r : refused) {
    auto got = logQuery(0, r.since, r.until, r.level, "");
    ASSERT_FALSE(got) << r.want;
    EXPECT_EQ(said(got.error()), r.want);
  }
}

}  // namespace
}  // namespace kelvra::logtail
