/*
 * Checks the flag parser against the behaviour and texts of Go's flag package. Output is collected
 * through SetOutput, so the written text can be compared as well as the returned error, and number
 * reading is tested alone from a table of cases.
 */
#include "cli/flag.hpp"

#include <gtest/gtest.h>

namespace kelvra::cli {
namespace {

TEST(FlagSet, ParsesAsGoDoes) {
  FlagSet fs("ca init");
  std::string out;
  fs.SetOutput([&](std::string_view t) { out += t; });
  auto* host = fs.String("host", "", "CA `address`");
  auto* force = fs.Bool("force", false, "overwrite");
  auto* n = fs.Int("n", 3, "count");
  auto* wait = fs.Duration("wait", base::Duration(0), "how long");
  // Parsing ends at "word", so the undefined "-x" behind it is no error and stays in Args.
  ASSERT_FALSE(fs.Parse({"--host=h1", "-force", "-n", "0x1f", "--wait", "1m30s", "word", "-x"}));
  EXPECT_EQ(*host, "h1");
  EXPECT_TRUE(*force);
  EXPECT_EQ(*n, 31);
  EXPECT_EQ(wait->String(), "1m30s");
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"word", "-x"}));
  EXPECT_EQ(out, "");

  FlagSet again("x");
  again.SetOutput([](std::string_view) {});
  auto* f = again.Bool("force", true, "");
  // "--" itself is dropped, and "-n", though undefined, is left as a plain word.
  ASSERT_FALSE(again.Parse({"-force=false", "--", "-n"}));
  EXPECT_FALSE(*f);
  EXPECT_EQ(again.Args(), (std::vector<std::string>{"-n"}));
}

TEST(FlagSet, ErrorsPrintTheErrorAndTheUsage) {
  FlagSet fs("agent join");
  std::string out;
  fs.SetOutput([&](std::string_view t) { out += t; });
  fs.String("token", "", "join `token`");
  fs.Bool("v", false, "verbose");
  fs.Int("port", 8443, "listen port");
  fs.String("ca", "ca.example", "CA host");
  fs.Duration("wait", base::Duration(5 * base::Duration::Second), "how long\nto wait");
  base::Error err = fs.Parse({"--nope"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "flag provided but not defined: -nope");
  // Flags come in name order, not in order of definition. -token shows no default because its
  // default is empty, and the second line of the -wait usage is indented like the first.
  EXPECT_EQ(out,
            "flag provided but not defined: -nope\n"
            "Usage of agent join:\n"
            "  -ca string\n"
            "    \tCA host (default \"ca.example\")\n"
            "  -port int\n"
            "    \tlisten port (default 8443)\n"
            "  -token token\n"
            "    \tjoin token\n"
            "  -v\tverbose\n"
            "  -wait duration\n"
            "    \thow long\n"
            "    \tto wait (default 5s)\n");

  out.clear();
  err = fs.Parse({"-help"});
  EXPECT_TRUE(base::Is(err, ErrHelp()));
  EXPECT_TRUE(out.starts_with("Usage of agent join:\n"));

  int calls = 0;
  fs.Usage = [&] { calls++; };
  out.clear();
  // -port is the last word, so there is no value left to take. The counter shows that a Usage
  // function replaces the default usage but not the error line.
  EXPECT_EQ(fs.Parse({"-port"}).Message(), "flag needs an argument: -port");
  EXPECT_EQ(out, "flag needs an argument: -port\n");
  EXPECT_EQ(calls, 1);

  FlagSet quiet("q");
  quiet.Silence();
  quiet.Int("n", 0, "");
  // Silence stops the writing only; the error still comes back with its full text.
  EXPECT_EQ(quiet.Parse({"-n", "1__0"}).Message(), "invalid value \"1__0\" for flag -n: parse error");
}

TEST(ParseIntBase0, MatchesStrconv) {
  struct Case {
    std::string in;
    int64_t want;
    // Empty means that the input is valid and must give want; otherwise want is ignored.
    std::string err;
  } cases[] = {
      {"0", 0, ""},        {"010", 8, ""},      {"0x_1F", 31, ""},  {"0b101", 5, ""},
      {"0o17", 15, ""},    {"-1_000", -1000, ""}, {"+7", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},   {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"", 0, "parse error"}, {"0x", 0, "parse error"}, {"1_", 0, "parse error"}, {"08", 0, "parse error"},
      {"_1", 0, "parse error"}, {"-", 0, "parse error"},
  };
  for (const auto& c : cases) {
    auto r = ParseIntBase0(c.in);
    if (c.err.empty()) {
      // ASSERT leaves the test before a failed result would be dereferenced.
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err) << c.in;
    }
  }
}

}  // namespace
}  // namespace kelvra::cli
