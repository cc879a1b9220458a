// The customer database operations against the real MariaDB server of the
// daemon test bed, started by systemd there once for this executable. The
// code under test runs here, in the test process; its `mysql` is a bridge on
// the front of PATH that runs the bed's own client inside the bed
// (nsenter into all its namespaces), with the same arguments, standard input
// and environment, so the argument lists, the root login over the local
// socket and MYSQL_PWD are exactly what the shipped program uses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.hpp"
#include "base/paths.hpp"
#include "db/client.hpp"
#include "db/db.hpp"
#include "db/db_users.hpp"
#include "dbserver/sqlquote.hpp"
#include "opreg/failure.hpp"
#include "state/errors.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::db {
namespace {

using dbserver::sqlStr;
using Table = std::vector<std::vector<std::string>>;

// ---- the server ------------------------------------------------------------------

class Engine {
 public:
  // The shared server, started on first use; nullptr when it did not start.
  static Engine* Shared() {
    static std::unique_ptr<Engine> e = Start();
    return e.get();
  }
  static std::string& Why() {
    static std::string why;
    return why;
  }
  testing::Bed& bed() { return testing::Bed::Shared(); }

  Table Rows(const std::string& sql) {
    auto r = mysqlRows(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    return r ? *r : Table{};
  }
  std::string Value(const std::string& sql) {
    auto r = mysqlQuery(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    return r ? *r : "";
  }
  void Exec(const std::string& sql) {
    base::Error err = mysqlExec(sql);
    EXPECT_FALSE(err) << err.Message();
  }
  // Connects as a login, its password in MYSQL_PWD.
  base::Result<std::string> As(const std::string& user, const std::string& password, const std::string& sql) {
    sys::Command c{.program = "mysql", .args = {"--protocol=socket", "-u", user, "-N", "-B", "-e", sql}};
    c.env = mysqlEnv(password);
    c.out = sys::Stream::Capture;
    c.err = sys::Stream::Capture;
    sys::Completed done = sys::Execute(c);
    if (done.err) return base::Fail(base::Errorf("%v: %s", done.err, done.errout));
    return std::string(base::ascii::TrimSpace(done.out));
  }
  // The client's batch output with its escapes undone (\\, \t, \n, \0).
  static std::string Raw(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); i++) {
      if (field[i] != '\\' || i + 1 == field.size()) {
        out += field[i];
        continue;
      }
      char c = field[++i];
      out += c == 't' ? '\t' : c == 'n' ? '\n' : c == '0' ? '\0' : c;
    }
    return out;
  }
  // Drops every database and login that is not the server's own.
  void Wipe() {
    std::string sql;
    for (const auto& r : Rows("SELECT schema_name FROM information_schema.schemata"))
      if (r[0] != "mysql" && r[0] != "information_schema" && r[0] != "performance_schema" && r[0] != "sys")
        sql += "DROP DATABASE " + dbserver::sqlIdent(Raw(r[0])) + ";";
    for (const auto& r : Rows("SELECT user, host FROM mysql.user WHERE user NOT IN ('root', 'mariadb.sys', 'mysql', '')"))
      sql += "DROP USER " + sqlStr(Raw(r[0])) + "@" + sqlStr(Raw(r[1])) + ";";
    Exec(sql + "SET GLOBAL sql_mode=DEFAULT; FLUSH PRIVILEGES;");
  }

