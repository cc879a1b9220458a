// The cPGuard provider against a contract fake of cpgcli (testdata/cpgcli):
// a script that accepts exactly the argument vectors the provider sends,
// keeps its lists in files, prints the shapes the readers take and logs
// every call. cPGuard itself is a commercial product with no Debian package.
// The fake sits at /usr/bin/cpgcli under the test's root; systemctl calls
// are recorded by the test machine instead of run.
#include "firewall/cpguard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "base/paths.hpp"
#include "firewall/desired.hpp"
#include "firewall/lists.hpp"
#include "firewall/netns_testing.hpp"
#include "firewall/register.hpp"
#include "firewall/view.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::firewall {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Keeps the provider's progress lines and its warnings in two separate lists, so a test can check
// the order within each list but not how the two were interleaved. Assigning a new Lines to the
// log empties both between two applies.
class Lines final : public Log {
 public:
  void Line(const std::string& t) override { lines.push_back(t); }
  void Warning(const std::string& t) override { warnings.push_back(t); }
  std::vector<std::string> lines, warnings;
};

// Writes a Unix time as local wall-clock text, the form in which an expiry stands in the temporary
// lists. Rows are built through it rather than from fixed dates, so the expected seconds hold in
// whatever time zone the test runs.
std::string Local(int64_t unix) {
  std::time_t t = unix;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Feeds one report that mixes upper and lower case, trailing blanks and a repeated label. Keywords
// and values are compared without regard to case, and the provider's name comes back in lower case
// ("CSF" becomes "csf").
TEST(CPGuardReaders, StatusReport) {
  cpgFirewallStatus st = parseCPGStatus(
      "  cPGuard firewall\n"
      "Firewall is currently ENABLED\n"
      "Fail2ban         enabled\n"
      "Port Filter      Enabled\n"
      "DoS Protection   disabled  \n"
      "Provider         CSF\n"
      "Port filter enabled\n"  // one blank only: not a label line
      "Fail2ban   enabled, sort of\n");
  EXPECT_TRUE(st.Enabled);
  EXPECT_TRUE(st.PortFilter);
  EXPECT_FALSE(st.Fail2ban);  // the later line wins, and its value is not exactly "enabled"
  EXPECT_FALSE(st.DoS);
  EXPECT_EQ(st.Provider, "csf");
  // Raw is the trimmed report: the two blanks before the first line of the input are gone.
  EXPECT_TRUE(st.Raw.starts_with("cPGuard firewall\n"));
  EXPECT_FALSE(parseCPGStatus("firewall is currently disabled\n").Enabled);
}

TEST(CPGuardReaders, Lists) {
  auto allow = parseCPGAllow(
      "IP               PROTO  PORTS   DIR  REASON\n"
      "203.0.113.1 office\n"
      "203.0.113.2 tcp hand\n"
      "198.51.100.7 tcp 22,2222 in Kelvra: exempt  me\n"
      "198.51.100.8 all - in Kelvra\n"
      "198.51.100.9 udp ANY in Kelvra\n"
      "2001:db8::1 tcp 443 in v6 row\n"
      "10.0.0 x y\n"
      "203.0.113.1 tcp 80 in later wins\n");
  ASSERT_EQ(allow.size(), 6u);
  EXPECT_EQ(allow["203.0.113.1"].reason, "later wins");
  EXPECT_EQ(allow["203.0.113.1"].ports, "80");
  // The row "tcp hand" has a protocol word but no port and direction after it, so it is read in
  // the short form, address and reason, and "tcp" stays part of the reason. Reading it as a
  // protocol would alter what an administrator wrote.
  EXPECT_EQ(allow["203.0.113.2"].reason, "tcp hand");
  EXPECT_EQ(allow["203.0.113.2"].proto, "");
  EXPECT_EQ(allow["198.51.100.7"].ports, "22,2222");
  // The two blanks inside the reason come back as one, so a reason is the row's remaining words
  // joined by single blanks, not a verbatim copy.
  EXPECT_EQ(allow["198.51.100.7"].reason, "Kelvra: exempt me");
  // Both "-" and "ANY" in the ports column mean no port restriction, which the row expresses as an
  // empty string.
  EXPECT_EQ(allow["198.51.100.8"].ports, "");
  EXPECT_EQ(allow["198.51.100.9"].ports, "");
  EXPECT_EQ(allow["2001:db8::1"].proto, "tcp");

  // An address without a reason is still a row and maps to an empty reason; a line whose first
  // word is not an address is dropped.
  auto deny = parseCPGList("IP REASON\n192.0.2.1 Kelvra: abuse\n192.0.2.2\nnot-an-ip x\n");
  EXPECT_EQ(deny, (std::map<std::string, std::string>{{"192.0.2.1", "Kelvra: abuse"}, {"192.0.2.2", ""}}));

  // A line counts only when a two-letter code is followed by a dash, so "USA" and "DE x" are
  // dropped. Codes come back in lower case, and the set drops the order of the listing.
  EXPECT_EQ(parseCPGCountries("Blocked countries:\nCN - China\nRU - Russia\nUSA - United States\nDE x Germany\n-\n"),
            (std::set<std::string>{"cn", "ru"}));
  // Ports are taken only from the line that says "allowed for"; the chain heading above it adds
  // nothing, and the empty item between the two commas is skipped.
  EXPECT_THAT(parseCPGPorts("Chain tcp-in\nPorts allowed for tcp-in: 22, 80,,443\n"), ElementsAre("22", "80", "443"));
  EXPECT_THAT(parseCPGPorts("No ports are configured for tcp-in\n"), IsEmpty());
}

TEST(CPGuardReaders, TemporaryRows) {
  // The clock is passed in, so the remaining time is exact: a row expiring at now + 90 reads as 90
  // seconds. A row expiring exactly at now already counts as expired, and a row without a reason
  // is kept with an empty comment.
  const int64_t now = 2000000000;
  auto rows = parseCPGTemp(
      "IP EXPIRES REASON\n"
      "192.0.2.1 " + Local(now + 90) + " Kelvra: brute force\n"
      "192.0.2.2 " + Local(now - 5) + " expired\n"
      "192.0.2.3 " + Local(now) + " now\n"
      "192.0.2.4 2026-13-01 10:00:00 bad month\n"
      "192.0.2.5 tomorrow noon\n"
      "192.0.2.6 " + Local(now + 3600) + "\n",
      true, now);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Address, "192.0.2.1");
  EXPECT_EQ(rows[0].Seconds, 90);
  // The direction comes from the argument, not from the row: the allow and deny listings have the
  // same shape, so the caller has to say which one it read.
  EXPECT_TRUE(rows[0].Deny);
  EXPECT_EQ(rows[0].Comment, "Kelvra: brute force");
  EXPECT_EQ(rows[1].Address, "192.0.2.6");
  EXPECT_EQ(rows[1].Comment, "");
}

