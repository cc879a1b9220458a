#include "archive/safeguards.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "opreg/failure.hpp"
#include "opreg/validator.hpp"
#include "state/domain.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::archive {
namespace {

TEST(GrantIsOwnedBy, TheCasesForAlice) {
  const struct {
    const char* grant;
    bool owned;
  } cases[] = {
      {"GRANT SELECT ON alice_shop.* TO 'alice_app'@'localhost'", true},
      {"GRANT SELECT ON bob_shop.* TO 'alice_app'@'localhost'", false},
      {"GRANT USAGE ON *.* TO 'alice_app'@'localhost'", true},
      {"GRANT RELOAD ON *.* TO 'alice_app'@'localhost'", false},
      {"GRANT SELECT ON alice_shop.* TO 'bob_app'@'localhost'", false},
      {"GRANT SELECT ON alice_shop.* TO 'alice_app'@'localhost'; DROP DATABASE bob_shop", false},
      {"GRANT SELECT ON alice_shop.* TO 'alice_app'@'localhost';\n  ", true},
      {"GRANT ALL PRIVILEGES ON `alice_shop`.* TO `alice_app`@`localhost`", true},
      {"GRANT ALL PRIVILEGES ON \"alice_shop\".* TO 'alice_app'@'%'", true},
      {"GRANT ALL PRIVILEGES ON 'alice_shop'.* TO 'alice_app'@'%'", true},
      {"GRANT ALL PRIVILEGES ON `alice\\_shop`.* TO 'alice_app'@'localhost'", true},
      {"GRANT ALL ON alice.* TO alice_app", true},  // the database named as the account
      {"GRANT SELECT (id, name) ON TABLE alice_shop.orders TO 'alice_app'@'localhost'", true},
      {"GRANT EXECUTE ON PROCEDURE alice_shop.p TO 'alice_app'@'localhost'", true},
      // The comment trick: text that mentions USAGE does not make *.* harmless.
      {"GRANT ALL ON *.* TO 'alice_x'@'%' /* GRANT USAGE ON */", false},
      {"GRANT ALL ON *.* TO 'alice_x'@'%' -- GRANT USAGE ON", false},
      {"GRANT /*!50000 ALL */ USAGE ON *.* TO 'alice_x'@'%'", false},
      {"GRANT USAGE, SELECT ON *.* TO 'alice_x'@'%'", false},
      {"GRANT SELECT ON alice_shop.* TO 'alice_app'@'localhost', 'bob'@'%'", false},
      {"GRANT SELECT ON alice_shop.* TO 'alice_app'@'localhost' IDENTIFIED BY 'x'", false},
      {"GRANT USAGE ON *.* TO 'alice_app'@'localhost' IDENTIFIED BY PASSWORD '*ABC'", false},
      {"GRANT SELECT ON alice_shop.* TO 'alice_app'@'localhost' WITH GRANT OPTION", false},
      {"GRANT USAGE ON *.* TO 'alice_app'@'localhost' WITH MAX_USER_CONNECTIONS 5", true},
      {"GRANT SELECT ON `alice_%`.* TO 'alice_app'@'localhost'", false},
      {"GRANT SELECT ON alicebob_shop.* TO 'alice_app'@'localhost'", false},
      // A bare "_" after the account's name with another "_" later also
      // matches alicex_shop, a database of the account alicex.
      {"GRANT SELECT ON alice_x_shop.* TO 'alice_app'@'localhost'", false},
      {"GRANT SELECT ON `alice\\_x_shop`.* TO 'alice_app'@'localhost'", true},
      {"GRANT SELECT ON `alice\\_x\\_shop`.* TO 'alice_app'@'localhost'", true},
      {"GRANT SELECT ON alice_shop TO 'alice_app'@'localhost'", false},  // no "." in the object
      {"GRANT PROXY ON ''@'%' TO 'alice_app'@'localhost'", false},
      {"GRANT 'role' TO 'alice_app'@'localhost'", false},
      {"GRANT SELECT ON 'alice_shop.* TO 'alice_app'", false},  // an open quote
      {"REVOKE SELECT ON alice_shop.* FROM 'alice_app'@'localhost'", false},
  };
  for (const auto& c : cases) EXPECT_EQ(grantIsOwnedBy(c.grant, "alice"), c.owned) << c.grant;
}

TEST(SingleCreateUser, OneStatementForThatUser) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"CREATE USER 'alice_app'@'localhost' IDENTIFIED BY PASSWORD '*ABC'", true},
      {"CREATE USER `alice_app`@`localhost` IDENTIFIED VIA mysql_native_password USING '*ABC';", true},
      {"CREATE OR REPLACE USER 'alice_app'@'localhost'", true},
      {"CREATE USER IF NOT EXISTS 'alice_app'@'localhost' WITH MAX_USER_CONNECTIONS 3", true},
      {"CREATE USER 'alice_app'@'localhost'; GRANT ALL ON *.* TO 'alice_app'@'localhost'", false},
      {"CREATE USER 'alice_app'@'localhost', 'root'@'%' IDENTIFIED BY 'x'", false},
      {"CREATE USER 'bob_app'@'localhost'", false},
      {"CREATE USER 'alice_app'@'%'", false},  // another host
      {"CREATE USER 'alice_app'@'localhost' /* ; */", false},
      {"ALTER USER 'alice_app'@'localhost' IDENTIFIED BY 'x'", false},
  };
  for (const auto& c : cases) EXPECT_EQ(singleCreateUser(c.text, "alice_app", "localhost"), c.ok) << c.text;
}

