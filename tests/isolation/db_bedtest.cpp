// Databases of prefix-related accounts on the real MariaDB of a bed: ali's
// ali_e_wp is one character away from alice's alice_wp as a grant pattern
// ("_" matches any character). Each case is something ali tries with her own
// logins and her own dumps; each is refused or finds nothing of alice's, and
// beside it the same thing on ali's own database still works. The operations
// run as the shipped kelvctl inside the bed runs them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/bed.hpp"

namespace kelvra::testing {
namespace {

class DatabasesApart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    bed.WriteFile("/etc/kelvra/node.yaml", "hostname: bed.host.test\nroles:\n    - db\n");
    for (const char* a : {"ali", "alice"}) {
      bed.WriteFile(std::string("/etc/kelvra/accounts/") + a + ".yaml",
                    std::string("username: ") + a + "\nstate: active\n");
      BedResult u = bed.Exec({"useradd", "-m", "-d", std::string("/home/") + a, "-s", "/bin/sh", a});
      ASSERT_TRUE(u.status == 0 || u.status == 9) << u.err;
    }
    BedResult db = bed.Exec({"systemctl", "start", "mariadb.service"});
    ASSERT_EQ(db.status, 0) << db.err << bed.Diagnose("mariadb.service");
    alicePw() = password(kelvctl({"db", "add", "alice", "wp", "--json"}));
    aliPw() = password(kelvctl({"db", "add", "ali", "e_wp", "--json"}));
    appPw() = password(kelvctl({"db", "user", "add", "ali", "app", "--json"}));
    ASSERT_FALSE(alicePw().empty() || aliPw().empty() || appPw().empty());
    BedResult g = kelvctl({"db", "grant", "ali_e_wp", "ali_app", "--account", "ali"});
    ASSERT_EQ(g.status, 0) << g.out << g.err;
  }
  static void TearDownTestSuite() { Bed::Shared().Exec({"systemctl", "stop", "mariadb.service"}); }
  void SetUp() override {
    sql("DROP TABLE IF EXISTS alice_wp.t; CREATE TABLE alice_wp.t (v varchar(40));"
        "INSERT INTO alice_wp.t VALUES ('alice-secret');"
        "DROP TABLE IF EXISTS ali_e_wp.t, ali_e_wp.x, ali_e_wp.t2;"
        "CREATE TABLE ali_e_wp.t (v varchar(40)); INSERT INTO ali_e_wp.t VALUES ('ali-own');");
  }

  static std::string& alicePw() { static std::string p; return p; }
  static std::string& aliPw() { static std::string p; return p; }
  static std::string& appPw() { static std::string p; return p; }

  static std::string password(const BedResult& r) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    size_t at = r.out.find("\"password\": \"");
    if (at == std::string::npos) return "";
    at += 13;
    return r.out.substr(at, r.out.find('"', at) - at);
  }
  static BedResult sql(const std::string& s) {
    BedResult r = Bed::Shared().Exec({"mysql", "--protocol=socket", "-N", "-B"}, s);
    EXPECT_EQ(r.status, 0) << s << ": " << r.err;
    return r;
  }
  // The statements as a login, its password in the environment.
  static BedResult as(const std::string& login, const std::string& password, const std::string& s) {
    return Bed::Shared().Exec(
        {"env", "MYSQL_PWD=" + password, "mysql", "--protocol=socket", "-u", login, "-N", "-B"}, s);
  }
  static BedResult kelvctl(std::vector<std::string> args, const std::string& path = "") {
    args.insert(args.begin(), Bed::Shared().Kelvctl());
    if (!path.empty()) args.insert(args.begin(), {"env", "PATH=" + path + ":/usr/sbin:/usr/bin:/sbin:/bin"});
    return Bed::Shared().Exec(args);
  }
  static std::string sh(const std::string& script) { return Bed::Shared().Sh(script).out; }
  static void aliceUntouched() {
    EXPECT_EQ(sql("SELECT v FROM alice_wp.t").out, "alice-secret\n");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='alice_wp'").out, "1\n");
  }
};