TEST(CPGuardReaders, SmallPieces) {
  struct Case {
    std::string text;
    int64_t low, high;
    bool ok;
  };
  // "100-50" is accepted as it stands, so a caller that needs low <= high must check that itself.
  // "-5" is read as the single number -5, not as a range with its low end left out, while "1-"
  // fails. A text that cannot be read leaves both bounds at 0.
  for (const Case& c : {Case{"8000-8100", 8000, 8100, true}, Case{" 22 ", 22, 22, true}, Case{"ssh", 0, 0, false},
                        Case{"100-50", 100, 50, true}, Case{"-5", -5, -5, true}, Case{"1 - 2", 1, 2, true},
                        Case{"1-", 0, 0, false}, Case{"", 0, 0, false}}) {
    PortRange r = parsePortSpec(c.text);
    EXPECT_EQ(r.Ok, c.ok) << c.text;
    EXPECT_EQ(r.Low, c.low) << c.text;
    EXPECT_EQ(r.High, c.high) << c.text;
  }
  // The first matching line is returned, trimmed, even when a later one matches too. The match
  // respects case and needs the blank after "Invalid", so neither "error:" nor "Invalidated" is a
  // refusal.
  EXPECT_EQ(cpgRejection("ok\n  Error: no such list \nInvalid x\n"), "Error: no such list");
  EXPECT_EQ(cpgRejection("all fine\nerror: lower case is not a refusal\n Invalid IP\n"), "Invalid IP");
  EXPECT_EQ(cpgRejection("Invalidated nothing\n"), "");
  for (const char* yes : {"192.0.2.1", "198.51.100.0/24", "2001:db8::1", "::1"}) EXPECT_TRUE(cpgLooksLikeAddress(yes)) << yes;
  for (const char* no : {"IP", "10.0.0", "1.2.3.4.5", "999.1.1.1", "a:b"}) EXPECT_FALSE(cpgLooksLikeAddress(no)) << no;

  cpgPorts p = cpgPartitionPorts({{"", "", "22, 80", {}}, {"", "UDP", "53", {}}, {"", "tcp", "80,443", {}},
                                  {"", "", "8443", {" 192.0.2.7 ", ""}}, {"", "udp", "1194", {"192.0.2.7"}}});
  EXPECT_THAT(p.open["tcp"], ElementsAre("22", "80", "443"));
  EXPECT_THAT(p.open["udp"], ElementsAre("53"));
  EXPECT_THAT(p.restricted["192.0.2.7|tcp"], ElementsAre("8443"));
  EXPECT_THAT(p.restricted["192.0.2.7|udp"], ElementsAre("1194"));
  EXPECT_EQ(p.restricted.size(), 2u);
}

