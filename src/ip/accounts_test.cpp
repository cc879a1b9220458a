// Per-account addresses through the operations, with hand-made node, account
// and domain records under a private root; the reverse-name lookups and the
// DNS follow-up go through their seams, the reconcile through a counting step.
#include "ip/accounts.hpp"
#include "ip/ip_testing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/paths.hpp"
#include "ip/ptr.hpp"
#include "ip/register.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "state/errors.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::ip {
namespace {

using ::testing::ElementsAre;

// Gives each test a fresh set of saved records that covers the cases of the address rules: own,
// inherited and missing defaults, and sites that follow or override. Tests call the operations by
// their registered names and read the results back from the stored state.
class AccountsTest : public IPOpsTest {
 protected:
  AccountsTest() : IPOpsTest(registerIPAccounts) {}
  void SetUp() override {
    IPOpsTest::SetUp();
    node.Hostname = "web1.example.test";
    node.IPv4 = "203.0.113.1";
    // One entry for each case: the management address, a free shared IPv4, a dedicated IPv4 and a
    // shared IPv6. Two shared IPv4 addresses mean that the last-shared rule doesn't get in the way
    // by default.
    node.IPs = {{.Address = "203.0.113.1", .Type = "shared", .Primary = true},
                {.Address = "203.0.113.10", .Type = "shared"},
                {.Address = "203.0.113.11", .Type = "dedicated"},
                {.Address = "2001:db8::10", .Type = "shared"}};
    ASSERT_TRUE(node.Save());
    // ada and res stand alone, and cust has an owner with nothing to inherit. In the chain top,
    // mid, leaf just top holds an address, so leaf has to climb two steps.
    Account("ada", "", "", "");
    Account("res", "", "", "");
    Account("cust", "res", "", "");
    Account("top", "", "203.0.113.10", "");
    Account("mid", "top", "", "");
    Account("leaf", "mid", "", "");
    // ada's sites differ in what matters to a binding: a.test follows and has local mail, b.test
    // has its own address, and c.test follows with remote mail.
    Domain("a.test", "ada", "local", "", "");
    Domain("b.test", "ada", "", "203.0.113.11", "");
    Domain("c.test", "ada", "remote", "", "");
    Domain("r.test", "res", "", "", "");
  }
  // Saving under an existing name replaces the record, which the last test uses to alter top and
  // mid halfway through.
  void Account(const std::string& name, const std::string& owner, const std::string& v4, const std::string& v6) {
    state::Account a;
    a.Username = name;
    a.Owner = owner;
    a.IPv4 = v4;
    a.IPv6 = v6;
    ASSERT_TRUE(a.Save());
  }
  void Domain(const std::string& name, const std::string& account, const std::string& mail, const std::string& v4,
              const std::string& v6) {
    state::Domain d;
    d.Name = name;
    d.Account = account;
    d.Mail = mail;
    d.DNS = "local";
    d.IPv4 = v4;
    d.IPv6 = v6;
    ASSERT_TRUE(d.Save());
  }
  // Gives null when the error is not an opreg::Failure, so tests check the pointer before they
  // read its fields.
  const opreg::Failure* FailureOf(const base::Error& e) { return base::As<opreg::Failure>(e); }