 private:
  static std::unique_ptr<Engine> Start() {
    auto e = std::unique_ptr<Engine>(new Engine());
    testing::Bed& bed = e->bed();
    // TCP on every address of the bed's private network, for access hosts;
    // no name resolution, so a row's host is matched as written.
    bed.WriteFile("/etc/mysql/mariadb.conf.d/99-kelvra-test.cnf",
                  "[mysqld]\nbind-address = 0.0.0.0\nskip-name-resolve\n");
    testing::BedResult up = bed.Exec({"systemctl", "start", "mariadb.service"});
    if (up.status != 0) {
      Why() = "mariadb did not start in the test bed: " + up.err + bed.Diagnose("mariadb.service");
      return nullptr;
    }
    std::string bridge = e->bin_.path() + "/mysql";
    testing::WriteFile(bridge, "#!/bin/sh\nexec nsenter -t " + std::to_string(bed.Leader()) +
                                   " -a /usr/bin/mysql \"$@\"\n");
    ::chmod(bridge.c_str(), 0755);
    const char* path = std::getenv("PATH");
    setenv("PATH", (e->bin_.path() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    for (int i = 0; i < 300; i++) {  // at most 30 s
      if (mysqlQuery("SELECT 1;")) return e;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Why() = "mariadb does not answer in the test bed: " + bed.Diagnose("mariadb.service");
    return nullptr;
  }

  testing::TempDir bin_;  // the bridge
};

std::string code(const base::Error& err) {
  const opreg::Failure* f = base::As<opreg::Failure>(err);
  return f ? f->Code + "/" + f->Field : "";
}

// A node with the db role and a few accounts, over a wiped server.
class DBEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    e = Engine::Shared();
    if (!e) FAIL() << Engine::Why();
    e->Wipe();
    Node("");
    for (const char* a : {"abc", "ab", "xyz"})
      testing::WriteFile(paths::At(std::string("/etc/kelvra/accounts/") + a + ".yaml"),
                         std::string("username: ") + a + "\n");
  }
  void Node(const std::string& extra) {
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: n1.example\nroles: [web, db]\n" + extra);
  }
  DBCredentials Add(const std::string& account, const std::string& name, const std::string& user = "",
                    const std::string& password = "") {
    auto r = dbAdd(ctx, {account, name, user, password});
    EXPECT_TRUE(r) << account << "_" << name << ": " << r.error().Message();
    return r ? *r : DBCredentials{};
  }
  DBCredentials AddUser(const std::string& account, const std::string& name) {
    auto r = dbUserAdd(ctx, {account, name, ""});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : DBCredentials{};
  }
  std::string Grants(const std::string& user, const std::string& host = "localhost") {
    std::string all;
    for (const auto& r : e->Rows("SHOW GRANTS FOR " + sqlStr(user) + "@" + sqlStr(host))) all += r[0] + "\n";
    return all;
  }

  Engine* e = nullptr;
  testing::ScopedRoot root;
  std::vector<std::string> logs, warnings;
  opreg::Ctx ctx{.Log = [this](const std::string& l) { logs.push_back(l); },
                 .Warn = [this](const std::string& l) { warnings.push_back(l); }};
};

// ---- databases -------------------------------------------------------------------

TEST_F(DBEngine, AddCreatesDatabaseLoginAndGrant) {
  Node("database:\n  limits:\n    max_user_connections: 20\n    max_queries_per_hour: 1000\n");
  testing::WriteFile(paths::At("/etc/kelvra/accounts/abc.yaml"), "username: abc\nlimits:\n  db_max_user_connections: 5\n");
  DBCredentials c = Add("abc", "shop");
  EXPECT_EQ(c.Database, "abc_shop");
  EXPECT_EQ(c.User, "abc_shop");
  ASSERT_EQ(c.Password.size(), 24u);
  EXPECT_EQ(e->Value("SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.schemata "
                     "WHERE schema_name='abc_shop'"),
            "utf8mb4\tutf8mb4_unicode_ci");
  EXPECT_EQ(e->Rows("SELECT host, max_user_connections, max_questions FROM mysql.user WHERE user='abc_shop'"),
            (Table{{"localhost", "5", "1000"}}));
  EXPECT_NE(Grants("abc_shop").find("GRANT ALL PRIVILEGES ON `abc_shop`.* TO `abc_shop`@`localhost`"),
            std::string::npos)
      << Grants("abc_shop");
  auto who = e->As("abc_shop", c.Password, "SELECT CURRENT_USER(); CREATE TABLE abc_shop.t (i INT); SHOW TABLES FROM abc_shop;");
  ASSERT_TRUE(who) << who.error().Message();
  EXPECT_EQ(*who, "abc_shop@localhost\nt");
  EXPECT_FALSE(e->As("abc_shop", "wrong-password", "SELECT 1"));
  EXPECT_FALSE(e->As("abc_shop", c.Password, "CREATE DATABASE abc_other"));

  auto list = dbList();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "abc_shop");
  EXPECT_EQ((*list)[0].Account, "abc");
}

TEST_F(DBEngine, AddRollsBackWhenTheLoginExists) {
  e->Exec("CREATE USER 'abc_dup'@'localhost' IDENTIFIED BY 'something-else';");
  auto r = dbAdd(ctx, {.Account = "abc", .Name = "dup"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("CREATE USER failed"), std::string::npos) << r.error().Message();
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name='abc_dup'"), "0");
  // The login that was there keeps its password.
  EXPECT_TRUE(e->As("abc_dup", "something-else", "SELECT 1"));
}

TEST_F(DBEngine, AddOfAnExistingDatabaseDropsNothing) {
  DBCredentials first = Add("abc", "shop");
  e->Exec("CREATE TABLE abc_shop.keep (i INT);");
  auto again = dbAdd(ctx, {.Account = "abc", .Name = "shop"});
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Message().find("database exists"), std::string::npos) << again.error().Message();
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='abc_shop'"), "1");
  EXPECT_TRUE(e->As("abc_shop", first.Password, "SELECT 1"));
}

TEST_F(DBEngine, AddGrantsAnExistingLoginAtEveryHost) {
  DBCredentials login = AddUser("abc", "app");
  e->Exec("CREATE USER 'abc_app'@'10.0.0.%' IDENTIFIED BY 'x-password';");
  DBCredentials c = Add("abc", "blog", "abc_app");
  EXPECT_EQ(c.Database, "abc_blog");
  EXPECT_EQ(c.User, "abc_app");
  EXPECT_EQ(c.Password, "");
  EXPECT_EQ(c.Text(), "[kelvra] database created\n  database: abc_blog\n  user:     abc_app\n  host:     localhost\n"
                      "  (no password was made here; abc_app has one already)");
  EXPECT_EQ(e->Rows("SELECT host FROM mysql.db WHERE db='abc_blog' AND user='abc_app' ORDER BY host"),
            (Table{{"10.0.0.%"}, {"localhost"}}));
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM mysql.user WHERE user='abc_blog'"), "0");
  EXPECT_TRUE(e->As("abc_app", login.Password, "CREATE TABLE abc_blog.t (i INT)"));

  // A login of another account, a missing one, and a password besides a login.
  EXPECT_EQ(code(dbAdd(ctx, {"ab", "x", "abc_app", ""}).error()), "account_mismatch/user");
  auto missing = dbAdd(ctx, {"abc", "y", "abc_nope", ""});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), state::ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "database user \"abc_nope\" does not exist");
  EXPECT_EQ(code(dbAdd(ctx, {"abc", "z", "abc_app", "0123456789"}).error()), "invalid_parameter/password");
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name IN ('ab_x','abc_y','abc_z')"),
            "0");
}

