// The sign-ons against the real engines of the daemon test bed
// (mailbox/maildb_bed_testing.hpp): temporary phpMyAdmin logins on MariaDB,
// what they reach, their pruning by age and their removal with the account;
// and the webmail master users in the mail database on MariaDB and on
// PostgreSQL, read back with the query the rendered Dovecot configuration
// asks. Debian 12 has Dovecot 2.3, not the 2.4 the configuration is written
// for, so the master login itself is not made here.
//
// A recording wrapper goes in front of the bridge: every `mysql` child the
// product starts appends its own /proc/<pid>/cmdline, so a test can show
// that no password stood in an argument list. Tickets go to the test's own
// user on the host, where kelvra-webapps need not exist.
#include <crypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "db/client.hpp"
#include "dbserver/nodestore.hpp"
#include "dbserver/sqlquote.hpp"
#include "mail/mail_conf.hpp"
#include "mailbox/maildb.hpp"
#include "mailbox/maildb_bed_testing.hpp"
#include "mailbox/schema.hpp"
#include "state/domain.hpp"
#include "sys/process.hpp"
#include "sys/render.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/undo.hpp"
#include "testsupport/testsupport.hpp"
#include "webapps/pma.hpp"
#include "webapps/pma_remote.hpp"
#include "webapps/sso.hpp"
#include "webapps/tree.hpp"
#include "webapps/webapps_testing.hpp"

namespace kelvra::webapps {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Gives each test a configuration root of its own with two accounts, a domain with a certified
// webmail host for each, and a MariaDB without customer data. The engine is shared between tests,
// which is why it is wiped before each one and not trusted to be empty.
class SSOBed : public ::testing::Test {
 protected:
  void SetUp() override {
    // A null pointer means that the engines could not be brought up; Why() then gives the reason,
    // and the test fails instead of being skipped.
    e_ = mailbox::MailEngines::Shared();
    if (!e_) GTEST_FAIL() << mailbox::MailEngines::Why();
    // Another suite of this executable may have stopped it.
    ASSERT_EQ(e_->bed().Exec({"systemctl", "start", "mariadb.service"}).status, 0);
    // After the engines put their bridges on PATH: the wrapper goes first.
    bin_.emplace();
    // The script writes down its own command line, with the NUL separators turned into spaces, and
    // then hands over to the next mysql. Cutting the first entry off PATH is essential: otherwise
    // exec would find this script again and loop without end.
    bin_->Add("mysql", "tr '\\0' ' ' < /proc/$$/cmdline >> \"$LOG\"; echo >> \"$LOG\"\n"
                       "PATH=${PATH#*:}; export PATH; exec mysql \"$@\"");
    // Tickets are handed to the user running the test, so that no chown to another user is needed.
    webappsIDsForTesting() = sys::UnixIDs{static_cast<int>(::geteuid()), static_cast<int>(::getegid())};
    node("");
    for (const char* a : {"ann", "bob"})
      testing::WriteFile(paths::At(std::string("/etc/kelvra/accounts/") + a + ".yaml"),
                         std::string("username: ") + a + "\nstate: active\n");
    domain("a.example", "ann");
    domain("c.example", "bob");
    // The domain records alone are not enough: a sign-on goes to a host that has a certificate.
    certificate("a.example", {"webmail.a.example"});
    certificate("c.example", {"webmail.c.example"});
    WipeEngine();
  }
  // GoogleTest runs this even when SetUp failed halfway, and resetting an empty optional does
  // nothing. Without it the wrapper and the changed user IDs would reach into the next test.
  void TearDown() override {
    bin_.reset();
    webappsIDsForTesting().reset();
  }