  state::NodeState node;
};

TEST_F(AccountsTest, SetBothFamiliesThenClear) {
  // c.test's zone is on a hosted provider; a.test's zone is nowhere here.
  hosted.boundZone("c.test", {R"({"type":"A","name":"c.test","content":"203.0.113.1","ttl":600})",
                              R"({"type":"AAAA","name":"c.test","content":"2001:db8::10","ttl":600})"});
  std::vector<std::string> first;
  // The same pair is given once with a comma and once with a blank, and both must lead to the same
  // binding. The second round also shows that repeating a set is harmless.
  for (const std::string ip : {"203.0.113.10,2001:db8::10", "203.0.113.10 2001:db8::10"}) {
    lines.clear();
    auto b = Call<IPAccountBinding>("ip.account.set", IPAccountSetParams{"ada", ip, false});
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(b->IPv4, "203.0.113.10");
    EXPECT_EQ(b->IPv6, "2001:db8::10");
    EXPECT_THAT(b->Sites, ElementsAre("a.test", "c.test"));
    EXPECT_THAT(b->Overrides, ElementsAre("b.test"));
    EXPECT_TRUE(b->Mail);
    // Keeps the log of the first round, since lines is emptied at the start of the next one.
    if (first.empty()) first = lines;
  }
  // One reconcile for each set, even though each sets two addresses.
  EXPECT_EQ(reconciles(), 2);
  const std::string ptr =
      "W [kelvra] warning: 2001:db8::10 has no forward-confirmed reverse name (PTR).\n"
      "         outgoing mail from this address will be marked as spam by most receivers.\n"
      "         Ask the network's owner to set rDNS, then: kelvctl ip list --refresh\n";
  EXPECT_THAT(first, ElementsAre("account ada defaults to 203.0.113.10 2001:db8::10", "2 site(s) follow it: a.test, c.test",
                                 "1 site(s) keep an address of their own: b.test",
                                 "outgoing mail for this account now leaves from it, and its SPF says so",
                                 "DNS updated on cloudflare: c.test A", ptr));
  // The TTL of 600 survives the change of address.
  EXPECT_EQ(hosted.records("c.test", "A"), "600 203.0.113.10");
  EXPECT_EQ(hosted.records("c.test", "AAAA"), "600 2001:db8::10");
  // The second time the records already follow: nothing more is written.
  EXPECT_EQ(hosted.writes(), 1);
  // The warning moves from index 5 to index 4 because the second round has no DNS line before it.
  EXPECT_EQ(lines.at(4), ptr);
  auto n = state::LoadNode().value();
  // The reverse name found during set is stored in the node record, and without the dedicated flag
  // the type stays shared.
  EXPECT_EQ(n.FindIP("203.0.113.10")->PTR, "ten.example.test");
  EXPECT_EQ(n.FindIP("203.0.113.10")->Type, "shared");
  auto a = state::LoadAccount("ada").value();
  EXPECT_EQ(a.IPv4, "203.0.113.10");
  EXPECT_EQ(a.IPv6, "2001:db8::10");

  // Only IPv6 again: IPv4 stays; two IPv4 items: the later one wins.
  ASSERT_TRUE((Call<IPAccountBinding>("ip.account.set", IPAccountSetParams{"ada", "2001:db8::10", false})));
  EXPECT_EQ(state::LoadAccount("ada")->IPv4, "203.0.113.10");
  ASSERT_TRUE((Call<IPAccountBinding>("ip.account.set", IPAccountSetParams{"ada", "203.0.113.10, 203.0.113.1", false})));
  EXPECT_EQ(state::LoadAccount("ada")->IPv4, "203.0.113.1");

  lines.clear();
  // reconciles() hands out the counter itself, so it can be reset to count the clear alone.
  reconciles() = 0;
  auto c = Call<IPAccountBinding>("ip.account.clear", IPAccountClearParams{"ada", "v4"});
  ASSERT_TRUE(c);
  // ada has no owner, so nothing is inherited in place of the released IPv4, and the IPv6 is
  // untouched.
  EXPECT_EQ(c->IPv4, "");
  EXPECT_EQ(c->IPv6, "2001:db8::10");
  EXPECT_EQ(reconciles(), 1);
  EXPECT_EQ(lines.at(0), "account ada follows the address it inherits again");
  c = Call<IPAccountBinding>("ip.account.clear", IPAccountClearParams{"ada", ""});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->IPv6, "");
  // Clearing an empty default is no error either.
  EXPECT_TRUE((Call<IPAccountBinding>("ip.account.clear", IPAccountClearParams{"ada", "both"})));
}

