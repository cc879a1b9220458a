// The sign-on operations in a temporary root: the host choice with
// certificates made here, every refusal with its code, field and text, and
// what a successful sign-on hands to the database client and writes as its
// ticket. The database client is a recording stand-in (the real server is in
// the bed tests); tickets go to the test's own user, since kelvra-webapps
// need not exist.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>

#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"
#include "webapps/pma.hpp"
#include "webapps/pma_remote.hpp"
#include "webapps/sso.hpp"
#include "webapps/tree.hpp"
#include "webapps/webapps_testing.hpp"

namespace kelvra::webapps {
namespace {

template <class T>
std::string outcome(const base::Result<T>& r) {
  if (r) return "ok";
  const opreg::Failure* f = base::As<opreg::Failure>(r.error());
  return f ? f->Code + "/" + f->Field + ": " + f->Message : r.error().Message();
}

class Signon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the sign-ons require root";
    // The client logs its arguments, and what it reads on standard input.
    // It answers the mailbox query from $D/mailbox, and fails a CREATE USER
    // when $D/fail-create exists.
    bin_.Add("mysql", R"sh(D=$(dirname "$0")
printf 'ARGS' >>"$LOG"; for a in "$@"; do printf ' [%s]' "$a" >>"$LOG"; done; echo >>"$LOG"
in=$(cat); [ -n "$in" ] && printf 'STDIN %s\n' "$in" >>"$LOG"
case "$in" in *"CREATE USER"*) [ -e "$D/fail-create" ] && { echo "ERROR 1396 (HY000): Operation CREATE USER failed" >&2; exit 1; };; esac
case "$in" in *"FROM mailboxes"*) cat "$D/mailbox" 2>/dev/null;; esac
exit 0)sh");
    webappsIDsForTesting() = sys::UnixIDs{static_cast<int>(::geteuid()), static_cast<int>(::getegid())};
    node("roles: [web, mail, db]\nwebapps:\n  webmail: roundcube\n  phpmyadmin: true\n");
    account("ann", "active");
    account("bob", "active");
    account("sus", "suspended");
    domain("a.example", "ann");
    domain("b.example", "ann");
    domain("c.example", "bob");
  }
  void TearDown() override { webappsIDsForTesting().reset(); }
  void node(const std::string& yaml) {
    const std::string webserver = yaml.find("webserver:") == std::string::npos ? "webserver: nginx\n" : "";
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: node.example\n" + webserver + yaml);
  }
  void account(const std::string& name, const std::string& state) {
    testing::WriteFile(paths::At("/etc/kelvra/accounts/" + name + ".yaml"),
                       "username: " + name + "\nstate: " + state + "\n");
  }
  void domain(const std::string& name, const std::string& account, const std::string& provider = "",
              const std::string& url = "") {
    state::Domain d;
    d.Name = name;
    d.Account = account;
    d.Mail = "local";
    d.SSL = true;
    d.Webmail = {.Provider = provider, .URL = url};
    ASSERT_TRUE(d.Save());
  }
  void mailbox(const std::string& row) { testing::WriteFile(bin_.dir() + "/mailbox", row + "\n"); }
  std::string calls() const { return bin_.Calls(); }
  std::string host(std::string_view account, std::string_view domain, bool webmailOnly = false) {
    auto node = state::LoadNode();
    auto site = webappsSiteFor(*node, account, domain, webmailOnly);
    return site ? site->Host + "|" + site->Webmail : outcome(site);
  }

  testing::ScopedRoot root_;
  sys::StandIns bin_;
  std::vector<std::string> logs_;
  opreg::Ctx ctx_{.Log = [this](const std::string& l) { logs_.push_back(l); }};
};

constexpr const char* kNoSecureHost =
    "no_secure_host/: none of the names this node serves the webapps on has a certificate yet; issue one for "
    "webmail.<domain> (kelvctl ssl issue <domain>) and try again";