// Gives each test its own copy of the fake tool. The fake keeps its state as files in "<cli>.d/"
// and its call log in "<cli>.log", so a test prepares cPGuard's state by writing files and judges
// the provider by the calls logged and the files left behind.
class CPGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is resolved under the test's root, so the root member must already be in place
    // here. copy_file refuses an existing target, so the root must also start without a tool in
    // it.
    cli = paths::At(kCPGuardCLI);
    std::filesystem::create_directories(std::filesystem::path(cli).parent_path());
    std::filesystem::copy_file(std::string(KELVRA_SOURCE_DIR) + "/src/firewall/testdata/cpgcli", cli);
    ::chmod(cli.c_str(), 0755);
    // The replacement machine writes into the fixture's systemctl vector through a pointer.
    // TearDown therefore puts the former machine back before the fixture and that vector are
    // destroyed.
    real = SetMachine(std::make_unique<CommandsRecorded>(&systemctl));
  }
  void TearDown() override { SetMachine(std::move(real)); }

  void Seed(const std::string& file, const std::string& content) { testing::WriteFile(cli + ".d/" + file, content); }
  std::string State(const std::string& file) { return testing::ReadFile(cli + ".d/" + file); }
  // The fake's calls since the last look.
  std::vector<std::string> Calls() {
    // Each call is one line with its arguments joined by blanks, so a comparison does not show
    // where one argument ends and the next begins; the fake's own matching covers that. The loop
    // relies on each logged line ending in a newline. Removing the log afterwards makes the next
    // look start from nothing.
    std::vector<std::string> out;
    std::string log = testing::ReadFile(cli + ".log");
    for (size_t at = 0; at < log.size();) {
      size_t nl = log.find('\n', at);
      out.push_back(log.substr(at, nl - at));
      at = nl + 1;
    }
    std::filesystem::remove(cli + ".log");
    return out;
  }
  // Firewall, log monitor and port filter are on, so an apply has none of them to enable. The
  // remaining switches and all the lists stay unset until a test seeds them.
  void On() {
    Seed("enabled", "1\n");
    Seed("lfd", "1\n");
    Seed("portfilter", "1\n");
  }

  testing::ScopedRoot root;
  std::string cli;
  std::vector<std::string> systemctl;
  std::unique_ptr<firewallMachine> real;
  // Built on an empty node state: these tests hand the wanted model straight to Apply instead of
  // deriving it from the node.
  cpguardProvider cpg{state::NodeState{}};
  Lines log;
};

