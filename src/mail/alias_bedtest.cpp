// Aliases, forwarders and catch-alls against the bed's real mail database,
// and what they write answered by Postfix's own lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "mail/alias.hpp"
#include "mail/mail_conf.hpp"
#include "mail/mailbox.hpp"
#include "mail/mailbox_ops_bed_testing.hpp"
#include "mail/register.hpp"
#include "mailsec/report_addresses.hpp"
#include "sys/render.hpp"
#include "testsupport/inbed.hpp"

namespace kelvra::mail {
namespace {

using testing::InBed;
using Texts = std::vector<std::string>;

struct AliasNode : MailboxRowsNode {
  explicit AliasNode(MailEngine engine = MailEngine::customer) : MailboxRowsNode(engine, {registerAliases}) {
    // The check for reserved local parts is reached through this hook, so it is set before an
    // operation runs; the refusals of tls-reports and dmarc-reports depend on it.
    mailOpsHooks().reservedLocal = mailsec::reservedMailLocal;
    Mailbox("ann");
    state::Domain far;
    far.Name = "far.test";
    far.Account = "bob";
    far.Mail = "remote";
    EXPECT_TRUE(far.Save());
  }
  // Puts the words "alias add" before the arguments and runs them through Op, so binding,
  // validation and the write are exercised together rather than aliasAdd alone.
  Ran Add(const Texts& args) {
    Texts w = {"alias", "add"};
    w.insert(w.end(), args.begin(), args.end());
    return Op(w);
  }
  // Gives one line per row with tabs between the columns. The fixed order by destination keeps an
  // expected text independent of the order in which the rows were inserted.
  std::string Rows(const std::string& source) {
    return Q("SELECT destination, kind, active FROM aliases WHERE source='" + source + "' ORDER BY destination");
  }
};

TEST(Aliases, AddReplaceAndRemove) {
  if (!InBed()) return;
  AliasNode n;
  // Both addresses are given in mixed case; the view, the log line and the stored row must all
  // show them in lower case.
  Ran alias = n.Add({"Info@Shop.test", "ANN@shop.test"});
  ASSERT_EQ(alias.Error(), "");
  const auto& v = alias.As<AliasView>();
  EXPECT_EQ(v.Source, "info@shop.test");
  EXPECT_EQ(v.Destination, "ann@shop.test");
  EXPECT_EQ(v.Kind, "alias");
  EXPECT_EQ(v.State, "active");
  EXPECT_EQ(v.Added, Texts{"ann@shop.test"});
  // The part after the arrow is aliasDiffText's: one destination added, then the complete final
  // list in parentheses, which here is the same single address.
  EXPECT_EQ(alias.logs, Texts{"alias info@shop.test → +ann@shop.test (ann@shop.test)"});
  EXPECT_EQ(n.Rows("info@shop.test"), "ann@shop.test\talias\t1");
  // The row also carries the domain taken from the source and the account owning that domain.
  EXPECT_EQ(n.Q("SELECT domain, account FROM aliases"), "shop.test\tbob");
  // The same again writes nothing.
  Ran same = n.Add({"info@shop.test", "--to", "ann@shop.test"});
  ASSERT_EQ(same.Error(), "");
  // The destination came through --to alone this time and is already stored, so the difference is
  // empty and the text ends in "(unchanged)".
  EXPECT_EQ(same.logs, Texts{"alias info@shop.test → ann@shop.test (unchanged)"});
  EXPECT_TRUE(same.As<AliasView>().Added.empty());

  // A forwarder gains a second outside address, then --replace keeps only
  // the new one. Duplicates in one call are written once, in lower case.
  Ran fwd = n.Add({"team@shop.test", "Carl@Else.test", "--to", "carl@else.test,CARL@ELSE.TEST"});
  ASSERT_EQ(fwd.Error(), "");
  // The positional argument and both parts of --to are spellings of one address, so a single
  // destination is added. It is not a mailbox of this node, hence "forward" and the second line
  // about SRS, which the alias to ann did not log.
  EXPECT_EQ(fwd.logs, (Texts{"forward team@shop.test → +carl@else.test (carl@else.test)",
                             "forwarded mail is SRS-rewritten so SPF keeps passing at the destination"}));
  // Without --replace an add only extends the source: carl's row stays beside dora's.
  ASSERT_EQ(n.Add({"team@shop.test", "dora@else.test"}).Error(), "");
  EXPECT_EQ(n.Rows("team@shop.test"), "carl@else.test\tforward\t1\ndora@else.test\tforward\t1");
  Ran replaced = n.Add({"team@shop.test", "ann@shop.test", "--to", "eve@else.test", "--replace"});
  ASSERT_EQ(replaced.Error(), "");
  // Before the call the source had carl and dora, and the call wants ann and eve. So ann and eve
  // are added, carl and dora removed, and the final list is ann, eve. The line says "forward"
  // although ann is a mailbox, since eve is not.
  EXPECT_EQ(replaced.logs[0],
            "forward team@shop.test → +ann@shop.test +eve@else.test -carl@else.test -dora@else.test "
            "(ann@shop.test, eve@else.test)");
  EXPECT_EQ(replaced.As<AliasView>().Removed, (Texts{"carl@else.test", "dora@else.test"}));
  EXPECT_EQ(replaced.As<AliasView>().Destination, "ann@shop.test");
  EXPECT_EQ(n.Rows("team@shop.test"), "ann@shop.test\talias\t1\neve@else.test\tforward\t1")
      << "each row keeps its own kind";

  // A catch-all may name any address of its own domain but the reserved ones.
  Ran catchall = n.Add({"@SHOP.test", "ann@shop.test"});
  ASSERT_EQ(catchall.Error(), "");
  EXPECT_EQ(catchall.As<AliasView>().Source, "@shop.test");

  Ran listed = n.Op({"alias", "list", "Shop.TEST"});
  ASSERT_EQ(listed.Error(), "");
  // The four views are one per row, not per source: info to ann, team to ann, team to eve, and the
  // catch-all to ann.
  EXPECT_EQ(listed.As<AliasList>().Views.size(), 4u);
  // The catch-all was added last but is listed first, so the list does not follow the order of
  // insertion.
  EXPECT_EQ(listed.As<AliasList>().Views[0].Source, "@shop.test");

  // Removing one destination the source lacks deletes nothing; the
  // destination comes back as given.
  Ran missing = n.Op({"alias", "remove", "team@shop.test", "Nobody@Else.test"});
  ASSERT_EQ(missing.Error(), "");
  EXPECT_EQ(missing.As<AliasView>().Destination, "Nobody@Else.test");
  EXPECT_EQ(missing.As<AliasView>().State, "removed");
  EXPECT_EQ(missing.logs, Texts{"alias team@shop.test removed"});
  EXPECT_EQ(n.Rows("team@shop.test"), "ann@shop.test\talias\t1\neve@else.test\tforward\t1");
  // The leading blank and the capitals are removed before the lookup, so this does match eve's
  // row; ann's row of the same source must survive.
  ASSERT_EQ(n.Op({"alias", "remove", " TEAM@shop.test", "EVE@else.test"}).Error(), "");
  EXPECT_EQ(n.Rows("team@shop.test"), "ann@shop.test\talias\t1");
  // Without a destination, remove takes every row of the source. After these three the table is
  // empty, which the two checks below rely on.
  for (const char* source : {"team@shop.test", "info@shop.test", "@shop.test"})
    ASSERT_EQ(n.Op({"alias", "remove", source}).Error(), "") << source;
  // A source without rows is an error, unlike the earlier removal of a destination that an
  // existing source lacks, which succeeds.
  Ran none = n.Op({"alias", "remove", "team@shop.test"});
  EXPECT_EQ(none.Code(), "not_found/source");
  EXPECT_EQ(none.Error(), "no alias with source team@shop.test");
  EXPECT_EQ(n.Op({"alias", "list"}).As<AliasList>().Text(), "no aliases");
}

// Every case must be refused before a row is written; the count after the loop checks that for all
// of them at once.
TEST(Aliases, Refusals) {
  if (!InBed()) return;
  AliasNode n;
  // 200 bytes: the error message may quote only the first 120 of them, which are 100 x, the line
  // feed shown as a blank, and 19 y.
  std::string longText = std::string(100, 'x') + "\n" + std::string(99, 'y');
  // The code is written with a slash before the parameter at fault; nothing follows the slash
  // where the error names none. The case with three bad destinations expects all three problems in
  // one message, a line each, so a caller can correct them together.
  struct Case {
    Texts args;
    std::string code, message;
  } cases[] = {
      {{"@shop", "a@x.test"}, "invalid_parameter/source", "invalid catch-all \"@shop\" (expected @domain)"},
      {{"not-an-address", "a@x.test"}, "error/", "invalid e-mail address \"not-an-address\" (expected user@domain)"},
      {{"TLS-Reports@shop.test", "a@x.test"},
       "reserved_address/source",
       "tls-reports@shop.test is reserved: it receives this domain's DMARC and TLS reports "
       "(kelvctl mail security show shop.test)"},
      {{"x@nowhere.test", "a@x.test"}, "error/", "domain \"nowhere.test\" does not exist"},
      {{"@far.test", "a@x.test"},
       "mail_not_local/address",
       "far.test does not deliver mail locally (kelvctl mail enable far.test)"},
      {{"ann@shop.test", "a@x.test"},
       "mailbox_exists/source",
       "ann@shop.test is a mailbox — remove it first, or forward with a Sieve rule"},
      {{"info@shop.test", "--to", " , "}, "invalid_parameter/destination", "name at least one destination"},
      {{"info@shop.test", "Info@shop.test", "--to", "dmarc-reports@shop.test,a+b@x.test"},
       "invalid_destinations/destinations",
       "info@shop.test: a forwarder cannot point at itself\n"
       "dmarc-reports@shop.test: reserved — it receives this domain's DMARC and TLS reports\n"
       "a+b@x.test: not an e-mail address (expected user@domain)"},
      {{"info@shop.test", longText},
       "invalid_destinations/destinations",
       std::string(100, 'x') + " " + std::string(19, 'y') + "…: not an e-mail address (expected user@domain)"},
  };
  for (const Case& c : cases) {
    Ran got = n.Add(c.args);
    EXPECT_EQ(got.Code(), c.code) << c.args[0] << ": " << got.Error();
    if (!c.message.empty()) { EXPECT_EQ(got.Error(), c.message) << c.args[0]; }
  }
  EXPECT_EQ(n.Q("SELECT COUNT(*) FROM aliases"), "0");
  // A reserved local part at another domain is an ordinary destination.
  EXPECT_EQ(n.Add({"info@shop.test", "dmarc-reports@else.test"}).Error(), "");
}

// The change is one transaction: a failing second insert (the database
// refuses one destination: a trigger of the test's makes it NULL) leaves the
// source as it was.
TEST(Aliases, FailedChangeLeavesTheTable) {
  if (!InBed()) return;
  AliasNode n;
  // The row that must survive: --replace below would delete it if the change were carried through.
  ASSERT_EQ(n.Add({"team@shop.test", "old@else.test"}).Error(), "");
  // NULL is refused by the column itself, so the failure comes from the database in the middle of
  // the change and not from the validation before it. Other destinations pass the trigger
  // untouched.
  n.Exec("CREATE TRIGGER kv_refuse BEFORE INSERT ON aliases FOR EACH ROW SET NEW.destination = "
         "IF(NEW.destination = 'refused@else.test', NULL, NEW.destination)");
  Ran failed = n.Add({"team@shop.test", "new@else.test", "--to", "refused@else.test", "--replace"});
  n.Exec("DROP TRIGGER kv_refuse");
  EXPECT_EQ(failed.Code(), "error/");
  EXPECT_NE(failed.Error().find("'destination' cannot be null"), std::string::npos) << failed.Error();
  EXPECT_EQ(n.Rows("team@shop.test"), "old@else.test\tforward\t1");
}

// Postfix finds an alias and a catch-all the moment alias.add returns.
TEST(Aliases, PostfixLooksThemUp) {
  if (!InBed()) return;
  // The lookups below use Postfix's pgsql maps, so this test runs on the node store engine.
  AliasNode n(MailEngine::store);
  auto password = mailbox::mailDBPassword();
  ASSERT_TRUE(password) << password.error().Message();
  PostfixSQLData data;
  data.DBPass = *password;
  data.DBSocket = kPostfixPgSocket;
  // The map files are rendered from the templates by RenderToFile, so the queries in those
  // templates are tested along with the rows.
  for (const char* table : {"aliases", "catchall"}) {
    sys::ChangeResult r = sys::RenderToFile(std::string("postfix/sql-") + table + ".cf.tmpl",
                                            n.root.path() + "/" + table + ".cf", data, 0640);
    ASSERT_FALSE(r.err) << r.err.Message();
  }
  ASSERT_EQ(n.Add({"sales@shop.test", "ann@shop.test"}).Error(), "");
  ASSERT_EQ(n.Add({"@shop.test", "catch@else.test"}).Error(), "");
  struct Q {
    std::string key, table, want;
  } queries[] = {{"sales@shop.test", "aliases", "ann@shop.test"},
                 {"nobody@shop.test", "catchall", "catch@else.test"},
                 {"ann@shop.test", "catchall", ""}};
  for (const Q& q : queries) {
    // postmap exits with an error when a key is not found, which the third query expects, so only
    // the output is compared and errout is shown for diagnosis.
    sys::Completed r = runInBed({"postmap", "-q", q.key, "pgsql:" + n.root.path() + "/" + q.table + ".cf"});
    EXPECT_EQ(base::ascii::TrimSpace(r.out), q.want) << q.key << ": " << r.errout;
  }
}

}  // namespace
}  // namespace kelvra::mail