TEST(SanitiseDump, DropsDatabaseLinesAndDefiners) {
  EXPECT_EQ(sanitiseDump("CREATE DATABASE /*!32312 IF NOT EXISTS*/ `x`;\n"
                         "  use `x`;\n"
                         "CREATE /*!50013 DEFINER=`root`@`localhost` SQL SECURITY DEFINER */ VIEW v AS SELECT 1;\n"
                         "CREATE DEFINER=`root`@`%` PROCEDURE p() SELECT 1;\n"
                         "INSERT INTO t VALUES ('USE me');\n"
                         "USER_TABLE\n"),
            "CREATE  VIEW v AS SELECT 1;\nCREATE  PROCEDURE p() SELECT 1;\nINSERT INTO t VALUES ('USE me');\n"
            "USER_TABLE\n\n");
  EXPECT_EQ(sanitiseDump("a"), "a\n");
  EXPECT_EQ(sanitiseDump(""), "\n");
  EXPECT_EQ(sanitiseDumpLine("Use x;"), std::nullopt);
  EXPECT_EQ(*sanitiseDumpLine("  create database y;x"), "");
}

class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    opreg::registerValidators();
    for (auto [name, owner] : {std::pair{"alice.test", "alice"}, {"bob.test", "bob"}}) {
      state::Domain d;
      d.Name = name;
      d.Account = owner;
      ASSERT_TRUE(d.Save());
    }
  }
  static std::string refusal(const AccountMeta& m) {
    base::Error err = guardSelfServiceArchive("alice", m);
    if (!err) return "";
    auto f = base::As<opreg::Failure>(err);
    return f ? f->Code + "/" + f->Field + ": " + f->Message : "plain: " + err.Message();
  }
  kelvra::testing::ScopedRoot root;
};

TEST_F(Guard, RefusesWhatIsNotTheAccounts) {
  AccountMeta ok;
  ok.Domains = {{.Name = "alice.test"}, {.Name = "new.test"}};
  ok.Databases = {{.Name = "alice_shop", .Users = {{.User = "alice_app"}}}};
  ok.Mailboxes = {{.Address = "a@new.test", .Domain = "new.test"}};
  ok.Aliases = {{.Source = "b@alice.test", .Domain = "alice.test"}};
  EXPECT_EQ(refusal(ok), "");

  const struct {
    std::function<void(AccountMeta&)> change;
    const char* want;
  } cases[] = {
      {[](AccountMeta& m) { m.Domains.push_back({.Name = "../etc"}); },
       "forbidden/domain: this archive contains \"../etc\", which is not a domain name"},
      {[](AccountMeta& m) { m.Domains.push_back({.Name = "bob.test"}); },
       "forbidden/domain: this archive contains the domain bob.test, which belongs to another account on this node"},
      {[](AccountMeta& m) { m.Databases.push_back({.Name = "bob_shop"}); },
       "forbidden/database: this archive contains the database bob_shop, which is not one of alice's (they are "
       "named alice_…)"},
      {[](AccountMeta& m) { m.Databases[0].Users.push_back({.User = "root"}); },
       "forbidden/database: this archive contains the database user root, which is not one of alice's (they are "
       "named alice_…)"},
      // The domain field decides, not the address.
      {[](AccountMeta& m) { m.Mailboxes.push_back({.Address = "x@alice.test", .Domain = "other.test"}); },
       "forbidden/mailbox: this archive contains the mailbox x@alice.test, whose domain is not on this account"},
      {[](AccountMeta& m) { m.Aliases.push_back({.Source = "y@bob.test", .Domain = "bob.test"}); },
       "forbidden/alias: this archive contains the address y@bob.test, whose domain is not on this account"},
      {[](AccountMeta& m) { m.Autoresponders.push_back({.Address = "z@c.test", .Domain = "c.test"}); },
       "forbidden/autoresponder: this archive contains an autoresponder for z@c.test, whose domain is not on this "
       "account"},
  };
  for (const auto& c : cases) {
    AccountMeta m = ok;
    c.change(m);
    EXPECT_EQ(refusal(m), c.want);
  }
}

}  // namespace
}  // namespace kelvra::archive