// The calls of an apply that finds nothing to change. The allow list is read twice, first for the
// exemptions that stand in for source-restricted ports and again, after the deny list, for the
// model's own allow entries. The status is likewise read anew for later steps, since earlier ones
// may have changed it.
const std::vector<std::string> kReads = {
    "fw --status",         "fw --port tcp-in --list", "fw --port udp-in --list", "ip --allow --list",
    "ip --deny --list",    "ip --allow --list",       "fw --deny-country --list", "fw --status",
    "fw --status",         "lfd --status",            "fw --status"};

// Has one of each kind the provider treats differently: ports open to everyone, a port open to one
// source only, an allow entry with and one without a comment, a denied address and a country. The
// restricted 8443 is the one that cannot become an open port in cPGuard.
Desired Model() {
  Desired d;
  d.Ports = {{"SSH", "tcp", "22", {}}, {"web", "tcp", "80, 443", {}}, {"dns", "udp", "53", {}},
             {"console", "tcp", "8443", {"192.0.2.7"}}};
  d.Allow = {{"198.51.100.7", "office"}, {"198.51.100.8", ""}};
  d.Deny = {{"203.0.113.9", "abuse"}};
  d.Countries = {{"cn", "", ""}};
  return d;
}

TEST_F(CPGuardTest, ApplyCarriesTheModelAndASecondApplyOnlyReads) {
  Seed("fail2ban", "1\n");
  // Port 22 is open here and in the model, so it causes no command; 80 and 443 are missing and get
  // added, and 3306 is open but not in the model, so it gets removed.
  Seed("tcp-in", "22\n3306\n");
  auto r = cpg.Apply(log, Model());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(Calls(), ElementsAre("fw --status", "fw --enable", "fw --port tcp-in --list", "fw --port tcp-in --add 80",
                                   "fw --port tcp-in --add 443", "fw --port tcp-in --remove 3306",
                                   "fw --port udp-in --list", "fw --port udp-in --add 53", "ip --allow --list",
                                   "ip --allow 192.0.2.7 --port 8443|tcp|in --reason Kelvra", "ip --deny --list",
                                   "ip --deny 203.0.113.9 --reason Kelvra: abuse", "ip --allow --list",
                                   "ip --allow 198.51.100.7 --reason Kelvra: office",
                                   "ip --allow 198.51.100.8 --reason Kelvra", "fw --deny-country --list",
                                   "fw --deny-country CN", "fw --status", "fw --status", "fw --fail2ban disable",
                                   "lfd --status", "lfd --enable", "fw --status"));
  EXPECT_THAT(log.lines, ElementsAre("cPGuard's firewall is enabled", "cPGuard: 80/tcp opened", "cPGuard: 443/tcp opened",
                                     "cPGuard: 3306/tcp closed \xE2\x80\x94 nothing on this node asks for it",
                                     "cPGuard: 53/udp opened",
                                     "cPGuard: 192.0.2.7 is exempt from its automatic blocks on 8443/tcp (this does not "
                                     "open the port)",
                                     "cPGuard: 203.0.113.9 is denied", "cPGuard: 198.51.100.7 is always accepted",
                                     "cPGuard: 198.51.100.8 is always accepted", "cPGuard: cn is blocked",
                                     "cPGuard: its fail2ban integration is off",
                                     "cPGuard's log monitor (cpglfd) is watching this node's logs"));
  // The port filter was never seeded on, so there is nothing to switch off and the restricted port
  // leads to this warning alone.
  EXPECT_THAT(log.warnings,
              ElementsAre("warning: cPGuard does not enforce this node's port model \xE2\x80\x94 8443/tcp from 192.0.2.7 "
                          "is open only to named sources in the model, and this backend has no way to say that, so every "
                          "port on this machine it is not explicitly dropping is open. The packet filter is nftables' job; "
                          "hand it back with `kelvctl firewall provider set nftables`"));
  EXPECT_EQ(State("tcp-in"), "22\n80\n443\n");
  EXPECT_THAT(systemctl, ElementsAre("systemctl stop kelvra-fw-portfilter-rollback.timer",
                                     "systemctl stop kelvra-fw-portfilter-rollback.service",
                                     "systemctl reset-failed kelvra-fw-portfilter-rollback.timer",
                                     "systemctl reset-failed kelvra-fw-portfilter-rollback.service"));

  // The fake's files keep what the first apply wrote, so the same model now matches them and only
  // the listings are read.
  systemctl.clear();
  log = Lines{};
  ASSERT_TRUE(cpg.Apply(log, Model()));
  EXPECT_EQ(Calls(), kReads);
  EXPECT_THAT(log.lines, IsEmpty());
  // The roll-back units are cleared on each apply, even one that changes nothing else, which is
  // why the four systemctl calls come again.
  EXPECT_EQ(systemctl.size(), 4u);
}

