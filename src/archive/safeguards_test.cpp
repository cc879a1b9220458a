/*
 * Exercises the checks that decide what an account archive may bring back onto a node, first on
 * SQL text (grants, CREATE USER statements, dumps), then on the archive's metadata. Most tests are
 * tables run in one loop, each row a small variation of an accepted input. The SQL tests are pure
 * text in, answer out; those on the Guard fixture first save domains for alice and bob, because
 * ownership there is judged against stored state. Messages are compared in full, so rewording a
 * refusal means changing the expectation here too.
 */
#include "archive/safeguards.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "opreg/failure.hpp"
#include "opreg/validator.hpp"
#include "state/dns.hpp"
#include "state/domain.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::archive {
namespace {

// A grant passes when both its object and its grantee belong to the account and nothing else rides
// along in the text. USAGE on *.* is accepted because it confers no privilege, while RELOAD on the
// same object is refused. The quoting rows show that backticks, double quotes, single quotes and
// bare names all count as the same name. In a grant's database name "_" and "%" are wildcards,
// which is why the escaped and unescaped spellings of one name can get different answers.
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
  // The loop has one source line for all rows, so the grant text is printed to tell which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(grantIsOwnedBy(c.grant, "alice"), c.owned) << c.grant;
}

// The text must be one CREATE USER for exactly the given name and host. OR REPLACE, IF NOT EXISTS,
// resource limits and one closing semicolon are accepted; a second statement, a second user after
// a comma or a comment makes the answer false, even when the first user named is the right one.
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
  // Name and host are fixed here, so 'alice_app'@'%' fails on its host alone and
  // 'bob_app'@'localhost' on its name alone.
  for (const auto& c : cases) EXPECT_EQ(singleCreateUser(c.text, "alice_app", "localhost"), c.ok) << c.text;
}

TEST(SanitiseDump, DropsDatabaseLinesAndDefiners) {
  // The CREATE DATABASE and "use" lines go together with their newlines. The DEFINER clause is
  // cut, and SQL SECURITY DEFINER turns into INVOKER so that the view runs with its caller's
  // rights. Cutting the clause outside a version comment leaves the spaces of both sides, hence
  // the two before PROCEDURE. USER_TABLE stays because USE must stand as a whole word, and 'USE
  // me' stays because it does not begin its line.
  EXPECT_EQ(sanitiseDump("CREATE DATABASE /*!32312 IF NOT EXISTS*/ `x`;\n"
                         "  use `x`;\n"
                         "CREATE /*!50013 DEFINER=`root`@`localhost` SQL SECURITY DEFINER */ VIEW v AS SELECT 1;\n"
                         "CREATE DEFINER=`root`@`%` PROCEDURE p() SELECT 1;\n"
                         "INSERT INTO t VALUES ('USE me');\n"
                         "USER_TABLE\n"),
            "CREATE /*!50013 SQL SECURITY INVOKER */ VIEW v AS SELECT 1;\nCREATE  PROCEDURE p() SELECT 1;\n"
            "INSERT INTO t VALUES ('USE me');\n"
            "USER_TABLE\n\n");
  // Row data and literals pass as they are, also where a literal's line
  // begins with USE; a comment's line ends the comment.
  EXPECT_EQ(sanitiseDump("INSERT INTO t VALUES ('DEFINER=`a`@`b`','line\n"
                         "USE other;\n"
                         "CREATE DATABASE x');\n"
                         "-- a comment 'with a quote\n"
                         "USE x;\n"),
            "INSERT INTO t VALUES ('DEFINER=`a`@`b`','line\nUSE other;\nCREATE DATABASE x');\n"
            "-- a comment 'with a quote\n\n");
  // Each piece between newlines is written back with a newline of its own. So "a" gains one, the
  // empty text becomes a single newline, and a dump that already ends in a newline ends in two, as
  // both expectations above show.
  EXPECT_EQ(sanitiseDump("a"), "a\n");
  EXPECT_EQ(sanitiseDump(""), "\n");
  // nullopt stands for a dropped line, which keeps it apart from an empty line that is kept. The
  // keyword matches in any case and after leading spaces.
  EXPECT_EQ(sanitiseDumpLine("Use x;"), std::nullopt);
  EXPECT_EQ(sanitiseDumpLine("  create database y;x"), std::nullopt) << "dropped whole, what follows on its line too";
}