TEST_F(DBEngine, SuppliedPasswordIsUsedAndNotRepeated) {
  DBCredentials c = Add("abc", "shop", "", "exactly10!");
  EXPECT_EQ(c.Password, "");
  EXPECT_TRUE(e->As("abc_shop", "exactly10!", "SELECT 1"));
  EXPECT_EQ(code(dbAdd(ctx, {"abc", "short", "", "nine-char"}).error()), "password_too_short/password");
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name='abc_short'"), "0");
}

TEST_F(DBEngine, PasswdChangesEveryHost) {
  DBCredentials c = Add("abc", "shop");
  e->Exec("CREATE USER 'abc_shop'@'127.0.0.1' IDENTIFIED BY 'old';");
  auto r = dbPasswd(ctx, {.Name = "abc_shop"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Database, "abc_shop");
  EXPECT_NE(r->Password, c.Password);
  EXPECT_TRUE(e->As("abc_shop", r->Password, "SELECT 1"));
  EXPECT_FALSE(e->As("abc_shop", c.Password, "SELECT 1"));
  EXPECT_EQ(e->Value("SELECT COUNT(DISTINCT authentication_string) FROM mysql.user WHERE user='abc_shop'"), "1");

  e->Exec("CREATE USER 'abc_far'@'10.0.0.1' IDENTIFIED BY 'far-password';");
  auto far = dbPasswd(ctx, {.Name = "abc_far"});
  ASSERT_FALSE(far);
  EXPECT_TRUE(base::Is(far.error(), state::ErrNotFound));
  EXPECT_EQ(far.error().Message(), "database user \"abc_far\" does not exist");
}

TEST_F(DBEngine, RemoveTakesDatabaseLoginAndOtherGrants) {
  Add("abc", "shop");
  DBCredentials other = AddUser("abc", "app");
  ASSERT_TRUE(dbGrant(ctx, {.Name = "abc_shop", .User = "abc_app", .Account = "abc", .Privileges = "readonly"}));
  testing::WriteFile(*dbDetailPath("abc_shop"), "{}");
  auto r = dbRemove(ctx, {.Name = "abc_shop"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Name, "abc_shop");
  EXPECT_EQ(r->Account, "abc");
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name='abc_shop'"), "0");
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM mysql.user WHERE user='abc_shop'"), "0");
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM mysql.db WHERE db='abc_shop'"), "0");
  EXPECT_EQ(testing::ReadFile(*dbDetailPath("abc_shop")), "");
  EXPECT_TRUE(e->As("abc_app", other.Password, "SELECT 1"));  // the other login stays

  auto gone = dbRemove(ctx, {.Name = "abc_never"});
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(gone->Account, "abc");
}

TEST_F(DBEngine, ListLeavesTheEngineAndNodeSchemasOut) {
  e->Exec("CREATE DATABASE kelvra_mail; CREATE DATABASE kelvra_dns; CREATE DATABASE kelvra_roundcube; "
          "CREATE DATABASE scratch; CREATE DATABASE abc_big; CREATE TABLE abc_big.t (b LONGBLOB) ENGINE=MyISAM;"
          "INSERT INTO abc_big.t VALUES (REPEAT('x', 3000000));");
  auto list = dbList();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u) << list->Text();
  EXPECT_EQ((*list)[0].Name, "abc_big");
  EXPECT_GE((*list)[0].SizeMB, 2);
  EXPECT_EQ((*list)[1].Name, "scratch");
  EXPECT_EQ((*list)[1].Account, "");
  EXPECT_EQ((*list)[1].SizeMB, 0);
}

// ---- one account's removal ---------------------------------------------------------

TEST_F(DBEngine, DropAllForClearsExactlyOneAccount) {
  Add("ab", "x");
  Add("ab", "y");
  AddUser("ab", "only");
  Add("abc", "x");
  AddUser("abc", "app");
  e->Exec("CREATE USER 'ab_x'@'10.0.0.2' IDENTIFIED BY 'second-host'; CREATE DATABASE abx_z;");
  testing::WriteFile(*dbDetailPath("ab_x"), "{}");
  ASSERT_FALSE(dbDropAllFor("ab"));
  EXPECT_EQ(e->Rows("SELECT schema_name FROM information_schema.schemata WHERE schema_name LIKE 'ab%' ORDER BY 1"),
            (Table{{"abc_x"}, {"abx_z"}}));
  EXPECT_EQ(e->Rows("SELECT user FROM mysql.user WHERE user LIKE 'ab%' ORDER BY 1"), (Table{{"abc_app"}, {"abc_x"}}));
  EXPECT_EQ(testing::ReadFile(*dbDetailPath("ab_x")), "");
  ASSERT_FALSE(dbDropAllFor("ab"));  // again: nothing left, no error
}

// With NO_BACKSLASH_ESCAPES in the server's own mode (every session takes it
// over), the account pattern still means "<account>_" and nothing else.
TEST_F(DBEngine, DropAllForUnderNoBackslashEscapes) {
  Add("ab", "x");
  Add("abc", "x");
  // A database whose name holds a backslash before the underscore, and a
  // login with a wildcard in its name: neither is the account's.
  e->Exec("CREATE DATABASE `ab\\_q`; CREATE DATABASE abxy; CREATE USER 'ab%x'@'localhost';");
  e->Exec("SET GLOBAL sql_mode=CONCAT(@@GLOBAL.sql_mode, ',NO_BACKSLASH_ESCAPES');");
  ASSERT_FALSE(dbDropAllFor("ab"));
  e->Exec("SET GLOBAL sql_mode=DEFAULT;");
  EXPECT_EQ(e->Rows("SELECT schema_name FROM information_schema.schemata WHERE schema_name LIKE 'ab%' ORDER BY "
                    "BINARY schema_name"),
            (Table{{"ab\\\\_q"}, {"abc_x"}, {"abxy"}}));
  EXPECT_EQ(e->Rows("SELECT user FROM mysql.user WHERE user LIKE 'ab%' ORDER BY BINARY user"),
            (Table{{"ab%x"}, {"abc_x"}}));
}

// ---- logins and grants -------------------------------------------------------------

TEST_F(DBEngine, UsersAndGrants) {
  Add("abc", "shop");
  DBCredentials app = AddUser("abc", "app");
  EXPECT_EQ(app.Database, "");
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM mysql.db WHERE user='abc_app'"), "0");
  auto dup = dbUserAdd(ctx, {"abc", "app", ""});
  ASSERT_FALSE(dup);
  EXPECT_EQ(code(dup.error()), "db_user_exists/name");
  EXPECT_EQ(dup.error().Message(), "database user abc_app already exists");
  e->Exec("CREATE USER 'abc_app'@'10.0.0.%' IDENTIFIED BY 'x';"
          "CREATE USER 'kelvra_mail'@'localhost'; CREATE USER 'kvr_sso_abc'@'localhost'; CREATE USER 'abc_pma'@'localhost';"
          "CREATE USER 'nounderscore'@'localhost';");
  AddUser("ab", "x");

  auto all = dbGrant(ctx, {.Name = "abc_shop", .User = "abc_app", .Account = "abc", .Privileges = ""});
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->Privileges, "all");
  ASSERT_TRUE(dbGrant(ctx, {.Name = "abc_shop", .User = "abc_app", .Account = "abc", .Privileges = "readonly"}));
  for (const char* host : {"localhost", "10.0.0.%"}) {
    std::string g = Grants("abc_app", host);
    EXPECT_NE(g.find("GRANT SELECT, SHOW VIEW ON `abc_shop`.*"), std::string::npos) << host << "\n" << g;
    EXPECT_EQ(g.find("ALL PRIVILEGES"), std::string::npos) << host << "\n" << g;
  }
  EXPECT_EQ(logs.back(), "granted readonly on abc_shop to abc_app");
  EXPECT_TRUE(e->As("abc_app", app.Password, "SELECT COUNT(*) FROM information_schema.tables"));
  EXPECT_FALSE(e->As("abc_app", app.Password, "CREATE TABLE abc_shop.t (i INT)"));

  auto users = dbUserList(ctx, {.Account = "abc"});
  ASSERT_TRUE(users) << users.error().Message();
  ASSERT_EQ(users->size(), 2u) << users->Text();
  EXPECT_EQ((*users)[0].User, "abc_app");
  EXPECT_EQ((*users)[0].Grants, (std::vector<DBGrant>{{"abc_shop", "abc_app", "readonly"}}));
  EXPECT_EQ((*users)[1].User, "abc_shop");
  EXPECT_EQ((*users)[1].Grants, (std::vector<DBGrant>{{"abc_shop", "abc_shop", "all"}}));
  auto ab = dbUserList(ctx, {.Account = "ab"});
  ASSERT_TRUE(ab);
  ASSERT_EQ(ab->size(), 1u);
  EXPECT_EQ((*ab)[0].User, "ab_x");
  EXPECT_EQ((*ab)[0].Grants.size(), 0u);
  auto everyone = dbUserList(ctx, {});
  ASSERT_TRUE(everyone);
  std::vector<std::string> names;
  for (const DBUserView& v : *everyone) names.push_back(v.User);
  EXPECT_EQ(names, (std::vector<std::string>{"ab_x", "abc_app", "abc_shop"}));

  auto grants = dbGrantList(ctx, {.Name = "abc_shop", .Account = "abc"});
  ASSERT_TRUE(grants);
  EXPECT_EQ(grants->size(), 2u);
  auto none = dbGrantList(ctx, {.Name = "abc_none", .Account = "abc"});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Text(), "no grants");

  auto revoked = dbRevoke(ctx, {.Name = "abc_shop", .User = "abc_app", .Account = "abc"});
  ASSERT_TRUE(revoked) << revoked.error().Message();
  EXPECT_EQ(revoked->Privileges, "none");
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM mysql.db WHERE user='abc_app'"), "0");
  EXPECT_TRUE(dbRevoke(ctx, {.Name = "abc_shop", .User = "abc_app", .Account = "abc"}));  // nothing left: fine

  auto wrong = dbUserRemove(ctx, {.Name = "abc_app", .Account = "ab"});
  EXPECT_EQ(code(wrong.error()), "account_mismatch/name");
  auto removed = dbUserRemove(ctx, {.Name = "abc_app", .Account = "abc"});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM mysql.user WHERE user='abc_app'"), "0");
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name='abc_shop'"), "1");
  auto again = dbUserRemove(ctx, {.Name = "abc_app", .Account = "abc"});
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), state::ErrNotFound));

  auto missingDB = dbGrant(ctx, {.Name = "abc_nope", .User = "abc_shop", .Account = "abc"});
  ASSERT_FALSE(missingDB);
  EXPECT_EQ(missingDB.error().Message(), "database \"abc_nope\" does not exist");
  auto missingUser = dbGrant(ctx, {.Name = "abc_shop", .User = "abc_nope", .Account = "abc"});
  ASSERT_FALSE(missingUser);
  EXPECT_EQ(missingUser.error().Message(), "database user \"abc_nope\" does not exist");
}