// Each refusal must name the ip field and carry its own code and exact text. The rows follow the
// order of the checks in set: parsing, membership, management address, empty input, then other
// users.
TEST_F(AccountsTest, Refusals) {
  struct Case {
    IPAccountSetParams p;
    std::string code, message;
  };
  const Case cases[] = {
      {{"ada", "10.0.0.300", false}, "invalid_parameter", "invalid IP address \"10.0.0.300\""},
      {{"ada", "127.0.0.1", false}, "invalid_parameter", "127.0.0.1 is a loopback address"},
      {{"ada", "198.51.100.1", false}, "not_found",
       "198.51.100.1 is not one of this node's addresses \xE2\x80\x94 add it first: kelvctl ip add 198.51.100.1"},
      {{"ada", "203.0.113.1", true}, "in_use",
       "203.0.113.1 is this node's management address and cannot be dedicated to one account"},
      {{"ada", " , ", false}, "parameter_required", "usage: kelvctl ip account set ada --ip <address> [--ip <address>]"},
      // b.test (ada's) is bound to the dedicated address.
      {{"res", "203.0.113.11", false}, "in_use",
       "203.0.113.11 already serves account(s) ada \xE2\x80\x94 a dedicated address serves one account"},
      // top and its chain are on the shared address.
      {{"ada", "203.0.113.10", true}, "in_use",
       "203.0.113.10 already serves account(s) top \xE2\x80\x94 a dedicated address serves one account"},
  };
  for (const Case& c : cases) {
    auto r = Call<IPAccountBinding>("ip.account.set", c.p);
    ASSERT_FALSE(r) << c.p.IP;
    const opreg::Failure* f = FailureOf(r.error());
    // A plain error would give null here, so this stops the test before f is read.
    ASSERT_NE(f, nullptr) << r.error().Message();
    EXPECT_EQ(f->Code, c.code) << c.p.IP;
    EXPECT_EQ(f->Field, "ip") << c.p.IP;
    EXPECT_EQ(f->Message, c.message) << c.p.IP;
  }
  // None of the refused requests got as far as reconcile.
  EXPECT_EQ(reconciles(), 0);
  // An unknown account is reported as the state layer's own not-found error, not as a failure on
  // the ip field.
  auto missing = Call<IPAccountBinding>("ip.account.set", IPAccountSetParams{"nobody", "203.0.113.10", false});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), state::ErrNotFound));

  // The only shared IPv4 cannot be dedicated; the only shared IPv6 can.
  node.IPs = {{.Address = "203.0.113.1", .Type = "shared", .Primary = true},
              {.Address = "203.0.113.20", .Type = "dedicated"},
              {.Address = "2001:db8::10", .Type = "shared"}};
  // The address must not count as management, or set would refuse it with in_use before it reached
  // the last-shared check.
  node.IPv4 = "";
  node.IPs[0].Primary = false;
  ASSERT_TRUE(node.Save());
  // With no domain records left, no other account's site can hold the address and trigger the
  // in_use refusal first.
  std::filesystem::remove_all(paths::At("/etc/kelvra/domains"));
  auto last = Call<IPAccountBinding>("ip.account.set", IPAccountSetParams{"res", "203.0.113.1", true});
  ASSERT_FALSE(last);
  ASSERT_NE(FailureOf(last.error()), nullptr);
  EXPECT_EQ(FailureOf(last.error())->Code, "last_shared_ip");
  // The last-shared check covers IPv4 alone, so the single shared IPv6 may be dedicated.
  EXPECT_TRUE((Call<IPAccountBinding>("ip.account.set", IPAccountSetParams{"res", "2001:db8::10", true})));
  EXPECT_EQ(state::LoadNode()->FindIP("2001:db8::10")->Type, "dedicated");
}

TEST_F(AccountsTest, ShowInheritedAndText) {
  // Leaves an A record in a hosted zone of one of ada's sites, so that a DNS follow-up would have
  // something to act on if show started one.
  hosted.boundZone("a.test", {R"({"type":"A","name":"a.test","content":"203.0.113.1","ttl":600})"});
  auto all = Call<IPAccountList>("ip.account.show", IPAccountShowParams{""});
  ASSERT_TRUE(all);
  // ada, cust and res are missing because no address reaches them. leaf names mid, its direct
  // owner, although the address is top's.
  EXPECT_EQ(all->Text(),
            "leaf\n  ipv4       203.0.113.10\n  ipv6       -\n  inherited  from mid\n"
            "mid\n  ipv4       203.0.113.10\n  ipv6       -\n  inherited  from top\n"
            "top\n  ipv4       203.0.113.10\n  ipv6       -");
  // Naming the account brings it into the list even without an address, and its sites are still
  // sorted into followers and overrides.
  auto one = Call<IPAccountList>("ip.account.show", IPAccountShowParams{"ada"});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Text(), "ada\n  ipv4       -\n  ipv6       -\n  follows    a.test, c.test\n  overridden b.test\n"
                         "  mail       outgoing mail leaves from this address");
  auto none = Call<IPAccountList>("ip.account.show", IPAccountShowParams{"ghost"});
  // An unknown name is an error, not an empty list.
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), state::ErrNotFound));
  EXPECT_EQ(none.error().Message(), "account \"ghost\" does not exist on this node");
  EXPECT_EQ(IPAccountList{}.Text(), "no account has an address of its own; every site rides the node's pool");

  // An own IPv4 hides whatever the owners have for IPv6.
  Account("top", "", "203.0.113.10", "2001:db8::10");
  Account("mid", "top", "203.0.113.1", "");
  auto mid = Call<IPAccountList>("ip.account.show", IPAccountShowParams{"mid"});
  ASSERT_TRUE(mid);
  // top now has an IPv6, yet mid shows none, because its own IPv4 ends the climb for both
  // families.
  EXPECT_EQ(mid->Text(), "mid\n  ipv4       203.0.113.1\n  ipv6       -");
  // Show reads stored records and does no reverse-name lookups.
  EXPECT_EQ(lookups, 0);
  EXPECT_THAT(hosted.fake.requests, ::testing::IsEmpty());  // a show leaves DNS alone
}

}  // namespace
}  // namespace kelvra::ip