// Shows who owns which row: those with a "Kelvra" reason that the model no longer names go, and
// those with any other reason stay. The deny list follows the same rule as the allow list.
TEST_F(CPGuardTest, SourcePortsAndOwnership) {
  On();
  // Hand-made rows and a Kelvra row the model no longer names.
  Seed("allow", "203.0.113.1 office\n203.0.113.2 tcp 25 in by hand\n203.0.113.3 all - in Kelvra: old\n"
                "203.0.113.4 tcp 21 in Kelvra\n");
  Seed("deny", "192.0.2.50 spam by hand\n192.0.2.51 Kelvra: old\n");
  Seed("countries", "RU Russia\n");
  Desired d;
  // One source needs both a tcp and a udp port, but an address can have just one row. The tcp
  // ports take it, and 1194/udp is left to the warning checked below.
  d.Ports = {{"", "tcp", "22", {"192.0.2.7"}}, {"", "udp", "1194", {"192.0.2.7"}}};
  // This address already has a hand-made row. It is left as it is, with its port restriction and
  // reason, so naming the address in the model leads to no command at all.
  d.Allow = {{"203.0.113.2", "now also in the model"}};
  d.Countries = {{"CN", "", ""}};
  ASSERT_TRUE(cpg.Apply(log, d));
  auto calls = Calls();
  auto ran = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) != calls.end(); };
  EXPECT_TRUE(ran("ip --allow 192.0.2.7 --port 22|tcp|in --reason Kelvra"));
  EXPECT_FALSE(ran("fw --port tcp-in --add 22"));
  EXPECT_TRUE(ran("ip --allow --remove 203.0.113.3"));
  EXPECT_TRUE(ran("ip --allow --remove 203.0.113.4"));
  EXPECT_TRUE(ran("ip --deny --remove 192.0.2.51"));
  // The country listing carries no reason, so ownership cannot be told there: RU is removed simply
  // because the model does not name it.
  EXPECT_TRUE(ran("fw --deny-country --remove RU"));
  for (const char* kept : {"203.0.113.1", "203.0.113.2", "192.0.2.50"})
    for (const auto& c : calls) EXPECT_THAT(c, ::testing::Not(HasSubstr(kept))) << c;
  EXPECT_THAT(log.warnings,
              ::testing::Contains("warning: cPGuard holds one row per address, so 192.0.2.7 can carry only its tcp ports "
                                  "here; the others are not exempt from its automatic blocks"));
  // The port filter was on: it goes off, with both lines of step 8.
  EXPECT_TRUE(ran("fw --port-filter disable"));
  EXPECT_THAT(log.lines, ::testing::Contains(HasSubstr("cPGuard: port filtering is off \xE2\x80\x94 it cannot express "
                                                       "22/tcp from 192.0.2.7, 1194/udp from 192.0.2.7")));
  EXPECT_THAT(State("allow"), HasSubstr("192.0.2.7 tcp 22 in Kelvra\n"));
}

