/*
 * Pins the exact results of the firewall helpers: address and lifetime parsing, sort orders, port
 * tokens and summaries, and where log lines go. The parsing tests run tables whose rows give an
 * input and either its value or its refusal, and they stream the input so a failure names its row.
 * Error texts are compared whole, so a reworded message in the parsers has to be changed here too.
 * An ASSERT inside a loop ends that test at the first row with the wrong outcome, while an EXPECT
 * lets the later rows run.
 */
#include "firewall/model.hpp"

#include <gtest/gtest.h>

#include "firewall/provider.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::firewall {
namespace {

TEST(ParseAddress, Table) {
  struct Case {
    const char* in;
    const char* want;  // canonical text, or the error
    // Not read on refused rows, where false is only a filler.
    bool v6;
    bool ok;
  } cases[] = {
      {"  2001:0DB8:0000:0000:0000:0000:0000:0001 ", "2001:db8::1", true, true},
      {"10.1.2.3/8", "10.0.0.0/8", false, true},
      {"192.0.2.77/24", "192.0.2.0/24", false, true},
      {"192.0.2.7", "192.0.2.7", false, true},
      {"::ffff:192.0.2.1", "192.0.2.1", false, true},
      {"2001:db8:1:2::77/48", "2001:db8:1::/48", true, true},
      {"::ffff:192.0.2.9/120", "::ffff:192.0.2.0/120", true, true},
      {"0.0.0.0/0", "0.0.0.0/0", false, true},
      {"", "name an address or a CIDR range", false, false},
      {" \t ", "name an address or a CIDR range", false, false},
      {"gateway", "\"gateway\" is not an IP address or CIDR range", false, false},
      {"192.0.2.1/33", "\"192.0.2.1/33\" is not an IP address or CIDR range", false, false},
      {"192.0.2.1/024", "\"192.0.2.1/024\" is not an IP address or CIDR range", false, false},
      {"192.0.2.1/", "\"192.0.2.1/\" is not an IP address or CIDR range", false, false},
      {"fe80::1%eth0", "\"fe80::1%eth0\" is not an IP address or CIDR range", false, false},
      {"01.2.3.4", "\"01.2.3.4\" is not an IP address or CIDR range", false, false},
      {"a\"b", "\"a\\\"b\" is not an IP address or CIDR range", false, false},
  };
  for (const auto& c : cases) {
    auto r = ParseAddress(c.in);
    if (!c.ok) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.want) << c.in;
      // A refused row stops here, since r then holds an error and no Address to read.
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->Text, c.want) << c.in;
    EXPECT_EQ(r->V6, c.v6) << c.in;
  }
}

TEST(Split, KeepsWrittenFormByFamily) {
  auto f = Split({" 192.0.2.1 ", "", "2001:DB8::/32", "gateway", "::ffff:198.51.100.1", "10.0.0.9/8"});
  EXPECT_EQ(f.V4, (std::vector<std::string>{"192.0.2.1", "::ffff:198.51.100.1", "10.0.0.9/8"}));
  EXPECT_EQ(f.V6, (std::vector<std::string>{"2001:DB8::/32"}));
  EXPECT_EQ(f.Bad, (std::vector<std::string>{"gateway"}));
}

TEST(Duration, PrintsAndParses) {
  // The last row carries one of each unit: 86400 + 3600 + 60 + 1 = 90061. Zero parts are left out,
  // as in 3630, which prints no minutes.
  struct {
    int64_t s;
    const char* text;
  } prints[] = {{-5, "0s"}, {0, "0s"}, {59, "59s"}, {3600, "1h"}, {900, "15m"}, {86400, "1d"}, {3630, "1h30s"},
                {90061, "1d1h1m1s"}};
  for (auto& p : prints) EXPECT_EQ(Duration(p.s), p.text) << p.s;

  // Units may repeat or come in any order: 1h1h is 7200 and 30m1d is 1800 + 86400 = 88200. Blanks
  // are trimmed at the ends only, so "1 h" is refused. The last row fills the total to the 64-bit
  // maximum with its first part, so one more second is what gets refused.
  struct {
    const char* in;
    // A negative marker cannot clash with a real result, because ParseDuration returns zero or
    // more.
    int64_t want;  // -1: refused
  } parses[] = {
      {"10M", 600},       {"  2h ", 7200},   {"7d", 604800},     {"90", 90},        {"1h30", 3630},
      {"1h1h", 7200},     {"30m1d", 88200},  {"", 0},            {"   ", 0},         {"s", -1},
      {"1.5h", -1},       {"1 h", -1},       {"-5m", -1},        {"+5m", -1},       {"0m", -1},
      {"0", -1},          {"0d0h", -1},      {"5w", -1},         {"h5", -1},        {"1hh", -1},
      {"9223372036854775807", 9223372036854775807}, {"9223372036854775808", -1},
      {"106751991167301d", -1},              {"9223372036854775807s1s", -1},
  };
  for (auto& p : parses) {
    auto r = ParseDuration(p.in);
    if (p.want < 0) {
      ASSERT_FALSE(r) << p.in;
      // The message quotes the text after trimming and lower-casing. The refused rows have no
      // outer blanks, so lower-casing alone rebuilds it.
      std::string lowered = p.in;
      for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(r.error().Message(), "\"" + lowered + "\" is not a lifetime \xE2\x80\x94 try 10m, 2h or 7d") << p.in;
    } else {
      ASSERT_TRUE(r) << p.in << ": " << r.error().Message();
      EXPECT_EQ(*r, p.want) << p.in;
    }
  }
  EXPECT_EQ(ParseDuration(" 1H ").value(), 3600);
  EXPECT_EQ(ParseDuration("X").error().Message(), "\"x\" is not a lifetime \xE2\x80\x94 try 10m, 2h or 7d");
}

