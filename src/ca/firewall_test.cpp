#include "ca/firewall.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "ca/ca.hpp"
#include "ca/ca_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::ca {
namespace {

using ::testing::HasSubstr;

const char kHeader[] =
    "# Kelvra \xE2\x80\x94 written by the panel's certificate service (kelvctl ca). Do not edit by hand.\n"
    "# Which servers may reach it on this machine. Change it with:\n"
    "#   kelvctl ca firewall admit --name <server> --address <ip>\n"
    "#   kelvctl ca firewall forget --address <ip>\n"
    "flush set inet filter kelvra_ca_v4\n"
    "flush set inet filter kelvra_ca_v6\n";

class FirewallTest : public AuthorityTest {
 protected:
  FirewallTest() : AuthorityTest(kNow) {}
  void SetUp() override {
    AuthorityTest::SetUp();
    authority->isLocalAddress = [](const std::string& a) { return a == "203.0.113.250"; };
    authority->applyFragment = [this](const std::string& p) {
      loads.push_back(testing::ReadFile(p));
      return base::Ok();
    };
    fragment = tmp.path() + "/etc/ca-firewall/allow.nft";
  }
  void on() { ASSERT_TRUE(authority->SetFirewall(fragment)); }
  std::vector<Admission> list() { return *authority->Admissions(); }
  std::vector<std::string> names_at(const std::string& addr) {
    std::vector<std::string> out;
    for (auto& a : list())
      if (a.Address == addr) out.push_back(a.Name + (a.Pending() ? " pending" : "") + " " + a.Source);
    return out;
  }