TEST_F(Signon, HostChoice) {
  EXPECT_EQ(host("ann", "a.example"), kNoSecureHost);
  certificate("b.example", {"webmail.b.example"});
  certificate("c.example", {"webmail.c.example"});
  // Without its own certificate a domain takes the account's next certified host, never another account's.
  EXPECT_EQ(host("ann", "a.example"), "webmail.b.example|roundcube");
  EXPECT_EQ(host("bob", "c.example"), "webmail.c.example|roundcube");
  EXPECT_EQ(host("sus", ""), kNoSecureHost);
  // Without an account, the first certified host in name order.
  EXPECT_EQ(host("", ""), "webmail.b.example|roundcube");
  // The domain's own host wins, with its own client.
  domain("a.example", "ann", "snappymail");
  certificate("a.example", {"a.example", "webmail.a.example"});
  EXPECT_EQ(host("ann", "a.example"), "webmail.a.example|snappymail");
  EXPECT_EQ(host("ann", "b.example"), "webmail.b.example|roundcube");
  // The node's own name serves every account once it has a certificate;
  // it sorts before the others here.
  certificate("node.example", {"node.example"});
  EXPECT_EQ(host("sus", ""), "node.example|roundcube");
  // A host without a client is no webmail host.
  domain("a.example", "ann", "off");
  EXPECT_EQ(host("ann", "a.example", true), "node.example|roundcube");
  EXPECT_EQ(host("ann", "a.example", false), "webmail.a.example|");
  node("roles: [web, mail, db]\nwebapps:\n  phpmyadmin: true\n");
  EXPECT_EQ(host("ann", "", true), kNoSecureHost);
  EXPECT_EQ(host("ann", ""), "node.example|");
}

TEST_F(Signon, WebmailRefusals) {
  certificate("a.example", {"webmail.a.example"});
  domain("b.example", "ann", "external", "https://mail.elsewhere.example/");
  domain("c.example", "ann", "off");
  struct Case {
    std::string name, node, mailbox;
    WebmailSSOParams p;
    std::string want;
  } cases[] = {
      {"webmail off", "roles: [web, mail]\nwebapps:\n  phpmyadmin: true\n", "", {"x@a.example", "ann"},
       "webmail_disabled/: this node does not serve webmail (kelvctl webapps set --webmail snappymail)"},
      {"not served", "roles: [web, mail]\nwebserver: caddy\nwebapps:\n  webmail: roundcube\n", "", {"x@a.example", "ann"},
       "webmail_not_served/: webmail is configured but this node does not serve it: the caddy provider does not "
       "render the webapps vhost; nothing is served"},
      {"no mail role", "roles: [web]\nwebapps:\n  webmail: roundcube\n", "", {"x@a.example", "ann"},
       "role_required/: this node does not have the mail role (kelvctl role add mail)"},
      {"no address", "", "", {"nobody", "ann"}, "invalid e-mail address \"nobody\" (expected user@domain)"},
      {"no mailbox", "", "", {"x@a.example", "ann"}, "not_found/address: mailbox x@a.example does not exist"},
      {"inactive", "", "ann\t0", {"x@a.example", "ann"},
       "mailbox_inactive/address: mailbox x@a.example is inactive; its account is suspended"},
      {"another account's", "", "bob\t1", {"x@a.example", "ann"},
       "account_mismatch/address: mailbox x@a.example belongs to bob, not to ann"},
      {"external", "", "ann\t1", {"x@b.example", "ann"},
       "webmail_external/address: b.example is served by a webmail this platform does not run "
       "(https://mail.elsewhere.example/); there is no single sign-on for it"},
      {"off", "", "ann\t1", {"x@c.example", "ann"},
       "webmail_domain_off/address: webmail is switched off for c.example (kelvctl webmail domain set c.example "
       "default)"},
      {"no certified host", "", "bob\t1", {"x@d.example", "bob"}, kNoSecureHost},
  };
  for (const Case& c : cases) {
    node(c.node.empty() ? "roles: [web, mail]\nwebapps:\n  webmail: roundcube\n" : c.node);
    mailbox(c.mailbox);
    EXPECT_EQ(outcome(webmailSSO(ctx_, c.p)), c.want) << c.name;
    EXPECT_EQ(calls().find("INSERT"), std::string::npos) << c.name << ": no master user on a refusal";
  }
}