TEST_F(CPGuardTest, ProtectionsAndPortFilterWarnings) {
  On();
  Desired d;
  // The model's rate is per second and cPGuard's threshold per minute, so 5 becomes 5 * 60 = 300.
  d.Protections.SynFloodRate = 5;
  ASSERT_TRUE(cpg.Apply(log, d));
  auto calls = Calls();
  EXPECT_THAT(calls, ::testing::Contains("fw --dos enable"));
  EXPECT_THAT(calls, ::testing::Contains("fw --dos-threshold 300"));
  EXPECT_THAT(log.lines, ::testing::Contains("cPGuard: the DoS block trips at 300 requests per minute"));
  EXPECT_THAT(log.warnings, IsEmpty());  // filter on, nothing restricted: nothing to say

  // A rate of zero switches the DoS block off and sends no threshold, so the 300 from the first
  // apply stays stored in the tool.
  d.Protections.SynFloodRate = 0;
  Seed("portfilter", "0\n");
  log = Lines{};
  ASSERT_TRUE(cpg.Apply(log, d));
  calls = Calls();
  EXPECT_THAT(calls, ::testing::Contains("fw --dos disable"));
  for (const auto& c : calls) EXPECT_FALSE(c.starts_with("fw --dos-threshold ")) << c;
  EXPECT_EQ(State("threshold"), "300\n");
  EXPECT_THAT(log.warnings, ElementsAre("warning: this node's ports are not enforced \xE2\x80\x94 cPGuard's port filter "
                                        "is off and Kelvra does not switch it on"));
}

