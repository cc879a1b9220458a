#include "textfmt/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/fmt.hpp"

namespace kelvra::textfmt {
namespace {

TEST(Text, HumanBytes) {
  struct {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},          {-5, "-5 B"},          {1023, "1023 B"},           {1024, "1.0 KiB"},
               {1536, "1.5 KiB"},   {1048576, "1.0 MiB"},  {1073741823, "1024.0 MiB"}, {1073741824, "1.0 GiB"},
               {int64_t(1) << 60, "1.0 EiB"}};
  for (auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

TEST(Text, HumanDuration) {
  struct {
    double s;
    const char* want;
  } cases[] = {{59.4, "59s"}, {0.5, "0s"}, {1.5, "2s"}, {60, "1m00s"}, {125, "2m05s"}, {3725, "1h02m"}, {36000, "10h00m"}};
  for (auto& c : cases) EXPECT_EQ(humanDuration(c.s), c.want) << c.s;
}

TEST(Text, NowRFC3339IsUTC) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  std::string s = nowRFC3339();
  unsetenv("TZ");
  tzset();
  ASSERT_EQ(s.size(), 20u) << s;
  EXPECT_EQ(s.back(), 'Z');
  EXPECT_EQ(s[10], 'T');
}

TEST(Text, Lines) {
  EXPECT_EQ(firstLine("a\nb"), "a");
  EXPECT_EQ(firstLine("abc"), "abc");
  EXPECT_EQ(firstLines("\n1\n2\n3\n4\n5\n", 3), "1\n2\n3\n  (…)");
  EXPECT_EQ(firstLines("1\n2\n3\n4\n5\n\n", 5), "1\n2\n3\n4\n5");
  EXPECT_EQ(lastLines("1\n2\n3\n\n\n", 2), "2\n3");
  EXPECT_EQ(lastLines("1\n2", 5), "1\n2");
  EXPECT_EQ(lastLines("1\n2", 0), "");
}

TEST(Text, ShortErr) {
  EXPECT_EQ(shortErr(base::New("\n\nboom\nmore text")), "boom");
  std::string long_line(300, 'x');
  EXPECT_EQ(shortErr(base::New(long_line + "\nrest")), std::string(240, 'x') + "…");
  EXPECT_EQ(shortErr(nullptr), "");
}

TEST(Text, ListsAndEscapes) {
  EXPECT_EQ(joinOr({"", ""}, "none"), "none");
  EXPECT_EQ(joinOr({"a", "", "b", " "}, "none"), "a, b,  ");
  EXPECT_EQ(splitList("a, ,b,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitList("").empty());
  EXPECT_EQ(stripANSI("\x1b[1;32mOK\x1b[0m"), "OK");
  EXPECT_EQ(stripANSI("\x1b[?25l"), "25l");
  EXPECT_EQ(stripANSI("a\x1b" "b\x1b[12"), "a\x1b" "b\x1b[12");
  EXPECT_EQ(TrimSpace(" \t x y \n"), "x y");
}

TEST(Text, HumanAgeWholeUnitsRoundedDown) {
  struct {
    int64_t ago;
    const char* want;
  } cases[] = {{59, "just now"},          {60, "1m ago"},          {59 * 60 + 59, "59m ago"}, {3600, "1h ago"},
               {47 * 3600 + 59 * 60, "47h ago"}, {48 * 3600, "2d ago"}, {-3600, "just now"}};
  for (auto& c : cases)
    EXPECT_EQ(humanAge(base::Time::Now().Add(base::Duration(-c.ago * base::Duration::Second))), c.want) << c.ago;
  EXPECT_EQ(humanAge(base::Time()), "never");
}

TEST(Text, EscapeControls) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text, ünïcode and \u2028", "plain text, ünïcode and \u2028"},
      {"lines\nand\ttabs stay", "lines\nand\ttabs stay"},
      {"\x1b]0;owned\x07title", "\\x1b]0;owned\\x07title"},
      {"\x1b[2J\x1b[1;31mred", "\\x1b[2J\\x1b[1;31mred"},
      {"back\rover", "back\\x0dover"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"\xc2\x9b" "2J c1 \xc2\xa0 nbsp", "\\u009b" "2J c1 \xc2\xa0 nbsp"},
      // Bytes that are not UTF-8: a cut sequence, a stray continuation byte,
      // an overlong form, a surrogate, and the UTF-16 byte-order mark.
      {"cut \xc2", "cut \\xc2"},
      {"a\x80" "b", "a\\x80b"},
      {"over\xc0\xaflong", "over\\xc0\\xaflong"},
      {"sur\xed\xa0\x80", "sur\\xed\\xa0\\x80"},
      {"\xff\xfe" "bom", "\\xff\\xfebom"},
      {"\xef\xbf\xbd stays", "\xef\xbf\xbd stays"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeControls(in), want) << in;
}

}  // namespace
}  // namespace kelvra::textfmt