  // Writes the node's configuration anew. The text in extra is added at the end as it is, so it
  // has to begin with a top-level key at the first column. The second address of web3.example is
  // 300 characters long on purpose, so that the server refuses it after the first one has been
  // accepted.
  void node(const std::string& extra) {
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"),
                       "hostname: node.example\nwebserver: nginx\nroles: [web, mail, db]\nwebapps:\n  webmail: "
                       "roundcube\n  phpmyadmin: true\ndatabase:\n  peers:\n    - node: web2.example\n      addresses: "
                       "[10.1.1.1, 10.1.1.2]\n    - node: web3.example\n      addresses: [10.1.1.3, " +
                           std::string(300, 'x') + "]\n" + extra);
  }
  void domain(const std::string& name, const std::string& account) {
    state::Domain d;
    d.Name = name;
    d.Account = account;
    d.Mail = "local";
    d.SSL = true;
    ASSERT_TRUE(d.Save());
  }
  // Every customer database and login of the engine goes.
  void WipeEngine() {
    std::string sql;
    // kelvra_mail is named separately so that it goes in any case, even if it counts as a system
    // schema.
    for (const auto& r : Q("SELECT schema_name FROM information_schema.schemata"))
      if (!db::systemSchema(r[0]) || r[0] == "kelvra_mail") sql += "DROP DATABASE " + dbserver::sqlIdent(r[0]) + ";";
    // The names come back in the client's escaped output form, so they are unescaped before
    // sqlLogin quotes them again. The server's own accounts and the anonymous one stay.
    for (const auto& r : Q("SELECT user, host FROM mysql.user WHERE user NOT IN ('root', 'mariadb.sys', 'mysql', '')"))
      sql += "DROP USER " + sqlLogin(dbserver::unescapeField(r[0]), dbserver::unescapeField(r[1])) + ";";
    // With nothing to drop, the FLUSH still leaves a statement to run.
    Exec(sql + "FLUSH PRIVILEGES;");
  }
  // A failed query marks the test as failed but gives empty rows, so a caller that indexes into
  // the result should check its size first.
  Rows Q(const std::string& sql) {
    auto r = db::mysqlRows(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    return r ? *r : Rows{};
  }
  // A failed assertion in here ends this helper and not the test that called it.
  void Exec(const std::string& sql) {
    base::Error err = db::mysqlExec(sql);
    ASSERT_FALSE(err) << sql << ": " << err.Message();
  }
  // The temporary logins as "user@host", sorted.
  std::vector<std::string> Logins() {
    std::vector<std::string> out;
    // The pattern is wider than the product's prefix so that look-alike names such as kvrXsso_...
    // are listed too; a test can then show that they were left alone.
    for (const auto& r : Q("SELECT user, host FROM mysql.user WHERE user LIKE '%sso%'"))
      out.push_back(r[0] + "@" + r[1]);
    // The server promises no order, and the callers compare with fixed lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Whether the login reaches a table, over the socket with its password.
  bool Reaches(const std::string& user, const std::string& password, const std::string& table) {
    // The password goes through the environment, so these calls put none into the recorded
    // argument lists either. False stands for any failure, a missing table as much as a refused
    // login, so a negative answer means something only for a table known to exist.
    sys::Command c{.program = "mysql",
                   .args = {"--protocol=socket", "-u", user, "-N", "-B", "-e", "SELECT COUNT(*) FROM " + table}};
    c.env = db::mysqlEnv(password);
    // Both streams are captured to keep the expected refusals out of the test's own output.
    c.out = sys::Stream::Capture;
    c.err = sys::Stream::Capture;
    return !sys::Execute(c).err;
  }
  // Every argument list a mysql child of the product ran with.
  std::string ArgumentLists() const { return bin_->Calls(); }

  // Shared by the tests and not owned by the fixture.
  mailbox::MailEngines* e_ = nullptr;
  testing::ScopedRoot root_;
  // Optional because the wrapper must come into being after the engines have set PATH, later than
  // the fixture's construction.
  std::optional<sys::StandIns> bin_;
  opreg::Ctx ctx_;
};

TEST_F(SSOBed, ATemporaryLoginReachesExactlyItsGrant) {
  // ann_myxdb is the trap: in a grant an unescaped _ matches any one character, so a pattern
  // ann_my_db would cover it too.
  Exec("CREATE DATABASE ann_my_db; CREATE DATABASE ann_myxdb; CREATE DATABASE bob_shop; CREATE TABLE ann_my_db.t (i "
       "int); CREATE TABLE ann_myxdb.t (i int); CREATE TABLE bob_shop.t (i int);");
  auto one = pmaSignon(ctx_, {.Account = "ann", .Database = "ann_my_db"});
  ASSERT_TRUE(one) << one.error().Message();
  auto f = ticketFile(kPMATickets, *one);
  EXPECT_TRUE(Reaches(f["user"], f["password"], "ann_my_db.t"));
  EXPECT_FALSE(Reaches(f["user"], f["password"], "ann_myxdb.t")) << "differs only where the escaped _ stands";
  EXPECT_FALSE(Reaches(f["user"], f["password"], "bob_shop.t"));
  // The right user with a wrong password has to fail, or the successes above would say nothing
  // about the password.
  EXPECT_FALSE(Reaches(f["user"], "wrong", "ann_my_db.t"));

  // Without a database the login covers the account's databases, and still not bob's.
  auto all = pmaSignon(ctx_, {.Account = "ann"});
  ASSERT_TRUE(all) << all.error().Message();
  auto g = ticketFile(kPMATickets, *all);
  EXPECT_TRUE(Reaches(g["user"], g["password"], "ann_my_db.t"));
  EXPECT_TRUE(Reaches(g["user"], g["password"], "ann_myxdb.t"));
  EXPECT_FALSE(Reaches(g["user"], g["password"], "bob_shop.t"));

  const std::string args = ArgumentLists();
  // Proves that the wrapper recorded something; with an empty record the search for the passwords
  // would pass without having looked at anything.
  EXPECT_NE(args.find("--protocol=socket"), std::string::npos) << args;
  for (const std::string& pw : {f["password"], g["password"]}) EXPECT_EQ(args.find(pw), std::string::npos) << args;
}

TEST_F(SSOBed, AnUnwritableTicketDirectoryCostsNoLogin) {
  // A plain file in the directory's place makes the writing of the ticket fail for root as well.
  testing::WriteFile(paths::At(std::string(kPMATickets)), "a file where the directory belongs");
  auto t = pmaSignon(ctx_, {.Account = "ann"});
  ASSERT_FALSE(t);
  // A login whose password can no longer reach anybody must not stay in the engine.
  EXPECT_EQ(Logins(), std::vector<std::string>{});
}

TEST_F(SSOBed, PruneKeepsLoginsYoungerThanSixteenHours) {
  const int64_t now = std::time(nullptr);
  // Builds a login name as the product does: the minute of its making as eight hex digits, then a
  // tail.
  auto minted = [&](int64_t ago, const std::string& tail) {
    return base::Sprintf("kvr_sso_%08x_%s", (now - ago) / 60, tail);
  };
  // 15 hours 59 minutes are 959 minutes and the login stays; 16 hours are 960 and it goes. Both
  // ages are whole minutes, so the division by 60 cannot move them across the limit.
  const std::string kept = minted(15 * 3600 + 59 * 60, "aaaaaaaaaaaa");
  const std::string old = minted(16 * 3600, "bbbbbbbbbbbb");
  // The old login stands at two hosts and must go from both. The two kvr_sso_ names without the
  // usual time and tail go as well. The last name differs from the prefix where the underscore
  // stands and would be ancient by its zero digits, so it survives only if that underscore is not
  // taken as a wildcard.
  Exec("CREATE USER '" + kept + "'@'localhost'; CREATE USER '" + old + "'@'localhost'; CREATE USER '" + old +
       "'@'10.9.9.9'; CREATE USER 'kvr_sso_junk'@'localhost'; CREATE USER 'kvr_sso_0123456789abcdef'@'localhost'; "
       "CREATE USER 'kvrXsso_00000000_x'@'localhost';");
  // The same now as in the names above, so the ages stay exact however long the statements took.
  pruneTempDBUsers(now);
  // The X sorts before the underscore, which puts the look-alike first.
  EXPECT_EQ(Logins(), (std::vector<std::string>{"kvrXsso_00000000_x@localhost", kept + "@localhost"}));
}

TEST_F(SSOBed, GrantAtEveryPeerAddressOrAtNone) {
  Exec("CREATE DATABASE ann_shop;");
  // One grant gives one user name, created once for each of the peer's two addresses.
  auto g = pmaGrant(ctx_, {.Account = "ann", .Database = "ann_shop", .Peer = "web2.example"});
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(Logins(), (std::vector<std::string>{g->User + "@10.1.1.1", g->User + "@10.1.1.2"}));
  for (const char* host : {"10.1.1.1", "10.1.1.2"}) {
    Rows grants = Q("SHOW GRANTS FOR " + sqlLogin(g->User, host));
    // The server lists two rows: the login itself without rights, and the grant on the database.
    ASSERT_EQ(grants.size(), 2u);
    // The backslash in front of the underscore is what limits the grant to ann_shop. The client
    // doubles it in its output, hence the unescaping before the search.
    EXPECT_NE(dbserver::unescapeField(grants[1][0]).find("GRANT ALL PRIVILEGES ON `ann\\_shop`.* TO"), std::string::npos)
        << grants[1][0];
  }
  // The server refuses the second address (a host name longer than 255): the first is undone too.
  auto refused = pmaGrant(ctx_, {.Account = "ann", .Peer = "web3.example"});
  ASSERT_FALSE(refused);
  // The server's own words have to reach the caller, which also shows that the second address was
  // really tried.
  EXPECT_NE(refused.error().Message().find("too long for host name"), std::string::npos) << refused.error().Message();
  // The undoing must stop at the logins of the failed grant; those of the earlier one for
  // web2.example stay.
  EXPECT_EQ(Logins(), (std::vector<std::string>{g->User + "@10.1.1.1", g->User + "@10.1.1.2"}));
  EXPECT_EQ(ArgumentLists().find(g->Password), std::string::npos);
}

TEST_F(SSOBed, AccountRemovalDropsItsLoginsAtEveryHost) {
  // This grant makes two logins, one for each address of web2.example; ann's and bob's local
  // sign-ons add one each, which gives the 4 expected below.
  auto remote = pmaGrant(ctx_, {.Account = "ann", .Peer = "web2.example"});
  ASSERT_TRUE(remote) << remote.error().Message();
  auto local = pmaSignon(ctx_, {.Account = "ann"});
  ASSERT_TRUE(local) << local.error().Message();
  auto bobs = pmaSignon(ctx_, {.Account = "bob"});
  ASSERT_TRUE(bobs) << bobs.error().Message();
  // A login of the account without the temporary prefix. Logins() does not list it, so it is not
  // among the 4 and is asked for by itself at the end.
  Exec("CREATE USER 'ann_pma'@'localhost';");
  const std::string bob = ticketFile(kPMATickets, *bobs)["user"];
  ASSERT_EQ(Logins().size(), 4u);
  base::Error err = webappsDropAccount("ann");
  ASSERT_FALSE(err) << err.Message();
  // Bob's login shows that the removal goes by account and does not clear all temporary logins.
  EXPECT_EQ(Logins(), std::vector<std::string>{bob + "@localhost"});
  EXPECT_EQ(Q("SELECT COUNT(*) FROM mysql.user WHERE user='ann_pma'"), (Rows{{"0"}}));
}

// The shipped program in the bed, over the state made here: the command line
// as root, and account users through the account socket, for their own
// account only.
TEST_F(SSOBed, CommandLineAndAccountSocket) {
  testing::Bed& bed = e_->bed();
  node("");
  // The wipe in SetUp dropped the mail database, so it is created again before the mailbox goes
  // in.
  base::Error err = mailbox::mailDBEnsure();
  ASSERT_FALSE(err) << err.Message();
  err = mailbox::mailExec(
      "INSERT INTO mailboxes (email, local_part, domain, account, password, home, uid, gid, quota_bytes, active) "
      "VALUES ('ann@a.example', 'ann', 'a.example', 'ann', 'x', '/home/ann', 1000, 1000, 0, 1);");
  ASSERT_FALSE(err) << err.Message();
  // The bed's own records, the endpoints' state and the audit log come back
  // as they were: the sign-on suite's endpoints write that log and read the
  // rest as kelvra-webapps.
  const testing::KeptInBed kept(bed, {"/etc/kelvra", "/var/lib/kelvra/webapps", "/var/log/kelvra"});
  // Declared after the kept files and therefore destroyed before them: the daemon is stopped
  // first, and the files are put back after that.
  const testing::Undo stopped([&bed] { bed.Sh("systemctl stop kv-sso-userd; rm -f /run/kelvra/user.sock"); });
  const std::string etc = paths::At("/etc/kelvra");
  // The program in the bed reads the real /etc/kelvra and not the test's root, so the records are
  // copied across under the same relative paths.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(etc))
    if (entry.is_regular_file())
      bed.WriteFile("/etc/kelvra" + entry.path().string().substr(etc.size()), testing::ReadFile(entry.path()), 0600);
  // The users are created only where they are missing, so the test can run again in the same bed.
  // kelvra-webapps is needed as the owner of the tickets.
  ASSERT_EQ(bed.Sh("set -e; id kelvra-webapps >/dev/null 2>&1 || useradd -r -M -s /usr/sbin/nologin kelvra-webapps;"
                   "for u in ann bob; do id $u >/dev/null 2>&1 || useradd -M $u; done")
                .status,
            0);
  // The fixed beginning of the printed sign-on, up to the ticket, which is random and cannot be
  // compared.
  auto text = [](const std::string& subject) { return "[kelvra] one-time sign-on for " + subject + "\n  post ticket="; };
  testing::BedResult r = bed.Exec({bed.Kelvctl(), "webmail", "sso", "ann@a.example", "--account", "ann"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(text("ann@a.example")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" to https://webmail.a.example/kelvra/sso.php\n  expires: "), std::string::npos) << r.out;
  r = bed.Exec({bed.Kelvctl(), "phpmyadmin", "signon", "ann"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(text("ann")), std::string::npos) << r.out;
  // No domain is given here. node.example has no certificate in this setup, so the choice falls on
  // the certified host of ann's own domain.
  EXPECT_NE(r.out.find(" to https://webmail.a.example/kelvra/pma-signon.php\n  expires: "), std::string::npos) << r.out;

  // The old socket is removed first so that the wait cannot be satisfied by one left over. The
  // loop tries 100 times at 0.1 seconds, about 10 seconds in all, and the exit status 1 then
  // brings the unit's diagnosis into the failure.
  ASSERT_EQ(bed.Sh("rm -f /run/kelvra/user.sock; systemd-run --unit=kv-sso-userd " + bed.Kelvctl() +
                   " user serve && for i in $(seq 100); do test -S /run/kelvra/user.sock && exit 0; sleep 0.1; done;"
                   " exit 1")
                .status,
            0)
      << bed.Diagnose("kv-sso-userd.service");
  // Runs the same program as an ordinary account user, who has to go through the socket because
  // the operation itself requires root.
  auto as = [&](const std::string& user, std::vector<std::string> words) {
    std::vector<std::string> argv = {"runuser", "-u", user, "--", bed.Kelvctl()};
    argv.insert(argv.end(), words.begin(), words.end());
    return bed.Exec(argv);
  };
  r = as("ann", {"phpmyadmin", "signon", "ann"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(text("ann")), std::string::npos) << r.out << r.err;
  r = as("ann", {"webmail", "sso", "ann@a.example", "--account", "ann"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(text("ann@a.example")), std::string::npos) << r.out << r.err;
  // In the second case the mailbox is ann's own and the account named is bob's: the refusal must
  // go by the account given, not by the mailbox.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"phpmyadmin", "signon", "bob"},
                                                {"webmail", "sso", "ann@a.example", "--account", "bob"}}) {
    r = as("ann", words);
    EXPECT_NE(r.status, 0) << r.out;
    // Both streams are searched together, as the test does not care on which of them the refusal
    // is printed.
    EXPECT_NE((r.out + r.err).find("account \"bob\" is not yours"), std::string::npos) << r.out << r.err;
  }
}

// The webmail half on both stores of the mail database.
class MasterUsers : public SSOBed, public ::testing::WithParamInterface<std::string> {
 protected:
  // The parameter names the store; it also picks the SQL dialect in sqlAfter and the driver in the
  // Dovecot configuration.
  bool pg() const { return GetParam() == "postgres"; }
  void SetUp() override {
    SSOBed::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so without this check
    // the setup would go on with engines that are not there.
    if (HasFatalFailure()) return;
    // The configuration is written a second time, now with the store, before anything asks which
    // backend the mail database is on.
    node(std::string("store:\n  major: \"15\"\n") + (pg() ? "  backend: postgres\n" : ""));
    mailbox::nodeStoreFiles();
    if (pg()) {
      // WipeEngine cleans MariaDB alone, so leftovers on PostgreSQL are removed here. The database
      // goes before the role, because a role that still owns a database cannot be dropped; FORCE
      // ends connections that are still open.
      ASSERT_EQ(e_->Root(true, "DROP DATABASE IF EXISTS kelvra_mail WITH (FORCE);\nDROP ROLE IF EXISTS kelvra_mail;\n",
                         "postgres")
                    .status,
                0);
    }
    base::Error err = mailbox::mailDBEnsure();
    ASSERT_FALSE(err) << err.Message();
    // Both mailboxes belong to ann, so a master user refused for eve's mailbox is refused because
    // of the mailbox and not the account. The local part is cut from the first three characters,
    // so an address added here needs a local part of that length.
    for (const auto& [email, active] : {std::pair{"ann@a.example", 1}, {"eve@a.example", 1}})
      MailExec(base::Sprintf("INSERT INTO mailboxes (email, local_part, domain, account, password, home, uid, gid, "
                             "quota_bytes, active) VALUES ('%s', '%s', 'a.example', 'ann', 'x', '/home/ann', 1000, "
                             "1000, 0, %d);",
                             email, std::string(email).substr(0, 3), active));
  }
  // Goes to the mail database on whichever store the parameter selects, unlike Exec, which talks
  // to MariaDB in both cases.
  void MailExec(const std::string& sql) {
    base::Error err = mailbox::mailExec(sql);
    ASSERT_FALSE(err) << sql << ": " << err.Message();
  }
  Rows MailQ(const std::string& sql) {
    auto r = mailbox::mailRows(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    return r ? *r : Rows{};
  }
  // The two servers print a boolean differently, so the condition is turned into the words yes and
  // no.
  std::string Truth(const std::string& condition) {
    Rows r = MailQ("SELECT CASE WHEN " + condition + " THEN 'yes' ELSE 'no' END");
    return r.empty() ? "" : r[0][0];
  }
  // The master password database's query of the rendered Dovecot
  // configuration, for a master user and a mailbox: the password it answers.
  std::string Dovecot(const std::string& master, const std::string& email) {
    // Renders the configuration template itself and takes the query out of it, so a change to the
    // template is tested here without a copy to keep in step.
    mail::DovecotConfData d;
    d.SQLDriver = pg() ? "pgsql" : "mysql";
    d.UserAlias = mail::dovecotUserAlias(d.SQLDriver);
    d.SSO = true;
    auto conf = sys::RenderTemplate("dovecot/kelvra.conf.tmpl", d);
    EXPECT_TRUE(conf) << conf.error().Message();
    if (!conf) return "";
    // The search begins at the sso_master block, as other blocks may have a sql_query too. The
    // marker is 14 characters long, and the query runs from there to the end of the line.
    size_t at = conf->find("  sql_query = ", conf->find("passdb sso_master {"));
    std::string query = conf->substr(at + 14, conf->find('\n', at) - at - 14);
    // Replaces the first occurrence of each variable; if one is missing from the query, replace
    // throws for the position npos. %{user} does not match inside %{login_user}, because the brace
    // belongs to the text searched for.
    for (auto [from, to] : {std::pair<std::string, std::string>{"%{user}", master}, {"%{login_user}", email}})
      query.replace(query.find(from), from.size(), to);
    Rows r = MailQ(query);
    // No row gives an empty string, which the tests read as a refused login.
    return r.empty() ? "" : r[0][0];
  }
};

// The store's name becomes the suffix of the test name, so a failure shows which database it
// happened on.
INSTANTIATE_TEST_SUITE_P(Stores, MasterUsers, ::testing::Values("mariadb", "postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(MasterUsers, TheRowOpensOneActiveMailboxUntilItExpires) {
  // One row is a minute past its expiry and one has an hour left, so the clean-up inside
  // webmailSSO has something to remove and something to leave.
  MailExec("INSERT INTO sso_master_users (master_user, email, account, password, expires_at) VALUES "
           "('kvr_sso_expired', 'ann@a.example', 'ann', 'h', " + dbserver::sqlAfter(pg(), -1, "MINUTE") + "), "
           "('kvr_sso_other', 'eve@a.example', 'ann', 'h', " + dbserver::sqlAfter(pg(), 1, "HOUR") + ");");
  // The capitals check that the address is normalised before it is looked up and stored.
  auto t = webmailSSO(ctx_, {.Address = "ANN@a.example", .Account = "ann"});
  ASSERT_TRUE(t) << t.error().Message();
  auto f = ticketFile(kWebmailTickets, *t);
  const std::string master = f["master_user"];
  // The clean-up took the expired row only.
  Rows rows = MailQ("SELECT master_user, email, account FROM sso_master_users ORDER BY master_user");
  // The new name sorts first: behind the common prefix it goes on with a hex digit, and all of
  // those come before the o of other.
  EXPECT_EQ(rows, (Rows{{master, "ann@a.example", "ann"}, {"kvr_sso_other", "eve@a.example", "ann"}}));
  const std::string where = " FROM sso_master_users WHERE master_user='" + master + "'";
  // The node sets no session hours, so the default of 12 applies. The window runs from 719 to 721
  // minutes, one minute of slack on either side for the time the test takes.
  EXPECT_EQ(Truth("(SELECT expires_at" + where + ") BETWEEN " + dbserver::sqlAfter(pg(), 11 * 60 + 59, "MINUTE") +
                  " AND " + dbserver::sqlAfter(pg(), 12 * 60 + 1, "MINUTE")),
            "yes");
  Rows hash = MailQ("SELECT password" + where);
  ASSERT_EQ(hash.size(), 1u);
  ASSERT_TRUE(hash[0][0].starts_with("{SHA512-CRYPT}$6$")) << hash[0][0];
  // The scheme in braces is 14 characters long; behind it stands the plain crypt string.
  const std::string crypted = hash[0][0].substr(14);
  // Given a finished hash as its setting, crypt takes the salt and the method from it, so the
  // right password yields the same string again. A null result becomes an empty string and fails
  // the comparison.
  const char* again = ::crypt(f["password"].c_str(), crypted.c_str());
  EXPECT_EQ(std::string(again ? again : ""), crypted) << "the hash is of the ticket's password";

  // Dovecot's query: the right mailbox only, while active and ahead of its expiry.
  EXPECT_EQ(Dovecot(master, "ann@a.example"), hash[0][0]);
  // The master user is valid, but its row names another mailbox.
  EXPECT_EQ(Dovecot(master, "eve@a.example"), "");
  MailExec("UPDATE mailboxes SET active=0 WHERE email='ann@a.example';");
  EXPECT_EQ(Dovecot(master, "ann@a.example"), "");
  // The mailbox is made active again in the same step, so that the expiry alone is the reason for
  // the next refusal.
  MailExec("UPDATE mailboxes SET active=1 WHERE email='ann@a.example'; UPDATE sso_master_users SET expires_at=" +
           dbserver::sqlAfter(pg(), -1, "MINUTE") + " WHERE master_user='" + master + "';");
  EXPECT_EQ(Dovecot(master, "ann@a.example"), "");

  // An inactive mailbox gets no row.
  MailExec("UPDATE mailboxes SET active=0 WHERE email='ann@a.example';");
  auto refused = webmailSSO(ctx_, {.Address = "ann@a.example", .Account = "ann"});
  ASSERT_FALSE(refused);
  // The two rows are the one for eve's mailbox and the master user from above, by now expired.
  // That it is still there shows that the refusal came before the statement that cleans up and
  // inserts.
  EXPECT_EQ(MailQ("SELECT COUNT(*) FROM sso_master_users"), (Rows{{"2"}}));
}

}  // namespace
}  // namespace kelvra::webapps