TEST_F(CPGuardTest, FailuresAndRefusals) {
  On();
  // An open-port listing without its "allowed for" line reads as nothing open.
  Seed("noheader", "");
  Seed("tcp-in", "22\n");
  Seed("refuse", "fw --port tcp-in --add 22\n");
  auto r = cpg.Apply(log, Model());
  ASSERT_FALSE(r);
  auto* f = base::As<opreg::Failure>(r.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "firewall_provider_failed");
  EXPECT_EQ(f->Field, "ports");
  // The message is built in layers: the provider names the port it was working on, and cpgRun adds
  // the refusing line from the output. The field tells the caller which part of the model failed.
  EXPECT_EQ(f->Message, "cPGuard would not open 22/tcp: cpgcli refused it: Error: the request was refused");

  // The refusal is lifted so that the next apply gets past the ports and reaches the deny list. A
  // listing that fails must stop the apply; read as an empty list, it would make each denied
  // address look missing.
  std::filesystem::remove(cli + ".d/refuse");
  Seed("broken", "ip --deny --list\n");
  r = cpg.Apply(log, Model());
  ASSERT_FALSE(r);
  f = base::As<opreg::Failure>(r.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Field, "entries");
  EXPECT_THAT(f->Message, ::testing::StartsWith("cPGuard would not list deny: "));

  std::filesystem::remove(cli);
  // Empties the log of the earlier applies, so that the check at the end shows this one made no
  // call.
  Calls();
  r = cpg.Apply(log, Model());
  ASSERT_FALSE(r);
  f = base::As<opreg::Failure>(r.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "firewall_provider_unavailable");
  EXPECT_EQ(f->Message, "this node's firewall provider is cpguard but /usr/bin/cpgcli is not on it \xE2\x80\x94 install "
                        "the addon (kelvctl addon install cpguard) or hand the firewall back with `kelvctl firewall "
                        "provider set nftables`");
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(CPGuardTest, ReadWithdrawAndTemporaryEntries) {
  On();
  Seed("dos", "1\n");
  Seed("threshold", "310\n");
  Seed("tcp-in", "443\n22\n");
  Seed("udp-in", "53\n");
  Seed("allow", "198.51.100.7 tcp 22 in Kelvra\n198.51.100.1 office\n");
  Seed("deny", "203.0.113.9 Kelvra: abuse\n");
  Seed("countries", "RU Russia\nCN China\n");
  // Expiry is given to cpgcli in whole minutes and rounded up: 90 seconds becomes "2m". The value
  // returned is the time actually granted, 120 seconds, not the time asked for. Without a comment,
  // as in the second entry, no reason is sent.
  auto added = cpg.AddTemp(Temp{.Address = "192.0.2.1", .Deny = true, .Seconds = 90, .Comment = "brute force"});
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 120);
  added = cpg.AddTemp(Temp{.Address = "192.0.2.2", .Seconds = 3600});
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 3600);
  EXPECT_THAT(Calls(), ElementsAre("ip --temp-ban 192.0.2.1 --expiry 2m --reason Kelvra: brute force",
                                   "ip --temp-allow 192.0.2.2 --expiry 60m"));

  auto live = cpg.Read();
  ASSERT_TRUE(live) << live.error().Message();
  EXPECT_TRUE(live->Present);
  EXPECT_TRUE(live->Active);
  EXPECT_TRUE(live->PortsEnforced);
  // Ports of both protocols are merged and sorted by number; sorted as text, 443 would come before
  // 53.
  EXPECT_THAT(live->Ports, ElementsAre("22/tcp", "53/udp", "443/tcp"));
  ASSERT_EQ(live->Allow.size(), 2u);
  EXPECT_EQ(live->Allow[0].Comment, "office");
  // A row limited to ports gets a longer comment, so that a reader of the allow list does not take
  // the exemption for an open port.
  EXPECT_EQ(live->Allow[1].Comment,
            "Kelvra \xE2\x80\x94 exempt from cPGuard's automatic blocks on 22/tcp; this does not open the port");
  ASSERT_EQ(live->Deny.size(), 1u);
  EXPECT_EQ(live->Deny[0].Comment, "Kelvra: abuse");
  ASSERT_EQ(live->Temp.size(), 2u);
  EXPECT_EQ(live->Temp[0].Address, "192.0.2.1");
  EXPECT_TRUE(live->Temp[0].Deny);
  // The remaining time is measured against the real clock, so it may have dropped below 120 by
  // now; the lower bound leaves room for a slow run.
  EXPECT_GT(live->Temp[0].Seconds, 100);
  EXPECT_LE(live->Temp[0].Seconds, 120);
  EXPECT_EQ(live->Temp[0].Comment, "Kelvra: brute force");
  EXPECT_FALSE(live->Temp[1].Deny);
  EXPECT_THAT(live->Countries, ElementsAre("cn", "ru"));
  // The way back divides by 60 and drops the remainder: 310 requests per minute read as 5 per
  // second.
  EXPECT_EQ(live->Protections.SynFloodRate, 5);
  EXPECT_THAT(live->Ruleset, ::testing::StartsWith("# This node's firewall is managed by cPGuard, not by Kelvra.\n"
                                                   "# Kelvra renders no ruleset here; what follows is cpgcli's own "
                                                   "report.\n# Hand it back with: kelvctl firewall provider set "
                                                   "nftables\n\ncPGuard firewall\nFirewall is currently ENABLED\n"));

  Calls();
  EXPECT_TRUE(cpg.RemoveTemp("192.0.2.1"));
  auto gone = cpg.RemoveTemp("192.0.2.1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "192.0.2.1 is not in either of cPGuard's temporary lists");
  // An address found in neither list gives a plain error without a code, unlike a tool that is
  // absent, which gives a Failure.
  EXPECT_EQ(base::As<opreg::Failure>(gone.error()), nullptr);

  Calls();
  ASSERT_TRUE(cpg.Withdraw(log));
  // DoS is on, so reading the status takes a second call for the threshold. The port filter goes
  // off before the firewall itself, and the log monitor last.
  EXPECT_THAT(Calls(), ElementsAre("fw --status", "fw --dos-threshold", "fw --port-filter disable", "fw --disable",
                                   "lfd --status", "lfd --disable"));
  EXPECT_THAT(log.lines, ElementsAre("cPGuard's firewall is off",
                                     "cPGuard's log monitor is stopped \xE2\x80\x94 fail2ban takes the watching back"));
  // Already off: only the status, the roll-back clearing and the log monitor's status.
  Seed("dos", "0\n");
  systemctl.clear();
  ASSERT_TRUE(cpg.Withdraw(log));
  EXPECT_THAT(Calls(), ElementsAre("fw --status", "lfd --status"));
  EXPECT_EQ(systemctl.size(), 4u);
  // Withdrawing turns the switches off but leaves the lists alone, even the rows Kelvra wrote.
  EXPECT_EQ(State("allow"), "198.51.100.7 tcp 22 in Kelvra\n198.51.100.1 office\n");

  // Without the tool, reading succeeds and reports the firewall as not present, and withdrawing
  // succeeds because there is nothing to turn off. Changing a temporary entry has no such harmless
  // answer and fails.
  std::filesystem::remove(cli);
  live = cpg.Read();
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->Present);
  EXPECT_EQ(live->Detail, "cPGuard is not installed on this node, so nothing is managing its firewall");
  EXPECT_TRUE(cpg.Withdraw(log));
  auto none = cpg.RemoveTemp("192.0.2.2");
  ASSERT_FALSE(none);
  auto* f = base::As<opreg::Failure>(none.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "firewall_provider_unavailable");
}

