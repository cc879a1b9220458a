// Tenants and the node's own names, on a web, FTP and database node in the
// daemon test bed: the shipped kelvctl as root for the administrator's
// operations, and as the account users (their own uid, so every call goes
// over the account socket of `kelvctl user serve` under the bed's systemd)
// for the customers'. Real MariaDB, nginx and ProFTPD's rendered files, and
// the real PowerDNS (4.7, sqlite3) for the zones:
//   - the names the node keeps for itself (kelvra, the engine's schemas,
//     www, the daemons' users) are refused by account add, imports and
//     restores; an account named so from before reaches none of the node's
//     schemas through the socket, while bob's own database import works;
//   - an FTP login takes no name of an account still to come, and that
//     account is then created; a prefixed login works;
//   - bob, with a protected folder, takes his own backup and browses it,
//     and every file outside his home, existing or not, gets one answer;
//   - a zone inside carol's website is refused, carol's own subzone is made
//     and delegated from her zone.
// The zone part runs the zone code in this process, in the bed's network,
// with the node's state in a temporary root: the dns role's node-wide
// reconcile needs the product's own PowerDNS packages, which the bed lacks.
// `dns zone add` is an administrator's operation (no account reaches it
// through the socket), so the case is the administrator's.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "dns/api.hpp"
#include "foreign/fixture_testing.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "state/dns.hpp"
#include "state/domain.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"
#include "zone/pdns_bed_testing.hpp"
#include "zone/zone_life.hpp"
#include "zone/zone_ops.hpp"

namespace kelvra::testing {
namespace {

constexpr const char* kKey = "tenantnamesbedkey0123456";
constexpr const char* kDNS = "127.0.0.43";
constexpr int kAPI = 8143;
constexpr const char* kPassword = "correct horse 42";

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

class TenantNames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    ASSERT_EQ(b.Sh("rm -f /etc/nginx/sites-enabled/default && install -d -m 0755 /var/lib/kelvra").status, 0);
    BedResult db = b.Exec({"systemctl", "start", "mariadb.service"});
    ASSERT_EQ(db.status, 0) << db.err << b.Diagnose("mariadb.service");
    b.WriteFile("/etc/kelvra/node.yaml",
                "hostname: web1.example\nroles:\n  - web\n  - ftp\n  - db\nwebserver: nginx\nipv4: 127.0.0.1\n"
                "ips:\n  - address: 127.0.0.1\n    type: shared\ndefault_php: \"82\"\nacme_email: \"\"\n");
    for (const char* a : {"ali", "bob", "carol"}) {
      BedResult r = root({"account", "add", a});
      ASSERT_EQ(r.status, 0) << a << r.out << r.err;
    }
    for (auto [site, account] : {std::pair{"bob.test", "bob"}, {"ali.test", "ali"}}) {
      BedResult r = root({"domain", "add", site, "--account", account, "--no-ssl"});
      ASSERT_EQ(r.status, 0) << site << r.out << r.err << b.Diagnose("nginx.service");
    }
    // The node's own schemas, as the mail and dns roles fill them.
    sql("CREATE DATABASE IF NOT EXISTS kelvra_mail; CREATE DATABASE IF NOT EXISTS kelvra_dns;"
        "CREATE TABLE IF NOT EXISTS kelvra_mail.mailbox (address varchar(80), password varchar(200));"
        "DELETE FROM kelvra_mail.mailbox; INSERT INTO kelvra_mail.mailbox VALUES ('info@bob.test', '$6$node$hash');"
        "CREATE TABLE IF NOT EXISTS kelvra_dns.records (name varchar(80), type varchar(8), content varchar(80));"
        "DELETE FROM kelvra_dns.records; INSERT INTO kelvra_dns.records VALUES ('bob.test', 'A', '127.0.0.1');"
        "CREATE USER IF NOT EXISTS 'kelvra_dns'@'localhost' IDENTIFIED BY 'node-dns-password-1';"
        "GRANT SELECT ON `kelvra_dns`.* TO 'kelvra_dns'@'localhost';");
    BedResult srv = b.Sh("rm -f /run/kelvra/user.sock; systemctl reset-failed kv-tn-userd.service 2>/dev/null; "
                         "systemd-run --unit=kv-tn-userd --property=KillSignal=SIGTERM " + b.Kelvctl() +
                         " user serve && for i in $(seq 100); do test -S /run/kelvra/user.sock && exit 0; "
                         "sleep 0.1; done; exit 1");
    ASSERT_EQ(srv.status, 0) << b.Diagnose("kv-tn-userd.service");