// Stored state in which alice.test belongs to alice and bob.test to bob. The root member is
// constructed before SetUp runs, so it is in place when the first domain is saved.
class Guard : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test runs against half-written
  // state.
  void SetUp() override {
    opreg::registerValidators();
    for (auto [name, owner] : {std::pair{"alice.test", "alice"}, {"bob.test", "bob"}}) {
      state::Domain d;
      d.Name = name;
      d.Account = owner;
      ASSERT_TRUE(d.Save());
    }
  }
  // Flattens the guard's answer into one string that a table can hold: empty when the archive is
  // accepted, "code/field: message" for an opreg::Failure, and "plain: ..." for any other error.
  // An error that loses its type therefore fails the comparison even when its message is
  // unchanged.
  static std::string refusal(const AccountMeta& m) {
    base::Error err = guardSelfServiceArchive("alice", m);
    if (!err) return "";
    auto f = base::As<opreg::Failure>(err);
    return f ? f->Code + "/" + f->Field + ": " + f->Message : "plain: " + err.Message();
  }
  kelvra::testing::ScopedRoot root;
};

// The baseline archive is accepted first, so each later refusal is due to the one change its row
// makes. new.test is not among the domains SetUp stores: an unknown domain passes, and so does
// mail on it, since the archive itself brings that domain along.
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
    // A fresh copy for each row keeps one row's change from causing the next row's refusal.
    AccountMeta m = ok;
    c.change(m);
    EXPECT_EQ(refusal(m), c.want);
  }
}