TEST_F(DatabasesApart, LoginsReachTheirOwnDatabaseOnly) {
  struct Case {
    std::string name, login, sql;
    bool works;
    std::string out;
  } cases[] = {
      {"read alice's table", "ali_e_wp", "SELECT v FROM alice_wp.t;", false, ""},
      {"rewrite alice's table", "ali_e_wp", "UPDATE alice_wp.t SET v='ali';", false, ""},
      {"add a table to alice's database", "ali_e_wp", "CREATE TABLE alice_wp.x (a int);", false, ""},
      {"drop alice's database", "ali_e_wp", "DROP DATABASE alice_wp;", false, ""},
      {"see alice's database", "ali_e_wp", "SHOW DATABASES;", true, "ali_e_wp\ninformation_schema\n"},
      {"ali's own table", "ali_e_wp", "INSERT INTO ali_e_wp.t VALUES ('more'); SELECT COUNT(*) FROM ali_e_wp.t;", true,
       "2\n"},
      {"granted login reads alice's table", "ali_app", "SELECT v FROM alice_wp.t;", false, ""},
      {"granted login on ali's database", "ali_app", "SELECT v FROM ali_e_wp.t ORDER BY v;", true, "ali-own\nmore\n"},
      {"alice on her own", "alice_wp", "SELECT v FROM alice_wp.t;", true, "alice-secret\n"},
  };
  for (const Case& c : cases) {
    const std::string& pw = c.login == "ali_e_wp" ? aliPw() : c.login == "ali_app" ? appPw() : alicePw();
    BedResult r = as(c.login, pw, c.sql);
    EXPECT_EQ(r.status == 0, c.works) << c.name << ": " << r.out << r.err;
    if (c.works) { EXPECT_EQ(r.out, c.out) << c.name; }
    if (!c.works) { EXPECT_NE(r.err.find("denied"), std::string::npos) << c.name << ": " << r.err; }
  }
  aliceUntouched();
  // Every grant row names its database with the underscores escaped.
  EXPECT_EQ(sql("SELECT user, db FROM mysql.db WHERE user LIKE 'ali%' ORDER BY user, db").out,
            "ali_app\tali\\\\_e\\\\_wp\nali_e_wp\tali\\\\_e\\\\_wp\nalice_wp\talice\\\\_wp\n");
}

// A grant stored bare before (a wildcard): the revocation finds it, and a
// new access host of the login gets the exact pattern, not the wildcard.
TEST_F(DatabasesApart, GrantsStoredBareAreMadeExact) {
  sql("CREATE USER 'ali_old'@'localhost' IDENTIFIED BY 'old-password-1'; GRANT ALL ON `ali_e_wp`.* TO 'ali_old'@'localhost';");
  ASSERT_EQ(as("ali_old", "old-password-1", "SELECT v FROM alice_wp.t;").out, "alice-secret\n");  // the fault itself
  BedResult host = kelvctl({"db", "host", "add", "ali_old", "10.1.2.3", "--account", "ali"});
  ASSERT_EQ(host.status, 0) << host.out << host.err;
  EXPECT_EQ(sql("SELECT db FROM mysql.db WHERE user='ali_old' AND host='10.1.2.3'").out, "ali\\\\_e\\\\_wp\n");
  BedResult revoke = kelvctl({"db", "revoke", "ali_e_wp", "ali_old", "--account", "ali"});
  ASSERT_EQ(revoke.status, 0) << revoke.out << revoke.err;
  EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.db WHERE user='ali_old'").out, "0\n");
  EXPECT_EQ(as("ali_old", "old-password-1", "SELECT v FROM alice_wp.t;").status, 1);
  BedResult grant = kelvctl({"db", "grant", "ali_e_wp", "ali_old", "--account", "ali", "--privileges", "readonly"});
  ASSERT_EQ(grant.status, 0) << grant.out << grant.err;
  EXPECT_EQ(as("ali_old", "old-password-1", "SELECT v FROM ali_e_wp.t;").out, "ali-own\n");
  EXPECT_EQ(as("ali_old", "old-password-1", "SELECT v FROM alice_wp.t;").status, 1);
  sql("DROP USER 'ali_old'@'localhost'; DROP USER 'ali_old'@'10.1.2.3';");
}

