#include "state/scope.hpp"

#include <gtest/gtest.h>

#include "opreg/failure.hpp"
#include "state/domain.hpp"
#include "state/errors.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::state {
namespace {

// alice is a reseller owning bob; carol is a plain user owning dave.
class ScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NodeState n;
    n.Hostname = "web1.host.test";
    ASSERT_TRUE(n.Save());
    Add("alice", "reseller", "");
    Add("bob", "user", "alice");
    Add("carol", "user", "");
    Add("dave", "user", "carol");
    AddDomain("shop.test", "bob");
    AddDomain("Blog.test", "bob");
    AddDomain("other.test", "carol");
  }
  static void Add(std::string name, std::string type, std::string owner) {
    Account a;
    a.Username = std::move(name);
    a.Type = std::move(type);
    a.Owner = std::move(owner);
    ASSERT_TRUE(a.Save());
  }
  static void AddDomain(std::string name, std::string account) {
    Domain d;
    d.Name = std::move(name);
    d.Account = std::move(account);
    ASSERT_TRUE(d.Save());
  }
  static std::string Code(const base::Error& err) {
    auto* f = base::As<opreg::Failure>(err);
    return f ? f->Code + "/" + f->Field + ": " + f->Message : "not a failure: " + err.Message();
  }
  static opreg::Ctx As(std::string actor) {
    opreg::Ctx c;
    c.Actor = std::move(actor);
    return c;
  }
  testing::ScopedRoot root_;
};

TEST_F(ScopeTest, ScopeAccount) {
  struct Case {
    std::string actor, account, want;  // want: the account answered, or the failure
  } cases[] = {
      {"user:alice", "", "alice"},
      {"user:alice", "bob", "bob"},  // a reseller reaches the accounts it owns
      {"user:carol", "dave", "forbidden/account: account \"dave\" is not yours"},  // only resellers do
      {"user:alice", "carol", "forbidden/account: account \"carol\" is not yours"},
      {"user:alice", "nobody", "forbidden/account: account \"nobody\" is not yours"},
      {"user:alice", "../accounts/carol", "forbidden/account: account \"../accounts/carol\" is not yours"},
      {"user:zed", "", "forbidden/account: zed is not a hosting account on this node"},
      {"root", "", "parameter_required/account: name the account: --account <user>"},
      // An account user's actor without a valid name owns nothing, and is no administrator.
      {"user:", "", "forbidden/account: the caller names no hosting account on this node"},
      {"user:", "dave", "forbidden/account: the caller names no hosting account on this node"},
      {"user:../accounts/alice", "", "forbidden/account: ../accounts/alice is not a hosting account on this node"},
      {"cli", "dave", "dave"},
  };
  for (auto& c : cases) {
    auto r = scopeAccount(As(c.actor), c.account);
    std::string got = r ? r->Account.Username : Code(r.error());
    EXPECT_EQ(got, c.want) << c.actor << " " << c.account;
    if (r) { EXPECT_EQ(r->Node.Hostname, "web1.host.test"); }
  }
  auto missing = scopeAccount(As("cli"), "nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "account \"nobody\" does not exist");
}

// A reseller and the accounts she owns are one party; an account owned by
// anyone else, or by nobody that exists, is a party of its own.
TEST_F(ScopeTest, ShareParty) {
  Add("erin", "admin", "");
  Add("fay", "user", "erin");
  Add("gus", "user", "ghost");
  struct Case {
    std::string actor, want;
  } cases[] = {
      {"user:bob", "user:alice"},   // owned by the reseller alice
      {"user:alice", "user:alice"},  // the reseller herself
      {"user:dave", "user:dave"},   // owned by a plain user
      {"user:fay", "user:fay"},     // owned by an admin account
      {"user:gus", "user:gus"},     // her owner does not exist
      {"user:zed", "user:zed"},     // no such account
      {"user:../accounts/bob", "user:../accounts/bob"},
      {"panel", "panel"},
  };
  for (auto& c : cases) EXPECT_EQ(ShareParty(c.actor), c.want) << c.actor;
}

TEST_F(ScopeTest, ScopeParams) {
  EXPECT_FALSE(ScopeParams("user:alice", {{"account", "  alice "}}));
  EXPECT_FALSE(ScopeParams("user:alice", {{"account", "bob"}}));
  EXPECT_FALSE(ScopeParams("user:zed", {}));  // the handler checks the caller's own account
  EXPECT_FALSE(ScopeParams("root", {{"account", "anyone"}}));
  EXPECT_EQ(Code(ScopeParams("user:carol", {{"account", " dave "}})),
            "forbidden/account: account \"dave\" is not yours");
  EXPECT_EQ(Code(ScopeParams("user:", {{"account", "dave"}})),
            "forbidden/account: the caller names no hosting account on this node");
  EXPECT_EQ(Code(ScopeParams("user:alice", {{"account", "../accounts/bob"}})),
            "forbidden/account: account \"../accounts/bob\" is not yours");
  EXPECT_EQ(Code(ScopeParams("user:alice", {{"account", "ghost"}})),
            "forbidden/account: account \"ghost\" is not yours");
}

TEST_F(ScopeTest, StatsScope) {
  auto all = statsScope(As("root"), "", "");
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->Domains.has_value());
  auto named = statsScope(As("root"), "", "Any.Test");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Domains, std::vector<std::string>{"any.test"});

  auto bob = statsScope(As("user:alice"), "bob", "");
  ASSERT_TRUE(bob) << bob.error().Message();
  EXPECT_EQ(bob->Domains, (std::vector<std::string>{"blog.test", "shop.test"}));
  auto one = statsScope(As("user:bob"), "", "SHOP.test");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Domains, std::vector<std::string>{"shop.test"});

  auto empty = statsScope(As("user:alice"), "", "");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->Domains.has_value());  // present and empty: nothing
  EXPECT_TRUE(empty->Domains->empty());

  auto lacking = statsScope(As("user:bob"), "", "Other.test");
  ASSERT_FALSE(lacking);
  EXPECT_EQ(Code(lacking.error()), "not_found/domain: bob has no domain Other.test");
  EXPECT_EQ(Code(statsScope(As("user:carol"), "bob", "").error()), "forbidden/account: account \"bob\" is not yours");
}

}  // namespace
}  // namespace kelvra::state