  std::string fragment;
  std::vector<std::string> loads;
};

TEST(RenderFragment, ByteForByte) {
  EXPECT_EQ(renderFragment({}), kHeader);
  std::vector<Admission> list = {
      {"web9.example.com", "9.1.1.1", "", "", "console"},
      {"web1.example.com", "10.0.0.2", "", "", "console"},
      {"web2.example.com", "10.0.0.2", "", "", "console"},  // the same address once
      {"web3.example.com", "2001:db8::1", "2024-01-01T00:00:00Z", "", "invitation"},
      {"hand.example.com", "::ffff:1.2.3.4", "", "", "console"},  // hand-edited: stays in the v6 set
      {"bad.example.com", "fe80::1%eth0", "", "", "console"},
      {"bad.example.com", "not an address", "", "", "console"},
  };
  EXPECT_EQ(renderFragment(list), std::string(kHeader) +
                                      "add element inet filter kelvra_ca_v4 { 10.0.0.2, 9.1.1.1 }\n"
                                      "add element inet filter kelvra_ca_v6 { 2001:db8::1, ::ffff:1.2.3.4 }\n");
}

TEST(ParseAdmissionAddress, Table) {
  struct Case {
    const char* in;
    const char* want;  // canonical text or the error
    bool ok;
  } cases[] = {
      {" 192.0.2.1 ", "192.0.2.1", true},
      {"2001:DB8::0:1", "2001:db8::1", true},
      {"::ffff:192.0.2.1", "192.0.2.1", true},
      {"server", "\"server\" is not an IP address", false},
      {"fe80::1%eth0", "\"fe80::1%eth0\" carries an interface zone; give the address alone", false},
      {"0.0.0.0", "0.0.0.0 is not an address a server connects from", false},
      {"::", ":: is not an address a server connects from", false},
      {"127.0.0.2", "127.0.0.2 is not an address a server connects from", false},
      {"::1", "::1 is not an address a server connects from", false},
      {"224.0.0.1", "224.0.0.1 is not an address a server connects from", false},
      {"ff02::1", "ff02::1 is not an address a server connects from", false},
      {"169.254.1.1", "169.254.1.1 is not an address a server connects from", false},
      {"fe80::1", "fe80::1 is not an address a server connects from", false},
  };
  for (auto& c : cases) {
    auto r = ParseAdmissionAddress(c.in);
    EXPECT_EQ(bool(r), c.ok) << c.in;
    EXPECT_EQ(r ? *r : r.error().Message(), c.want) << c.in;
  }
}

TEST_F(FirewallTest, OffAdmitsEveryoneAndWritesNoFragment) {
  EXPECT_TRUE(authority->Admitted("not an address"));
  ASSERT_TRUE(authority->Admit("Web1.Example.COM", {"192.0.2.1"}, {}, "console"));
  EXPECT_FALSE(std::filesystem::exists(fragment));
  EXPECT_TRUE(loads.empty());
  EXPECT_EQ(testing::ReadFile(authority->Dir() + "/admitted.json"),
            "[\n  {\n    \"name\": \"web1.example.com\",\n    \"address\": \"192.0.2.1\",\n"
            "    \"added\": \"2023-11-14T22:13:20Z\",\n    \"source\": \"console\"\n  }\n]\n");
}

TEST_F(FirewallTest, AdmitRefusals) {
  struct Case {
    std::string name;
    std::vector<std::string> addrs;
    std::string error;
  } cases[] = {
      {" ", {"192.0.2.1"}, "an admission needs a machine name"},
      {"web1", {"bogus"}, "name the server by its full name (web1.example.com), not \"web1\""},
      {"web1.example.com/24", {"192.0.2.1"}, "name the server by its full name (web1.example.com), not \"web1.example.com/24\""},
      {"web1.example.com\n[kelvra] x", {"192.0.2.1"},
       "name the server by its full name (web1.example.com), not \"web1.example.com\\n[kelvra] x\""},
      {"web1.example.com", {"192.0.2.1", "127.0.0.1"}, "127.0.0.1 is not an address a server connects from"},
  };
  for (auto& c : cases) {
    auto r = authority->Admit(c.name, c.addrs, {}, "console");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  auto none = authority->Admit("web1.example.com", {}, {}, "console");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrNoAdmissionAddress);
  EXPECT_TRUE(list().empty());
}

TEST_F(FirewallTest, OnRendersLoadsAndAdmits) {
  on();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0], kHeader);
  EXPECT_EQ(testing::ReadFile(authority->Dir() + "/admitted.json"), "[]\n");
  auto frag = authority->FirewallFragment();
  ASSERT_TRUE(frag);
  EXPECT_EQ(*frag, fragment);

  ASSERT_TRUE(authority->Admit("web1.example.com", {"::ffff:192.0.2.1", "2001:db8::1"}, now.Add(kHour), "invitation"));
  EXPECT_EQ(loads.back(), std::string(kHeader) + "add element inet filter kelvra_ca_v4 { 192.0.2.1 }\n"
                                                 "add element inet filter kelvra_ca_v6 { 2001:db8::1 }\n");
  EXPECT_EQ(testing::ReadFile(fragment), loads.back());
  EXPECT_TRUE(authority->Admitted("192.0.2.1"));
  EXPECT_TRUE(authority->Admitted("::ffff:192.0.2.1"));
  EXPECT_FALSE(authority->Admitted("192.0.2.2"));
  EXPECT_TRUE(authority->Admitted("127.0.0.9"));
  EXPECT_TRUE(authority->Admitted("203.0.113.250"));  // this machine
  EXPECT_FALSE(authority->Admitted("garbage"));

  // A pending admission stops admitting at its expiry, though still on file.
  now = kNow.Add(kHour);
  EXPECT_FALSE(authority->Admitted("192.0.2.1"));
  EXPECT_THAT(testing::ReadFile(authority->Dir() + "/admitted.json"), HasSubstr("192.0.2.1"));
  size_t before = loads.size();
  ASSERT_TRUE(authority->PruneFirewall());
  EXPECT_EQ(loads.size(), before + 1);
  EXPECT_EQ(loads.back(), kHeader);
  ASSERT_TRUE(authority->PruneFirewall());
  EXPECT_EQ(loads.size(), before + 1);  // nothing lapsed: no write, no load

  // Off leaves the fragment as loaded; on again reloads.
  ASSERT_TRUE(authority->SetFirewall(""));
  EXPECT_EQ(testing::ReadFile(authority->Dir() + "/firewall.json"), "{\n  \"off\": true\n}\n");
  EXPECT_TRUE(std::filesystem::exists(fragment));
  EXPECT_EQ(loads.size(), before + 1);
  on();
  EXPECT_EQ(loads.size(), before + 2);
  EXPECT_EQ(testing::ReadFile(authority->Dir() + "/firewall.json"), "{\n  \"fragment\": \"" + fragment + "\"\n}\n");
  auto rel = authority->SetFirewall("allow.nft");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(), "the fragment must be an absolute path, not \"allow.nft\"");
}

TEST_F(FirewallTest, FirewallStates) {
  std::string cfg = authority->Dir() + "/firewall.json";
  struct Case {
    std::string content, want;  // the fragment, or the error
    bool ok;
  } cases[] = {
      {"{\"off\": true}", "", true},
      {"{\"fragment\": \" /x/allow.nft \"}", "/x/allow.nft", true},
      {"{\"off\": true, \"fragment\": \"/x\"}", cfg + " says both off and a fragment; run `kelvctl ca firewall on` or `off`", false},
      {"{}", cfg + " names no fragment; run `kelvctl ca firewall on` or `off`", false},
      {"{\"fragment\": \"x.nft\"}", cfg + ": fragment \"x.nft\" is not an absolute path", false},
      {"{oops", cfg + " is not readable configuration: ", false},
  };
  for (auto& c : cases) {
    testing::WriteFile(cfg, c.content);
    auto r = authority->FirewallFragment();
    ASSERT_EQ(bool(r), c.ok) << c.content;
    if (c.ok) EXPECT_EQ(*r, c.want);
    else EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.want));
  }
  // Unreadable: only loopback and this machine's own addresses get in.
  testing::WriteFile(cfg, "{\"off\": true, \"fragment\": \"/x\"}");
  EXPECT_FALSE(authority->Admitted("192.0.2.1"));
  EXPECT_TRUE(authority->Admitted("::1"));
  EXPECT_TRUE(authority->Admitted("203.0.113.250"));
}

