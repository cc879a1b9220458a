// The mail database against the real engines of the daemon test bed,
// MariaDB 10.11 and PostgreSQL 15 (maildb_bed_testing.hpp).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.hpp"
#include "base/paths.hpp"
#include "dbserver/nodestore.hpp"
#include "mailbox/drop.hpp"
#include "mailbox/maildb.hpp"
#include "mailbox/maildb_bed_testing.hpp"
#include "mailbox/schema.hpp"
#include "mailbox/sync.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::mailbox {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Puts a bar between fields and none at the ends: {"a", "b"} gives "a|b". The shape checks below
// search for pieces of such lines.
std::string join(const std::vector<std::string>& r) {
  std::string s;
  for (size_t i = 0; i < r.size(); i++) s += (i ? "|" : "") + r[i];
  return s;
}

// One engine, wiped and ensured afresh for every test.
class MailDB : public ::testing::TestWithParam<std::string> {
 protected:
  bool pg() const { return GetParam() == "postgres"; }
  // The node record comes first because it names the backend that the code under test will pick:
  // only the postgres run gets the backend line. Wipe then goes through the bed's own root client,
  // and Ensure through the product's code. If the engines never started, GTEST_FAIL returns here
  // and the test body is skipped.
  void SetUp() override {
    s = MailEngines::Shared();
    if (!s) GTEST_FAIL() << MailEngines::Why();
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"),
                       std::string("hostname: mail.example.test\nroles: [mail, db]\nstore:\n  major: \"15\"\n") +
                           (pg() ? "  backend: postgres\n" : ""));
    nodeStoreFiles();
    Wipe();
    Ensure();
  }
  // The engines are shared by the tests of this executable, so what one leaves behind must go
  // before the next. PostgreSQL refuses to drop the database a session is connected to, hence the
  // connection to "postgres"; FORCE ends other sessions still open on it. The database goes before
  // the role, which cannot be dropped while it holds rights there. The reset of sql_mode undoes
  // what HostileValuesRoundTrip sets globally.
  void Wipe() {
    if (pg()) {
      auto r = s->Root(true, "DROP DATABASE IF EXISTS kelvra_mail WITH (FORCE);\nDROP ROLE IF EXISTS kelvra_mail;\n",
                       "postgres");
      ASSERT_EQ(r.status, 0) << r.err;
    } else {
      auto r = s->Root(false, "DROP DATABASE IF EXISTS kelvra_mail; DROP USER IF EXISTS 'kelvra_mail'@'localhost';"
                              " SET GLOBAL sql_mode=DEFAULT;");
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
  // A failed ASSERT in a helper leaves only the helper. Called from SetUp it also keeps the test
  // body from running; called from a test, the lines after it still run.
  void Ensure() {
    base::Error err = mailDBEnsure();
    ASSERT_FALSE(err) << err.Message();
  }
  void Exec(const std::string& sql) {
    base::Error err = mailExec(sql);
    ASSERT_FALSE(err) << sql << ": " << err.Message();
  }
  // A failed query marks the test as failed and yields no rows, so a comparison with an empty
  // result cannot hide it.
  Rows Q(const std::string& sql) {
    auto r = mailRows(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    return r ? *r : Rows{};
  }
  std::string password() { return *mailDBPassword(); }
  // The shape of the database: columns with types and defaults, indexes and
  // constraints.
  std::string Shape() {
    // A text snapshot taken from the engine's own catalogue. Each query is ordered, so two
    // snapshots of an unchanged database are equal as strings, and any added column, changed
    // default or lost index shows as a difference.
    std::string out;
    if (pg()) {
      for (const char* q :
           {"SELECT table_name, column_name, data_type, column_default, is_nullable FROM information_schema.columns "
            "WHERE table_schema='public' ORDER BY table_name, ordinal_position",
            "SELECT indexname, indexdef FROM pg_indexes WHERE schemaname='public' ORDER BY indexname",
            "SELECT conname, pg_get_constraintdef(oid) FROM pg_constraint WHERE connamespace='public'::regnamespace "
            "ORDER BY conname"})
        for (const auto& r : Q(q)) out += join(r) + "\n";
    } else {
      for (const char* q :
           {"SELECT table_name, column_name, column_type, column_default, is_nullable, collation_name FROM "
            "information_schema.columns WHERE table_schema='kelvra_mail' ORDER BY table_name, ordinal_position",
            "SELECT table_name, index_name, column_name, non_unique FROM information_schema.statistics WHERE "
            "table_schema='kelvra_mail' ORDER BY table_name, index_name, seq_in_index",
            "SELECT table_name, table_collation, engine FROM information_schema.tables WHERE "
            "table_schema='kelvra_mail' ORDER BY table_name"})
        for (const auto& r : Q(q)) out += join(r) + "\n";
    }
    return out;
  }

  // Not owned: the static in MailEngines::Shared keeps the engines until the process ends.
  MailEngines* s = nullptr;
  testing::ScopedRoot root;
};

// Each TEST_P below runs twice, and the generator puts the engine's name at the end of the test's
// name, as in Engines/MailDB.SyncFollowsTheState/postgres.
INSTANTIATE_TEST_SUITE_P(Engines, MailDB, ::testing::Values("mariadb", "postgres"),
                         [](const auto& info) { return info.param; });

// The tables that mailDBEnsure must create. Of these, mailinglists is the one that the two drop
// functions leave alone, which is why the last drop checks treat it apart.
constexpr const char* kTables[] = {"domains",        "mailboxes",    "aliases",     "alias_domains",
                                   "autoresponders", "sender_rules", "mailinglists", "sso_master_users"};

// Takes the shape after the first ensure, then disturbs two things, a retired table and the
// login's password, and runs the ensure again. The shape must come back equal, the table must be
// gone and the login must work.
TEST_P(MailDB, EnsureTwiceChangesNothing) {
  std::string shape = Shape();
  // The bar after the name makes this a match on a whole field, as in "domains|account|", and not
  // on the start of a longer name.
  for (const char* t : kTables) EXPECT_NE(shape.find(std::string(t) + "|"), std::string::npos) << t << "\n" << shape;
  EXPECT_NE(shape.find("spam_action"), std::string::npos) << shape;
  if (pg()) {
    for (const char* name : {"aliases_src_dst|UNIQUE (source, destination)", "sender_rules_rule|UNIQUE (email, pattern)",
                             "sso_master_users_expires_idx|", "mailboxes_spam_action_check|CHECK"})
      EXPECT_NE(shape.find(name), std::string::npos) << name << "\n" << shape;
    EXPECT_EQ(Q("SELECT datcollate, pg_encoding_to_char(encoding), pg_get_userbyid(datdba) FROM pg_database WHERE "
                "datname='kelvra_mail'"),
              (Rows{{"C", "UTF8", "postgres"}}));
  } else {
    for (const char* name : {"aliases|src_dst|source|0", "sender_rules|rule|pattern|0", "sso_master_users|expires_at|"})
      EXPECT_NE(shape.find(name), std::string::npos) << name << "\n" << shape;
    EXPECT_EQ(Q("SELECT default_character_set_name, default_collation_name FROM information_schema.schemata WHERE "
                "schema_name='kelvra_mail'"),
              (Rows{{"utf8mb4", "utf8mb4_unicode_ci"}}));
  }
  // Created after the snapshot was taken, so if the second ensure left the table in place the
  // comparison of shapes would fail as well as the count.
  Exec("CREATE TABLE sso_tokens (t varchar(10));");
  std::string pw = password();
  // A login whose password drifted gets the file's password back.
  if (pg())
    ASSERT_EQ(s->Root(true, "ALTER ROLE kelvra_mail PASSWORD 'drifted';", "postgres").status, 0);
  else
    ASSERT_EQ(s->Root(false, "ALTER USER 'kelvra_mail'@'localhost' IDENTIFIED BY 'drifted';").status, 0);
  // Read after the setup above and straight before the ensure, so the difference holds that one
  // run's clients and no others.
  long before = mailClientRuns();
  Ensure();
  // Node store: the cluster probe, role, database read and extension, the
  // statement list, the grants and the read of other roles' rights.
  // Customer engine: the database, its login and its tables in one batch,
  // and one read of the collations and the columns.
  EXPECT_EQ(mailClientRuns() - before, pg() ? 7 : 2);
  EXPECT_EQ(Shape(), shape) << "the second run changes nothing but the login and the retired table";
  EXPECT_EQ(Q("SELECT COUNT(*) FROM information_schema.tables WHERE table_name='sso_tokens'"), (Rows{{"0"}}));
  // Logs in with the password read before the drift, which proves that the ensure reset the login
  // and did not make a new password.
  testing::BedResult r = s->AsMail(pg(), pw, "SELECT COUNT(*) FROM domains");
  EXPECT_EQ(r.status, 0) << r.err;
}

// The one row in domains shows that the login sees real data: an expected 0 everywhere would also
// fit a login that is shown nothing.
TEST_P(MailDB, LoginReadsEveryTableAndWritesNone) {
  std::string pw = password();
  Exec("INSERT INTO domains (domain, account) VALUES ('a.test', 'alice');");
  for (const char* t : kTables) {
    testing::BedResult r = s->AsMail(pg(), pw, std::string("SELECT COUNT(*) FROM ") + t);
    EXPECT_EQ(r.status, 0) << t << ": " << r.err;
    EXPECT_EQ(base::ascii::TrimSpace(r.out), std::string(t) == "domains" ? "1" : "0") << t;
  }
  for (const char* sql : {"INSERT INTO domains (domain, account) VALUES ('b.test', 'bob')",
                          "UPDATE domains SET active=0", "DELETE FROM domains", "DROP TABLE aliases",
                          "CREATE TABLE extra (i int)"}) {
    // Only the exit status is checked here; the query after the loop then shows that the row is
    // still there with active at 1, so neither the update nor the delete took effect.
    testing::BedResult r = s->AsMail(pg(), pw, sql);
    EXPECT_NE(r.status, 0) << sql << " went through as the read-only login";
  }
  EXPECT_EQ(Q("SELECT domain, active FROM domains"), (Rows{{"a.test", "1"}}));
  // Without this, the reads above would pass just as well if the engine let the login in on any
  // password.
  EXPECT_NE(s->AsMail(pg(), "wrong-password", "SELECT 1").status, 0);
}

// Stores each value through mailStr and reads it back through mailRows, so quoting on the way in
// and the client's escaping on the way out are tested together. One backslash therefore comes back
// as two, and a tab as a backslash and a t. Value 7 is twelve characters in 22 bytes of UTF-8,
// which is what the length check at the end tells apart.
TEST_P(MailDB, HostileValuesRoundTrip) {
  struct Value {
    std::string in, out;  // out: the row form (\\, \n, \t escaped, NUL dropped)
  } values[] = {
      {"it's", "it's"},
      {"back\\slash", "back\\\\slash"},
      {"\\'", "\\\\'"},
      {"''", "''"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"tab\there", "tab\\there"},
      {"line\nbreak", "line\\nbreak"},
      {"ünïcødé ✓ 日本", "ünïcødé ✓ 日本"},
      {"%_ LIKE signs", "%_ LIKE signs"},
  };
  // Builds an address of 320 octets: 64 for the local part, 1 for the @, three labels of 63 and
  // one of 58, three dots between them, and 5 for ".test". It goes straight into the table, past
  // splitAddress, to show that the column holds it uncut.
  std::string longLocal = std::string(64, 'l');
  std::string longAddr = longLocal + "@" + std::string(63, 'd') + "." + std::string(63, 'e') + "." +
                         std::string(63, 'f') + "." + std::string(58, 'g') + ".test";
  ASSERT_EQ(longAddr.size(), 320u);
  // The mode is only a label for failure messages; the caller sets the server's mode beforehand.
  // The rows are deleted first so that the second pass reads back its own inserts and not those of
  // the first.
  auto roundTrip = [&](const std::string& mode) {
    Exec("DELETE FROM autoresponders;");
    for (size_t i = 0; i < std::size(values); i++)
      Exec("INSERT INTO autoresponders (email, domain, account, subject, message) VALUES (" +
           mailStr("r" + std::to_string(i) + "@x.test") + ", 'x.test', 'alice', " + mailStr(values[i].in) + ", " +
           mailStr(values[i].in) + ");");
    Exec("INSERT INTO autoresponders (email, domain, account, subject, message) VALUES (" + mailStr(longAddr) +
         ", 'x.test', 'alice', 's', 'm');");
    for (size_t i = 0; i < std::size(values); i++) {
      Rows got = Q("SELECT subject, message, starts FROM autoresponders WHERE email=" +
                   mailStr("r" + std::to_string(i) + "@x.test"));
      // starts was never set. psql prints NULL as an empty field and mysql -B as the word NULL, so
      // in the node store the line ends in a tab and mailRows must still give three fields.
      std::string null = pg() ? "" : "NULL";
      EXPECT_EQ(got, (Rows{{values[i].out, values[i].out, null}})) << mode << " value " << i;
    }
    EXPECT_EQ(Q("SELECT email FROM autoresponders WHERE email=" + mailStr(longAddr)), (Rows{{longAddr}})) << mode;
    // Stored as characters, not as bytes read in another character set.
    EXPECT_EQ(Q("SELECT CHAR_LENGTH(subject) FROM autoresponders WHERE email='r7@x.test'"), (Rows{{"12"}})) << mode;
  };
  roundTrip("default");
  if (!pg()) {
    // A global sql_mode reaches only sessions opened afterwards. That is enough here, since each
    // mailExec and mailQuery starts a new client. In this mode a backslash is an ordinary
    // character, so the second pass holds only because the session line sent ahead of each input
    // takes the mode out again.
    ASSERT_EQ(s->Root(false, "SET GLOBAL sql_mode=CONCAT(@@GLOBAL.sql_mode, ',NO_BACKSLASH_ESCAPES');").status, 0);
    // Makes sure the server took the mode; otherwise the second pass would repeat the first and
    // prove nothing.
    EXPECT_NE(s->Root(false, "SELECT @@GLOBAL.sql_mode;").out.find("NO_BACKSLASH_ESCAPES"), std::string::npos);
    roundTrip("NO_BACKSLASH_ESCAPES");
  }
}

TEST_P(MailDB, BatchesQueriesAndErrors) {
  long before = mailClientRuns();
  EXPECT_FALSE(mailExecAll({}));
  EXPECT_EQ(mailClientRuns(), before) << "an empty batch runs no client";
  // The first two statements lack the semicolon that mailExecAll must add, and the third brings
  // its own. The second names a table that does not exist, so one.test stays, three.test is never
  // inserted, and the whole batch costs one client although it failed.
  base::Error err = mailExecAll({"INSERT INTO domains (domain, account) VALUES ('one.test', 'a')",
                                 "INSERT INTO nowhere VALUES (1)",
                                 "INSERT INTO domains (domain, account) VALUES ('three.test', 'a');"});
  ASSERT_TRUE(err);
  EXPECT_EQ(mailClientRuns(), before + 1);
  EXPECT_EQ(Q("SELECT domain FROM domains ORDER BY domain"), (Rows{{"one.test"}}));
  // No match must give no rows at all, not one row with an empty field.
  EXPECT_EQ(Q("SELECT domain FROM domains WHERE domain='none.test'"), Rows{});

  // A refused query names itself; a long one is cut. In the node store the
  // text stops before its first quote, so no literal reaches an error.
  std::string q = "SELECT nosuchcolumn FROM domains WHERE domain='secret-value'";
  auto bad = mailQuery(q);
  ASSERT_FALSE(bad);
  std::string shown = pg() ? "\n  query: SELECT nosuchcolumn FROM domains WHERE domain= …" : "\n  query: " + q;
  EXPECT_TRUE(bad.error().Message().ends_with(shown)) << bad.error().Message();
  if (!pg()) {
    // The text is 251 bytes, 50 before the ones, 200 ones and a bracket, so it passes the limit of
    // 200 and is cut to 199 with an ellipsis.
    std::string longQ = "SELECT nosuchcolumn FROM domains WHERE domain IN (" + std::string(200, '1') + ")";
    auto cut = mailQuery(longQ);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().Message().ends_with("\n  query: " + longQ.substr(0, 199) + "…")) << cut.error().Message();
  }
}

// Seeds the tables with rows that disagree with the state, syncs three times as the state changes,
// and checks both the rows and the number of clients each time.
TEST_P(MailDB, SyncFollowsTheState) {
  auto account = [](const std::string& name, const std::string& st) {
    state::Account a;
    a.Username = name;
    a.State = st;
    return a;
  };
  state::Account alice = account("alice", "active"), bob = account("bob", "suspended");
  // The map points at the two locals, so setting bob.State further down changes what the next
  // mailSync sees without building the map again. Both must outlive the calls. "ghost", who owns
  // d.test, is left out on purpose.
  std::map<std::string, const state::Account*, std::less<>> accounts{{"alice", &alice}, {"bob", &bob}};
  auto domain = [](const std::string& name, const std::string& acct, const std::string& mail,
                   std::vector<std::pair<std::string, std::optional<bool>>> aliases = {}) {
    state::Domain d;
    d.Name = name;
    d.Account = acct;
    d.Mail = mail;
    for (auto& [n, m] : aliases) d.Aliases.push_back({.Name = n, .Mail = m});
    return d;
  };
  // Two domains are to get a row: a.test and b.test, local with a known account. c.test is remote
  // and d.test has no account record, so neither does. Among the aliases, off.test is switched
  // off, and shared.test is claimed twice: the row ends up with b.test, the later domain in the
  // list.
  std::vector<state::Domain> domains = {
      domain("a.test", "alice", "local", {{"a-alias.test", std::nullopt}, {"off.test", false}, {"shared.test", true}}),
      domain("b.test", "bob", "local", {{"shared.test", std::nullopt}}),
      domain("c.test", "alice", "remote"),
      domain("d.test", "ghost", "local", {{"d-alias.test", std::nullopt}}),
  };
  // Each domain gets a mailbox, an alias, an autoresponder and a mailing list. The flags start out
  // wrong for two of them: a.test at 0 though alice is active, b.test at 1 though bob is
  // suspended. The sync thus has to move the flag both ways.
  for (const char* d : {"a.test", "b.test", "c.test", "d.test"}) {
    std::string dom = mailStr(d);
    int active = std::string(d) == "a.test" ? 0 : 1;
    std::string acct = std::string(d) == "b.test" ? "'bob'" : "'alice'";
    Exec("INSERT INTO mailboxes (email, local_part, domain, account, password, home, uid, gid, active) VALUES (" +
         mailStr(std::string("m@") + d) + ", 'm', " + dom + ", " + acct + ", 'x', '/h', 1000, 1000, " +
         std::to_string(active) + ");");
    Exec("INSERT INTO aliases (source, destination, domain, account, active) VALUES (" +
         mailStr(std::string("al@") + d) + ", 'x@y.test', " + dom + ", " + acct + ", " + std::to_string(active) + ");");
    Exec("INSERT INTO autoresponders (email, domain, account, subject, message, active) VALUES (" +
         mailStr(std::string("m@") + d) + ", " + dom + ", " + acct + ", 's', 'm', " + std::to_string(active) + ");");
    Exec("INSERT INTO mailinglists (address, local_part, domain, account, moderators, active) VALUES (" +
         mailStr(std::string("list@") + d) + ", 'list', " + dom + ", " + acct + ", '', " + std::to_string(active) +
         ");");
  }
  // Rows the sync has to remove: c.test delivers elsewhere, d.test has no account, and old.test is
  // in no state at all.
  Exec("INSERT INTO domains (domain, account) VALUES ('c.test', 'alice'), ('d.test', 'ghost'), ('old.test', 'x');");
  // Three aliases to remove, each for its own reason: stale.test belongs to an unknown domain,
  // d-alias.test to one without an account, and off.test is switched off.
  Exec("INSERT INTO alias_domains (alias, domain, account) VALUES ('stale.test', 'old.test', 'x'), "
       "('d-alias.test', 'd.test', 'ghost'), ('off.test', 'a.test', 'alice');");
  Exec("INSERT INTO sender_rules (email, domain, account, kind, pattern) VALUES ('m@b.test', 'b.test', 'bob', "
       "'block', 'spam@x.test');");
  // One sign-on for each account, both far from expiry, so that a missing row can only come from
  // bob's suspension.
  Exec("INSERT INTO sso_master_users (master_user, email, account, password, expires_at) VALUES "
       "('kvr_sso_0000000000000001', 'm@b.test', 'bob', 'h', '2099-01-01 00:00:00'), "
       "('kvr_sso_0000000000000002', 'm@a.test', 'alice', 'h', '2099-01-01 00:00:00');");

  long before = mailClientRuns();
  base::Error err = mailSync(domains, accounts);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(mailClientRuns() - before, 4) << "two batches and two queries";

  // b.test keeps its row although its account is suspended; only the flag turns to 0.
  EXPECT_EQ(Q("SELECT domain, account, active FROM domains ORDER BY domain"),
            (Rows{{"a.test", "alice", "1"}, {"b.test", "bob", "0"}}));
  EXPECT_EQ(Q("SELECT alias, domain, account, active FROM alias_domains ORDER BY alias"),
            (Rows{{"a-alias.test", "a.test", "alice", "1"}, {"shared.test", "b.test", "bob", "0"}}));
  // The rows of c.test and d.test stay, with their flag at 1, although those domains have just
  // lost their row in domains: the sync does not delete mail data.
  for (const char* t : {"mailboxes", "aliases", "autoresponders", "mailinglists"})
    EXPECT_EQ(Q(std::string("SELECT domain, active FROM ") + t + " ORDER BY domain"),
              (Rows{{"a.test", "1"}, {"b.test", "0"}, {"c.test", "1"}, {"d.test", "1"}}))
        << t;
  EXPECT_EQ(Q("SELECT master_user FROM sso_master_users"), (Rows{{"kvr_sso_0000000000000002"}}));
  // A suspension takes the sign-on but leaves the sender rule, which must still be there when the
  // account returns.
  EXPECT_EQ(Q("SELECT email, kind, pattern FROM sender_rules"), (Rows{{"m@b.test", "block", "spam@x.test"}}));

  // Bob active again: every flag back to 1, the deleted sign-on stays gone.
  bob.State = "active";
  // Follows bob's change through the map's pointer. The count of 1 below is alice's login.
  ASSERT_FALSE(mailSync(domains, accounts));
  EXPECT_EQ(Q("SELECT domain, active FROM mailboxes WHERE domain='b.test'"), (Rows{{"b.test", "1"}}));
  EXPECT_EQ(Q("SELECT COUNT(*) FROM sso_master_users"), (Rows{{"1"}}));

  // Nothing delivers here any more: no first batch; both tables emptied.
  for (auto& d : domains) d.Mail = "remote";
  before = mailClientRuns();
  ASSERT_FALSE(mailSync(domains, accounts));
  // One client fewer than in the first sync, which had two batches and two queries.
  EXPECT_EQ(mailClientRuns() - before, 3);
  EXPECT_EQ(Q("SELECT COUNT(*) FROM domains"), (Rows{{"0"}}));
  EXPECT_EQ(Q("SELECT COUNT(*) FROM alias_domains"), (Rows{{"0"}}));
  // The four mailboxes seeded at the start outlast even a sync that empties domains.
  EXPECT_EQ(Q("SELECT COUNT(*) FROM mailboxes"), (Rows{{"4"}}));
}

TEST_P(MailDB, DropsDomainAndAccount) {
  for (const char* d : {"example.test", "myexample.test"}) {
    std::string dom = mailStr(d), acct = std::string(d) == "example.test" ? "'alice'" : "'bob'";
    for (const std::string& sql : {
             "INSERT INTO mailboxes (email, local_part, domain, account, password, home, uid, gid) VALUES (" +
                 mailStr(std::string("a@") + d) + ", 'a', " + dom + ", " + acct + ", 'x', '/h', 1, 1);",
             "INSERT INTO aliases (source, destination, domain, account) VALUES (" + mailStr(std::string("b@") + d) +
                 ", 'a@x.test', " + dom + ", " + acct + ");",
             "INSERT INTO autoresponders (email, domain, account, subject, message) VALUES (" +
                 mailStr(std::string("a@") + d) + ", " + dom + ", " + acct + ", 's', 'm');",
             "INSERT INTO sender_rules (email, domain, account, pattern) VALUES (" + mailStr(std::string("a@") + d) +
                 ", " + dom + ", " + acct + ", 'p@x.test');",
             "INSERT INTO domains (domain, account) VALUES (" + dom + ", " + acct + ");",
             "INSERT INTO mailinglists (address, local_part, domain, account, moderators) VALUES (" +
                 mailStr(std::string("l@") + d) + ", 'l', " + dom + ", " + acct + ", '');",
             "INSERT INTO sso_master_users (master_user, email, account, password, expires_at) VALUES (" +
                 mailStr(std::string("kvr_sso_") + d) + ", " + mailStr(std::string("a@") + d) + ", " + acct +
                 ", 'h', '2099-01-01 00:00:00');",
         })
      Exec(sql);
  }
  // example.test stands once as the target of an alias and once as an alias of another account's
  // domain. Both rows must go, so the count below is 0 even though carol's account was not
  // dropped.
  Exec("INSERT INTO alias_domains (alias, domain, account) VALUES ('alias-of.test', 'example.test', 'alice'), "
       "('example.test', 'other.test', 'carol');");
  base::Error err = mailDropDomain("example.test");
  ASSERT_FALSE(err) << err.Message();
  // The neighbour's row must be left in each table; in mailinglists the dropped domain's row stays
  // too.
  for (const char* t : {"mailboxes", "aliases", "autoresponders", "sender_rules", "domains", "mailinglists"})
    EXPECT_EQ(Q(std::string("SELECT domain FROM ") + t + " ORDER BY domain"),
              std::string(t) == "mailinglists" ? (Rows{{"example.test"}, {"myexample.test"}}) : (Rows{{"myexample.test"}}))
        << t;
  EXPECT_EQ(Q("SELECT COUNT(*) FROM alias_domains"), (Rows{{"0"}}));
  EXPECT_EQ(Q("SELECT email FROM sso_master_users"), (Rows{{"a@myexample.test"}}));

  // Bob's rows are still in place here because the domain drop spared myexample.test, so the zeros
  // below are the work of this call, apart from alias_domains, where he had none.
  err = mailDropAccount("bob");
  ASSERT_FALSE(err) << err.Message();
  for (const char* t : kTables)
    EXPECT_EQ(Q(std::string("SELECT COUNT(*) FROM ") + t + " WHERE account='bob'"),
              (Rows{{std::string(t) == "mailinglists" ? "1" : "0"}}))
        << t;
}

// An older customer-engine database: mailboxes from before the spam
// settings, with rows, and tables on two collations.
TEST(MailDBUpgrade, OldEngineShape) {
  MailEngines* s = MailEngines::Shared();
  ASSERT_TRUE(s) << MailEngines::Why();
  testing::ScopedRoot root;
  // The record has no store section, so the ensure works on the customer engine.
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: m.example.test\nroles: [mail, db]\n");
  // Leaves just two tables behind: mailboxes without the spam columns but with two rows, and
  // domains on utf8mb4_general_ci while the database is on utf8mb4_unicode_ci. The ensure has to
  // add columns to a table in use, create the tables that are absent and convert the odd
  // collation.
  ASSERT_EQ(s->Root(false,
                    "DROP DATABASE IF EXISTS kelvra_mail; SET GLOBAL sql_mode=DEFAULT;"
                    "CREATE DATABASE kelvra_mail CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;"
                    "CREATE TABLE kelvra_mail.mailboxes (email VARCHAR(320) NOT NULL PRIMARY KEY, local_part "
                    "VARCHAR(64) NOT NULL, domain VARCHAR(255) NOT NULL, account VARCHAR(32) NOT NULL, password "
                    "VARCHAR(255) NOT NULL, home VARCHAR(512) NOT NULL, uid INT UNSIGNED NOT NULL, gid INT UNSIGNED "
                    "NOT NULL, quota_bytes BIGINT UNSIGNED NOT NULL DEFAULT 0, active TINYINT(1) NOT NULL DEFAULT 1, "
                    "created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP) DEFAULT CHARSET=utf8mb4 COLLATE "
                    "utf8mb4_unicode_ci;"
                    "INSERT INTO kelvra_mail.mailboxes (email, local_part, domain, account, password, home, uid, gid) "
                    "VALUES ('a@x.test', 'a', 'x.test', 'alice', 'h', '/h', 1, 1), ('b@x.test', 'b', 'x.test', "
                    "'alice', 'h', '/h', 1, 1);"
                    "CREATE TABLE kelvra_mail.domains (domain VARCHAR(255) NOT NULL PRIMARY KEY, account VARCHAR(32) "
                    "NOT NULL, active TINYINT(1) NOT NULL DEFAULT 1, created_at DATETIME NOT NULL DEFAULT "
                    "CURRENT_TIMESTAMP, KEY account (account)) DEFAULT CHARSET=utf8mb4 COLLATE utf8mb4_general_ci;")
                .status,
            0);
  base::Error err = mailDBEnsure();
  ASSERT_FALSE(err) << err.Message();
  auto rows = mailRows("SELECT email, spam_enabled, spam_threshold, spam_action FROM mailboxes ORDER BY email");
  ASSERT_TRUE(rows) << rows.error().Message();
  // The rows from before the upgrade must take the new columns' defaults, spam handling on,
  // threshold 6 and action junk, and not NULL.
  EXPECT_EQ(*rows, (Rows{{"a@x.test", "1", "6", "junk"}, {"b@x.test", "1", "6", "junk"}}));
  // Read from the last column backwards, this shows the three new columns after created_at, in the
  // order enabled, threshold, action.
  auto cols = mailRows("SELECT column_name FROM information_schema.columns WHERE table_schema='kelvra_mail' AND "
                       "table_name='mailboxes' ORDER BY ordinal_position DESC LIMIT 4");
  EXPECT_EQ(*cols, (Rows{{"spam_action"}, {"spam_threshold"}, {"spam_enabled"}, {"created_at"}}));
  // DISTINCT gives a single row only if no table kept another collation.
  auto coll = mailRows("SELECT DISTINCT table_collation FROM information_schema.tables WHERE table_schema='kelvra_mail'");
  EXPECT_EQ(*coll, (Rows{{"utf8mb4_unicode_ci"}}));
}

// Checks that the ensure compares what a constraint says and not only whether one of that name
// exists.
TEST(MailDBUpgrade, StoreConstraintRenewed) {
  MailEngines* s = MailEngines::Shared();
  ASSERT_TRUE(s) << MailEngines::Why();
  testing::ScopedRoot root;
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"),
                     "hostname: m.example.test\nroles: [mail]\nstore:\n  backend: postgres\n  major: \"15\"\n");
  nodeStoreFiles();
  // Makes sure the database and its constraint exist before the test alters them; the second call
  // is the one being tested.
  ASSERT_FALSE(mailDBEnsure());
  // Puts a wider rule under the same name, one that also allows "bounce". An ensure that looked
  // only at the name would leave it there.
  ASSERT_EQ(s->Root(true, "ALTER TABLE mailboxes DROP CONSTRAINT mailboxes_spam_action_check;\n"
                          "ALTER TABLE mailboxes ADD CONSTRAINT mailboxes_spam_action_check CHECK (spam_action IN "
                          "('junk','delete','reject','bounce'));\n")
                .status,
            0);
  base::Error err = mailDBEnsure();
  ASSERT_FALSE(err) << err.Message();
  auto def = mailRows("SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE conname='mailboxes_spam_action_check'");
  ASSERT_TRUE(def) << def.error().Message();
  // PostgreSQL stores an IN list as = ANY over an array and prints it in this form, so the
  // expected text is its own rendering of the three allowed actions, without "bounce".
  EXPECT_EQ(*def, (Rows{{"CHECK (((spam_action)::text = ANY ((ARRAY['junk'::character varying, 'delete'::character "
                         "varying, 'reject'::character varying])::text[])))"}}));
}

// The hash is made in this process by libcrypt and checked by Dovecot's own tool, since Dovecot is
// the program that must accept it at login. The passwords cover a space, characters outside ASCII,
// and a quote with a backslash.
TEST(MailPasswords, DovecotAcceptsTheHash) {
  MailEngines* s = MailEngines::Shared();
  ASSERT_TRUE(s) << MailEngines::Why();
  for (std::string pw : {"correct horse", "ünïcødé ✓", "quote'and\\back"}) {
    auto h = hashPassword(pw);
    ASSERT_TRUE(h) << h.error().Message();
    testing::BedResult ok = s->bed().Exec({"doveadm", "pw", "-t", *h, "-p", pw});
    EXPECT_EQ(ok.status, 0) << pw << ": " << ok.out << ok.err;
    EXPECT_NE(ok.out.find("verified"), std::string::npos) << ok.out;
    // The same hash must refuse the password with one letter added; otherwise a check that accepts
    // anything would pass this test.
    EXPECT_NE(s->bed().Exec({"doveadm", "pw", "-t", *h, "-p", pw + "x"}).status, 0);
  }
}

}  // namespace
}  // namespace kelvra::mailbox