// A grant written bare before grants were exact, on a node that has it
// still: the node's reconcile makes it exact with the same privileges and
// says so, once; the node's own grants stay as they are.
TEST_F(DatabasesApart, ReconcileMakesBareGrantsExact) {
  sql("CREATE USER 'ali_bare'@'localhost' IDENTIFIED BY 'bare-password-1';"
      "CREATE USER 'ali_bare'@'10.1.2.4' IDENTIFIED BY 'bare-password-1';"
      "GRANT SELECT, INSERT, CREATE TEMPORARY TABLES ON `ali_e_wp`.* TO 'ali_bare'@'localhost';"
      "GRANT ALL ON `ali_e_wp`.* TO 'ali_bare'@'10.1.2.4';"
      "CREATE DATABASE IF NOT EXISTS kelvra_dns; CREATE USER IF NOT EXISTS 'kelvra_dns'@'localhost';"
      "GRANT SELECT ON `kelvra_dns`.* TO 'kelvra_dns'@'localhost';");
  ASSERT_EQ(as("ali_bare", "bare-password-1", "SELECT v FROM alice_wp.t;").out, "alice-secret\n");  // the fault itself
  auto grants = [] {
    return sql("SELECT user, host, db, select_priv, insert_priv, create_tmp_table_priv, update_priv FROM mysql.db "
               "WHERE user IN ('ali_bare', 'kelvra_dns') ORDER BY user, host, db").out;
  };
  auto reconcile = [] {
    return Bed::Shared().Exec({"env", "KELVCTL_TESTBED_CLI=1", Bed::Shared().TestbedBinary(), "testbed", "web-reconcile"});
  };
  BedResult r = reconcile();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* host : {"10.1.2.4", "localhost"})
    EXPECT_NE(r.out.find(std::string("db grant of ali_bare@") + host +
                         " on ali_e_wp made exact (it also matched other databases)"),
              std::string::npos)
        << r.out;
  EXPECT_EQ(grants(),
            "ali_bare\t10.1.2.4\tali\\\\_e\\\\_wp\tY\tY\tY\tY\n"
            "ali_bare\tlocalhost\tali\\\\_e\\\\_wp\tY\tY\tY\tN\n"
            "kelvra_dns\tlocalhost\tkelvra_dns\tY\tN\tN\tN\n");
  EXPECT_EQ(as("ali_bare", "bare-password-1", "SELECT v FROM alice_wp.t;").status, 1);
  EXPECT_EQ(as("ali_bare", "bare-password-1", "INSERT INTO ali_e_wp.t VALUES ('bare'); SELECT v FROM ali_e_wp.t ORDER BY v;").out,
            "ali-own\nbare\n");
  EXPECT_EQ(as("ali_e_wp", aliPw(), "SELECT COUNT(*) FROM ali_e_wp.t;").out, "2\n");
  aliceUntouched();

  // A second run finds nothing to repair.
  std::string before = grants();
  r = reconcile();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("db grant of"), std::string::npos) << r.out;
  EXPECT_EQ(grants(), before);
  sql("DROP USER 'ali_bare'@'localhost', 'ali_bare'@'10.1.2.4', 'kelvra_dns'@'localhost'; DROP DATABASE kelvra_dns;");
}

