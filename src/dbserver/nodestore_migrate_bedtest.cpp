// The migration of the panel's schemas against the test bed's real MariaDB
// 10.11 and PostgreSQL 15 under systemd, run as the shipped kelvctl. The node
// store side is the real one: mailStoreEnsure's schema and the packaged
// gpgsql schema of pdns-backend-pgsql. In the customer engine the DNS tables
// come from the packaged schema of pdns-backend-mysql, the mail tables are
// written by the test with the copy list's columns and the mail schema's
// column types, and kelvra_roundcube with a few of Roundcube's tables; the
// webmail's SQLite store is made from a small schema file standing in for
// Roundcube's SQL/sqlite.initial.sql. apt-get is a recording stand-in.
//
// Migrate and rollback end with the node-wide reconcile. In the bed it stops
// at PowerDNS: the platform runs the 5.1 branch and Debian 12 has 4.7 only.
// The tests read the message of that failure after the switch as the proof
// that reconcile ran, and check the data, node.yaml and the status instead
// of the result text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "dbserver/nodestore_bed_testing.hpp"
#include "testsupport/apt_repo.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::dbserver {
namespace {

using testing::Bed;
using testing::BedResult;
using Strings = std::vector<std::string>;

constexpr const char* kMigrateCalls = "/run/kelvra-test-migrate.log";
constexpr const char* kWebmailStore = "/var/lib/kelvra/webapps/roundcube.db";

// Stands in for Roundcube's SQL/sqlite.initial.sql.
constexpr const char* kWebmailSchema = R"SQL(
CREATE TABLE users (user_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, username TEXT NOT NULL, mail_host TEXT NOT NULL,
  created DATETIME NOT NULL DEFAULT '1000-01-01 00:00:00', preferences TEXT, only_here TEXT);
CREATE TABLE identities (identity_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  user_id INTEGER NOT NULL REFERENCES users(user_id) ON DELETE CASCADE, name TEXT NOT NULL, signature TEXT);
CREATE TABLE contacts (contact_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, name TEXT NOT NULL);
CREATE TABLE session (sess_id TEXT PRIMARY KEY, vars TEXT NOT NULL);
)SQL";

constexpr const char* kLegacy = R"SQL(
DROP DATABASE IF EXISTS kelvra_roundcube; CREATE DATABASE kelvra_roundcube CHARACTER SET utf8mb4;
USE kelvra_roundcube;
CREATE TABLE users (user_id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, username VARCHAR(128) NOT NULL,
  mail_host VARCHAR(128) NOT NULL, created DATETIME NOT NULL DEFAULT '1000-01-01 00:00:00', preferences LONGTEXT,
  only_there VARCHAR(16));
CREATE TABLE identities (identity_id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, user_id INT UNSIGNED NOT NULL,
  name VARCHAR(128) NOT NULL, signature LONGTEXT);
CREATE TABLE contacts (contact_id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, name VARCHAR(128) NOT NULL);
CREATE TABLE session (sess_id VARCHAR(128) NOT NULL PRIMARY KEY, vars MEDIUMTEXT NOT NULL);
INSERT INTO users VALUES (1, 'x@a.test', 'localhost', '2026-01-02 03:04:05', 'tab\there\nline\\back', 'gone'),
  (2, 'y@a.test', 'localhost', '2026-01-02 03:04:05', NULL, NULL);
INSERT INTO identities VALUES (5, 1, '', 'sig\\nature'), (6, 2, 'Y', NULL);
INSERT INTO session VALUES ('s1', 'v');
DROP DATABASE IF EXISTS kelvra_mail; DROP DATABASE IF EXISTS kelvra_dns;
CREATE DATABASE kelvra_mail CHARACTER SET utf8mb4; CREATE DATABASE kelvra_dns CHARACTER SET utf8mb4;
USE kelvra_mail;
CREATE TABLE domains (domain VARCHAR(255) NOT NULL PRIMARY KEY, account VARCHAR(32) NOT NULL, active TINYINT(1) NOT NULL DEFAULT 1);
CREATE TABLE mailboxes (email VARCHAR(320) NOT NULL PRIMARY KEY, local_part VARCHAR(64) NOT NULL, domain VARCHAR(255) NOT NULL,
  account VARCHAR(32) NOT NULL, password VARCHAR(255) NOT NULL, home VARCHAR(512) NOT NULL, uid INT UNSIGNED NOT NULL,
  gid INT UNSIGNED NOT NULL, quota_bytes BIGINT UNSIGNED NOT NULL DEFAULT 0, active TINYINT(1) NOT NULL DEFAULT 1,
  spam_enabled TINYINT(1) NOT NULL DEFAULT 1, spam_threshold SMALLINT NOT NULL DEFAULT 5, spam_action VARCHAR(16) NOT NULL DEFAULT 'junk');
