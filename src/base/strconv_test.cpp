/*
 * Pins the conversions to Go's exact output and error texts, mostly with tables of inputs and
 * expected results. Quoting is checked in both directions, as each quoted form is also read back
 * to its input. The parser tests compare whole messages and also match some errors by cause, and
 * the float tests cover parsing and formatting separately. Loops stream the input or expected
 * text, so a failure shows which row broke.
 */
#include "base/strconv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kelvra::base {
namespace {

TEST(Quote, GoStringLiterals) {
  // The last two columns differ only for printable runes outside ASCII. Invalid bytes and
  // unprintable runes, such as the no-break space U+00A0, are escaped the same way in both.
  struct {
    std::string_view in, quote, ascii;
  } cases[] = {
      {"", R"("")", R"("")"},
      {"plain text", R"("plain text")", R"("plain text")"},
      {"\a\b\f\n\r\t\v\\\"", R"("\a\b\f\n\r\t\v\\\"")", R"("\a\b\f\n\r\t\v\\\"")"},
      {"it's", R"("it's")", R"("it's")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")", R"("\x01\x1f\x7f")"},
      {"café — ☺", R"("café — ☺")", R"("caf\u00e9 \u2014 \u263a")"},
      {"\U0001F600", "\"\U0001F600\"", R"("\U0001f600")"},
      {"\xff\xfe", R"("\xff\xfe")", R"("\xff\xfe")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},  // an encoded surrogate is invalid
      {"\xc0\xaf", R"("\xc0\xaf")", R"("\xc0\xaf")"},              // an overlong form is invalid
      {"a\xe2\x82", R"("a\xe2\x82")", R"("a\xe2\x82")"},           // cut short
      {"\u00a0\u00ad\u200b\u2028\ufeff", R"("\u00a0\u00ad\u200b\u2028\ufeff")",
       R"("\u00a0\u00ad\u200b\u2028\ufeff")"},
      {"\u0085", R"("\u0085")", R"("\u0085")"},
      {"\uFFFD", "\"\uFFFD\"", R"("\ufffd")"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quote) << c.quote;
    EXPECT_EQ(QuoteToASCII(c.in), c.ascii) << c.ascii;
    // Reads back the Quote form only; the ASCII form is compared but not parsed.
    auto back = Unquote(c.quote);
    ASSERT_TRUE(back) << c.quote;
    // Invalid bytes are written as \x escapes, which read back as the bytes.
    EXPECT_EQ(*back, c.in) << c.quote;
  }
}

TEST(Quote, Runes) {
  EXPECT_EQ(QuoteRune('a'), "'a'");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), R"('"')");
  EXPECT_EQ(QuoteRune('\n'), R"('\n')");
  EXPECT_EQ(QuoteRune(U'☺'), "'☺'");
  // A surrogate and a value past U+10FFFF both turn into the replacement character itself, not its
  // escape.
  EXPECT_EQ(QuoteRune(0xD800), "'\uFFFD'");
  EXPECT_EQ(QuoteRune(0x110000), "'\uFFFD'");
  EXPECT_EQ(QuoteRuneToASCII(U'☺'), R"('\u263a')");
  EXPECT_TRUE(IsPrint(U'é'));
  EXPECT_TRUE(IsPrint(' '));
  // U+3000 is a space, and only U+0020 counts as a printable one; U+E000 is for private use.
  EXPECT_FALSE(IsPrint(0x3000));
  EXPECT_FALSE(IsPrint(0xE000));
  EXPECT_TRUE(CanBackquote("a\tb\"c"));
  EXPECT_FALSE(CanBackquote("a`b"));
  EXPECT_FALSE(CanBackquote("a\nb"));
  EXPECT_FALSE(CanBackquote("\xff"));
}

TEST(Unquote, Literals) {
  // The rows pair up near misses: each quote may stand bare inside the other kind but not escaped
  // there, and a single-quoted literal must hold exactly one rune. The raw byte 0xff reads as
  // U+FFFD, while an \x escape gives its byte unchanged.
  struct {
    std::string_view in;
    const char* want;  // nullptr: invalid syntax
  } cases[] = {
      {R"("a\tb")", "a\tb"},
      {R"("\u00e9\U0001F600\x41\101")", "é\U0001F600AA"},
      {R"("\'")", nullptr},
      {R"('\"')", nullptr},
      {R"("'")", "'"},
      {R"('"')", "\""},
      {R"('a')", "a"},
      {R"('é')", "é"},
      {R"('\n')", "\n"},
      {R"('ab')", nullptr},
      {R"('')", nullptr},
      {"`raw\\n\r`", "raw\\n"},
      {"`a`b`", nullptr},
      {"\"a\nb\"", nullptr},
      {R"("abc)", nullptr},
      {R"("\q")", nullptr},
      {R"("\ud800")", nullptr},
      {R"("\400")", nullptr},
      {R"("\x4")", nullptr},
      {R"(")", nullptr},
      {"abc", nullptr},
      {"\"\xff\"", "\uFFFD"},
  };
  for (auto& c : cases) {
    auto got = Unquote(c.in);
    if (c.want == nullptr) {
      // Stops the test on an unexpected success, since reading the error below would make no
      // sense.
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), "invalid syntax");
      // Matches by cause as well as by text, which is how callers can tell the failure.
      EXPECT_TRUE(Is(got.error(), ErrSyntax()));
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(ParseInt, GoSyntaxAndRange) {
  // When err is set, want is ignored. The 8-bit rows stand on both sides of each limit: 127 and
  // -128 pass, 128 and -129 fail. The row with twenty nines and an x expects a range error,
  // because the overflow is met before the x. Underscores, spaces and base prefixes are refused
  // here.
  struct {
    std::string_view in;
    int bits;
    int64_t want;
    const char* err;
  } cases[] = {
      {"42", 64, 42, nullptr},
      {"+7", 64, 7, nullptr},
      {"-9223372036854775808", 64, INT64_MIN, nullptr},
      {"9223372036854775807", 64, INT64_MAX, nullptr},
      {"9223372036854775808", 64, 0, R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"99999999999999999999x", 64, 0, R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      {"127", 8, 127, nullptr},
      {"128", 8, 0, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"-128", 8, -128, nullptr},
      {"-129", 8, 0, R"(strconv.ParseInt: parsing "-129": value out of range)"},
      {"", 64, 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", 64, 0, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"x", 64, 0, R"(strconv.ParseInt: parsing "x": invalid syntax)"},
      {"1_000", 64, 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {" 1", 64, 0, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"0x10", 64, 0, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"a\"b", 64, 0, R"(strconv.ParseInt: parsing "a\"b": invalid syntax)"},
  };
  for (auto& c : cases) {
    auto got = ParseInt(c.in, c.bits);
    if (c.err) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // Is has to look through the wrapping NumError to find the cause.
  EXPECT_TRUE(Is(ParseInt("999999999999999999999").error(), ErrRange()));
  EXPECT_TRUE(Is(ParseInt("y").error(), ErrSyntax()));
}

TEST(ParseUint, GoSyntaxAndRange) {
  // The largest 64-bit value passes and the next one fails, which exercises the overflow test at
  // its edge.
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseUint("18446744073709551616").error().Message(),
            R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)");
  EXPECT_EQ(ParseUint("256", 8).error().Message(), R"(strconv.ParseUint: parsing "256": value out of range)");
  EXPECT_EQ(*ParseUint("255", 8), 255u);
  EXPECT_EQ(ParseUint("-1").error().Message(), R"(strconv.ParseUint: parsing "-1": invalid syntax)");
  // Unlike ParseInt, no sign is accepted, not even a plus.
  EXPECT_EQ(ParseUint("+1").error().Message(), R"(strconv.ParseUint: parsing "+1": invalid syntax)");
}

TEST(ParseBool, GoWords) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  // Mixed case such as tRUE is refused because the words are matched exactly.
  for (auto bad : {"", "yes", "tRUE", "2"})
    EXPECT_EQ(ParseBool(bad).error().Message(),
              std::string("strconv.ParseBool: parsing \"") + bad + "\": invalid syntax");
}

TEST(ParseFloat, GoSyntax) {
  // Hexadecimal rows scale by powers of two: 0X1.8P1 is 1.5 × 2 = 3, and 0x1p-2 is 1 / 4. The row
  // 1e-400 is too small for a double and must give 0 without an error.
  struct {
    std::string_view in;
    double want;
  } ok[] = {{"1.5", 1.5},       {"-0.25", -0.25}, {".5", 0.5},   {"5.", 5},         {"1e3", 1000},
            {"+1E-2", 0.01},    {"0x1p-2", 0.25}, {"0X1.8P1", 3}, {"1e-400", 0},     {"007", 7},
            {"1_000.5", 1000.5}, {"0x_1p-2", 0.25}, {"1e1_0", 1e10}};
  for (auto& c : ok) {
    auto got = ParseFloat(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    // Exact equality is meant: the result must be the same double the compiler makes of the
    // literal.
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_EQ(*ParseFloat("inf"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(*ParseFloat("-Infinity"), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  // Negative zero compares equal to 0, so only the sign bit can show that the sign survived.
  EXPECT_TRUE(std::signbit(*ParseFloat("-0")));
  // Includes a NaN with a sign, a hexadecimal number without its p exponent, underscores not
  // between digits, and text left over after a valid start.
  for (auto bad : {"", "x", "1e", ".", "+nan", "nan(1)", "0x1", "1__0", "_1", "1_", "1_.5", " 1", "1 ", "e5", "--1", "infx"})
    EXPECT_EQ(ParseFloat(bad).error().Message(),
              std::string("strconv.ParseFloat: parsing ") + Quote(bad) + ": invalid syntax")
        << bad;
  EXPECT_EQ(ParseFloat("1e400").error().Message(), R"(strconv.ParseFloat: parsing "1e400": value out of range)");
}

TEST(FormatFloat, GoForms) {
  // Rows worth keeping when the table changes: 2.5 with no decimals gives 2, as ties go to even;
  // 0.0001 and 0.00001 straddle the switch to an exponent; and 0.1 at 32 bits must be shortened as
  // a float, since its widened double would need many more digits.
  struct {
    double f;
    char fmt;
    int prec, bits;
    std::string_view want;
  } cases[] = {
      {1.5, 'f', -1, 64, "1.5"},
      {1e21, 'f', -1, 64, "1000000000000000000000"},
      {1e-7, 'f', -1, 64, "0.0000001"},
      {1234567, 'f', 2, 64, "1234567.00"},
      {2.5, 'f', 0, 64, "2"},
      {-0.0, 'g', -1, 64, "-0"},
      {0, 'e', -1, 64, "0e+00"},
      {0.000001, 'e', -1, 64, "1e-06"},
      {1, 'e', 3, 64, "1.000e+00"},
      {1.5e300, 'E', 2, 64, "1.50E+300"},
      {123456789, 'g', -1, 64, "1.23456789e+08"},
      {123456, 'g', -1, 64, "123456"},
      {0.0001, 'g', -1, 64, "0.0001"},
      {0.00001, 'g', -1, 64, "1e-05"},
      {100, 'g', 2, 64, "1e+02"},
      {123456, 'g', 3, 64, "1.23e+05"},
      {3.14159, 'g', 3, 64, "3.14"},
      {1.5, 'g', 5, 64, "1.5"},
      {0, 'g', 3, 64, "0"},
      {0.1, 'g', -1, 32, "0.1"},
      {1.0 / 3, 'g', -1, 32, "0.33333334"},
      {1.0 / 3, 'g', -1, 64, "0.3333333333333333"},
      {1, 'b', -1, 64, "4503599627370496p-52"},
      {3, 'x', -1, 64, "0x1.8p+01"},
      {std::numeric_limits<double>::infinity(), 'g', -1, 64, "+Inf"},
      {-std::numeric_limits<double>::infinity(), 'f', 2, 64, "-Inf"},
      {std::nan(""), 'e', -1, 64, "NaN"},
  };
  // Prints only the expected text, so equal expectations in two rows are told apart by the actual
  // value.
  for (auto& c : cases) EXPECT_EQ(FormatFloat(c.f, c.fmt, c.prec, c.bits), c.want) << c.want;
}

}  // namespace
}  // namespace kelvra::base
