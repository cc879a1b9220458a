/*
 * Checks printing, parsing, parse errors and the type descriptor of Duration. The first three run
 * tables of input and expected result through one loop each, so a new case is just a new row. The
 * last feeds String's output back to ParseDuration, then reads, writes and copies a Duration
 * through the untyped pointers of its descriptor.
 */
#include "base/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kelvra::base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The rows sit on both sides of each change of unit, and the two limits show that the 2^63
// magnitude prints without overflow.
TEST(Duration, StringAsGo) {
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\u00b5s"},
      {Duration::Microsecond, "1\u00b5s"},
      {1500 * Duration::Microsecond, "1.5ms"},
      {2200 * Duration::Microsecond, "2.2ms"},
      {1500 * Duration::Millisecond, "1.5s"},
      {4 * Duration::Minute + 5 * Duration::Second, "4m5s"},
      {4 * Duration::Minute + 5001 * Duration::Millisecond, "4m5.001s"},
      {20 * Duration::Minute, "20m0s"},
      {Duration::Hour, "1h0m0s"},
      {90 * Duration::Minute, "1h30m0s"},
      {5 * Duration::Hour + 6 * Duration::Minute + 7001 * Duration::Millisecond, "5h6m7.001s"},
      {8 * Duration::Minute + 1, "8m0.000000001s"},
      {-(2 * Duration::Minute + 3500 * Duration::Millisecond), "-2m3.5s"},
      {-1, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  // The raw count is added to the message because a wrong text alone would not tell which row
  // failed.
  for (auto& c : cases) EXPECT_EQ(Duration(c.ns).String(), c.want) << c.ns;
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold, so that row fails if whole numbers
// ever go through floating point. The rows with 21 fraction digits have more than leading_fraction
// keeps, and show that dropping the rest leaves the result right.
TEST(Duration, ParseAsGo) {
  const struct {
    const char* in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5 * Duration::Second},
      {"-5s", -5 * Duration::Second},
      {"+5s", 5 * Duration::Second},
      {"5.6s", 5600 * Duration::Millisecond},
      {"5.s", 5 * Duration::Second},
      {".5s", 500 * Duration::Millisecond},
      {"1.004s", 1004 * Duration::Millisecond},
      {"100.00100s", 100001 * Duration::Millisecond},
      {"10ns", 10},
      {"11us", 11 * Duration::Microsecond},
      {"12\u00b5s", 12 * Duration::Microsecond},
      {"12\u03bcs", 12 * Duration::Microsecond},
      {"13ms", 13 * Duration::Millisecond},
      {"15m", 15 * Duration::Minute},
      {"16h", 16 * Duration::Hour},
      {"3h30m", 210 * Duration::Minute},
      {"10.5s4m", 4 * Duration::Minute + 10500 * Duration::Millisecond},
      {"-2m3.4s", -(2 * Duration::Minute + 3400 * Duration::Millisecond)},
      {"1h2m3s4ms5us6ns", Duration::Hour + 2 * Duration::Minute + 3 * Duration::Second + 4 * Duration::Millisecond +
                              5 * Duration::Microsecond + 6},
      {"0.3333333333333333333h", 20 * Duration::Minute},
      {"9007199254740993ns", (int64_t{1} << 53) + 1},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"0.100000000000000000000h", 6 * Duration::Minute},
      {"0.830103483285477580700h", 49 * Duration::Minute + 48 * Duration::Second + 372539827},
  };
  for (auto& c : cases) {
    auto d = ParseDuration(c.in);
    // Must stop the test on failure, as the next line dereferences the result.
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->ns, c.want) << c.in;
  }
}

// The rows near 2^63 fail at different checks: ...810ns before the last digit is multiplied in,
// 9223372036854776us at the division by the unit, and ...808ns at the final test for positive
// values. "\xff" "ff" is two literals so that the hex escape ends after two digits.
TEST(Duration, ParseErrorsAsGo) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"3\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "3\xc2\xb5")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
  };
  for (auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().Message(), c.want);
  }
}

TEST(Duration, RoundTripsAndDescribes) {
  // 999 is the last value printed in ns, Hour + 1 needs all nine fraction digits
  // ("1h0m0.000000001s"), and -1500000 takes a sign and a fraction through "-1.5ms".
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{999}, Duration::Hour + 1, kMax, kMin, int64_t{-1500000}}) {
    auto back = ParseDuration(Duration(ns).String());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->ns, ns);
  }
  const TypeDesc* t = TypeOf<Duration>();
  EXPECT_EQ(t->kind, Kind::Int);
  EXPECT_EQ(t->bits, 64);
  EXPECT_EQ(t->name, "time.Duration");
  Duration d(90 * Duration::Second);
  EXPECT_EQ(t->get_int(&d), 90 * Duration::Second);
  // Changes d itself through the pointer, which the text below and the copy after it both rely on.
  t->set_int(&d, Duration::Millisecond);
  EXPECT_EQ(t->to_string(&d), "1ms");
  // The object from create belongs to the test until destroy takes it back; copy takes the
  // destination first.
  void* p = t->create();
  t->copy(p, &d);
  EXPECT_EQ(static_cast<Duration*>(p)->ns, Duration::Millisecond);
  t->destroy(p);
}

}  // namespace
}  // namespace kelvra::base
