// The single imports as an administrator runs them: kelvctl in the bed on a
// web node with the distribution's PHP and nginx, backups made by the foreign
// fixture library. A dry run changes nothing on the node; an applied import
// leaves the account, its home and its website, converged and verified,
// and no staging directory behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foreign/fixture_testing.hpp"
#include "imports/verify.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/inbed.hpp"

namespace kelvra::imports {
namespace {

using kelvra::testing::Bed;
using kelvra::testing::BedResult;
using kelvra::testing::InBed;
using kelvra::testing::ShellInBed;
namespace fx = foreign::testing;

class SingleImportInBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = bed();
    // Offline: the node's package source is the bed's (as the main job's).
    BedResult packages = b.UseOfflinePackages();
    ASSERT_EQ(packages.status, 0) << packages.out << packages.err;
    ASSERT_EQ(b.Sh("rm -f /etc/nginx/sites-enabled/default").status, 0);
    b.WriteFile("/etc/kelvra/node.yaml",
                "hostname: web1.bed.test\nroles: [web]\nwebserver: nginx\ndefault_php: \"82\"\nipv4: 127.0.0.1\n"
                "updates:\n  repo:\n    url: " + std::string(Bed::kOfflineRepo) + "\n"
                "firewall:\n  watch:\n    disabled: [sshd]\n");
    b.WriteFile("/root/user.admin.ann.tar", fx::tarOf(fx::daLayout("ann", "ann.example")));
    b.WriteFile("/root/cpmove-cory.tar", fx::tarOf(fx::cpLayout("cory", "cory.example")));
  }
  static Bed& bed() { return Bed::Shared(); }
  static BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), bed().Kelvctl());
    return bed().Exec(args);
  }
  static std::string all(const BedResult& r) { return r.out + r.err; }
  static std::string restoreRoot() { return bed().Sh("ls -A /var/lib/kelvra/restore 2>/dev/null").out; }
};