// ---- peers -------------------------------------------------------------------------

TEST_F(DBEngine, NewLoginsReachThePeers) {
  Node("database:\n  peers:\n    - node: web2.example\n      addresses: [10.9.0.2, 10.9.0.3]\n");
  DBCredentials c = Add("abc", "shop");
  EXPECT_EQ(c.RemoteHost, "n1.example");
  EXPECT_EQ(e->Rows("SELECT host FROM mysql.user WHERE user='abc_shop' ORDER BY host"),
            (Table{{"10.9.0.2"}, {"10.9.0.3"}, {"localhost"}}));
  EXPECT_EQ(e->Value("SELECT COUNT(DISTINCT authentication_string) FROM mysql.user WHERE user='abc_shop'"), "1");
  EXPECT_NE(Grants("abc_shop", "10.9.0.2").find("GRANT ALL PRIVILEGES ON `abc_shop`.*"), std::string::npos);
  EXPECT_EQ(logs.back(), "abc_shop may connect from this server's 2 peer address(es)");
  EXPECT_TRUE(warnings.empty()) << warnings[0];
  DBCredentials u = AddUser("abc", "app");
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM mysql.user WHERE user='abc_app'"), "3");
  ASSERT_TRUE(dbGrant(ctx, {.Name = "abc_shop", .User = "abc_app", .Account = "abc", .Privileges = "readonly"}));
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM mysql.db WHERE user='abc_app' AND db='abc_shop'"), "3");
  ASSERT_FALSE(dbDropAllFor("abc"));
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM mysql.user WHERE user LIKE 'abc%'"), "0");
}