TEST(Sort, StableOrderings) {
  std::vector<Entry> entries = {{"198.51.100.7", "b"}, {"192.0.2.0/24", "a"}, {"198.51.100.7", "c"}};
  auto sorted = SortEntries(entries);
  EXPECT_EQ(sorted[0].Address, "192.0.2.0/24");
  EXPECT_EQ(sorted[1].Comment, "b");
  EXPECT_EQ(sorted[2].Comment, "c");
  EXPECT_EQ(entries[0].Address, "198.51.100.7");  // input untouched

  std::vector<Temp> temp = {{"192.0.2.9", false, 3600, "x"}, {"192.0.2.8", true, 60, ""}, {"192.0.2.2", true, 3600, ""},
                            {"192.0.2.9", true, 3600, "y"}};
  auto t = SortTemp(temp);
  EXPECT_EQ(t[0].Seconds, 60);
  EXPECT_EQ(t[1].Address, "192.0.2.2");
  EXPECT_EQ(t[2].Comment, "x");
  EXPECT_EQ(t[3].Comment, "y");
}

TEST(LocalDoor, UIDSetAndCountries) {
  // Id 0 is an ordinary member of the set and must not be dropped as if it were empty.
  EXPECT_EQ((LocalDoor{"127.0.0.143", {0, 998}, ""}).UIDSet(), "0, 998");
  EXPECT_EQ(LocalDoor{}.UIDSet(), "");
  Desired d;
  EXPECT_FALSE(CountryBlocking(d));
  d.Countries.push_back({"cn", "/a", "/b"});
  EXPECT_TRUE(CountryBlocking(d));
}

TEST(PortTokens, Table) {
  std::vector<Port> ports = {
      {"web", "TCP", "80, 443", {}},
      {"ssh", "tcp", "22", {"192.0.2.1", " 198.51.100.0/24 ", ""}},
  };
  // The tokens follow the port number, not the input order, so 22 precedes 80 although web is
  // listed first. The blank source adds no token, and TCP comes out in lower case.
  EXPECT_EQ(PortTokens(ports), (std::vector<std::string>{"22/tcp from 192.0.2.1", "22/tcp from 198.51.100.0/24",
                                                         "80/tcp", "443/tcp"}));
  // The same token from two ports once; an empty protocol is tcp; blank-only sources open nothing.
  std::vector<Port> twice = {{"a", "", "25", {}}, {"b", "tcp", "25", {}}, {"c", "udp", "53", {" ", ""}}};
  EXPECT_EQ(PortTokens(twice), (std::vector<std::string>{"25/tcp"}));
  // Numeric order puts 999 before 1000, which a byte-wise sort would reverse. The number too large
  // for a port and the token that starts with no digit go behind 65535.
  EXPECT_EQ(SortPortTokens({"{ 80/tcp", "65535/udp", "1000-2000/tcp", "999/tcp", "99999999999999999999/tcp"}),
            (std::vector<std::string>{"999/tcp", "1000-2000/tcp", "65535/udp", "99999999999999999999/tcp", "{ 80/tcp"}));
  EXPECT_EQ(firstPort("1000-2000/tcp"), 1000);
  // Text without a number yields 2^30, above the highest port, 65535.
  EXPECT_EQ(firstPort("x"), 1073741824);
  EXPECT_EQ(SplitSpec(" 80, ,443 ,"), (std::vector<std::string>{"80", "443"}));
  EXPECT_EQ(SplitSpec("22"), (std::vector<std::string>{"22"}));
}

TEST(PortSummary, SixAndMore) {
  EXPECT_EQ(PortSummary({}), "no openings");
  // Six tokens are shown and the rest only counted, so seven ports end in "and 1 more"; exactly
  // six, below, get no such tail.
  std::vector<Port> seven = {{"", "tcp", "1, 2, 3, 4, 5, 6, 7", {}}};
  EXPECT_EQ(PortSummary(seven), "1/tcp, 2/tcp, 3/tcp, 4/tcp, 5/tcp, 6/tcp and 1 more");
  std::vector<Port> six = {{"", "udp", "1, 2, 3, 4, 5, 6", {}}};
  EXPECT_EQ(PortSummary(six), "1/udp, 2/udp, 3/udp, 4/udp, 5/udp, 6/udp");
}

TEST(Log, ContextAndDiscard) {
  std::vector<std::string> lines, warnings;
  opreg::Ctx ctx;
  // The callbacks hold references to the two vectors, which are declared before ctx and so outlive
  // it.
  ctx.Log = [&](const std::string& l) { lines.push_back(l); };
  ctx.Warn = [&](const std::string& l) { warnings.push_back(l); };
  CtxLog log(&ctx);
  log.Logf("loaded %d rules", int64_t{3});
  log.Warnf("warning: %s", "x");
  EXPECT_EQ(lines, (std::vector<std::string>{"loaded 3 rules"}));
  EXPECT_EQ(warnings, (std::vector<std::string>{"warning: x"}));
  // Logging through a null context must simply drop the line; there is nothing to compare, so the
  // check is that the call returns.
  CtxLog none(nullptr);
  none.Logf("dropped");
  Discard().Warnf("dropped %s", "too");
  // The size is asserted first, because the indexing below would be undefined on a shorter list.
  // The order of the providers is pinned as well.
  ASSERT_EQ(firewallProviders().size(), 2u);
  EXPECT_EQ(firewallProviders()[0].Name, "nftables");
  EXPECT_EQ(firewallProviders()[1].Name, "cpguard");
}

}  // namespace
}  // namespace kelvra::firewall