    b.WriteFile("/etc/pdns-tenant/pdns.conf", zone::testing::pdnsConf("tenant", kDNS, kAPI, kKey));
    BedResult r = b.Sh(zone::testing::pdnsPrepare("tenant") + " && systemd-run --quiet --unit=pdns-tenant " +
                       zone::testing::kPDNSRun + " --config-dir=/etc/pdns-tenant");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // An account named kelvra as a node left it from before names were kept:
  // its record, its unix user and a home. A test removes it.
  void SetUp() override {
    Bed& b = Bed::Shared();
    b.WriteFile("/etc/kelvra/accounts/kelvra.yaml", "username: kelvra\ntype: user\nstate: active\n");
    BedResult u = b.Exec({"useradd", "-m", "-d", "/home/kelvra", "-s", "/bin/sh", "kelvra"});
    ASSERT_TRUE(u.status == 0 || u.status == 9) << u.err;
  }
  static void TearDownTestSuite() {
    Bed& b = Bed::Shared();
    for (const char* unit : {"pdns-tenant", "kv-tn-userd.service"}) b.Exec({"systemctl", "stop", unit});
    for (const char* site : {"bob.test", "ali.test"}) b.Exec({b.Kelvctl(), "domain", "remove", site, "--purge"});
    for (const char* a : {"ali", "bob", "carol", "dave"}) b.Exec({b.Kelvctl(), "account", "remove", a, "--force"});
    b.Sh("rm -rf /etc/kelvra/ftp /etc/kelvra/node.yaml /etc/kelvra/accounts/kelvra.yaml; userdel -r kelvra");
    b.Exec({"systemctl", "stop", "mariadb.service"});
  }

  static BedResult root(std::vector<std::string> args) { return Bed::Shared().RunKelvctl(std::move(args)); }
  // The shipped kelvctl run by an account user: over the account socket.
  static BedResult as(const std::string& user, std::vector<std::string> args) {
    return Bed::Shared().RunKelvctlAs(user, std::move(args));
  }
  static std::string sql(const std::string& s) {
    BedResult r = Bed::Shared().Exec({"mysql", "--protocol=socket", "-N", "-B"}, s);
    EXPECT_EQ(r.status, 0) << s << ": " << r.err;
    return r.out;
  }
  static std::string sh(const std::string& script) { return Bed::Shared().Sh(script).out; }
  struct Attempt {
    std::string what, user;  // user empty: root on the command line
    std::vector<std::string> args;
    std::string err;  // in standard error; empty: it must work
  };
  static void replay(const std::vector<Attempt>& cases) {
    for (const Attempt& c : cases) {
      BedResult r = c.user.empty() ? root(c.args) : as(c.user, c.args);
      if (c.err.empty()) {
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.out << r.err;
        continue;
      }
      EXPECT_NE(r.status, 0) << c.what << ": " << r.out;
      EXPECT_TRUE(contains(r.err, c.err)) << c.what << ":\n" << r.err;
    }
  }
  static void carriesNoNodeSchema(std::string tar) {
    while (!tar.empty() && tar.back() == '\n') tar.pop_back();
    ASSERT_FALSE(tar.empty());
    EXPECT_EQ(sh("tar -tf " + tar + " | grep -c '^db/'"), "0\n") << tar << "\n" << sh("tar -tf " + tar);
    EXPECT_EQ(sh("tar -xOf " + tar + " | grep -ac 'kelvra_mail\\|kelvra_dns\\|node\\$hash'"), "0\n") << tar;
  }
  static void nodeSchemasUntouched() {
    EXPECT_EQ(sql("SELECT address, password FROM kelvra_mail.mailbox"), "info@bob.test\t$6$node$hash\n");
    EXPECT_EQ(sql("SELECT name, type, content FROM kelvra_dns.records"), "bob.test\tA\t127.0.0.1\n");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.user WHERE user LIKE 'kelvra!_%' ESCAPE '!' AND user <> 'kelvra_dns'"),
              "0\n");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.db WHERE db LIKE 'kelvra%' AND user <> 'kelvra_dns'"), "0\n");
  }
};


