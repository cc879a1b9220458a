#include "state/names.hpp"

#include <gtest/gtest.h>

#include "state/dns.hpp"
#include "state/domain.hpp"
#include "state/ftp.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::state {
namespace {

// carol: carol.test with the aliases alt.test and www.parent.test, and the
// zone zoned.test; ali: ali.test, and shop.carol.test that an administrator
// placed inside carol's website; alice: alice.test. admin.test is a zone of
// no account.
class Names : public ::testing::Test {
 protected:
  void SetUp() override {
    site("carol.test", "carol", {"alt.test", "WWW.Parent.test"});
    site("ali.test", "ali", {});
    site("shop.carol.test", "ali", {});
    site("alice.test", "alice", {});
    ASSERT_TRUE((DNSZone{.Zone = "zoned.test", .Provider = "powerdns", .Account = "carol"}.Save()));
    ASSERT_TRUE((DNSZone{.Zone = "admin.test", .Provider = "powerdns"}.Save()));
    auto all = ListNameHolders();
    ASSERT_TRUE(all);
    holders_ = std::move(*all);
  }
  static void site(const std::string& name, const std::string& account, const std::vector<std::string>& aliases) {
    Domain d;
    d.Name = name;
    d.Account = account;
    for (const std::string& a : aliases) d.Aliases.push_back({.Name = a});
    ASSERT_TRUE(d.Save());
  }
  std::string foreign(const std::string& name, const std::string& account) {
    auto h = ForeignHolder(name, account, holders_);
    return h ? ForeignReason(name, *h) : "";
  }

  testing::ScopedRoot root_;
  std::vector<NameHolder> holders_;
};

TEST_F(Names, ANameInsideAnotherAccountsNamesIsForeign) {
  struct Case {
    std::string name, account, want;
  } cases[] = {
      {"mail.carol.test", "ali", "mail.carol.test lies inside carol.test, a website of another account"},
      {"Carol.Test.", "ali", "carol.test is already a website of another account"},
      {"x.alt.test", "ali", "x.alt.test lies inside alt.test, an alias of a website of another account"},
      {"zoned.test", "ali", "zoned.test is already a DNS zone of another account"},
      {"a.b.zoned.test", "ali", "a.b.zoned.test lies inside zoned.test, a DNS zone of another account"},
      // The www. that the node publishes for parent.test is carol's alias.
      {"parent.test", "ali", "parent.test would publish www.parent.test, an alias of a website of another account"},
      {"www.shop.carol.test", "carol",
       "www.shop.carol.test lies inside shop.carol.test, a website of another account"},
      // Prefix-related names are strangers: only whole labels nest.
      {"blog.alice.test", "ali", "blog.alice.test lies inside alice.test, a website of another account"},
      {"blog.ali.test", "alice", "blog.ali.test lies inside ali.test, a website of another account"},
      // Free: own names, the nearest holder being the account's own, names
      // that merely end alike, a zone of no account, names above others.
      {"mail.carol.test", "carol", ""},
      {"www.shop.carol.test", "ali", ""},
      {"xali.test", "alice", ""},
      {"notcarol.test", "ali", ""},
      {"x.admin.test", "ali", ""},
      {"test", "ali", ""},
      {"new.test", "ali", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(foreign(c.name, c.account), c.want) << c.name << " for " << c.account;
}

TEST_F(Names, HeldByTheNearestHolder) {
  EXPECT_TRUE(HeldBy("ali.test", "ali", holders_));
  EXPECT_TRUE(HeldBy("Deep.Sub.ali.test", "ali", holders_));
  EXPECT_TRUE(HeldBy("shop.carol.test", "ali", holders_));
  EXPECT_FALSE(HeldBy("x.carol.test", "ali", holders_));
  EXPECT_FALSE(HeldBy("alice.test", "ali", holders_));
  EXPECT_FALSE(HeldBy("unknown.test", "ali", holders_));
  EXPECT_FALSE(HeldBy("x.admin.test", "ali", holders_));
}

TEST(LoginNames, TheAccountAndDomainALoginIsTiedTo) {
  struct Case {
    std::string login, account, domain;
  } cases[] = {
      {"carol", "carol", ""},        {"Bob_web", "bob", ""},     {"bob_x@ali.test", "bob", "ali.test"},
      {"web@Ali.Test", "", "ali.test"}, {"a_b@c_d", "a", "c_d"}, {"ali.ce", "ali.ce", ""},
      {"john.doe@x.test", "", "x.test"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoginAccountName(c.login), c.account) << c.login;
    EXPECT_EQ(LoginDomain(c.login), c.domain) << c.login;
  }
}

TEST(LoginNames, OnlyTheAccountsOwnNameSpace) {
  struct Case {
    std::string login;
    bool own;  // a login of ali
  } cases[] = {
      {"ali_web", true},   {"ALI_web", true},        {"ali_", true},           {"web@ali.test", true},
      {"ali_x@ali.test", true}, {"john.doe@ali.test", true},
      // Names of accounts to come, or their name spaces.
      {"dave", false},     {"ali", false},           {"alice", false},         {"alice_x", false},
      {"al_x", false},     {"ali.web", false},       {"dave_x@ali.test", false}, {"alix_y", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LoginInNameSpace(c.login, "ali"), c.own) << c.login;
}

}  // namespace
}  // namespace kelvra::state