TEST_F(SingleImportInBed, DirectAdminPlannedThenApplied) {
  BedResult r = kelvctl({"import", "directadmin", "/root/user.admin.ann.tar", "--dry-run", "--report",
                         "/root/ann-plan.json", "--json"});
  ASSERT_EQ(r.status, 0) << all(r);
  for (const char* want : {"\"source\": \"/root/user.admin.ann.tar\"", "\"format\": \"directadmin\"",
                           "\"account\": \"ann\"", "\"dry_run\": true", "\"account_existed\": false",
                           "\"kind\": \"account\"", "\"ok\": true"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  EXPECT_EQ(r.out.find("\"checks\""), std::string::npos) << "a dry run verifies nothing";
  EXPECT_NE(bed().ReadFile("/root/ann-plan.json").find("\"account\": \"ann\""), std::string::npos);
  EXPECT_NE(bed().Sh("id ann").status, 0) << "a dry run makes no user";
  EXPECT_NE(bed().Sh("test -e /etc/kelvra/accounts/ann.yaml").status, 0);
  EXPECT_EQ(restoreRoot(), "");

  r = kelvctl({"import", "directadmin", "/root/user.admin.ann.tar", "--json"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("\"account_existed\": false"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"resource\": \"account\",\n      \"name\": \"ann\",\n      \"status\": \"OK\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"resource\": \"home\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"resource\": \"domain\",\n      \"name\": \"ann.example\""), std::string::npos) << r.out;
  // nginx and php-fpm answer for the site by its name at the node's address.
  EXPECT_NE(r.out.find("\"resource\": \"site\",\n      \"name\": \"ann.example\",\n      \"status\": \"OK\",\n"
                       "      \"detail\": \"HTTP 200, 11 B, the imported index.html is what is served\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"detail\": \"this node has no db role; 1 database(s) were not loaded\""), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"ok\": true"), std::string::npos) << r.out;
  EXPECT_EQ(bed().Sh("test -f /etc/kelvra/accounts/ann.yaml && id -un ann").out, "ann\n");
  EXPECT_EQ(bed().ReadFile("/home/ann/domains/ann.example/public_html/index.html"), "<h1>da</h1>");
  EXPECT_EQ(restoreRoot(), "") << "the staging directory is removed";

  r = kelvctl({"import", "directadmin", "/root/user.admin.ann.tar", "--dry-run", "--json"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("\"account_existed\": true"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"action\": \"overwritten\""), std::string::npos) << r.out;

  // Another backup naming ann's domain is refused before anything is made.
  bed().WriteFile("/root/user.admin.bobb.tar", fx::tarOf(fx::daLayout("bobb", "ann.example")));
  r = kelvctl({"import", "directadmin", "/root/user.admin.bobb.tar"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(all(r).find("ann.example already belongs to the account ann on this node; remove it there first, or "
                        "import under that account with --account"),
            std::string::npos)
      << all(r);
  EXPECT_NE(bed().Sh("id bobb").status, 0);
  EXPECT_NE(bed().Sh("test -e /etc/kelvra/accounts/bobb.yaml").status, 0);
  EXPECT_EQ(bed().ReadFile("/home/ann/domains/ann.example/public_html/index.html"), "<h1>da</h1>");
  EXPECT_EQ(restoreRoot(), "");
}

TEST_F(SingleImportInBed, CPanelPlannedFromAFile) {
  BedResult r = kelvctl({"import", "cpanel", "/root/cpmove-cory.tar", "--dry-run", "--json"});
  ASSERT_EQ(r.status, 0) << all(r);
  for (const char* want : {"\"format\": \"cpanel\"", "\"account\": \"cory\"", "\"parked\": 0", "\"not_imported\": 0"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  EXPECT_NE(bed().Sh("id cory").status, 0);
  EXPECT_EQ(restoreRoot(), "");
}

TEST_F(SingleImportInBed, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"import", "directadmin", "/root/user.admin.ann.tar", "--upload", "u-1-00000000"},
       "name a file or a staged upload, not both"},
      {{"import", "plesk"}, "name the Plesk backup, or a staged upload with --upload"},
      {{"import", "cpanel", "/root/none.tar"}, "stat /root/none.tar: no such file or directory"},
      {{"import", "cpanel", "/root/cpmove-cory.tar", "--php-default", "8.2", "--dry-run"},
       "PHP 8.2 is not installed on this node; install it with `kelvctl php add 8.2` or name one that is"},
      {{"import", "directadmin", "/root/user.admin.ann.tar", "--account", "../etc", "--dry-run"}, "account"},
  };
  for (const Case& c : cases) {
    BedResult r = kelvctl(c.args);
    EXPECT_NE(r.status, 0) << c.says;
    EXPECT_NE(all(r).find(c.says), std::string::npos) << c.says << "\n" << all(r);
  }
  EXPECT_EQ(restoreRoot(), "");
}

std::string rowsOf(const std::vector<ImportCheck>& rows) {
  std::string out;
  for (const auto& r : rows) out += r.Resource + " " + r.Name + " " + r.Status + " " + r.Detail + "\n";
  return out;
}

void shInBed(const std::string& script) {
  sys::Completed r = ShellInBed(script);
  ASSERT_FALSE(r.err) << script << "\n" << r.out << r.errout;
}

// The database rows against the bed's MariaDB: tables and rows counted one
// by one, the tables a dump fills that are empty here named, at most five.
TEST(VerifyInBed, DatabasesAgainstMariaDB) {
  if (!InBed()) return;
  std::string many;
  for (int i = 1; i <= 7; i++) many += " CREATE TABLE vb_many.t" + std::to_string(i) + " (id INT);";
  shInBed("set -e; systemctl start mariadb\n"
          "for i in $(seq 50); do mysql --protocol=socket -e 'SELECT 1' >/dev/null 2>&1 && break; sleep 0.2; done\n"
          "mysql --protocol=socket -e \"DROP DATABASE IF EXISTS vb_wp; DROP DATABASE IF EXISTS vb_empty; "
          "DROP DATABASE IF EXISTS vb_many; CREATE DATABASE vb_wp; CREATE DATABASE vb_empty; CREATE DATABASE vb_many; "
          "CREATE TABLE vb_wp.posts (id INT); INSERT INTO vb_wp.posts VALUES (1), (2); "
          "CREATE TABLE vb_wp.users (id INT);" + many + " DROP USER IF EXISTS 'vb_app'@'localhost'; "
          "CREATE USER 'vb_app'@'localhost'\"");
  kelvra::testing::TempDir stage;
  kelvra::testing::WriteFile(stage.path() + "/db/vb_wp.sql", "INSERT INTO `posts` VALUES (1),(2);\n");
  std::string manyDump;
  for (int i = 1; i <= 7; i++) manyDump += "INSERT IGNORE INTO t" + std::to_string(i) + " VALUES (1);\n";
  kelvra::testing::WriteFile(stage.path() + "/db/vb_many.sql", manyDump);
  archive::AccountMeta m;
  m.Account.Username = "vb";
  m.Databases = {{.Name = "vb_wp", .Dump = "db/vb_wp.sql"},
                 {.Name = "vb_empty", .Dump = "db/vb_empty.sql"},
                 {.Name = "vb_many", .Dump = "db/vb_many.sql"}};
  EXPECT_EQ(rowsOf(verifyDatabases(m, stage.path())),
            "database vb_wp OK 2 table(s), 2 row(s), 1 db user(s)\n"
            "database vb_empty FAIL the schema exists but holds no tables — the dump did not load\n"
            "database vb_many FAIL 7 table(s) the dump filled are empty here: t1, t2, t3, t4, t5, and 2 more\n");
  kelvra::testing::WriteFile(stage.path() + "/db/vb_wp.sql", "INSERT INTO `posts` VALUES (1);\ninsert into users VALUES (3);\n");
  m.Databases.resize(1);
  EXPECT_EQ(rowsOf(verifyDatabases(m, stage.path())),
            "database vb_wp FAIL 1 table(s) the dump filled are empty here: users\n");
  shInBed("mysql --protocol=socket -e \"DROP DATABASE vb_wp; DROP DATABASE vb_empty; DROP DATABASE vb_many; "
          "DROP USER 'vb_app'@'localhost'\"");
}

// The crontab as cron keeps it: variable settings are no jobs, a line
// beginning with an at sign is one even with an equals sign in it.
TEST(VerifyInBed, CrontabJobs) {
  if (!InBed()) return;
  shInBed("id vbc >/dev/null 2>&1 || useradd --no-create-home vbc\n"
          "id vbd >/dev/null 2>&1 || useradd --no-create-home vbd\n"
          "crontab -r -u vbd 2>/dev/null || true\n"
          "printf 'MAILTO=admin@a.example\\n# nightly\\n@daily A=1 /bin/true\\n0 1 * * * /bin/true\\n' | crontab -u vbc -");
  archive::AccountMeta m;
  m.Account.Username = "vbc";
  EXPECT_EQ(rowsOf(verifyCron(m)), "") << "no crontab in the backup, no row";
  m.Cron = "cron/crontab";
  EXPECT_EQ(rowsOf(verifyCron(m)), "cron vbc OK 2 job(s) installed\n");
  m.Account.Username = "vbd";
  EXPECT_EQ(rowsOf(verifyCron(m)), "cron vbd FAIL no crontab installed: exit status 1\n");
  shInBed("userdel vbc; userdel vbd");
}

}  // namespace
}  // namespace kelvra::imports