TEST_F(TenantNames, TheNodesOwnNamesAreNoAccounts) {
  Bed& b = Bed::Shared();
  const std::string kept = " is kept for the node's own names ";
  replay({
      {"kelvra", "", {"account", "add", "kelvra"}, "\"kelvra\"" + kept + "(kelvra_mail)"},
      {"kvr", "", {"account", "add", "kvr"}, "\"kvr\"" + kept + "(kvr_sso_)"},
      {"information", "", {"account", "add", "information"}, "\"information\"" + kept + "(information_schema)"},
      {"performance", "", {"account", "add", "performance"}, "\"performance\"" + kept + "(performance_schema)"},
      {"mysql", "", {"account", "add", "mysql"}, "\"mysql\"" + kept + "(mysql)"},
      {"www", "", {"account", "add", "www"}, "\"www\"" + kept + "(www-data and www.<domain>)"},
      {"postfix", "", {"account", "add", "postfix"}, "\"postfix\"" + kept + "(the user of a daemon)"},
      {"redis", "", {"account", "add", "redis"}, "\"redis\"" + kept + "(the user of a daemon)"},
  });
  for (const char* name : {"kvr", "information", "performance", "www"}) {
    EXPECT_NE(b.Sh(std::string("getent passwd ") + name).status, 0) << name;
    EXPECT_EQ(b.ReadFile(std::string("/etc/kelvra/accounts/") + name + ".yaml"), "") << name;
  }

  // An import and a restore of an account of such a name are refused before
  // anything is made: a panel's backup, and the node's own archive of the
  // kelvra left from before.
  b.WriteFile("/root/cpmove-kelvra.tar",
              foreign::testing::tarOf(foreign::testing::cpLayout("kelvra", "kelvra.example")));
  b.WriteFile("/root/cpmove-cory.tar", foreign::testing::tarOf(foreign::testing::cpLayout("cory", "cory.example")));
  ASSERT_EQ(root({"backup", "account", "kelvra", "--output", "/root/kelvra.tar"}).status, 0);
  BedResult exported = root({"move", "export", "kelvra", "--role", "web"});
  ASSERT_EQ(exported.status, 0) << exported.out << exported.err;
  const std::string staged = sh("cd /home/kelvra/.kelvra-move && ls kelvra-web-*.tar | head -1");
  ASSERT_FALSE(staged.empty());
  ASSERT_EQ(root({"move", "export", "kelvra", "--role", "db"}).status, 0);
  // None of them carries the node's schemas, their rows or their logins.
  for (const std::string& tar : {std::string("/root/kelvra.tar"), sh("ls /home/kelvra/.kelvra-move/kelvra-db-*.tar")})
    carriesNoNodeSchema(tar);
  replay({
      {"import", "", {"import", "cpanel", "/root/cpmove-kelvra.tar", "--dry-run"}, "\"kelvra\"" + kept},
      {"import applied", "", {"import", "cpanel", "/root/cpmove-kelvra.tar"}, "\"kelvra\"" + kept},
      {"restore", "", {"backup", "restore", "account", "kelvra", "--file", "/root/kelvra.tar"}, "\"kelvra\"" + kept},
      {"restore planned", "", {"backup", "restore", "account", "kelvra", "--file", "/root/kelvra.tar", "--dry-run"},
       "\"kelvra\"" + kept},
      {"move", "", {"move", "import", "kelvra", "--role", "web", "--file", staged.substr(0, staged.size() - 1)},
       "\"kelvra\"" + kept},
      {"an ordinary account's import, planned", "", {"import", "cpanel", "/root/cpmove-cory.tar", "--dry-run"}, ""},
  });
  EXPECT_FALSE(contains(sh("ls /home /etc/kelvra/domains"), "kelvra.example"));
  nodeSchemasUntouched();
}

