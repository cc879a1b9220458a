/*
 * Pins the parsers and value mappers to literal inputs and exact results, edge cases included.
 * Most value tests loop over a table of cases and stream the input into the failure message, so a
 * failing row can be told from the others. The tests share no fixture and can run in any order.
 */
#include "foreign/formats.hpp"

#include <gtest/gtest.h>

namespace kelvra::foreign {
namespace {

TEST(ParseDAConf, CommentsValuesAndLineEnds) {
  const StringTable got = parseDAConf(
      "# comment=ignored\r\n"
      "  name = value=with=equals  \r\n"
      "hash=a#b\n"
      "empty=\n"
      "=nokey\n"
      "noequals\n"
      "name=again\n");
  // "noequals" leaves no entry, "=nokey" lands under the empty key, and the second "name"
  // overwrites the first.
  const StringTable want{{"name", "again"}, {"hash", "a#b"}, {"empty", ""}, {"", "nokey"}};
  EXPECT_EQ(got, want);
}

TEST(ParseDAColonList, KeepsFurtherColons) {
  // "#x:y" has a separator but is still dropped, because comments are filtered before the line is
  // cut.
  const StringTable got = parseDAColonList("info: $6$salt$hash:1000:x \n#x:y\nbob:\n");
  const StringTable want{{"info", "$6$salt$hash:1000:x"}, {"bob", ""}};
  EXPECT_EQ(got, want);
}

TEST(ParseDAList, OrderDuplicatesAndLongLines) {
  EXPECT_EQ(parseDAList("b.example\r\n\n a.example \nb.example\n# x\n"),
            (std::vector<std::string>{"b.example", "a.example", "b.example"}));
  // A line over the longest ends the parse; what came before stays.
  const std::string longLine(kListLineMax + 1, 'x');
  // With the long line first there is nothing to keep, and "after" is never reached.
  EXPECT_TRUE(parseDAList(longLine + "\nafter\n").empty());
  EXPECT_EQ(parseDAList("first\n" + longLine + "\nafter\n"), std::vector<std::string>{"first"});
  // A line of exactly the limit is still accepted; only a longer one ends the walk.
  EXPECT_EQ(parseDAList(std::string(kListLineMax, 'y')).size(), 1u);
}

TEST(ParseDAConf, LongestLineIsFourMiB) {
  // The two bytes of "k=" are subtracted so that the line is exactly kConfLineMax long.
  const std::string ok = "k=" + std::string(kConfLineMax - 2, 'v');
  EXPECT_EQ(parseDAConf(ok + "\nz=1\n").size(), 2u);
  // One more "v" takes the line a byte over the limit, so both it and the later "z=1" are lost.
  EXPECT_EQ(parseDAConf("a=1\n" + ok + "v\nz=1\n"), (StringTable{{"a", "1"}}));
  // The encoded parser has its own, larger limit; only "a" comes before the line that exceeds it.
  EXPECT_EQ(parseDAEncodedLines("a=x=1\n" + std::string(kEncodedLineMax + 1, 'q') + "\nb=y=2\n").size(), 1u);
}

TEST(ParseDAEncodedLines, PiecesAndRepeats) {
  const auto got = parseDAEncodedLines(
      "a=x=1&y&z=2=3\n"
      "info=subject=Away&reply=back%20soon\n"
      "plain\n"
      "rep=k=1\n"
      "rep=j= 2 \n");
  // Five lines give three names: "plain" has no '=' and the two "rep" lines share one entry.
  ASSERT_EQ(got.size(), 3u);
  // The piece "y" has no '=' and is dropped, while "z" keeps everything after its first '='.
  EXPECT_EQ(got.at("a"), (StringTable{{"x", "1"}, {"z", "2=3"}}));
  EXPECT_EQ(got.at("info"), (StringTable{{"subject", "Away"}, {"reply", "back%20soon"}}));
  EXPECT_EQ(got.at("rep"), (StringTable{{"j", " 2"}}));  // the line is trimmed, the value inside it is not
}

TEST(ParseDAShadow, FindsTheHash) {
  // The "!locked" row shows that a user without a hash does not stop the search: the result comes
  // from the line after it.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"user:$6$salt$hash:19000:0:99999:7:::\n", "$6$salt$hash"},
      {"$2y$10$abc\n", "$2y$10$abc"},
      {"user:!locked\nother:$1$x$y\n", "$1$x$y"},
      {"user:plain\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDAShadow(c.in), c.want) << c.in;
}

TEST(ValueMapping, Flags) {
  for (const char* t : {"1", "on", " Yes ", "TRUE"}) EXPECT_TRUE(daBool(t)) << t;
  for (const char* t : {"", "2", "no", "off", "y"}) EXPECT_FALSE(daBool(t)) << t;
}

TEST(ValueMapping, Quotas) {
  // The twenty nines are all digits but exceed int64_t, so that row covers the overflow branch and
  // not the digit check.
  const struct {
    const char* in;
    int64_t want;
  } cases[] = {{"1024", 1024}, {" +7 ", 7}, {"Unlimited", 0}, {"UNLIMITED", 0}, {"", 0},
               {"-5", 0},      {"12MB", 0}, {"99999999999999999999", 0}, {"0", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(daQuotaMB(c.in), c.want) << c.in;
    EXPECT_EQ(daUnlimitedInt(c.in), c.want) << c.in;
  }
}

TEST(ValueMapping, PHPVersions) {
  // "4.4" and "10.1" fall just outside the accepted majors 5 to 9, while "1234" shows that dotless
  // values are not held to that range.
  const struct {
    const char* in;
    const char* want;  // nullptr: not recognised
  } cases[] = {{"7.4", "74"},  {"8.2.27", "82"}, {"8.01", "81"}, {"5.6", "56"},   {"9.0", "90"},
               {"8.10", "810"}, {"82", "82"},    {"1234", "1234"}, {" 8.3 ", "83"}, {"4.4", nullptr},
               {"10.1", nullptr}, {"8", nullptr},  {"8.", nullptr},  {"x.2", nullptr}, {"php8", nullptr},
               {"", nullptr}};
  for (const auto& c : cases) {
    const PHPSeries got = daPHPVersion(c.in);
    EXPECT_EQ(got.ok, c.want != nullptr) << c.in;
    // The guard keeps a null `want` from being compared with a std::string.
    if (c.want) {
      EXPECT_EQ(got.series, c.want) << c.in;
    }
  }
  // The first key is present but blank, so the second supplies the value, trimmed, ahead of
  // "php1_version".
  EXPECT_EQ(daDomainPHP({{"php1_select", " "}, {"php_select", " 8.1 "}, {"php1_version", "7.4"}}), "8.1");
  EXPECT_EQ(daDomainPHP({{"php1_version", "7.4"}}), "7.4");
  EXPECT_EQ(daDomainPHP({}), "");
}

TEST(ValueMapping, DovecotHashes) {
  // The refused rows cover a 13-character string, plain text, an unlisted "$3$" identifier and
  // empty input.
  const struct {
    const char* in;
    const char* want;  // nullptr: not recognised
  } cases[] = {
      {"{SHA512-CRYPT}$6$x$y", "{SHA512-CRYPT}$6$x$y"},
      {" $1$salt$h ", "{MD5-CRYPT}$1$salt$h"},
      {"$2a$10$h", "{BLF-CRYPT}$2a$10$h"},
      {"$2b$10$h", "{BLF-CRYPT}$2b$10$h"},
      {"$2y$10$h", "{BLF-CRYPT}$2y$10$h"},
      {"$5$s$h", "{SHA256-CRYPT}$5$s$h"},
      {"$6$s$h", "{SHA512-CRYPT}$6$s$h"},
      {"$y$j9T$s$h", "{CRYPT}$y$j9T$s$h"},
      {"$7$C6..../....$h", "{CRYPT}$7$C6..../....$h"},
      {"$argon2id$v=19$m=65536$s$h", "{ARGON2ID}$argon2id$v=19$m=65536$s$h"},
      {"$argon2i$v=19$m=65536$s$h", "{ARGON2I}$argon2i$v=19$m=65536$s$h"},
      {"abcdefghijklm", nullptr},
      {"secret", nullptr},
      {"$3$x", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const DovecotHash got = dovecotHash(c.in);
    EXPECT_EQ(got.ok, c.want != nullptr) << c.in;
    if (c.want) {
      EXPECT_EQ(got.hash, c.want) << c.in;
    }
  }
}

TEST(ValueMapping, HashShapes) {
  // "$$" has a second '$' but nothing before it, so it must not be reported as a form of its own.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {{"$argon2id$v=19$secret", "$argon2id$"}, {"$2y$10$secret", "$2y$"}, {"$6$salt$secret", "$6$"},
               {"abcdefghijklm", "traditional DES crypt"}, {"$$", "unrecognised"}, {"plain", "unrecognised"},
               {"  ", "empty"}};
  for (const auto& c : cases) EXPECT_EQ(hashShape(c.in), c.want) << c.in;
}

TEST(ValueMapping, PHPFallbackWarning) {
  const opreg::Message m = phpFallbackWarning("example.com", "74", "82");
  EXPECT_EQ(m.Key, "import.warn.phpFallback");
  EXPECT_EQ(m.Text, "example.com: PHP 74 is not installed; --php-fallback serves it on PHP 82 instead");
  EXPECT_EQ(m.Args, (std::map<std::string, std::string>{{"domain", "example.com"}, {"php", "74"}, {"fallback", "82"}}));
}

TEST(ValueMapping, ListHead) {
  const std::vector<std::string> five{"a", "b", "c", "d", "e"};
  EXPECT_EQ(listHead(five, 3), (std::vector<std::string>{"a", "b", "c", "and 2 more"}));
  // When n equals the size nothing is left out, so no "and 0 more" entry may appear.
  EXPECT_EQ(listHead(five, 5), five);
  EXPECT_EQ(listHead(five, 9), five);
}

}  // namespace
}  // namespace kelvra::foreign