CREATE TABLE aliases (id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, source VARCHAR(320) NOT NULL, destination VARCHAR(320) NOT NULL,
  domain VARCHAR(255) NOT NULL, account VARCHAR(32) NOT NULL, kind ENUM('alias','forward') NOT NULL DEFAULT 'alias', active TINYINT(1) NOT NULL DEFAULT 1);
CREATE TABLE alias_domains (alias VARCHAR(255) NOT NULL PRIMARY KEY, domain VARCHAR(255) NOT NULL, account VARCHAR(32) NOT NULL, active TINYINT(1) NOT NULL DEFAULT 1);
CREATE TABLE autoresponders (email VARCHAR(320) NOT NULL PRIMARY KEY, domain VARCHAR(255) NOT NULL, account VARCHAR(32) NOT NULL,
  subject VARCHAR(255) NOT NULL, message TEXT NOT NULL, starts DATE NULL DEFAULT NULL, ends DATE NULL DEFAULT NULL,
  interval_days INT UNSIGNED NOT NULL DEFAULT 1, active TINYINT(1) NOT NULL DEFAULT 1);
CREATE TABLE sender_rules (id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, email VARCHAR(320) NOT NULL, domain VARCHAR(255) NOT NULL,
  account VARCHAR(32) NOT NULL, kind ENUM('allow','block') NOT NULL DEFAULT 'allow', pattern VARCHAR(320) NOT NULL);
CREATE TABLE mailinglists (address VARCHAR(320) NOT NULL PRIMARY KEY, local_part VARCHAR(64) NOT NULL, domain VARCHAR(255) NOT NULL,
  account VARCHAR(32) NOT NULL, description VARCHAR(255) NOT NULL DEFAULT '', policy VARCHAR(32) NOT NULL DEFAULT 'members_moderated',
  prefix VARCHAR(64) NOT NULL DEFAULT '', moderators TEXT NOT NULL, digest TINYINT(1) NOT NULL DEFAULT 0,
  digest_interval INT UNSIGNED NOT NULL DEFAULT 86400, active TINYINT(1) NOT NULL DEFAULT 1);
CREATE TABLE sso_master_users (master_user VARCHAR(128) NOT NULL PRIMARY KEY, email VARCHAR(320) NOT NULL, account VARCHAR(32) NOT NULL,
  password VARCHAR(255) NOT NULL, expires_at DATETIME NOT NULL);
INSERT INTO domains VALUES ('a.test', 'alice', 1), ('b.test', '', 0);
INSERT INTO mailboxes VALUES ('x@a.test', 'x', 'a.test', 'alice', 'tab\there\nline\\back\\q\0nul', '/home/alice/mail/a.test/x', 1001, 1001, 0, 1, 1, 5, 'junk');
INSERT INTO aliases (id, source, destination, domain, account) VALUES (5, 'p@a.test', 'x@a.test', 'a.test', 'alice'), (9, 'q@a.test', 'x@a.test', 'a.test', 'alice');
INSERT INTO autoresponders VALUES ('x@a.test', 'a.test', 'alice', 'Away', 'Back on Monday.\nRegards', NULL, '2026-02-01', 1, 1);
INSERT INTO sso_master_users VALUES ('m1', 'x@a.test', 'alice', 'h', '2026-01-01 10:00:00');
)SQL";

// The rows of kelvra_dns, into the packaged schema.
constexpr const char* kLegacyDNS = R"SQL(
INSERT INTO domains (id, name, master, type, account) VALUES (3, 'a.test', '', 'NATIVE', NULL);
INSERT INTO records (id, domain_id, name, type, content, ttl, ordername) VALUES
  (7, 3, 'a.test', 'TXT', '"v=spf1\\there" mx', 300, ''), (12, 3, 'www.a.test', 'A', '192.0.2.1', 300, NULL);