// ---- SQL literals in both modes ------------------------------------------------------

TEST_F(DBEngine, LiteralsHoldInBothSQLModes) {
  e->Exec("CREATE DATABASE victim;");
  const std::string host = "q'b\\%h";
  const std::string attack = "x\\'; DROP DATABASE victim; -- ";
  for (const std::string mode : {"", "NO_BACKSLASH_ESCAPES"}) {
    std::string set = "SET SESSION sql_mode=" + sqlStr(mode) + ";";
    ASSERT_FALSE(mysqlExec(set + "CREATE USER 'abc_q'@" + sqlStr(host) + ";")) << mode;
    // The engine stores one row: in the default mode exactly the value given,
    // with NO_BACKSLASH_ESCAPES the backslash doubled (a backslash is an
    // ordinary character there); the same literal finds it again to drop it.
    EXPECT_EQ(e->Rows("SELECT host FROM mysql.user WHERE user='abc_q'"), (Table{{mode.empty() ? "q'b\\\\%h" : "q'b\\\\\\\\%h"}}))
        << mode;  // -B output escapes a backslash as two
    ASSERT_FALSE(mysqlExec(set + "DROP USER 'abc_q'@" + sqlStr(host) + ";")) << mode;
    EXPECT_FALSE(mysqlExec(set + "CREATE USER 'abc_a'@'localhost' IDENTIFIED BY " + sqlStr(attack) + ";")) << mode;
    EXPECT_EQ(e->Value("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name='victim'"), "1") << mode;
    e->Exec("DROP USER 'abc_a'@'localhost';");
  }
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM mysql.user WHERE user IN ('abc_q', 'abc_a')"), "0");
}

