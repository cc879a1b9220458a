/*
 * Compares the time type with literal texts and numbers: calendar fields, formatting, parsing and
 * its error texts, local zones, arithmetic and the codec descriptor. Larger sets of cases run from
 * tables, with the input added to most failure messages. Where the expected text depends on the
 * local zone, the test first creates a guard object that sets TZ and puts the old value back when
 * the test ends.
 */
#include "base/time.hpp"
#include "base/time_append.hpp"

#include "base/fmt.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace kelvra::base {
namespace {

// Runs a test under a fixed local zone (POSIX TZ strings need no tzdata).
class ScopedTZ {
 public:
  // TZ belongs to the whole process, so two of these objects must not be alive in different
  // threads at once.
  explicit ScopedTZ(const char* tz) {
    // The value is copied because the pointer from getenv may stop being valid once setenv
    // replaces the variable.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; localtime_r is not required to do that by itself.
    tzset();
  }
  ~ScopedTZ() {
    // An unset TZ and an empty one can select different zones, so a variable that was not set is
    // removed again.
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

constexpr int64_t k20240102 = 1704207845;  // 2024-01-02T15:04:05Z

TEST(Time, ZeroTime) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(z.RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(z.RFC3339Nano(), "0001-01-01T00:00:00Z");
  // 719162 days of 86400 seconds lie between 0001-01-01 and 1970-01-01.
  EXPECT_EQ(z.Unix(), -62135596800);
  EXPECT_EQ(z.Year(), 1);
  EXPECT_EQ(z.Month(), 1);
  EXPECT_EQ(z.Day(), 1);
  EXPECT_EQ(z.Weekday(), 1);  // a Monday
  EXPECT_TRUE(Time::Unix(-62135596800).IsZero());
  EXPECT_FALSE(Time::Unix(0).IsZero());
}

TEST(Time, CalendarFields) {
  // 2000-02-29 exists because 2000 is divisible by 400. The getters work from seconds since year
  // 1, which are positive in all these rows; the text table below adds instants before the zero
  // time.
  const struct {
    int64_t unix;
    int y, mo, d, h, mi, s, wd;
  } cases[] = {
      {0, 1970, 1, 1, 0, 0, 0, 4},
      {-1, 1969, 12, 31, 23, 59, 59, 3},
      {951782400, 2000, 2, 29, 0, 0, 0, 2},
      {k20240102, 2024, 1, 2, 15, 4, 5, 2},
      {253402300799, 9999, 12, 31, 23, 59, 59, 5},
      {-30610224000, 1000, 1, 1, 0, 0, 0, 3},
  };
  for (auto& c : cases) {
    Time t = Time::Unix(c.unix);
    EXPECT_EQ(t.Year(), c.y) << c.unix;
    EXPECT_EQ(t.Month(), c.mo) << c.unix;
    EXPECT_EQ(t.Day(), c.d) << c.unix;
    EXPECT_EQ(t.Hour(), c.h) << c.unix;
    EXPECT_EQ(t.Minute(), c.mi) << c.unix;
    EXPECT_EQ(t.Second(), c.s) << c.unix;
    EXPECT_EQ(t.Weekday(), c.wd) << c.unix;
    EXPECT_EQ(t.Unix(), c.unix);
  }
  // The texts, which work the fields out in one step, agree with them; years
  // beyond four digits and before year 1 are written as Go writes them.
  const struct {
    int64_t unix;
    std::string_view nano;
  } texts[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
      {-62135596801, "0000-12-31T23:59:59Z"},
      {-62198755200, "-0001-01-01T00:00:00Z"},
  };
  // The last row lies 731 days before the zero time, as year 0 is a leap year of 366 days and year
  // -1 has 365.
  for (auto& c : texts) {
    EXPECT_EQ(Time::Unix(c.unix).RFC3339Nano(), c.nano) << c.unix;
    std::string out = "at ";
    AppendRFC3339Nano(out, Time::Unix(c.unix, 120));
    // The expected texts end in Z, so the fraction is inserted before the last character. The "at
    // " in front shows that appending keeps what the buffer already held.
    EXPECT_EQ(out, "at " + std::string(c.nano).insert(c.nano.size() - 1, ".00000012")) << c.unix;
  }
  // The offset is -19800 seconds, so 15:04:05 UTC reads 09:34:05 in that zone.
  EXPECT_EQ(Time::Unix(k20240102).In(-(5 * 3600 + 30 * 60), "").RFC3339Nano(), "2024-01-02T09:34:05-05:30");

  // One nanosecond before the epoch is second -1 plus 999999999 nanoseconds, and UnixNano() has to
  // join them to -1 again.
  Time t = Time::UnixNano(-1);
  EXPECT_EQ(t.Unix(), -1);
  EXPECT_EQ(t.Nanosecond(), 999999999);
  EXPECT_EQ(t.UnixNano(), -1);
}

TEST(Time, Formats) {
  Time t = Time::Unix(k20240102, 500000000);
  EXPECT_EQ(t.String(), "2024-01-02 15:04:05.5 +0000 UTC");
  EXPECT_EQ(t.RFC3339(), "2024-01-02T15:04:05Z");
  EXPECT_EQ(t.RFC3339Nano(), "2024-01-02T15:04:05.5Z");
  // 120 ns needs its leading zeros kept and its trailing zero cut.
  Time u = Time::Unix(k20240102, 120);
  EXPECT_EQ(u.RFC3339Nano(), "2024-01-02T15:04:05.00000012Z");
  EXPECT_EQ(u.String(), "2024-01-02 15:04:05.00000012 +0000 UTC");
}

TEST(Time, ParseRoundTrips) {
  // Fixes which names numeric offsets receive: +00:00 matches the local zone and takes "UTC",
  // while +01:00 matches nothing and prints its offset twice.
  ScopedTZ tz("UTC0");
  // The Unix second is the clock reading minus the offset, so +01:00 subtracts 3600 and -05:30
  // adds 19800. The ten-digit fraction keeps nine digits, and a comma is accepted but written back
  // as a dot.
  const struct {
    const char* in;
    int64_t unix;
    int nsec;
    const char* nano;
    const char* string;
  } cases[] = {
      {"2024-01-02T15:04:05Z", k20240102, 0, "2024-01-02T15:04:05Z", "2024-01-02 15:04:05 +0000 UTC"},
      {"2024-01-02T15:04:05.123456789+01:00", k20240102 - 3600, 123456789, "2024-01-02T15:04:05.123456789+01:00",
       "2024-01-02 15:04:05.123456789 +0100 +0100"},
      {"2024-01-02T15:04:05.1234567891-05:30", k20240102 + 19800, 123456789, "2024-01-02T15:04:05.123456789-05:30",
       "2024-01-02 15:04:05.123456789 -0530 -0530"},
      {"2024-02-29T23:59:59.000100Z", 1709251199, 100000, "2024-02-29T23:59:59.0001Z",
       "2024-02-29 23:59:59.0001 +0000 UTC"},
      {"2024-01-02T15:04:05,5Z", k20240102, 500000000, "2024-01-02T15:04:05.5Z", "2024-01-02 15:04:05.5 +0000 UTC"},
      // The local zone has this offset, so its name is taken.
      {"2024-01-02T15:04:05+00:00", k20240102, 0, "2024-01-02T15:04:05Z", "2024-01-02 15:04:05 +0000 UTC"},
      // Go's parser takes a one-digit hour.
      {"2024-01-02T5:04:05Z", k20240102 - 10 * 3600, 0, "2024-01-02T05:04:05Z", "2024-01-02 05:04:05 +0000 UTC"},
      {"0001-01-01T00:00:00Z", -62135596800, 0, "0001-01-01T00:00:00Z", "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->Unix(), c.unix) << c.in;
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.in;
    EXPECT_EQ(t->RFC3339Nano(), c.nano) << c.in;
    EXPECT_EQ(t->String(), c.string) << c.in;
    // Reading the output back must give the same instant and offset. The zone name is not compared
    // because the text does not carry it.
    auto back = ParseRFC3339(t->RFC3339Nano());
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->Equal(*t));
    EXPECT_EQ(back->OffsetSeconds(), t->OffsetSeconds());
  }
  auto z = ParseRFC3339("0001-01-01T00:00:00Z");
  EXPECT_TRUE(z->IsZero());
}

TEST(Time, ParseErrorsAsGo) {
  const std::string p = R"(parsing time )";
  const std::string as = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  // The quoted element is the text left at the failing step, so "2024" alone reports an empty text
  // where "-" was due. Range errors name the field and leave out the layout. Month, day, minute
  // and second need two digits, unlike the hour.
  const struct {
    const char* in;
    std::string want;
  } cases[] = {
      {"x", p + R"("x")" + as + R"("x" as "2006")"},
      {"", p + R"("")" + as + R"("" as "2006")"},
      {"20x4-01-02T15:04:05Z", p + R"("20x4-01-02T15:04:05Z")" + as + R"("20x4-01-02T15:04:05Z" as "2006")"},
      {"2024", p + R"("2024")" + as + R"("" as "-")"},
      {"2024-1-02T15:04:05Z", p + R"("2024-1-02T15:04:05Z")" + as + R"("1-02T15:04:05Z" as "01")"},
      {"2024-01-2T15:04:05Z", p + R"("2024-01-2T15:04:05Z")" + as + R"("2T15:04:05Z" as "02")"},
      {"2024-01-02 15:04:05Z", p + R"("2024-01-02 15:04:05Z")" + as + R"(" 15:04:05Z" as "T")"},
      {"2024-01-02Tx:04:05Z", p + R"("2024-01-02Tx:04:05Z")" + as + R"("x:04:05Z" as "15")"},
      {"2024-01-02T15:4:05Z", p + R"("2024-01-02T15:4:05Z")" + as + R"("4:05Z" as "04")"},
      {"2024-01-02T15:04:5Z", p + R"("2024-01-02T15:04:5Z")" + as + R"("5Z" as "05")"},
      {"2024-01-02T15:04:05", p + R"("2024-01-02T15:04:05")" + as + R"("" as "Z07:00")"},
      {"2024-01-02T15:04:05+0100", p + R"("2024-01-02T15:04:05+0100")" + as + R"("+0100" as "Z07:00")"},
      {"2024-01-02T15:04:05 01:00", p + R"("2024-01-02T15:04:05 01:00")" + as + R"(" 01:00" as "Z07:00")"},
      {"2024-13-02T15:04:05Z", p + R"("2024-13-02T15:04:05Z": month out of range)"},
      {"2024-00-02T15:04:05Z", p + R"("2024-00-02T15:04:05Z": month out of range)"},
      {"2023-02-29T15:04:05Z", p + R"("2023-02-29T15:04:05Z": day out of range)"},
      {"2024-01-00T15:04:05Z", p + R"("2024-01-00T15:04:05Z": day out of range)"},
      {"2024-01-02T24:04:05Z", p + R"("2024-01-02T24:04:05Z": hour out of range)"},
      {"2024-01-02T15:60:05Z", p + R"("2024-01-02T15:60:05Z": minute out of range)"},
      {"2024-01-02T15:04:60Z", p + R"("2024-01-02T15:04:60Z": second out of range)"},
      {"2024-01-02T15:04:05+25:00", p + R"("2024-01-02T15:04:05+25:00": time zone offset hour out of range)"},
      {"2024-01-02T15:04:05Zjunk", p + R"("2024-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2024-01-02T15:04:05.Z", p + R"("2024-01-02T15:04:05.Z")" + as + R"(".Z" as "Z07:00")"},
  };
  for (auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

TEST(Time, LocalZone) {
  // POSIX offsets count westward, so CET-1 is one hour ahead of UTC. Summer time runs from the
  // last Sunday of March to the last Sunday of October.
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  Time winter = Time::Unix(k20240102).Local();
  EXPECT_EQ(winter.OffsetSeconds(), 3600);
  EXPECT_EQ(winter.ZoneName(), "CET");
  EXPECT_EQ(winter.String(), "2024-01-02 16:04:05 +0100 CET");
  EXPECT_EQ(winter.RFC3339(), "2024-01-02T16:04:05+01:00");
  // UTC() changes the offset and name, not the instant, so the original clock reading comes back.
  EXPECT_EQ(winter.UTC().String(), "2024-01-02 15:04:05 +0000 UTC");
  Time summer = Time::Unix(1719792000).Local();  // 2024-07-01T00:00:00Z
  EXPECT_EQ(summer.String(), "2024-07-01 02:00:00 +0200 CEST");
  // A parsed offset the local zone has then takes the zone's name; others stay nameless.
  EXPECT_EQ(ParseRFC3339("2024-01-02T16:04:05+01:00")->String(), "2024-01-02 16:04:05 +0100 CET");
  // In July the zone is at +02:00, so +01:00 finds no match even though it is the zone's winter
  // offset.
  EXPECT_EQ(ParseRFC3339("2024-07-01T02:00:00+01:00")->String(), "2024-07-01 02:00:00 +0100 +0100");
  Time now = Time::Now();
  EXPECT_EQ(now.OffsetSeconds(), now.Local().OffsetSeconds());
  // The two clock readings can fall on either side of a second boundary, so a difference of one is
  // accepted.
  EXPECT_LT(std::abs(now.Unix() - ::time(nullptr)), 2);
}

TEST(Time, ArithmeticAndComparison) {
  Time t = Time::Unix(k20240102, 500000000);
  // .5 s plus .7 s passes a full second and exercises the carry in Add; the -600 ms case below
  // exercises the borrow.
  Time later = t.Add(Duration(90 * Duration::Minute + 700 * Duration::Millisecond));
  EXPECT_EQ(later.RFC3339Nano(), "2024-01-02T16:34:06.2Z");
  EXPECT_EQ(later.Sub(t).String(), "1h30m0.7s");
  EXPECT_EQ(t.Sub(later).String(), "-1h30m0.7s");
  EXPECT_EQ(t.Add(Duration(-600 * Duration::Millisecond)).RFC3339Nano(), "2024-01-02T15:04:04.9Z");
  EXPECT_TRUE(t.Before(later));
  EXPECT_TRUE(later.After(t));
  EXPECT_FALSE(t.After(t));
  auto other_zone = ParseRFC3339("2024-01-02T17:04:05.5+02:00");
  EXPECT_TRUE(other_zone->Equal(t));
  EXPECT_EQ(t.Truncate(Duration(Duration::Hour)).RFC3339Nano(), "2024-01-02T15:00:00Z");
  EXPECT_EQ(t.Truncate(Duration(Duration::Second)).RFC3339Nano(), "2024-01-02T15:04:05Z");
  EXPECT_TRUE(t.Truncate(Duration(0)).Equal(t));
  // Sub saturates instead of overflowing.
  EXPECT_EQ(Time().Sub(Time::Unix(0)).ns, INT64_MIN);
  EXPECT_EQ(Time::Unix(0).Sub(Time()).ns, INT64_MAX);
  // Chrono round trip.
  EXPECT_TRUE(Time::FromChrono(t.Chrono()).Equal(t));
}

TEST(Time, DescriptorCodecs) {
  const TypeDesc* d = TypeOf<Time>();
  EXPECT_EQ(d->name, "time.Time");
  EXPECT_EQ(d->kind, Kind::Record);
  EXPECT_TRUE(d->fields.empty());
  Time t = Time::Unix(k20240102, 250000000);
  EXPECT_EQ(d->to_string(&t), "2024-01-02 15:04:05.25 +0000 UTC");
  Node n = d->encode(&t, Format::JSON);
  EXPECT_EQ(n.kind, Node::Kind::String);
  EXPECT_EQ(n.text, "2024-01-02T15:04:05.25Z");
  EXPECT_FALSE(d->is_empty(&t));
  Time zero;
  // Even the zero time is not empty, so omitempty does not drop it.
  EXPECT_FALSE(d->is_empty(&zero));

  Time back;
  // The node was encoded for JSON and is decoded as YAML; for a String node the format makes no
  // difference to decode.
  ASSERT_TRUE(d->decode(&back, n, Format::YAML).has_value());
  EXPECT_TRUE(back.Equal(t));
  // back holds a non-zero time here, so a null that reset the value would be noticed.
  ASSERT_TRUE(d->decode(&back, Node::Null(), Format::JSON).has_value());
  EXPECT_TRUE(back.Equal(t));  // null changes nothing
  // A number node is refused before any parsing, while the text case below reaches the parser and
  // returns its message.
  auto bad = d->decode(&back, Node::Number("1"), Format::JSON);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "Time.UnmarshalJSON: input is not a JSON string");
  auto unparsable = d->decode(&back, Node::String("yesterday"), Format::JSON);
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_EQ(unparsable.error().Message(),
            R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")");
}

// Holds both types as fields, so the test also covers formatting them inside a record.
struct Stamped {
  Duration Took;
  Time At;
};
KV_RECORD(Stamped, KV_FIELD(Took, ""), KV_FIELD(At, ""));

TEST(Time, FormatsThroughSprintfAsGo) {
  Duration d(90 * Duration::Minute);
  Time t = Time::Unix(k20240102, 500000000);
  // %d prints the nanosecond count: 90 * 60 * 10^9 = 5400000000000.
  EXPECT_EQ(Sprintf("%v %s %d %q %T", d, d, d, d, d), "1h30m0s 1h30m0s 5400000000000 \"1h30m0s\" time.Duration");
  EXPECT_EQ(Sprintf("%v|%T", t, t), "2024-01-02 15:04:05.5 +0000 UTC|time.Time");
  EXPECT_EQ(Sprintf("%v", Stamped{d, t}), "{1h30m0s 2024-01-02 15:04:05.5 +0000 UTC}");
}

// A day name: four, two and two digits of a date that exists.
TEST(Time, ParseDay) {
  EXPECT_EQ(ParseDay("2024-02-29")->RFC3339(), "2024-02-29T00:00:00Z");
  // The first text has the right shape and fails because the date does not exist. The others fail
  // on length, on a sign in place of a digit, or on the separators.
  for (const char* bad : {"2023-02-29", "2024-2-29", "2024-02-29 ", "+024-02-29", "2024/02/29", "", "notes"})
    EXPECT_FALSE(ParseDay(bad).has_value()) << bad;
}

}  // namespace
}  // namespace kelvra::base
