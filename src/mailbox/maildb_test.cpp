/*
 * Pins the mail database helpers by their exact output: address splitting, SQL quoting and upserts
 * for both backends, the mail role gate, the database password file, mailbox password hashes and
 * the schema statement lists. The Backend tests work through files: they write node.yaml under a
 * scoped root and the helpers pick up each rewrite, so one test can switch backends midway. The
 * other tests need no root.
 */
#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/paths.hpp"
#include "dbserver/nodestore.hpp"
#include "dbserver/nodestore_tables.hpp"
#include "mailbox/mail_role.hpp"
#include "mailbox/maildb.hpp"
#include "mailbox/schema.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::mailbox {
namespace {

// Gives a failure as Code/Field, so one without a field ends in a slash, as in role_required/. An
// error carrying no opreg::Failure gives an empty string, which SplitAddress uses to assert a
// plain error.
std::string code(const base::Error& err) {
  const opreg::Failure* f = base::As<opreg::Failure>(err);
  return f ? f->Code + "/" + f->Field : "";
}

TEST(SplitAddress, Cases) {
  std::string l64(64, 'a'), l65(65, 'a');
  // 64 + 1 + 189 = 254 octets, the longest address a mail path carries; one more is refused.
  std::string domain189 = std::string(63, 'b') + "." + std::string(63, 'b') + "." + std::string(56, 'b') + ".test";
  std::string domain190 = std::string(63, 'c') + "." + std::string(63, 'c') + "." + std::string(57, 'c') + ".test";
  // Here 3 * 63 + 3 + 58 + 4 = 254 octets, one over the DNS limit. With a@ in front the address
  // has 256, over the mail limit too, yet the domain's message is expected: the domain is checked
  // before the total length.
  std::string domain254 = std::string(63, 'd') + "." + std::string(63, 'd') + "." + std::string(63, 'd') + "." +
                          std::string(58, 'd') + ".com";
  struct Case {
    std::string in, local, domain, err;
  } cases[] = {
      {"  Info@Example.COM ", "info", "example.com", ""},
      {"a.b_c-d@sub.example.org", "a.b_c-d", "sub.example.org", ""},
      {l64 + "@example.com", l64, "example.com", ""},
      {"plain", "", "", "invalid e-mail address \"plain\" (expected user@domain)"},
      {"@example.com", "", "", "invalid e-mail address \"@example.com\" (expected user@domain)"},
      {"user@", "", "", "invalid e-mail address \"user@\" (expected user@domain)"},
      {"a@b@example.com", "", "", "invalid local part \"a@b\""},
      {l65 + "@example.com", "", "", "invalid local part \"" + l65 + "\""},
      {".a@example.com", "", "", "invalid local part \".a\""},
      {"a_@example.com", "", "", "invalid local part \"a_\""},
      {"-a@example.com", "", "", "invalid local part \"-a\""},
      {"a+b@example.com", "", "", "invalid local part \"a+b\""},
      {"a@localhost", "", "", "invalid domain \"localhost\""},
      {"a@example.c", "", "", "invalid domain \"example.c\""},
      {"a@example.c0m", "", "", "invalid domain \"example.c0m\""},
      {"a@-x.example.com", "", "", "invalid domain \"-x.example.com\""},
      {"a\tb@x.com", "", "", "invalid local part \"a\\tb\""},
      {l64 + "@" + domain189, l64, domain189, ""},
      {l64 + "@" + domain190, "", "",
       "invalid e-mail address \"" + l64 + "@" + domain190 + "\": it is 255 octets; mail carries 254"},
      {"a@" + domain254, "", "", "invalid domain \"" + domain254 + "\": the name is 254 octets; DNS carries 253"},
      {"a@xn--bcher-kva.example", "a", "xn--bcher-kva.example", ""},
      {"a@xn--a.example", "", "",
       "invalid domain \"xn--a.example\": \"xn--a\" is not a valid A-label (domain label has character forbidden in "
       "non-transitional mode (TR46))"},
  };
  for (const Case& c : cases) {
    auto r = splitAddress(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->local, c.local) << c.in;
      EXPECT_EQ(r->domain, c.domain) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err) << c.in;
      EXPECT_EQ(code(r.error()), "") << "a plain error, no failure code: " << c.in;
    }
  }
}

// Each test gets a fresh fixture and so a root of its own without a node.yaml, which the first
// check of MailRoleGate depends on.
class Backend : public ::testing::Test {
 protected:
  void Node(const std::string& yaml) { testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), yaml); }
  testing::ScopedRoot root;
};