// ---- what `ps` shows -------------------------------------------------------------------

// A wrapper in front of the real client records the argument list every run
// was given, exactly what `ps` would show, and runs the real client.
TEST_F(DBEngine, NoPasswordInAnyArgumentList) {
  auto real = sys::LookPath("mysql");
  ASSERT_TRUE(real);
  sys::StandIns wrap;
  wrap.Add("mysql", "printf '%s\\n' \"$*\" >>\"$LOG\"\nexec " + *real + " \"$@\"");
  DBCredentials made = Add("abc", "shop");
  DBCredentials supplied = Add("abc", "blog", "", "a-supplied-password");
  auto user = dbUserAdd(ctx, {"abc", "app", "another-supplied-one"});
  ASSERT_TRUE(user);
  auto changed = dbPasswd(ctx, {.Name = "abc_shop"});
  ASSERT_TRUE(changed);
  std::string args = wrap.Calls();
  EXPECT_NE(args.find("CREATE DATABASE `abc_shop`"), std::string::npos) << args;
  for (const std::string& secret : {made.Password, std::string("a-supplied-password"),
                                    std::string("another-supplied-one"), changed->Password})
    EXPECT_EQ(args.find(secret), std::string::npos) << secret << " in\n" << args;
  EXPECT_TRUE(e->As("abc_blog", "a-supplied-password", "SELECT 1"));
  EXPECT_TRUE(e->As("abc_app", "another-supplied-one", "SELECT 1"));
}

}  // namespace
}  // namespace kelvra::db