TEST_F(Signon, WebmailTicketAndMasterUser) {
  node("roles: [web, mail]\nwebapps:\n  webmail: snappymail\n  session_hours: 2\n");
  domain("a.example", "ann", "roundcube");
  certificate("a.example", {"webmail.a.example"});
  mailbox("ann\t1");
  auto t = webmailSSO(ctx_, {.Address = "  Ann.Box@A.Example ", .Account = "ann", .ClientIP = "::ffff:192.0.2.7"});
  ASSERT_TRUE(t) << outcome(t);
  EXPECT_EQ(t->URL, "https://webmail.a.example/kelvra/sso.php");
  EXPECT_EQ(t->Subject, "ann.box@a.example");
  ASSERT_EQ(t->Ticket.size(), 81u);
  EXPECT_EQ(t->Text(), "[kelvra] one-time sign-on for ann.box@a.example\n  post ticket=" + t->Ticket +
                           " to https://webmail.a.example/kelvra/sso.php\n  expires: " + t->ExpiresAt);
  auto f = ticketFile(std::string(kWebmailTickets), *t);
  const std::string master = f["master_user"];
  ASSERT_EQ(master.size(), 24u);
  EXPECT_TRUE(master.starts_with("kvr_sso_"));
  EXPECT_EQ(f["email"], "ann.box@a.example");
  EXPECT_EQ(f["login"], "ann.box@a.example*" + master);
  EXPECT_EQ(f["provider"], "roundcube");
  EXPECT_EQ(f["ip"], "192.0.2.7");
  EXPECT_EQ(f["password"].size(), 24u);
  EXPECT_NEAR(std::stoll(f["expires"]), std::time(nullptr) + 90, 2);
  // One client run carries the clean-up and the row; only the hash of the password reaches it.
  const std::string log = calls();
  EXPECT_NE(log.find("DELETE FROM sso_master_users WHERE expires_at < NOW(); INSERT INTO sso_master_users "
                     "(master_user, email, account, password, expires_at) VALUES ('" +
                     master + "', 'ann.box@a.example', 'ann', '{SHA512-CRYPT}$6$"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("', NOW() + INTERVAL 2 HOUR);"), std::string::npos) << log;
  EXPECT_EQ(log.find(f["password"]), std::string::npos) << "the password in clear never reaches the database";
  EXPECT_EQ(logs_, std::vector<std::string>{"webmail sign-on issued for ann.box@a.example on webmail.a.example (roundcube)"});
  std::string audit = testing::ReadFile(paths::At(std::string(kSSOAuditLog)));
  EXPECT_NE(audit.find(R"("account":"ann","app":"webmail","at":")"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("client_ip":"192.0.2.7","event":"issued","host":"webmail.a.example","master_user":")" +
                       master + R"(","provider":"roundcube","subject":"ann.box@a.example"})"),
            std::string::npos)
      << audit;
  EXPECT_EQ(audit.find(f["password"]), std::string::npos);
}

TEST_F(Signon, SessionHoursDefaultTwelve) {
  node("roles: [web, mail]\nwebapps:\n  webmail: roundcube\n  session_hours: 0\n");
  certificate("a.example", {"webmail.a.example"});
  mailbox("ann\t1");
  ASSERT_TRUE(webmailSSO(ctx_, {.Address = "x@a.example", .Account = "ann"}));
  EXPECT_NE(calls().find("', NOW() + INTERVAL 12 HOUR);"), std::string::npos) << calls();
}