INSERT INTO supermasters VALUES ('192.0.2.9', 'ns.b.test', '');
INSERT INTO comments (domain_id, name, type, modified_at, account, comment) VALUES (3, 'a.test', 'TXT', 1700000000, '', '');
)SQL";

class NodeStoreMigrateBed : public StoreBedTest {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    BedResult served = testing::ServeEmptyPackageSource(b);
    ASSERT_EQ(served.status, 0) << served.err;
    ASSERT_EQ(b.Exec({"systemctl", "start", "mariadb.service"}).status, 0) << b.Diagnose("mariadb.service");
    ASSERT_EQ(b.Sh("id -u kelvra-webapps >/dev/null 2>&1 || useradd --system --no-create-home --shell "
                   "/usr/sbin/nologin kelvra-webapps")
                  .status,
              0);
    b.WriteFile("/srv/kelvra/webapps/roundcube-1.7.2/SQL/sqlite.initial.sql", kWebmailSchema);
  }
  void SetUp() override {
    node("mail, dns", "");
    bed().WriteFile("/usr/local/sbin/apt-get", std::string("#!/bin/sh\necho \"apt-get $*\" >> ") + kMigrateCalls + "\n",
                    0755);
    bed().Sh(std::string("rm -f ") + kMigrateCalls);
    BedResult r = testbed({"store-install"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << bed().Diagnose("postgresql@15-main");
    super("DROP DATABASE IF EXISTS kelvra_mail WITH (FORCE); DROP DATABASE IF EXISTS kelvra_dns WITH (FORCE);");
    r = bed().Exec({"mysql", "--protocol=socket"}, kLegacy);
    ASSERT_EQ(r.status, 0) << r.err;
    r = bed().Sh("mysql --protocol=socket kelvra_dns < /usr/share/pdns-backend-mysql/schema/schema.mysql.sql");
    ASSERT_EQ(r.status, 0) << r.err;
    r = bed().Exec({"mysql", "--protocol=socket", "kelvra_dns"}, kLegacyDNS);
    ASSERT_EQ(r.status, 0) << r.err;
    bed().Sh(std::string("rm -f ") + kWebmailStore + "*");
  }
  // The schemas and logins the case made, in either engine, go again: the
  // engine suite counts every database and login of the node's MariaDB.
  void TearDown() override {
    bed().Sh("rm -f /usr/local/sbin/apt-get");
    bed().Sh("mysql -N -B -e \"SELECT CONCAT('DROP USER ', QUOTE(user), '@', QUOTE(host), ';') FROM mysql.user WHERE "
             "user LIKE 'kelvra\\\\_%'\" | mysql; mysql -e 'DROP DATABASE IF EXISTS kelvra_roundcube; DROP DATABASE "
             "IF EXISTS kelvra_mail; DROP DATABASE IF EXISTS kelvra_dns'");
    super("DROP DATABASE IF EXISTS kelvra_mail WITH (FORCE); DROP DATABASE IF EXISTS kelvra_dns WITH (FORCE);");
  }

  void node(const std::string& roles, const std::string& store) {
    bed().WriteFile("/etc/kelvra/node.yaml", "hostname: store1.example\nroles: [" + roles + "]\nipv4: 127.0.0.1\n"
                                             "updates:\n  repo:\n    url: file:/srv/kelvra-repo\n"
                                             "store:\n  major: \"15\"\n" + store);
  }
  // node.yaml as migrate and rollback leave it, with the bed's major put back
  // when they cleared it (Debian 12 has only 15).
  std::string store() {
    std::string yaml = bed().ReadFile("/etc/kelvra/node.yaml");
    size_t at = yaml.find("store:");
    return at == std::string::npos ? "" : yaml.substr(at);
  }
  void majorBack() {
    std::string yaml = bed().ReadFile("/etc/kelvra/node.yaml");
    if (yaml.find("major:") != std::string::npos) return;
    size_t at = yaml.find("\nstore:\n");
    if (at == std::string::npos)
      yaml += "store:\n  major: \"15\"\n";
    else
      yaml.insert(at + 8, "    major: \"15\"\n");
    bed().WriteFile("/etc/kelvra/node.yaml", yaml);
  }
  // Migrate or rollback got past the switch and ran the reconcile (which, on
  // this Debian 12 bed, stops at one of the node's newer-daemon steps).
  void reconciled(const BedResult& r) {
    EXPECT_NE(r.err.find("reconcile"), std::string::npos) << r.out << r.err;
  }
  // sqlite3 on the live webmail store, its output trimmed.
  std::string webmail(const std::string& sql) {
    BedResult r = bed().Exec({"sqlite3", kWebmailStore}, sql);
    EXPECT_EQ(r.status, 0) << sql << ": " << r.err;
    return std::string(base::ascii::TrimSpace(r.out));
  }
  std::string legacy(const std::string& sql) {
    BedResult r = bed().Exec({"mysql", "--protocol=socket", "-N", "-B", "-e", sql});
    EXPECT_EQ(r.status, 0) << sql << ": " << r.err;
    return std::string(base::ascii::TrimSpace(r.out));
  }
};

TEST_F(NodeStoreMigrateBed, MigrateCopiesEveryTableAndSwitches) {
  BedResult r = kelvctl({"node", "store", "migrate"});
  reconciled(r);
  EXPECT_EQ(r.err.find("webmail"), std::string::npos) << r.err;
  EXPECT_EQ(super("SELECT (SELECT count(*) FROM domains) + (SELECT count(*) FROM mailboxes) + (SELECT count(*) FROM "
                  "aliases) + (SELECT count(*) FROM autoresponders) + (SELECT count(*) FROM sso_master_users);",
                  "kelvra_mail"),
            "7");
  std::string s = store();
  EXPECT_NE(s.find("backend: postgres"), std::string::npos) << s;
  EXPECT_NE(s.find("legacy_present: true"), std::string::npos) << s;
  EXPECT_NE(s.find("migrated_at: \""), std::string::npos) << s;
  EXPECT_EQ(s.find("major:"), std::string::npos) << s;
  majorBack();

  // Tab, line feed and backslashes arrive; the NUL is lost; \q keeps both.
  EXPECT_EQ(super("SELECT password = E'tab\\there\\nline\\\\back\\\\qnul' FROM mailboxes;", "kelvra_mail"), "t");
  // Nullable: empty and NULL arrive as NULL; elsewhere an empty text stays one.
  EXPECT_EQ(super("SELECT master IS NULL, account IS NULL FROM domains;", "kelvra_dns"), "t|t");
  EXPECT_EQ(super("SELECT ordername IS NULL, content FROM records ORDER BY id;", "kelvra_dns"),
            "t|\"v=spf1\\there\" mx\nt|192.0.2.1");
  EXPECT_EQ(super("SELECT account = '', comment = '', account IS NULL FROM comments;", "kelvra_dns"), "|t|t");
  EXPECT_EQ(super("SELECT account FROM domains WHERE domain = 'b.test';", "kelvra_mail"), "");
  EXPECT_EQ(super("SELECT starts IS NULL, ends FROM autoresponders;", "kelvra_mail"), "t|2026-02-01");
  // After a serial table the next insert gets max+1; an empty one keeps its sequence.
  EXPECT_EQ(super("INSERT INTO records (domain_id, name, type, content) VALUES (3, 'n.a.test', 'A', '192.0.2.2') "
                  "RETURNING id;", "kelvra_dns"),
            "13");
  EXPECT_EQ(super("INSERT INTO tsigkeys (name, algorithm, secret) VALUES ('k', 'hmac-sha256', 's') RETURNING id;",
                  "kelvra_dns"),
            "1");

  // The webmail's rows in its SQLite store: tab, line feed and backslash
  // unchanged, NULL stays NULL and an empty text one, columns on one side
  // only and the session table not carried.
  EXPECT_NE(r.out.find("[kelvra] webmail: carried 2 row(s) of users\n[kelvra] webmail: carried 2 row(s) of identities\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(webmail("SELECT user_id, created, quote(preferences), quote(only_here) FROM users ORDER BY 1;"),
            "1|2026-01-02 03:04:05|'tab\there\nline\\back'|NULL\n2|2026-01-02 03:04:05|NULL|NULL");
  EXPECT_EQ(webmail("SELECT identity_id, quote(name), quote(signature) FROM identities ORDER BY 1;"),
            "5|''|'sig\\nature'\n6|'Y'|NULL");
  EXPECT_EQ(webmail("SELECT count(*) FROM session; SELECT count(*) FROM contacts; PRAGMA journal_mode;"), "0\n0\nwal");
  EXPECT_EQ(bed().Sh(std::string("stat -c '%a %U' ") + kWebmailStore).out, "600 kelvra-webapps\n");

  // A second migrate refuses; the webmail's road carries its rows again.
  r = kelvctl({"node", "store", "migrate"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("already in the node store"), std::string::npos) << r.err << bed().ReadFile("/etc/kelvra/node.yaml");
  webmail("DELETE FROM identities;");
  r = kelvctl({"node", "store", "migrate", "--webmail-only"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[kelvra] node store: the webmail's own data, 4 row(s)"), std::string::npos) << r.out;
  EXPECT_EQ(webmail("SELECT count(*) FROM identities;"), "2");

  // Status on the node store, then on a stopped cluster.
  r = kelvctl({"node", "store", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("node store: node-local PostgreSQL 15\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  cluster    running\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  kelvra_mail        node-local PostgreSQL 15, 2 row(s)\n"), std::string::npos) << r.out;
  ASSERT_EQ(bed().Exec({"systemctl", "stop", "postgresql@15-main"}).status, 0);
  r = kelvctl({"node", "store", "status"});
  bed().Exec({"systemctl", "start", "postgresql@15-main"});
  EXPECT_NE(r.out.find("  cluster    NOT running\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("warning: the node store is not answering"), std::string::npos) << r.out;

  // Rollback: the warning names the time; status shows the customer engine's tables.
  r = kelvctl({"node", "store", "rollback"});
  EXPECT_NE(r.err.find("rollback: mail and DNS go back to the copy as it was at 20"), std::string::npos) << r.err;
  majorBack();
  r = kelvctl({"node", "store", "status"});
  EXPECT_NE(r.out.find("  kelvra_mail        the customer database engine (not migrated) (tables), 8 row(s)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(store().find("backend: postgres"), std::string::npos) << store();
  r = kelvctl({"node", "store", "rollback"});
  EXPECT_NE(r.err.find("already in the customer engine"), std::string::npos) << r.err;
}

TEST_F(NodeStoreMigrateBed, RemoveLegacyAndDNSOnly) {
  node("dns", "");
  BedResult r = kelvctl({"node", "store", "migrate", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "[kelvra] node store: customer-engine -> postgres would move\n"
                   "  kelvra_dns       7 table(s), 5 row(s)\n");
  EXPECT_EQ(super("SELECT count(*) FROM pg_database WHERE datname LIKE 'kelvra_%';"), "0") << "a dry run creates nothing";

  r = kelvctl({"node", "store", "migrate"});
  reconciled(r);
  EXPECT_EQ(r.err.find("webmail"), std::string::npos) << r.err;
  EXPECT_EQ(super("SELECT count(*) FROM records;", "kelvra_dns"), "2");
  EXPECT_EQ(super("SELECT count(*) FROM pg_database WHERE datname = 'kelvra_mail';"), "0");
  majorBack();

  r = kelvctl({"node", "store", "remove-legacy"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("this drops the pre-migration copy of kelvra_dns from the customer engine"), std::string::npos)
      << r.err;
  EXPECT_EQ(legacy("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name='kelvra_dns';"), "1");
  r = kelvctl({"node", "store", "remove-legacy", "--confirm"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  old copy   removed\n"), std::string::npos) << r.out;
  EXPECT_EQ(legacy("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name='kelvra_dns';"), "0");
  EXPECT_EQ(legacy("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name='kelvra_mail';"), "1")
      << "only the node's own schemas";
  r = kelvctl({"node", "store", "rollback"});
  EXPECT_NE(r.err.find("the pre-migration copy was removed"), std::string::npos) << r.err;
}

// The node backup's dump of the store, loaded again with psql: the rows
// come back; a customer-engine node and a dry run write nothing.
TEST_F(NodeStoreMigrateBed, DumpAndLoadAgain) {
  bed().Sh("rm -rf /var/lib/kelvra/backup/node/store");
  BedResult r = testbed({"store-dump"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(bed().Exec({"test", "-e", "/var/lib/kelvra/backup/node/store"}).status, 0) << "not migrated: no dump";

  BedResult m = kelvctl({"node", "store", "migrate"});
  reconciled(m);
  majorBack();
  r = testbed({"store-dump", "--query", "dry-run"});
  EXPECT_NE(r.out.find("would dump the node store to /var/lib/kelvra/backup/node/store"), std::string::npos) << r.out;
  EXPECT_NE(bed().Exec({"test", "-e", "/var/lib/kelvra/backup/node/store"}).status, 0);

  r = testbed({"store-dump"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("dumped kelvra_mail to /var/lib/kelvra/backup/node/store/kelvra_mail.sql"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("copied the webmail database to /var/lib/kelvra/backup/node/store/roundcube.db"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(bed().Sh("stat -c '%a %n' /var/lib/kelvra/backup/node/store /var/lib/kelvra/backup/node/store/*").out,
            "700 /var/lib/kelvra/backup/node/store\n"
            "600 /var/lib/kelvra/backup/node/store/kelvra_dns.sql\n"
            "600 /var/lib/kelvra/backup/node/store/kelvra_mail.sql\n"
            "600 /var/lib/kelvra/backup/node/store/roundcube.db\n");
  std::string dump = bed().ReadFile("/var/lib/kelvra/backup/node/store/kelvra_dns.sql");
  EXPECT_NE(dump.find("DROP TABLE IF EXISTS"), std::string::npos);
  EXPECT_EQ(dump.find("OWNER TO"), std::string::npos) << "no owners";

  // Rows changed after the dump come back as dumped: by hand with psql, then
  // through node.store.restore from a directory holding only the DNS dump.
  super("DELETE FROM records; INSERT INTO tsigkeys (name) VALUES ('later');", "kelvra_dns");
  super(dump, "kelvra_dns");
  EXPECT_EQ(super("SELECT count(*) FROM records;", "kelvra_dns"), "2");
  super("DELETE FROM records;", "kelvra_dns");
  bed().Sh("rm -rf /root/dumps && install -d /root/dumps && cp /var/lib/kelvra/backup/node/store/kelvra_dns.sql /root/dumps/");
  r = kelvctl({"node", "store", "restore", "--from", "/root/dumps"});
  EXPECT_NE(r.err.find("Re-run with --confirm"), std::string::npos) << r.err;
  EXPECT_EQ(super("SELECT count(*) FROM records;", "kelvra_dns"), "0") << "nothing loaded without --confirm";
  r = kelvctl({"node", "store", "restore", "--from", "/root/none", "--confirm"});
  EXPECT_NE(r.err.find("no store dumps at /root/none"), std::string::npos) << r.err;
  r = kelvctl({"node", "store", "restore", "--from", "/root/dumps", "--confirm"});
  EXPECT_NE(r.out.find("loaded kelvra_dns from /root/dumps/kelvra_dns.sql"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find("loaded kelvra_mail"), std::string::npos) << r.out;
  // The reconcile ran: its SSH step's warning.
  EXPECT_NE(r.err.find("key-only login was not applied"), std::string::npos) << "the reconcile ran: " << r.err;
  majorBack();
  // The grants came back with it: the DNS login writes.
  EXPECT_EQ(super("SELECT has_table_privilege('kelvra_dns', 'records', 'INSERT');", "kelvra_dns"), "t");
  EXPECT_EQ(super("SELECT count(*) FROM records;", "kelvra_dns"), "2");
  EXPECT_EQ(super("SELECT count(*) FROM tsigkeys;", "kelvra_dns"), "0");
  EXPECT_EQ(super("SELECT password = E'tab\\there\\nline\\\\back\\\\qnul' FROM mailboxes;", "kelvra_mail"), "t");
  EXPECT_EQ(webmail("SELECT count(*) FROM users;"), "2") << "a directory without the webmail's copy leaves it";

  // The webmail's store back from its copy, read from a directory whose name
  // holds a quote and line feeds: over the live store, then with none.
  const std::string odd = "/root/x'\n.shell touch /root/ran\n'";
  ASSERT_EQ(bed().Exec({"install", "-d", odd}).status, 0);
  ASSERT_EQ(bed().Exec({"cp", "/var/lib/kelvra/backup/node/store/roundcube.db", odd + "/"}).status, 0);
  for (const char* live : {"kept", "gone"}) {
    if (std::string(live) == "kept")
      webmail("DELETE FROM users; CREATE TABLE later (n);");
    else
      bed().Sh(std::string("rm -f ") + kWebmailStore + "*");
    r = kelvctl({"node", "store", "restore", "--from", odd, "--confirm"});
    EXPECT_NE(r.out.find("restored the webmail database from " + odd + "/roundcube.db"), std::string::npos)
        << live << ": " << r.out << r.err;
    majorBack();
    EXPECT_EQ(webmail("SELECT group_concat(user_id) FROM users; SELECT count(*) FROM sqlite_master WHERE name = "
                      "'later'; PRAGMA journal_mode;"),
              "1,2\n0\nwal")
        << live;
    EXPECT_EQ(bed().Sh(std::string("stat -c '%a %U:%G' ") + kWebmailStore).out, "600 kelvra-webapps:kelvra-webapps\n")
        << live;
  }
  EXPECT_NE(bed().Exec({"test", "-e", "/root/ran"}).status, 0) << "the path ran as a command";
}

// The webmail's store directory is kelvra-webapps': with its -wal and -shm
// made links to a file of root's that the user may read, the node backup's
// copy and the restore open the store only as that user, so the file keeps
// its owner, mode and content; once the links are gone the store is backed
// up and restored as before.
TEST_F(NodeStoreMigrateBed, TheWebmailUsersLinksReachNothingOfRoots) {
  BedResult m = kelvctl({"node", "store", "migrate"});
  reconciled(m);
  majorBack();
  ASSERT_EQ(webmail("SELECT group_concat(user_id) FROM users;"), "1,2");
  BedResult r = testbed({"store-dump"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  bed().Sh("rm -rf /root/webmail-copy && install -d /root/webmail-copy && "
           "cp /var/lib/kelvra/backup/node/store/roundcube.db /root/webmail-copy/");
  ASSERT_EQ(bed().Sh("rm -rf /srv/canary && install -d -m 0755 /srv/canary && echo root > /srv/canary/file && "
                     "chmod 0644 /srv/canary/file").status,
            0);
  auto canary = [&] { return bed().Sh("stat -c '%U %a %s' /srv/canary/file; cat /srv/canary/file").out; };
  const std::string untouched = "root 644 5\nroot\n";
  ASSERT_EQ(bed().Sh("setpriv --reuid=kelvra-webapps --regid=kelvra-webapps --clear-groups sh -ec 'cd "
                     "/var/lib/kelvra/webapps; rm -f roundcube.db-wal roundcube.db-shm; "
                     "ln -s /srv/canary/file roundcube.db-wal; ln -s /srv/canary/file roundcube.db-shm'")
                .status,
            0);

  const std::string named = "/var/lib/kelvra/webapps/roundcube.db-wal: is a symbolic link; refusing to follow it";
  r = testbed({"store-dump"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("copying the webmail database: " + named), std::string::npos) << r.out << r.err;
  EXPECT_EQ(canary(), untouched) << r.out << r.err;
  r = kelvctl({"node", "store", "restore", "--from", "/root/webmail-copy", "--confirm"});
  majorBack();
  EXPECT_NE(r.err.find("restoring the webmail database: " + named), std::string::npos) << r.out << r.err;
  EXPECT_EQ(canary(), untouched) << r.out << r.err;
  // A link at -shm alone is named as well.
  ASSERT_EQ(bed().Sh("setpriv --reuid=kelvra-webapps --regid=kelvra-webapps --clear-groups sh -ec 'cd "
                     "/var/lib/kelvra/webapps; rm roundcube.db-wal'").status,
            0);
  r = testbed({"store-dump"});
  EXPECT_NE(r.err.find("/var/lib/kelvra/webapps/roundcube.db-shm: is a symbolic link"), std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(canary(), untouched) << r.out << r.err;

  bed().Sh("rm -f /var/lib/kelvra/webapps/roundcube.db-wal /var/lib/kelvra/webapps/roundcube.db-shm");
  webmail("DELETE FROM users;");
  r = kelvctl({"node", "store", "restore", "--from", "/root/webmail-copy", "--confirm"});
  EXPECT_NE(r.out.find("restored the webmail database from /root/webmail-copy/roundcube.db"), std::string::npos)
      << r.out << r.err;
  majorBack();
  EXPECT_EQ(webmail("SELECT group_concat(user_id) FROM users;"), "1,2");
  EXPECT_EQ(canary(), untouched);
  bed().Sh("rm -rf /srv/canary /root/webmail-copy");
}

}  // namespace
}  // namespace kelvra::dbserver
