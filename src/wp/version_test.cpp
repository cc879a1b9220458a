// WordPress version order and the range test, as one table of cases.
#include "wp/version.hpp"

#include <gtest/gtest.h>

namespace kelvra::wp {
namespace {

using Parts = std::vector<std::string>;

// When one version runs out of parts, the kind of the next part decides, not its value: "6.4.0" is
// newer than "6.4" because "0" is a number, while "6.4-RC1" is older because "rc" ranks below
// numbers. "6.4.0" and "6.4.00" have equally many parts and compare by value, hence 0.
TEST(WPVersion, Compare) {
  struct Case {
    const char *a, *b;
    int want;
  };
  // A result of 0 does not mean equal texts: "foo" and "bar" both have form order 0 and so tie.
  const Case cases[] = {
      {"6.4", "6.4.1", -1},
      {"6.4.10", "6.4.9", 1},
      {"6.4-RC1", "6.4rc1", 0},
      {"6.4rc1", "6.4.rc.1", 0},
      {"6.4-RC1", "6.4", -1},
      {"6.4-beta2", "6.4-rc1", -1},
      {"6.4-alpha", "6.4-beta", -1},
      {"6.4-dev", "6.4-alpha", -1},
      {"6.4", "6.4.0", -1},
      {"6.4-pl1", "6.4", 1},
      {"06.4", "6.4", 0},
      {"6.4.0", "6.4.00", 0},
      {"1.0a", "1.0alpha", 0},
      {"1.0p", "1.0pl", 0},
      {"1.0foo", "1.0bar", 0},
      {"1.0foo", "1.0", -1},
      {"1.0foo", "1.0dev", -1},
      {"1.0ab", "1.0dev", -1},  // "ab" is a word of its own, not alpha
      {"", "0.1", -1},
      {"", "", 0},
      {"  6.4\t", "6.4", 0},
      {"6.4..-_+1", "6.4.1", 0},
      {"123456789012345678901234567890", "123456789012345678901234567889", 1},
      {"1.0-β", "1.0-b", -1},  // a Greek beta is another word
      {"1.0\u00a0", "1.0", 0},  // a no-break space is trimmed like a blank
  };
  // Each pair is also compared the other way round, so a rule that looks at one side only cannot
  // pass.
  for (const Case& c : cases) {
    EXPECT_EQ(wpVersionCompare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(wpVersionCompare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(WPVersion, InRange) {
  struct Case {
    const char* v;
    const char* from;
    bool fromInc;
    const char* to;
    bool toInc;
    bool want;
  };
  // An open bound ignores its inclusive flag, as "99" between two exclusive "*" shows. A blank
  // version is refused before the bounds are looked at, so even two open ones do not admit it.
  // "2.0.1" is outside an inclusive "2.0" because its extra number makes it newer.
  const Case cases[] = {
      {"1.0", "1.0", true, "2.0", false, true},
      {"1.9.9", "1.0", true, "2.0", false, true},
      {"2.0", "1.0", true, "2.0", false, false},
      {"2.0", "1.0", true, "2.0", true, true},
      {"2.0.1", "1.0", true, "2.0", true, false},
      {"1.0", "1.0", false, "2.0", false, false},
      {"0.9", "1.0", true, "2.0", false, false},
      {"1.0", "", false, "", false, true},
      {"99", "*", false, "*", false, true},
      {"0.1", " ", false, "2.0", false, true},
      {"", "", false, "", false, false},
      {"   ", "*", false, "*", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wpVersionInRange(c.v, c.from, c.fromInc, c.to, c.toInc), c.want)
        << c.v << " in " << c.from << (c.fromInc ? "]" : ")") << " .. " << c.to << (c.toInc ? "]" : ")");
}

TEST(WPVersion, PartsAreCharactersNotBytes) {
  EXPECT_EQ(wpCanonicalVersion(" 6.4-RC1 "), (Parts{"6", "4", "RC", "1"}));
  EXPECT_EQ(wpCanonicalVersion("1.0..2"), (Parts{"1", "0", "2"}));
  // A character of several bytes stays whole in its word; an invalid byte
  // reads as U+FFFD.
  EXPECT_EQ(wpCanonicalVersion("2.1é3"), (Parts{"2", "1", "é", "3"}));
  // The literal is split because a hex escape takes every hex digit that follows: "\xff1" would be
  // one escape too large for a char.
  EXPECT_EQ(wpCanonicalVersion("2\xff" "1"), (Parts{"2", "\uFFFD", "1"}));
  EXPECT_EQ(wpCanonicalVersion(""), Parts{});
  EXPECT_EQ(wpFormOrder("RC"), 4);
  EXPECT_EQ(wpFormOrder("Beta"), 3);
  EXPECT_EQ(wpFormOrder(""), 0);
  EXPECT_EQ(wpCompareNumeric("007", "7"), 0);
  // With leading zeros gone, the longer run is the larger number; comparing as text would put "9"
  // above "10".
  EXPECT_EQ(wpCompareNumeric("10", "9"), 1);
  EXPECT_EQ(wpComparePart("dev", "1"), -1);
  EXPECT_EQ(wpComparePart("pl", "1"), 1);
}

}  // namespace
}  // namespace kelvra::wp