TEST_F(Signon, TemporaryLoginNames) {
  auto name = newTempDBUser(1'700'000'000);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->size(), 29u);
  EXPECT_EQ(name->substr(0, 17), "kvr_sso_01b05515_");  // 1_700_000_000 / 60 = 0x1b05515
  EXPECT_EQ(tempDBUserMintedAt(*name), std::optional<int64_t>(1'699'999'980));
  struct Case {
    std::string name;
    std::optional<int64_t> at;
  } cases[] = {
      {"kvr_sso_00000001_abcdefabcdef", 60},
      {"kvr_sso_0000000a", 600},                 // the cut finds no second underscore
      {"kvr_sso_0123456789abcdef", std::nullopt},  // a webmail master user
      {"kvr_sso_0000001_abc", std::nullopt},       // seven digits
      {"kvr_sso_0000000g_abc", std::nullopt},
      {"kvr_ssoX00000001_abc", std::nullopt},
      {"ann_kvr_sso_00000001_abc", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tempDBUserMintedAt(c.name), c.at) << c.name;
}

TEST_F(Signon, GrantTargetsAndQuoting) {
  EXPECT_EQ(grantPattern("ann_my_db%x`y\\z"), "ann\\_my\\_db\\%x``y\\\\z");
  EXPECT_EQ(sqlQuoteHost("a'b\\c"), "a''b\\\\c");
  EXPECT_EQ(sqlLogin("kvr_sso_1", "10.0.0.1"), "'kvr_sso_1'@'10.0.0.1'");
  auto all = grantTargetFor("ann", "  ");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Target, "`ann\\_%`.*");
  EXPECT_EQ(all->Label, "ann\\_%");
  auto one = grantTargetFor("ann", " ann_shop_2 ");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Target, "`ann\\_shop\\_2`.*");
  EXPECT_EQ(one->Label, "ann_shop_2");
  for (const char* db : {"bob_shop", "ann_", "ann", "annx_shop", "ann_a b", "ann_a'b", "ann_a\"b", "ann_a`b", "ann_a\\b",
                         "ann_a%"}) {
    EXPECT_FALSE(dbBelongsTo(db, "ann")) << db;
    EXPECT_EQ(outcome(grantTargetFor("ann", db)), "not_found/database: database " + std::string(db) +
                                                      " does not belong to ann");
  }
  // An account of a name the node keeps, left from before, signs on to
  // none of the node's schemas.
  for (const char* db : {"", "kelvra_mail", "kelvra_dns"})
    EXPECT_EQ(outcome(grantTargetFor("kelvra", db)),
              "forbidden/account: kelvra is a name the node keeps for its own databases")
        << db;
}

TEST_F(Signon, PMARefusals) {
  certificate("a.example", {"webmail.a.example"});
  struct Case {
    std::string name, node;
    PMASignonParams p;
    std::string want;
  } cases[] = {
      {"off", "roles: [web, db]\nwebapps:\n  webmail: roundcube\n", {"ann"},
       "phpmyadmin_disabled/: this node does not serve phpMyAdmin (kelvctl webapps set --phpmyadmin on)"},
      {"not served", "roles: [web, db]\nwebserver: caddy\nwebapps:\n  phpmyadmin: true\n", {"ann"},
       "phpmyadmin_not_served/: phpMyAdmin is configured but this node does not serve it: the caddy provider does not "
       "render the webapps vhost; nothing is served"},
      {"no db role", "roles: [web]\nwebapps:\n  phpmyadmin: true\n", {"ann"},
       "role_required/: this node does not have the db role (kelvctl role add db)"},
      {"suspended", "", {"sus"}, "account_suspended/account: account sus is suspended"},
      {"another's database", "", {"ann", "bob_shop"}, "not_found/database: database bob_shop does not belong to ann"},
      {"no certified host", "", {"bob"}, kNoSecureHost},
  };
  for (const Case& c : cases) {
    node(c.node.empty() ? "roles: [web, db]\nwebapps:\n  phpmyadmin: true\n" : c.node);
    EXPECT_EQ(outcome(pmaSignon(ctx_, c.p)), c.want) << c.name;
    EXPECT_EQ(calls().find("CREATE USER"), std::string::npos) << c.name << ": no login on a refusal";
  }
  EXPECT_NE(outcome(pmaSignon(ctx_, {"nobody"})), "ok");
}

TEST_F(Signon, PMATicketAndLogin) {
  certificate("b.example", {"webmail.b.example"});
  auto t = pmaSignon(ctx_, {.Account = "ann", .ClientIP = "not an address"});
  ASSERT_TRUE(t) << outcome(t);
  EXPECT_EQ(t->URL, "https://webmail.b.example/kelvra/pma-signon.php");
  EXPECT_EQ(t->Subject, "ann");
  auto f = ticketFile(std::string(kPMATickets), *t);
  const std::string user = f["user"], password = f["password"];
  ASSERT_TRUE(tempDBUserMintedAt(user)) << user;
  EXPECT_EQ(f["host"], "localhost");
  EXPECT_EQ(f["label"], "ann");
  EXPECT_EQ(f.count("ip"), 0u);
  const std::string log = calls();
  // The password goes on standard input only.
  EXPECT_NE(log.find("ARGS [--protocol=socket] [--default-character-set=utf8mb4] [--init-command=SET SESSION lock_wait_timeout=10, innodb_lock_wait_timeout=10]\nSTDIN CREATE USER '" + user + "'@'localhost' IDENTIFIED BY '" +
                     password + "'; GRANT ALL PRIVILEGES ON `ann\\_%`.* TO '" + user +
                     "'@'localhost'; FLUSH PRIVILEGES;\n"),
            std::string::npos)
      << log;
  for (size_t at = log.find("ARGS"); at != std::string::npos; at = log.find("ARGS", at + 1))
    EXPECT_EQ(log.substr(at, log.find('\n', at) - at).find(password), std::string::npos);
  EXPECT_EQ(logs_, std::vector<std::string>{"phpMyAdmin sign-on issued for ann on webmail.b.example (temporary login " +
                                            user + " on ann\\_%)"});
  EXPECT_NE(testing::ReadFile(paths::At(std::string(kSSOAuditLog)))
                .find(R"(","client_ip":"","db_user":")" + user +
                      R"(","event":"issued","grant":"ann\\_%","host":"webmail.b.example","subject":"ann"})"),
            std::string::npos);
}

TEST_F(Signon, PMAUnwritableTicketDropsTheLogin) {
  certificate("b.example", {"webmail.b.example"});
  testing::WriteFile(paths::At(std::string(kPMATickets)), "a file where the directory belongs");
  auto t = pmaSignon(ctx_, {.Account = "ann", .Database = "ann_shop"});
  ASSERT_FALSE(t);
  const std::string log = calls();
  size_t create = log.find("STDIN CREATE USER '");
  ASSERT_NE(create, std::string::npos) << log;
  const std::string user = log.substr(create + 19, 29);
  EXPECT_NE(log.find("GRANT ALL PRIVILEGES ON `ann\\_shop`.* TO"), std::string::npos) << log;
  EXPECT_NE(log.find("ARGS [--protocol=socket] [--default-character-set=utf8mb4] [--init-command=SET SESSION lock_wait_timeout=10, innodb_lock_wait_timeout=10] [-e] [DROP USER IF EXISTS '" + user +
                     "'@'localhost'; FLUSH PRIVILEGES;]"),
            std::string::npos)
      << log;
}

TEST_F(Signon, PeerAddresses) {
  node("roles: [db]\ndatabase:\n  peers:\n    - node: web2.example\n      addresses: [10.0.0.0/24, 10.1.1.1, \"2001:db8::5\"]\n"
       "    - node: web3.example\n      addresses: [10.0.0.0/24]\n");
  auto node = state::LoadNode();
  auto two = peerAddressesFor(*node, " WEB2.example. ");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<std::string>{"10.1.1.1", "2001:db8::5"}));
  EXPECT_EQ(outcome(peerAddressesFor(*node, "web3.example")),
            "invalid_state/peer: web3.example is a peer of this server without a single address to grant on");
  EXPECT_EQ(outcome(peerAddressesFor(*node, "web9.example")),
            "not_found/peer: web9.example is not a database peer of this server (kelvctl db peer add); phpMyAdmin "
            "there cannot reach it");
}