TEST_F(FirewallTest, SettleWithdrawForget) {
  ASSERT_TRUE(authority->Admit("web1.example.com", {"192.0.2.1", "192.0.2.2"}, now.Add(kHour), "invitation"));
  ASSERT_TRUE(authority->Admit("other.example.com", {"192.0.2.9"}, {}, "console"));

  // Settling from one address settles both invited ones.
  ASSERT_TRUE(authority->Settle("WEB1.example.com", "192.0.2.2"));
  EXPECT_THAT(names_at("192.0.2.1"), ::testing::ElementsAre("web1.example.com invitation"));
  EXPECT_THAT(names_at("192.0.2.2"), ::testing::ElementsAre("web1.example.com join"));
  // From an address listed only under another machine: an entry of its own.
  ASSERT_TRUE(authority->Settle("web1.example.com", "192.0.2.9"));
  EXPECT_THAT(names_at("192.0.2.9"), ::testing::ElementsAre("other.example.com console", "web1.example.com join"));
  // From loopback: nothing added.
  size_t n = list().size();
  ASSERT_TRUE(authority->Settle("web1.example.com", "127.0.0.1"));
  EXPECT_EQ(list().size(), n);

  ASSERT_TRUE(authority->Admit("web1.other.net", {"198.51.100.1"}, now.Add(kHour), "invitation"));
  auto pending = authority->Withdraw("web1", true);
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, 1);  // only the pending one of web1.other.net
  auto full = authority->Withdraw("web1.example.com", false);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, 3);
  EXPECT_THAT(names_at("192.0.2.9"), ::testing::ElementsAre("other.example.com console"));
  auto empty = authority->Withdraw(" ", false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "name the machine whose admissions are withdrawn");

  auto forgot = authority->Forget("192.0.2.9");
  ASSERT_TRUE(forgot);
  EXPECT_EQ(*forgot, 1);
  std::string before = testing::ReadFile(authority->Dir() + "/admitted.json");
  auto none = authority->Forget("192.0.2.77");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(testing::ReadFile(authority->Dir() + "/admitted.json"), before);
}

TEST(UpsertAdmission, KeepsSettledAndFullName) {
  std::vector<Admission> list = {{"web1.example.com", "192.0.2.1", "", "t0", "join"}};
  upsertAdmission(list, {"web1", "192.0.2.1", "2030-01-01T00:00:00Z", "t1", "invitation"});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "web1.example.com");
  EXPECT_EQ(list[0].Expires, "");
  EXPECT_EQ(list[0].Source, "invitation");
  upsertAdmission(list, {"web2.example.com", "192.0.2.1", "", "t2", "console"});
  EXPECT_EQ(list.size(), 2u);
}

// The fragment loaded for real into a network namespace of its own.
TEST_F(FirewallTest, LoadsIntoNftables) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft missing";
  std::string out = tmp.path() + "/sets.txt", failure = tmp.path() + "/failure.txt";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    // The operator's part of the ruleset: the table and the two sets.
    std::string rules = tmp.path() + "/rules.nft";
    testing::WriteFile(rules,
                       "table inet filter {\n"
                       "  set kelvra_ca_v4 { type ipv4_addr; }\n"
                       "  set kelvra_ca_v6 { type ipv6_addr; }\n"
                       "}\n");
    if (::system(("nft -f " + rules).c_str()) != 0) ::_exit(2);
    authority->applyFragment = nullptr;  // the real `nft -f`
    if (!authority->SetFirewall(fragment)) ::_exit(3);
    if (!authority->Admit("web1.example.com", {"192.0.2.1", "10.0.0.7", "2001:db8::5"}, {}, "console")) ::_exit(4);
    std::string cmd = "(nft list set inet filter kelvra_ca_v4; nft list set inet filter kelvra_ca_v6) >" + out + " 2>&1";
    if (::system(cmd.c_str()) != 0) ::_exit(5);
    // Without the sets the load fails with nft's own words.
    if (::system("nft delete table inet filter") != 0) ::_exit(6);
    auto r = authority->RenderFirewall();
    testing::WriteFile(failure, r ? "" : r.error().Message());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespaces here";
  ASSERT_EQ(WEXITSTATUS(status), 0) << testing::ReadFile(out);
  std::string sets = testing::ReadFile(out);
  EXPECT_THAT(sets, HasSubstr("elements = { 10.0.0.7, 192.0.2.1 }"));
  EXPECT_THAT(sets, HasSubstr("elements = { 2001:db8::5 }"));

  EXPECT_THAT(testing::ReadFile(failure), ::testing::StartsWith("nft -f " + fragment + ": exit status 1: "));
}

}  // namespace
}  // namespace kelvra::ca
