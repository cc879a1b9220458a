#include "zone/master_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "sys/run.hpp"
#include "testsupport/testsupport.hpp"
#include "textfmt/text.hpp"
#include "zone/zone_import.hpp"

namespace kelvra::zone {
namespace {

using namespace std::string_literals;

// Three lines every file of the corpus may begin with; its own lines then start at line 4.
const std::string kHead =
    "$TTL 300\n"
    "@ IN SOA ns1.example.net. host.example.net. 1 7200 3600 1209600 300\n"
    "@ IN NS ns1.example.net.\n";
const std::string kBareSOA = "@ IN SOA ns1.example.net. host.example.net. 1 7200 3600 1209600 300\n";
const std::string kLabel63(63, 'a'), kLabel64(64, 'a'), kLabel60(60, 'b');

// A record line as BIND's canonical dump spells it, whitespace between the
// fields made one space, lower case: "www.example.com. 300 in a 192.0.2.1".
std::string canonical(std::string_view line) {
  std::vector<std::string> f = textfmt::fields(line);
  std::string out;
  for (size_t i = 0; i < f.size(); i++) out += (i ? " " : "") + f[i];
  return base::ascii::ToLower(out);
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// BIND's loader over the file: its records as canonical lines, or nothing
// with accepted false.
std::vector<std::string> bindReads(const std::string& path, bool& accepted) {
  sys::Captured out = sys::Output(
      "named-compilezone", {"-q", "-i", "none", "-k", "ignore", "-n", "ignore", "-o", "-", "example.com", path});
  accepted = !out.err;
  std::vector<std::string> lines;
  for (size_t start = 0; accepted && start < out.text.size();) {
    size_t nl = std::min(out.text.find('\n', start), out.text.size());
    std::string_view l = std::string_view(out.text).substr(start, nl - start);
    if (!base::ascii::TrimSpace(l).empty()) lines.push_back(canonical(l));
    start = nl + 1;
  }
  return sorted(lines);
}

// The corpus: each file read by the import and by named-compilezone. Where
// BIND takes the file, both give the same records; where it refuses, the
// import refuses too, naming the line and the reason.
TEST(MasterText, ReadsTheCorpusAsBindDoes) {
  struct Case {
    const char* name;
    std::string text;
    std::string refused;  // empty: BIND and the import take it; else "<line>: <reason>" of the import
  } cases[] = {
      {"lower-case $origin", kHead + "$origin sub.example.com.\nwww A 192.0.2.2\n", ""},
      {"lower-case $ttl", kHead + "$ttl 600\nwww A 192.0.2.2\n", ""},
      {"relative $ORIGIN", kHead + "$ORIGIN sub\nwww A 192.0.2.1\n@ TXT \"at sub\"\n", ""},
      {"class before TTL", kHead + "www IN 300 AAAA 2001:db8::1\nftp 60 IN A 192.0.2.3\n", ""},
      {"lower-case class and type", kHead + "www in a 192.0.2.1\n", ""},
      {"unquoted CAA value", kHead + "@ CAA 0 issue ca.example.net\n@ CAA 128 iodef mailto:ops@example.net\n", ""},
      {"TTL in units", kHead + "www 1W2d3H4m5S A 192.0.2.1\n", ""},
      {"TTL of 2^31 reads as 0", kHead + "www 2147483648 A 192.0.2.1\nftp 2147483647 A 192.0.2.2\n", ""},
      {"largest TTL reads as 0", kHead + "www 4294967295 A 192.0.2.1\n", ""},
      {"no $TTL: the SOA minimum", kBareSOA + "@ IN NS ns1.example.net.\nwww A 192.0.2.1\n", ""},
      {"no $TTL: the last TTL stated",
       "@ 600 " + kBareSOA.substr(2) + "@ NS ns1.example.net.\nwww A 192.0.2.1\nftp 60 A 192.0.2.3\nx A 192.0.2.4\n",
       ""},
      {"parentheses and comments over lines", kHead + "www ( 300 ; the TTL\n  A\n  192.0.2.9 ) ; done\n", ""},
      {"backslash-newline in a quoted string", kHead + "www TXT \"a\\\nb\"\n", ""},
      {"raw NUL in a quoted string", kHead + "www TXT \"a\0b\"\n"s, ""},
      {"escapes in strings", kHead + "www TXT \"a\\\"b\" c\\;d \"e;f\"\n", ""},
      {"generic data", kHead + "www TYPE65534 \\# 2 ab00\nftp TYPE65534 \\# 3 ( ab 00\n ff )\n", ""},
      {"escaped dot in a label", kHead + "w\\.x A 192.0.2.1\nw\\046y A 192.0.2.2\n", ""},
      {"label of 63 octets", kHead + kLabel63 + " A 192.0.2.1\n", ""},
      {"label of 64 octets", kHead + kLabel64 + " A 192.0.2.1\nftp A 192.0.2.2\n",
       "4: label longer than 63 octets in \"" + kLabel64 + "\""},
      {"name over 255 octets", kHead + kLabel60 + "." + kLabel60 + "." + kLabel60 + "." + kLabel60 + " A 192.0.2.1\n",
       "4: name longer than 255 octets: \"" + kLabel60 + "." + kLabel60 + "." + kLabel60 + "." + kLabel60 +
           ".example.com.\""},
      {"empty label", kHead + "x..y A 192.0.2.1\n", "4: empty label in \"x..y\""},
      {"TTL 1x", kHead + "www 1x A 192.0.2.1\n", "4: bad TTL \"1x\""},
      {"TTL 0x10", kHead + "www 0x10 A 192.0.2.1\n", "4: bad TTL \"0x10\""},
      {"TTL over 2^32 - 1", kHead + "www 4294967296 A 192.0.2.1\n", "4: bad TTL \"4294967296\""},
      {"$TTL 1h30", kHead + "$TTL 1h30\n", "4: bad TTL \"1h30\" in $TTL"},
      {"$TTL abc", kHead + "$TTL abc\nwww A 192.0.2.1\n", "4: bad TTL \"abc\" in $TTL"},
      {"unknown directive", kHead + "$FOO bar\nwww A 192.0.2.1\n", "4: unknown directive $FOO"},
      {"CAA flags 256", kHead + "@ CAA 256 issue \"ca.example.net\"\n",
       "4: CAA flags \"256\" are not a number from 0 to 255"},
      {"generic data not hex", kHead + "www TYPE65534 \\# 2 zz00\n", "4: bad hex in generic data \"zz00\""},
      {"generic data shorter than its length", kHead + "www TYPE65534 \\# 3 ab00\n",
       "4: generic data says 3 octets and holds 2"},
      {"class CH", kHead + "www CH A 192.0.2.1\n", "4: class CH is not IN"},
      {"class given twice", kHead + "www IN IN A 192.0.2.1\n", "4: unknown record type \"IN\""},
      {"two TTLs", kHead + "www 300 IN 600 A 192.0.2.1\n", "4: unknown record type \"600\""},
      {"unterminated quote", kHead + "www TXT \"abc\nftp A 192.0.2.2\n", "4: unbalanced quotes"},
      {"parenthesis left open", kHead + "www TXT ( \"abc\"\nftp A 192.0.2.2\n", "4: unbalanced parentheses"},
      {"parenthesis never opened", kHead + "www TXT \"abc\" )\n", "4: unbalanced parentheses"},
      {"empty label in the data", kHead + "www CNAME a.b..c.\n", "4: "},
      {"long label in the data", kHead + "www CNAME " + kLabel64 + "\n", "4: "},
  };
  kelvra::testing::TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/example.com.zone";
    kelvra::testing::WriteFile(path, c.text);
    bool bindTakes = false;
    std::vector<std::string> theirs = bindReads(path, bindTakes);
    EXPECT_EQ(bindTakes, c.refused.empty()) << c.name << ": named-compilezone disagrees with the case";
    auto ours = readZoneText(c.text, "example.com", "f");
    if (!c.refused.empty()) {
      ASSERT_FALSE(ours) << c.name << ": taken";
      EXPECT_TRUE(ours.error().Message().starts_with("f:" + c.refused)) << c.name << ": " << ours.error().Message();
      continue;
    }
    ASSERT_TRUE(ours) << c.name << ": " << ours.error().Message();
    std::vector<std::string> lines;
    for (const dns::DNSRR& rr : *ours) lines.push_back(canonical(presentationLine(rr)));
    EXPECT_EQ(sorted(lines), theirs) << c.name;
  }
}

// What BIND would take but the import refuses, or takes where BIND refuses, each for its reason.
TEST(MasterText, WhereTheImportDiffersFromBind) {
  // $GENERATE would make records the import cannot show the operator one by one.
  auto gen = readZoneText(kHead + "$generate 1-2 h$ A 192.0.2.$\n", "example.com", "f");
  ASSERT_FALSE(gen);
  EXPECT_EQ(gen.error().Message(), "f:4: $GENERATE is not supported");
  // A record with no TTL to inherit (an export without SOA or $TTL): BIND refuses the file, the import keeps
  // the record at an hour.
  auto bare = readZoneText("www A 192.0.2.1\n", "example.com", "f");
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ(presentationLine(bare->at(0)), "www.example.com.\t3600\tIN\tA\t192.0.2.1");
}

TEST(MasterText, TTLForms) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"0", true, 0},          {"300", true, 300},     {"1w", true, 604800},        {"1W2d", true, 777600},
      {"1h30m", true, 5400},   {"4294967295", true, 4294967295u}, {"4294967296", false, 0}, {"1h30", false, 0},
      {"h", false, 0},         {"1hh", false, 0},      {"", false, 0},              {"-1", false, 0},
      {"1x", false, 0},        {"0x10", false, 0},     {"+5", false, 0},            {"700000w", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t v = 7;
    EXPECT_EQ(parseMasterTTL(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace kelvra::zone