TEST_F(Signon, GrantAtEveryPeerAddress) {
  const std::string peers =
      "database:\n  peers:\n    - node: web2.example\n      addresses: [10.1.1.1, 10.1.1.2]\n"
      "    - node: web3.example\n      addresses: [10.0.0.0/24]\n";
  node("roles: [db]\n" + peers);
  EXPECT_EQ(outcome(pmaGrant(ctx_, {"ann", "", "web3.example"})),
            "invalid_state/peer: web3.example is a peer of this server without a single address to grant on");
  EXPECT_EQ(outcome(pmaGrant(ctx_, {"sus", "", "web2.example"})), "account_suspended/account: account sus is suspended");
  EXPECT_EQ(outcome(pmaGrant(ctx_, {"ann", "ann_", "web2.example"})),
            "not_found/database: database ann_ does not belong to ann");
  node("roles: [web]\n" + peers);
  EXPECT_EQ(outcome(pmaGrant(ctx_, {"ann", "", "web2.example"})),
            "role_required/: this node does not have the db role (kelvctl role add db)");
  EXPECT_EQ(calls().find("CREATE USER"), std::string::npos);

  node("roles: [db]\n" + peers);
  auto g = pmaGrant(ctx_, {"ann", "ann_shop", "WEB2.example"});
  ASSERT_TRUE(g) << outcome(g);
  EXPECT_EQ(g->Host, "node.example");
  EXPECT_EQ(g->Password.size(), 24u);
  EXPECT_EQ(g->Text(), "temporary login " + g->User + " on node.example, until " + g->ExpiresAt);
  const std::string at1 = "'" + g->User + "'@'10.1.1.1'", at2 = "'" + g->User + "'@'10.1.1.2'";
  const std::string id = "IDENTIFIED BY '" + g->Password + "'";
  EXPECT_NE(calls().find("STDIN CREATE USER " + at1 + " " + id + "; GRANT ALL PRIVILEGES ON `ann\\_shop`.* TO " + at1 +
                         "; CREATE USER " + at2 + " " + id + "; GRANT ALL PRIVILEGES ON `ann\\_shop`.* TO " + at2 +
                         "; FLUSH PRIVILEGES;\n"),
            std::string::npos)
      << calls();
  EXPECT_EQ(logs_.back(), "phpMyAdmin login " + g->User + " for ann on ann_shop, from 10.1.1.1, 10.1.1.2");
  EXPECT_NE(testing::ReadFile(paths::At(std::string(kSSOAuditLog)))
                .find(R"("event":"granted","grant":"ann_shop","peer":"WEB2.example","subject":"ann"})"),
            std::string::npos);

  // A failing create is undone at each address, one call each, without a flush.
  testing::WriteFile(bin_.dir() + "/fail-create", "");
  auto failed = pmaGrant(ctx_, {"ann", "", "web2.example"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("Operation CREATE USER failed"), std::string::npos);
  const std::string log = calls();
  size_t create = log.rfind("STDIN CREATE USER '");
  const std::string user = log.substr(create + 19, 29);
  EXPECT_EQ(log.substr(log.find('\n', create) + 1),
            "ARGS [--protocol=socket] [--default-character-set=utf8mb4] [--init-command=SET SESSION lock_wait_timeout=10, innodb_lock_wait_timeout=10] [-e] [DROP USER IF EXISTS '" + user + "'@'10.1.1.1';]\n"
            "ARGS [--protocol=socket] [--default-character-set=utf8mb4] [--init-command=SET SESSION lock_wait_timeout=10, innodb_lock_wait_timeout=10] [-e] [DROP USER IF EXISTS '" + user + "'@'10.1.1.2';]\n");
  EXPECT_EQ(failed.error().Message().find(user), std::string::npos) << "no statement in the error";
}

TEST_F(Signon, RemoteSignOn) {
  certificate("b.example", {"webmail.b.example"});
  const std::string user = "kvr_sso_01b05515_0123456789ab";
  struct Case {
    std::string name, node;
    PMARemoteParams p;
    std::string want;
  } cases[] = {
      {"no web role", "roles: [db]\nwebapps:\n  phpmyadmin: true\n", {"ann", "db2.example", user, "pw"},
       "role_required/: phpMyAdmin for another server is served by a web server (kelvctl role add web)"},
      {"phpMyAdmin off", "roles: [web]\n", {"ann", "db2.example", user, "pw"},
       "phpmyadmin_disabled/: this node does not serve phpMyAdmin (kelvctl webapps set --phpmyadmin on)"},
      {"no prefix", "", {"ann", "db2.example", "ann_shop", "pw"},
       "invalid_parameter/db_user: \"ann_shop\" is not a temporary phpMyAdmin login"},
      {"quote", "", {"ann", "db2.example", "kvr_sso_1'", "pw"},
       "invalid_parameter/db_user: \"kvr_sso_1'\" is not a temporary phpMyAdmin login"},
      {"double quote", "", {"ann", "db2.example", "kvr_sso_1\"", "pw"},
       "invalid_parameter/db_user: \"kvr_sso_1\\\"\" is not a temporary phpMyAdmin login"},
      {"backslash", "", {"ann", "db2.example", "kvr_sso_1\\", "pw"},
       "invalid_parameter/db_user: \"kvr_sso_1\\\\\" is not a temporary phpMyAdmin login"},
      {"space", "", {"ann", "db2.example", "kvr_sso_1 x", "pw"},
       "invalid_parameter/db_user: \"kvr_sso_1 x\" is not a temporary phpMyAdmin login"},
      {"no password", "", {"ann", "db2.example", user, ""},
       "parameter_required/db_password: the login's password is required"},
      {"suspended", "", {"sus", "db2.example", user, "pw"}, "account_suspended/account: account sus is suspended"},
      {"no certified host", "", {"bob", "db2.example", user, "pw"}, kNoSecureHost},
  };
  for (const Case& c : cases) {
    node(c.node.empty() ? "roles: [web]\nwebapps:\n  phpmyadmin: true\n" : c.node);
    EXPECT_EQ(outcome(pmaRemote(ctx_, c.p)), c.want) << c.name;
  }
  struct stat st {};
  EXPECT_NE(::stat(paths::At(std::string(kPMATickets)).c_str(), &st), 0) << "no ticket on a refusal";

  auto t = pmaRemote(ctx_, {"ann", "DB2.Example.", user, "s3cret pw", "192.0.2.9"});
  ASSERT_TRUE(t) << outcome(t);
  EXPECT_EQ(t->URL, "https://webmail.b.example/kelvra/pma-signon.php");
  auto f = ticketFile(std::string(kPMATickets), *t);
  EXPECT_EQ(f["user"], user);
  EXPECT_EQ(f["password"], "s3cret pw");
  EXPECT_EQ(f["host"], "db2.example");
  EXPECT_EQ(f["label"], "ann @ db2.example");
  EXPECT_EQ(f["ip"], "192.0.2.9");
  EXPECT_EQ(logs_.back(), "phpMyAdmin sign-on issued for ann on webmail.b.example, database server db2.example");
  EXPECT_EQ(calls(), "") << "the web server touches no database";
}

}  // namespace
}  // namespace kelvra::webapps