// What dropForeignNames leaves out of alice's archive, beside bob's website
// (with an alias), another website and DNS zone of bob's, and alice's own
// second website.
TEST_F(Guard, NamesOfOtherAccountsStayOut) {
  // SetUp has already stored bob.test and alice.test, but without aliases. They are saved again
  // because the rows on bob.example and alice.example depend on these.
  ASSERT_TRUE((state::Domain{.Name = "bob.test", .Account = "bob", .Aliases = state::AliasList({"bob.example"})}).Save());
  ASSERT_TRUE((state::Domain{.Name = "alice.test", .Account = "alice", .Aliases = state::AliasList({"alice.example"})})
                  .Save());
  // The alias old.alice.example decides two rows. It is dropped from alice.test while the archive
  // says nothing of alice2.test, and kept once the archive also brings alice2.test, which there
  // comes without aliases.
  ASSERT_TRUE(
      (state::Domain{.Name = "alice2.test", .Account = "alice", .Aliases = state::AliasList({"old.alice.example"})})
          .Save());
  // A zone with no website of the same name, so a.bobzone.test can be refused on account of the
  // zone alone.
  ASSERT_TRUE((state::DNSZone{.Zone = "bobzone.test", .Provider = "local", .Account = "bob"}).Save());
  ASSERT_TRUE((state::Domain{.Name = "www.pub.test", .Account = "bob"}).Save());
  const std::string bobSite = ": bob.test is already a website of another account";
  const struct {
    const char* what;
    // Passed on as the last argument of dropForeignNames. When true, names must already be held by
    // the account on this node; when false, free names come in as well. free.test is kept in the
    // first row and dropped in the last for this reason.
    bool self;
    std::vector<std::string> aliases;  // of alice.test
    std::vector<std::string> sites;    // further websites
    std::vector<std::string> mail;     // mailbox domains
    // Compared as a vector, so the order counts: a dropped domain comes before the mailbox that is
    // lost with it.
    std::vector<std::string> dropped;
  } cases[] = {
      {"free names", false, {"alice.example", "www.free.test"}, {"free.test"}, {"free.test"}, {}},
      {"another's website as an alias", false, {"bob.test"}, {}, {}, {"alias bob.test" + bobSite}},
      {"a name inside another's website", false, {"www.bob.test"}, {}, {},
       {"alias www.bob.test: www.bob.test lies inside bob.test, a website of another account"}},
      {"another's alias", false, {"bob.example"}, {}, {},
       {"alias bob.example: bob.example is already an alias of a website of another account"}},
      {"a new website inside another's", false, {}, {"shop.bob.test"}, {"shop.bob.test"},
       {"domain shop.bob.test: shop.bob.test lies inside bob.test, a website of another account",
        "mailbox info@shop.bob.test: its domain shop.bob.test was not restored"}},
      {"a website inside another's zone", false, {}, {"a.bobzone.test"}, {},
       {"domain a.bobzone.test: a.bobzone.test lies inside bobzone.test, a DNS zone of another account"}},
      {"a website publishing another's name", false, {}, {"pub.test"}, {},
       {"domain pub.test: pub.test would publish www.pub.test, a website of another account"}},
      {"exactly another's website: refused whole later", false, {}, {"bob.test"}, {}, {}},
      {"mail of another's domain", false, {}, {}, {"bob.test"}, {"mailbox info@bob.test" + bobSite}},
      {"the account's own other website", false, {"alice2.test"}, {}, {},
       {"alias alice2.test: alice2.test is a website on this node"}},
      {"an alias of the account's website the archive leaves alone", false, {"old.alice.example"}, {}, {},
       {"alias old.alice.example: old.alice.example is already an alias of alice2.test"}},
      {"an alias the account's own website brings back", false, {"old.alice.example"}, {"alice2.test"}, {}, {}},
      {"a name claimed twice", false, {"x.test", "x.test"}, {}, {},
       {"alias x.test: this archive also names x.test as an alias of alice.test"}},
      {"self-service: what the account holds now", true, {"alice.example"}, {"alice2.test"}, {"alice.test"}, {}},
      {"self-service: a new alias", true, {"new.example"}, {}, {},
       {"alias new.example: new.example is not one of alice's aliases on this node now; an administrator can add it"}},
      {"self-service: a new domain and its mail", true, {}, {"free.test"}, {"free.test"},
       {"domain free.test: free.test is not one of alice's domains on this node now; an administrator can add it",
        "mailbox info@free.test: its domain free.test was not restored"}},
  };
  for (const auto& c : cases) {
    AccountMeta m;
    // Each archive starts with alice.test carrying the row's aliases; the further websites have
    // none, which the sum at the end of the loop relies on.
    m.Domains = {{.Name = "alice.test", .Aliases = state::AliasList(c.aliases)}};
    for (const std::string& s : c.sites) m.Domains.push_back({.Name = s});
    for (const std::string& d : c.mail) m.Mailboxes.push_back({.Address = "info@" + d, .Domain = d});
    // m is changed in place: the dropped names are taken out of it and handed back as the result.
    auto got = dropForeignNames(m, "alice", c.self);
    // ASSERT rather than EXPECT, because the result is dereferenced next.
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> dropped;
    for (const DroppedName& d : *got) dropped.push_back(d.Kind + " " + d.Name + ": " + d.Reason);
    EXPECT_EQ(dropped, c.dropped) << c.what;
    // What is left holds none of the dropped names.
    size_t names = 0;
    // Each domain counts as one name plus its aliases. Kept and dropped names must add up to what
    // went in. For shop.bob.test with its mailbox, 1 + 1 + 1 = 3 went in; alice.test remains and
    // two were dropped, again 3. A name removed without a report, or reported and left in place,
    // breaks the sum.
    for (const AccountMetaDomain& d : m.Domains) names += 1 + d.Aliases.size();
    EXPECT_EQ(names + m.Mailboxes.size() + dropped.size(),
              1 + c.aliases.size() + c.sites.size() + c.mail.size())
        << c.what;
  }
}

// The kind picks the noun, with "address" spelled out as "mail address", and the alias also names
// the site it was on. Skipped gives the name and reason without the kind.
TEST(DroppedName, Warnings) {
  EXPECT_EQ((DroppedName{.Kind = "alias", .Name = "b.test", .Site = "a.test", .Reason = "why"}).Warning(),
            "the alias b.test of a.test was not restored: why");
  EXPECT_EQ((DroppedName{.Kind = "domain", .Name = "b.test", .Reason = "why"}).Warning(),
            "the domain b.test was not restored: why");
  EXPECT_EQ((DroppedName{.Kind = "address", .Name = "i@b.test", .Reason = "why"}).Warning(),
            "the mail address i@b.test was not restored: why");
  EXPECT_EQ((DroppedName{.Kind = "domain", .Name = "b.test", .Reason = "why"}).Skipped(), "b.test: why");
}

}  // namespace
}  // namespace kelvra::archive