TEST_F(Backend, QuotingFollowsTheBackend) {
  // The length 10 is given because the text holds a NUL, where a plain literal would end. The
  // quoted forms drop the NUL and double the quote; the backslash is doubled for the customer
  // engine.
  std::string v = std::string("it's a\\b\0c", 10);
  Node("hostname: n1\nroles: [mail]\n");
  EXPECT_EQ(mailStr(v), "'it''s a\\\\bc'");
  EXPECT_EQ(sqlStr(v), "'it''s a\\\\bc'");
  EXPECT_EQ(mailUpsert("domains", {"domain", "active"}, {"'a'", "1"}, {"domain"}, {"active"}),
            "INSERT INTO domains (domain, active) VALUES ('a',1) ON DUPLICATE KEY UPDATE active=VALUES(active);");
  // With no columns to update, the MySQL form assigns the key to itself, so an existing row stays
  // as it is; PostgreSQL has DO NOTHING for this.
  EXPECT_EQ(dbserver::sqlUpsert(false, "t", {"k"}, {"'a'"}, {"k"}, {}),
            "INSERT INTO t (k) VALUES ('a') ON DUPLICATE KEY UPDATE k=k;");
  // A rewrite of node.yaml is seen at once (its size changes).
  Node("hostname: n1\nroles: [mail]\nstore:\n  backend: postgres\n");
  EXPECT_TRUE(mailOnStore());
  // On the node store mailStr leaves the backslash single, while sqlStr keeps the customer
  // engine's quoting under both backends.
  EXPECT_EQ(mailStr(v), "'it''s a\\bc'");
  EXPECT_EQ(sqlStr(v), "'it''s a\\\\bc'");
  EXPECT_EQ(mailUpsert("alias_domains", {"alias", "domain", "active"}, {"'a'", "'b'", "0"}, {"alias"},
                       {"domain", "active"}),
            "INSERT INTO alias_domains (alias, domain, active) VALUES ('a','b',0) ON CONFLICT (alias) DO UPDATE SET "
            "domain=EXCLUDED.domain, active=EXCLUDED.active;");
  EXPECT_EQ(dbserver::sqlUpsert(true, "t", {"k"}, {"'a'"}, {"k"}, {}),
            "INSERT INTO t (k) VALUES ('a') ON CONFLICT (k) DO NOTHING;");
  ::unlink(paths::At("/etc/kelvra/node.yaml").c_str());
  // A missing node.yaml, and below one that does not parse, both fall back to the customer engine.
  EXPECT_EQ(dbserver::storeBackend(), "customer-engine");
  Node("roles: [\n");
  EXPECT_EQ(dbserver::storeBackend(), "customer-engine");
}

TEST_F(Backend, MailRoleGate) {
  auto none = requireMailRole();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("node not set up"), std::string::npos) << none.error().Message();
  // Role names match by exact case: Mail does not grant the mail role.
  Node("hostname: n1\nroles: [web, Mail]\n");
  auto caps = requireMailRole();
  ASSERT_FALSE(caps);
  EXPECT_EQ(code(caps.error()), "role_required/");
  EXPECT_EQ(caps.error().Message(), "this node does not have the mail role (kelvctl role add mail)");
  Node("hostname: n1\nroles: [web, mail]\n");
  auto ok = requireMailRole();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Hostname, "n1");
}

TEST_F(Backend, PasswordFile) {
  std::string path = paths::Secrets() + "/mail-db.pass";
  auto first = mailDBPassword();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->size(), 24u);
  EXPECT_EQ(testing::ReadFile(path), *first + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(paths::Secrets().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto again = mailDBPassword();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(*dbserver::storePassword(path), *first) << "both roads agree on one password";
  // A file holding only a newline counts as no password, so a new one is generated instead of
  // returning an empty one.
  testing::WriteFile(path, "\n");
  auto fresh = mailDBPassword();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 24u);
  EXPECT_NE(*fresh, *first);
}

TEST(Passwords, HashAndRefusals) {
  auto a = hashPassword("s3cret pass");
  auto b = hashPassword("s3cret pass");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("{SHA512-CRYPT}$6$")) << *a;
  // The salt differs from call to call, so equal passwords give different hashes.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find('\n'), std::string::npos);
  // The tag {SHA512-CRYPT} is 14 characters long; the rest, from $6$ on, is the crypt string.
  // Passed as the setting, it makes crypt reuse the same salt, so the right password yields the
  // same string again.
  std::string hash = a->substr(14);
  EXPECT_EQ(std::string(crypt("s3cret pass", hash.c_str())), hash);
  EXPECT_NE(std::string(crypt("s3cret pasS", hash.c_str())), hash);
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    base::Error err = checkMailPassword(bad);
    EXPECT_EQ(code(err), "invalid_parameter/password");
    EXPECT_EQ(err.Message(), "a password cannot hold line breaks or NUL bytes");
  }
  EXPECT_FALSE(checkMailPassword("ümlaut and spaces\tand tabs"));
}

TEST(Schema, StatementLists) {
  auto pg = mailStoreStatements();
  auto my = mailEngineStatements();
  // The checks below index into the lists, so adding or moving a statement means updating the
  // counts and the indexes together.
  ASSERT_EQ(pg.size(), 30u);
  ASSERT_EQ(my.size(), 9u);
  EXPECT_EQ(pg[0], "CREATE TABLE IF NOT EXISTS domains (domain citext PRIMARY KEY, account varchar(32) NOT NULL, "
                   "active smallint NOT NULL DEFAULT 1, created_at timestamptz NOT NULL DEFAULT now())");
  EXPECT_EQ(pg[1], "CREATE INDEX IF NOT EXISTS domains_account_idx ON domains (account)");
  EXPECT_EQ(pg[24], "DROP TABLE IF EXISTS sso_tokens");
  EXPECT_EQ(pg[29], "ALTER TABLE mailboxes ADD CONSTRAINT mailboxes_spam_action_check CHECK (spam_action IN "
                    "('junk','delete','reject'))");
  EXPECT_EQ(my[0], "CREATE TABLE IF NOT EXISTS domains (domain VARCHAR(255) NOT NULL, account VARCHAR(32) NOT NULL, "
                   "active TINYINT(1) NOT NULL DEFAULT 1, created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, "
                   "PRIMARY KEY (domain), KEY account (account)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;");
  EXPECT_EQ(my[8], "DROP TABLE IF EXISTS sso_tokens;");
  // The customer engine's list leaves the spam columns out; mailAlignTables adds them.
  for (const auto& s : my) EXPECT_EQ(s.find("spam_"), std::string::npos) << s;
  ASSERT_EQ(dbserver::mailStoreTables().size(), 8u);
  EXPECT_EQ(dbserver::mailStoreTables()[2].Table, "aliases");
  EXPECT_EQ(dbserver::mailStoreTables()[2].Serial, "id");
}

}  // namespace
}  // namespace kelvra::mailbox