// Goes through the registered operation instead of the provider, so the node state has to be saved
// first for the operation to pick cpguard from it. The refusal must come before any side effect,
// the clearing of the roll-back units included.
TEST_F(CPGuardTest, FirewallApplyWithoutTheToolRunsNothing) {
  std::filesystem::remove(cli);
  state::NodeState n;
  n.Hostname = "web1.example.com";
  n.Firewall.Provider = "cpguard";
  ASSERT_TRUE(n.Save());
  // The registry is shared by the whole test process, so it is emptied before registering and
  // again after the call, which keeps these operations out of other tests.
  opreg::ResetRegistryForTesting();
  registerFirewall();
  opreg::Ctx ctx;
  auto r = opreg::Lookup("node.firewall.apply")->Invoke(ctx, base::Any::Of(NodeFirewallApplyParams{}));
  opreg::ResetRegistryForTesting();
  ASSERT_FALSE(r);
  auto* f = base::As<opreg::Failure>(r.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "firewall_provider_unavailable");
  EXPECT_EQ(f->Field, "provider");
  EXPECT_THAT(systemctl, IsEmpty());
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(CPGuardTest, ViewAndListOfTheBackend) {
  // Only the firewall switch is set. The port filter stays off, and that is what brings the
  // warning about the port model into the text below.
  Seed("enabled", "1\n");
  Seed("tcp-in", "22\n");
  Seed("allow", "198.51.100.1 office\n198.51.100.7 all - in Kelvra: panel\n");
  Seed("countries", "CN China\n");
  state::NodeState n;
  n.Hostname = "web1.example.com";
  n.Roles = {"web"};
  n.Firewall.Provider = "cpguard";
  n.Firewall.Countries = {"cn"};
  ASSERT_TRUE(n.Save());
  opreg::ResetRegistryForTesting();
  registerFirewall();
  opreg::Ctx ctx;
  auto shown = opreg::Lookup("node.firewall.show")->Invoke(ctx, base::Any::Of(NodeFirewallShowParams{}));
  auto listed = opreg::Lookup("node.firewall.list")->Invoke(ctx, base::Any::Of(NodeFirewallListParams{}));
  opreg::ResetRegistryForTesting();
  ASSERT_TRUE(shown) << shown.error().Message();
  // The view is a reference into the result held by shown, so it may be used only while shown
  // lives.
  const NodeFirewall& v = *shown->Get<NodeFirewall>();
  EXPECT_FALSE(v.Renders);
  EXPECT_EQ(v.Watcher, "cpglfd");
  ASSERT_EQ(v.Countries.size(), 1u);
  // The country counts as blocked because cPGuard lists it, although the view has no address
  // ranges to count for it.
  EXPECT_EQ(v.Countries[0].Ranges, 0);
  EXPECT_TRUE(v.Countries[0].Blocked);
  EXPECT_THAT(v.Text(), ::testing::StartsWith("provider    cpguard \xE2\x80\x94 Kelvra has withdrawn; this backend "
                                              "answers\n            WARNING: the port model is not being enforced\n"));
  EXPECT_THAT(v.Text(), HasSubstr("countries   cn (0 ranges)\n"));
  ASSERT_TRUE(listed) << listed.error().Message();
  const auto& entries = listed->Get<FirewallList>()->Entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Address, "198.51.100.1");
  // A row without Kelvra's reason is attributed to the backend, while one that Kelvra wrote has an
  // empty source.
  EXPECT_EQ(entries[0].Source, "cpguard");
  EXPECT_EQ(entries[1].Source, "");
}

}  // namespace
}  // namespace kelvra::firewall