// A login of an account named "kelvra" before the name was kept, with
// grants on the node's own databases made by hand (one by name, one by a
// pattern): the next reconcile revokes both and leaves the node's own login
// its grant.
TEST_F(DatabasesApart, ReconcileRevokesOtherLoginsGrantsOnTheNodesDatabases) {
  sql("CREATE DATABASE IF NOT EXISTS kelvra_mail; CREATE DATABASE IF NOT EXISTS kelvra_dns;"
      "CREATE TABLE IF NOT EXISTS kelvra_mail.t (v varchar(40)); DELETE FROM kelvra_mail.t;"
      "INSERT INTO kelvra_mail.t VALUES ('mail-secret');"
      "CREATE USER IF NOT EXISTS 'kelvra_mail'@'localhost' IDENTIFIED BY 'mail-password-1';"
      "GRANT SELECT ON `kelvra_mail`.* TO 'kelvra_mail'@'localhost';"
      "CREATE USER IF NOT EXISTS 'kelvra_shop'@'localhost' IDENTIFIED BY 'shop-password-1';"
      "GRANT ALL ON `kelvra_mail`.* TO 'kelvra_shop'@'localhost';"
      "GRANT SELECT ON `kelvra\\_d%`.* TO 'kelvra_shop'@'localhost';");
  ASSERT_EQ(as("kelvra_shop", "shop-password-1", "SELECT v FROM kelvra_mail.t;").out, "mail-secret\n");
  BedResult r = Bed::Shared().Exec({"env", "KELVCTL_TESTBED_CLI=1", Bed::Shared().TestbedBinary(), "testbed",
                                    "web-reconcile"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("db grant of kelvra_shop@localhost on kelvra_mail revoked"), std::string::npos) << r.out;
  EXPECT_EQ(sql("SELECT user, db FROM mysql.db WHERE user IN ('kelvra_shop', 'kelvra_mail') ORDER BY user, db").out,
            "kelvra_mail\tkelvra_mail\n");
  EXPECT_EQ(as("kelvra_shop", "shop-password-1", "SELECT v FROM kelvra_mail.t;").status, 1);
  EXPECT_EQ(as("kelvra_mail", "mail-password-1", "SELECT v FROM kelvra_mail.t;").out, "mail-secret\n");
  sql("DROP USER 'kelvra_shop'@'localhost', 'kelvra_mail'@'localhost'; DROP DATABASE kelvra_mail;"
      "DROP DATABASE kelvra_dns;");
}

// ali's dumps, in her own home: every one that names alice's database is
// refused before anything is loaded; the one that stays in ali's database
// loads, and its temporary login sees ali's database alone.
TEST_F(DatabasesApart, ImportsStayInTheirDatabase) {
  struct Case {
    std::string name, dump, code;
  } cases[] = {
      {"qualified insert", "INSERT INTO `alice_wp`.t VALUES ('ali');\n", "cross_schema"},
      {"versioned comment", "/*!50000 INSERT INTO alice_wp.t VALUES ('ali') */;\n", "cross_schema"},
      {"create as select", "CREATE TABLE x AS SELECT * FROM alice_wp.t;\n", "cross_schema"},
      {"split over lines", "CREATE TABLE x (v text);\nINSERT INTO x SELECT v FROM\n  alice_wp.t;\n", "cross_schema"},
      {"USE", "USE alice_wp;\nINSERT INTO t VALUES ('ali');\n", "cross_schema"},
      {"DROP DATABASE", "DROP DATABASE alice_wp;\n", "cross_schema"},
      {"routine body",
       "DELIMITER ;;\nCREATE PROCEDURE p() BEGIN INSERT INTO alice_wp.t VALUES ('ali'); END;;\nDELIMITER ;\nCALL p();\n",
       "cross_schema"},
      {"dynamic SQL", "SET @q = CONCAT('INSERT INTO alic', 'e_wp.t VALUES (1)');\nPREPARE s FROM @q;\nEXECUTE s;\n",
       "unchecked_statement"},
      {"backslashes switched off",
       "SET sql_mode='NO_BACKSLASH_ESCAPES';\nSELECT 'x\\'; INSERT INTO alice_wp.t VALUES ('ali'); -- ';\n",
       "unchecked_statement"},
      {"second statement on a line", "SELECT 1; GRANT ALL ON `alice_wp`.* TO 'ali_e_wp'@'localhost';\n",
       "privileged_statement"},
  };
  for (const Case& c : cases) {
    Bed::Shared().WriteFile("/home/ali/d.sql", c.dump, 0600);
    sh("chown ali:ali /home/ali/d.sql");
    BedResult r = kelvctl({"db", "import", "ali_e_wp", "d.sql", "--account", "ali", "--json"});
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.out;
    EXPECT_NE(r.err.find("\"code\":\"" + c.code + "\""), std::string::npos) << c.name << ": " << r.err;
    BedResult a = kelvctl({"db", "import", "analyze", "ali_e_wp", "d.sql", "--account", "ali", "--json"});
    EXPECT_EQ(a.status, 0) << c.name << ": " << a.err;
    EXPECT_NE(a.out.find("\"blocked\": true"), std::string::npos) << c.name << ": " << a.out;
    aliceUntouched();
    EXPECT_EQ(sql("SELECT group_concat(table_name ORDER BY table_name) FROM information_schema.tables WHERE "
                  "table_schema='ali_e_wp'").out,
              "t\n")
        << c.name;
  }

  // The neighbour, through a client that first lists what the temporary
  // login can see (it runs as ali, with the login's password given to it).
  Bed::Shared().WriteFile("/tmp/kb-bin/mariadb",
                          "#!/bin/sh\ncase \"$*\" in *--user=kelvra_imp_*)\n"
                          "  /usr/bin/mariadb \"$@\" -N -B -e 'SHOW DATABASES' </dev/null >/home/ali/seen 2>&1;; esac\n"
                          "exec /usr/bin/mariadb \"$@\"\n",
                          0755);
  Bed::Shared().WriteFile("/home/ali/d.sql",
                          "CREATE TABLE t2 (v text);\nINSERT INTO `ali_e_wp`.t2 VALUES ('mine');\n"
                          "INSERT INTO t2 SELECT v FROM ali_e_wp.t;\n",
                          0600);
  sh("chown ali:ali /home/ali/d.sql; rm -f /home/ali/seen");
  BedResult r = kelvctl({"db", "import", "ali_e_wp", "d.sql", "--account", "ali"}, "/tmp/kb-bin");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(sql("SELECT v FROM ali_e_wp.t2 ORDER BY v").out, "ali-own\nmine\n");
  EXPECT_EQ(Bed::Shared().ReadFile("/home/ali/seen"), "ali_e_wp\ninformation_schema\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.user WHERE user LIKE 'kelvra\\_imp\\_%'").out, "0\n");
  aliceUntouched();
}

}  // namespace
}  // namespace kelvra::testing