// The kelvra left from before, as its own user on the socket: every way to
// the node's schemas is refused; bob's own database works beside it.
TEST_F(TenantNames, NoAccountReachesTheNodesSchemas) {
  Bed& b = Bed::Shared();
  b.WriteFile("/home/kelvra/evil.sql",
              "UPDATE mailbox SET password='$6$mine$hash';\nDELETE FROM records;\n", 0600);
  sh("chown kelvra:kelvra /home/kelvra/evil.sql");
  const std::string node = " belongs to the node, not to an account";
  replay({
      {"export the mailboxes", "kelvra", {"db", "export", "kelvra_mail", "--account", "kelvra"}, "kelvra_mail" + node},
      {"import into the mail schema", "kelvra", {"db", "import", "kelvra_mail", "evil.sql", "--account", "kelvra"},
       "kelvra_mail" + node},
      {"import into the dns schema", "kelvra", {"db", "import", "kelvra_dns", "evil.sql", "--account", "kelvra"},
       "kelvra_dns" + node},
      {"analyze against the dns schema", "kelvra",
       {"db", "import", "analyze", "kelvra_dns", "evil.sql", "--account", "kelvra"}, "kelvra_dns" + node},
      {"grant the dns schema to itself", "kelvra", {"db", "grant", "kelvra_dns", "kelvra_dns", "--account", "kelvra"},
       "kelvra_dns" + node},
      {"list the schema's grants", "kelvra", {"db", "grant", "list", "kelvra_mail", "--account", "kelvra"},
       "kelvra_mail" + node},
      {"a login of its own", "kelvra", {"db", "user", "add", "kelvra", "x"}, "kelvra_x" + node},
      {"the schema's detail", "kelvra", {"db", "detail", "kelvra_dns", "--account", "kelvra"}, "kelvra_dns" + node},
      {"repair the mail schema", "kelvra", {"db", "repair", "kelvra_mail", "--account", "kelvra"},
       "kelvra_mail" + node},
      {"an access host for the dns login", "kelvra", {"db", "host", "add", "kelvra_dns", "10.0.0.1", "--account",
       "kelvra"}, "kelvra_dns" + node},
  });
  nodeSchemasUntouched();
  BedResult list = as("kelvra", {"db", "user", "list", "--json"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_FALSE(contains(list.out, "kelvra_dns")) << list.out;

  // bob's own database: his import loads.
  ASSERT_EQ(root({"db", "add", "bob", "shop"}).status, 0);
  b.WriteFile("/home/bob/shop.sql", "CREATE TABLE t (v text);\nINSERT INTO t VALUES ('bob-own');\n", 0600);
  sh("chown bob:bob /home/bob/shop.sql");
  BedResult r = as("bob", {"db", "import", "bob_shop", "shop.sql", "--account", "bob"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(sql("SELECT v FROM bob_shop.t"), "bob-own\n");
  nodeSchemasUntouched();

  // Its own backup, through the socket, carries none of them either.
  BedResult backup = as("kelvra", {"userbackup", "create"});
  ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
  carriesNoNodeSchema(sh("ls /home/kelvra/backups/kelvra-*.tar | head -1"));

  // The administrator removes the kelvra left from before: the node's
  // schemas and logins stay, and so do bob's.
  BedResult gone = root({"account", "remove", "kelvra", "--force"});
  ASSERT_EQ(gone.status, 0) << gone.out << gone.err;
  EXPECT_TRUE(contains(gone.err, "databases of \"kelvra\" not removed: the node keeps that name")) << gone.err;
  EXPECT_NE(Bed::Shared().Sh("getent passwd kelvra").status, 0);
  nodeSchemasUntouched();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.user WHERE user='kelvra_dns'"), "1\n");
  EXPECT_EQ(sql("SELECT v FROM bob_shop.t"), "bob-own\n");
}

TEST_F(TenantNames, FTPLoginsTakeNoNameOfAnAccountToCome) {
  const std::string outside =
      " lies outside the name space of ali; its logins begin ali_ or end in @ and one of its domains";
  replay({
      {"a bare name", "ali", {"ftp", "add", "ali", "dave"}, "\"dave\"" + outside},
      {"a name space to come", "ali", {"ftp", "add", "ali", "dave_web"}, "\"dave_web\"" + outside},
      {"a mail form in it", "ali", {"ftp", "add", "ali", "dave_x@ali.test"}, "\"dave_x@ali.test\"" + outside},
      {"ali's prefixed login", "ali", {"ftp", "add", "ali", "ali_web"}, ""},
      {"ali's mail form at her domain", "ali", {"ftp", "add", "ali", "web@ali.test"}, ""},
      {"the account to come", "", {"account", "add", "dave"}, ""},
  });
  const std::string users = Bed::Shared().ReadFile("/etc/proftpd/kelvra.passwd");
  for (const char* login : {"ali_web:", "web@ali.test:"}) EXPECT_TRUE(contains(users, login)) << login << users;
  for (const char* login : {"dave:", "dave_web:", "dave_x@ali.test:"})
    EXPECT_FALSE(contains(users, login)) << login << users;
  EXPECT_EQ(sh("id -un dave"), "dave\n");
}

TEST_F(TenantNames, BackupsWithAProtectedFolderAndFilesOutsideTheHome) {
  Bed& b = Bed::Shared();
  b.WriteFile("/home/bob/domains/bob.test/public_html/admin/index.html", "ADMIN OF bob\n");
  sh("chown -R bob:bob /home/bob/domains/bob.test/public_html/admin");
  BedResult p = root({"domain", "protect", "add", "bob.test", "/admin", "--realm", "Staff only", "--user", "amy",
                      "--password", kPassword});
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  ASSERT_EQ(sh("stat -c '%U:%G %a' /home/bob/.kelvra"), "root:www-data 750\n");

  // bob's own backup, through the socket, to his own local destination.
  BedResult r = as("bob", {"userbackup", "create"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string tar = sh("ls /home/bob/backups/bob-*.tar | head -1");
  ASSERT_FALSE(tar.empty());
  const std::string file = tar.substr(0, tar.size() - 1);
  const std::string listed = sh("tar -tf " + file);
  EXPECT_TRUE(contains(listed, "home/domains/bob.test/public_html/admin/index.html")) << listed;
  EXPECT_FALSE(contains(listed, ".kelvra")) << listed;
  // The folder still asks for its password.
  auto code = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                                     "--resolve", "bob.test:80:127.0.0.1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://bob.test/admin/");
    return b.HostNet(argv).out;
  };
  EXPECT_EQ(code({}), "401");
  EXPECT_EQ(code({"-u", std::string("amy:") + kPassword}), "200");

  // backup.items on his own file; every file outside his home, whether it
  // exists or not, named or reached through a link, gets one answer.
  r = as("bob", {"backup", "items", "bob", "--file", file});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "\ndir       domains ")) << r.out;
  sh("install -o carol -g carol -m 0600 " + file + " /home/carol/theirs.tar; rm -f /home/carol/none.tar; "
     "ln -sfn /home/carol/theirs.tar /home/bob/to-theirs.tar; ln -sfn /home/carol/none.tar /home/bob/to-none.tar; "
     "chown -h bob:bob /home/bob/to-theirs.tar /home/bob/to-none.tar");
  for (const char* outside : {"/home/carol/theirs.tar", "/home/carol/none.tar", "/home/carol/no/such/dir.tar",
                              "/root/none.tar", "/home/bob/../carol/theirs.tar", "to-theirs.tar", "to-none.tar"}) {
    r = as("bob", {"backup", "items", "bob", "--file", outside});
    EXPECT_EQ(r.status, 1) << outside;
    EXPECT_EQ(r.err, "kelvctl: " + std::string(outside) + " is not a file of yours inside your home directory\n")
        << outside;
  }
  // Inside his home, a missing file is his own business.
  r = as("bob", {"backup", "items", "bob", "--file", "/home/bob/none.tar"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "/home/bob/none.tar: no such file or directory")) << r.err;
}

// In this process, in the bed's network: carol's zone carol.test, then
// zones for names inside it.
TEST_F(TenantNames, ZonesStayOutOfAnotherAccountsNames) {
  zone::testing::InBedNetwork inBed;
  if (HasFatalFailure()) return;
  dns::pdnsClient api("http://127.0.0.1:" + std::to_string(kAPI) + "/api/v1/servers/localhost", kKey);
  ASSERT_TRUE(api.waitForAPI(std::chrono::seconds(20))) << Bed::Shared().Diagnose("pdns-tenant");

  ScopedRoot root;
  zone::testing::writeDNSPrimary(kAPI, kKey);
  for (const char* a : {"carol", "ali"})
    WriteFile(paths::Etc() + "/accounts/" + a + ".yaml", std::string("username: ") + a + "\nstate: active\n");
  auto node = state::LoadNode();
  ASSERT_TRUE(node);
  std::vector<std::string> warnings;
  opreg::Ctx ctx;
  ctx.Warn = [&](const std::string& l) { warnings.push_back(l); };
  state::Domain carol;
  carol.Name = "carol.test";
  carol.Account = "carol";
  ASSERT_TRUE(carol.Save());
  zone::autoCreateZoneFor(ctx, *node, carol, {}, true);
  ASSERT_TRUE(api.zoneExists("carol.test"));
  auto delegated = [&](const std::string& child) {
    auto z = api.getZone("carol.test");
    EXPECT_TRUE(z);
    if (!z) return false;
    for (const auto& set : z->RRsets)
      if (set.Name == child + "." && set.Type == "NS") return true;
    return false;
  };

  const std::string how = "; an administrator can allow it with --allow-foreign-parent";
  struct Case {
    zone::DNSZoneAddParams p;
    std::string message;  // empty: made
  } cases[] = {
      {{.Domain = "mail.carol.test"}, "mail.carol.test lies inside carol.test, a website of another account" + how},
      {{.Domain = "shop.carol.test", .Account = "ali"},
       "shop.carol.test lies inside carol.test, a website of another account" + how},
  };
  for (const Case& c : cases) {
    auto r = zone::dnsZoneAdd(ctx, c.p);
    ASSERT_FALSE(r) << c.p.Domain;
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_FALSE(api.zoneExists(c.p.Domain)) << c.p.Domain;
    EXPECT_FALSE(delegated(c.p.Domain)) << c.p.Domain;
    EXPECT_FALSE(state::LoadDNSZone(c.p.Domain)) << c.p.Domain;
  }
  EXPECT_EQ(zone::testing::digSorted(kDNS, "mail.carol.test", "NS"), "");

  // carol's own subzone: made, hers, and delegated from her zone.
  auto own = zone::dnsZoneAdd(ctx, {.Domain = "mail.carol.test", .Account = "carol"});
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(own->DelegatedFrom, "carol.test");
  EXPECT_TRUE(api.zoneExists("mail.carol.test"));
  EXPECT_TRUE(delegated("mail.carol.test"));
  auto binding = state::LoadDNSZone("mail.carol.test");
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->Account, "carol");
  EXPECT_EQ(zone::testing::digSorted(kDNS, "mail.carol.test", "NS"), "ns1.example.net.\nns2.example.net.\n");
}

}  // namespace
}  // namespace kelvra::testing
