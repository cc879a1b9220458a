// The customer database operations against the real MariaDB server of the
// daemon test bed, started by systemd there once for this executable. The
// code under test runs here, in the test process; its `mysql` is a bridge on
// the front of PATH that runs the bed's own client inside the bed
// (nsenter into all its namespaces), with the same arguments, standard input
// and environment, so the argument lists, the root login over the local
// socket and MYSQL_PWD are exactly what the shipped program uses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.hpp"
#include "base/paths.hpp"
#include "db/client.hpp"
#include "db/db.hpp"
#include "db/db_users.hpp"
#include "db/detail.hpp"
#include "db/export.hpp"
#include "db/hosts.hpp"
#include "db/limits.hpp"
#include "db/maint.hpp"
#include "lifecycle/reconcile.hpp"
#include "dbserver/dbdump.hpp"
#include "dbserver/sqlquote.hpp"
#include "opreg/failure.hpp"
#include "state/errors.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/bed.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::db {
namespace {

using dbserver::sqlStr;
using Table = std::vector<std::vector<std::string>>;

// The export's dump filter is this program started again with its word, as
// kelvctl is: served here before any test runs.
const bool servedAsDumpFilter = [] {
  // A static initializer gets no argv, so the arguments are read from /proc, where each ends in a
  // NUL byte.
  const std::string cmdline = testing::ReadFile("/proc/self/cmdline");
  std::vector<std::string> args;
  for (size_t at = 0; at < cmdline.size();) {
    // "prog", "word" and "x", each followed by a NUL, become three arguments, and two NULs in a
    // row keep an empty argument. Without a closing NUL the rest is the last argument and the loop
    // stops.
    const size_t nul = cmdline.find('\0', at);
    args.push_back(cmdline.substr(at, nul - at));
    if (nul == std::string::npos) break;
    at = nul + 1;
  }
  // An ordinary test run leaves here, and the tests start as usual.
  if (args.size() < 2 || args[1] != kDumpFilterWord) return false;
  // RunDumpFilter gets the arguments after the word. Both outcomes end in _exit, so no test runs
  // in the filter process and no static destructor is called; its standard output carries nothing
  // from the test framework.
  if (base::Error err = RunDumpFilter({args.begin() + 2, args.end()})) {
    const std::string line = "kelvctl: " + err.Message() + "\n";
    (void)!::write(2, line.data(), line.size());
    ::_exit(1);
  }
  ::_exit(0);
}();

// ---- the server ------------------------------------------------------------------

class Engine {
 public:
  // The shared server, started on first use; nullptr when it did not start.
  static Engine* Shared() {
    // The function static makes Start run once per process. A failed start is kept as well: later
    // tests get nullptr at once and don't wait for the server again.
    static std::unique_ptr<Engine> e = Start();
    return e.get();
  }
  static std::string& Why() {
    // Start writes the reason here before it returns nullptr, and SetUp prints it.
    static std::string why;
    return why;
  }
  testing::Bed& bed() { return testing::Bed::Shared(); }

  // A failed query marks the test as failed and gives an empty table, so callers that index into
  // rows must expect none. Fields are as the client prints them, with a backslash escaped; callers
  // that need the real name unescape it.
  Table Rows(const std::string& sql) {
    auto r = mysqlRows(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    return r ? *r : Table{};
  }
  // Returns the whole output as one string: two columns come back with a tab between them, and a
  // count as its digits.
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
  // `tcp` connects over TCP to 127.0.0.2 (from that address) instead.
  base::Result<std::string> As(const std::string& user, const std::string& password, const std::string& sql,
                               bool tcp = false) {
    // -N leaves out column names and -B separates fields with tabs, so the output holds just data.
    // The password travels in the environment that mysqlEnv builds, not among these arguments.
    sys::Command c{.program = "mysql", .args = {"--protocol=socket", "-u", user, "-N", "-B", "-e", sql}};
    if (tcp) c.args = {"--protocol=tcp", "-h", "127.0.0.2", "-u", user, "-N", "-B", "-e", sql};
    c.env = mysqlEnv(password);
    c.out = sys::Stream::Capture;
    c.err = sys::Stream::Capture;
    sys::Completed done = sys::Execute(c);
    // A refused login or statement comes back as an error with the client's message, so tests can
    // expect failure from this method, unlike from Rows, Value and Exec.
    if (done.err) return base::Fail(base::Errorf("%v: %s", done.err, done.errout));
    return std::string(base::ascii::TrimSpace(done.out));
  }
  // Drops every database and login that is not the server's own.
  void Wipe() {
    // All drops go into one batch. Names are unescaped from the client's output and then quoted
    // again as SQL, so a database or host holding a backslash from an earlier test is removed too.
    std::string sql;
    for (const auto& r : Rows("SELECT schema_name FROM information_schema.schemata"))
      if (r[0] != "mysql" && r[0] != "information_schema" && r[0] != "performance_schema" && r[0] != "sys")
        sql += "DROP DATABASE " + dbserver::sqlIdent(dbserver::unescapeField(r[0])) + ";";
    for (const auto& r : Rows("SELECT user, host FROM mysql.user WHERE user NOT IN ('root', 'mariadb.sys', 'mysql', '')"))
      sql += "DROP USER " + sqlStr(dbserver::unescapeField(r[0])) + "@" + sqlStr(dbserver::unescapeField(r[1])) + ";";
    // The global mode is put back here as well, so a test that changed it and stopped early
    // doesn't leak it into the next. It also means the batch is never empty.
    Exec(sql + "SET GLOBAL sql_mode=DEFAULT; FLUSH PRIVILEGES;");
  }

 private:
  // The order matters: settings and route have to exist before the server starts, and the bridges
  // and PATH before the first query, since mysqlQuery finds its client through PATH.
  static std::unique_ptr<Engine> Start() {
    auto e = std::unique_ptr<Engine>(new Engine());
    testing::Bed& bed = e->bed();
    // TCP on every address of the bed's private network, for access hosts;
    // no name resolution, so a row's host is matched as written.
    bed.WriteFile("/etc/mysql/mariadb.conf.d/99-kelvra-test.cnf",
                  "[mysqld]\nbind-address = 0.0.0.0\nskip-name-resolve\n");
    // Connections to 127.0.0.2 come from 127.0.0.2 (not 127.0.0.1), so an
    // access host of that address is what the server matches.
    testing::BedResult route =
        bed.Exec({"ip", "route", "add", "local", "127.0.0.2/32", "dev", "lo", "src", "127.0.0.2", "table", "local"});
    if (route.status != 0) {
      Why() = "no route for 127.0.0.2 in the test bed: " + route.err;
      return nullptr;
    }
    testing::BedResult up = bed.Exec({"systemctl", "start", "mariadb.service"});
    if (up.status != 0) {
      Why() = "mariadb did not start in the test bed: " + up.err + bed.Diagnose("mariadb.service");
      return nullptr;
    }
    // The client, the dump program and systemctl (asked whether the engine
    // runs), from the bed. The dump program is run without a fork of
    // nsenter's (it needs the bed's socket, not its process numbers), so a
    // bound that ends the program the node started ends the dump itself.
    for (const char* tool : {"/usr/bin/mysql", "/usr/bin/mariadb-dump", "/usr/bin/systemctl"}) {
      // The name from the last slash on is put after the temporary directory, so "/usr/bin/mysql"
      // gives "<bin_>/mysql".
      std::string bridge = e->bin_.path() + std::string(tool).substr(std::string(tool).rfind('/'));
      const std::string fork = std::string(tool) == "/usr/bin/mariadb-dump" ? " -F" : "";
      // The script replaces its shell with nsenter and hands on the arguments unchanged through
      // "$@". For the dump program -F is added, which keeps nsenter from forking, so the process
      // that was started becomes the dump itself.
      testing::WriteFile(bridge, "#!/bin/sh\nexec nsenter -t " + std::to_string(bed.Leader()) + " -a" + fork + " " +
                                     tool + " \"$@\"\n");
      ::chmod(bridge.c_str(), 0755);
    }
    // The bridges come first, so lookups of these three names end there. The change holds for the
    // rest of the process, and so does the directory, because the shared Engine owns it.
    const char* path = std::getenv("PATH");
    setenv("PATH", (e->bin_.path() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    for (int i = 0; i < 300; i++) {  // at most 30 s
      // The query runs through the bridge, so success shows that both the server and the way to it
      // work.
      if (mysqlQuery("SELECT 1;")) return e;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Why() = "mariadb does not answer in the test bed: " + bed.Diagnose("mariadb.service");
    return nullptr;
  }

  // Must live as long as PATH names it; once the directory is removed, mysql would be looked up
  // elsewhere.
  testing::TempDir bin_;  // the bridge
};

// Gives "Code/Field" of an opreg::Failure, such as "account_mismatch/user", and an empty string
// for any other error, so a test can't mistake a plain error for a coded refusal.
std::string code(const base::Error& err) {
  const opreg::Failure* f = base::As<opreg::Failure>(err);
  return f ? f->Code + "/" + f->Field : "";
}

// A node with the db role and a few accounts, over a wiped server.
class DBEngine : public ::testing::Test {
 protected:
  // Every test starts from the same state: no customer databases or logins, a node without limits
  // or peers, and three accounts.
  void SetUp() override {
    e = Engine::Shared();
    // FAIL leaves SetUp, and the framework then skips the test body, so e isn't used while it is
    // null.
    if (!e) FAIL() << Engine::Why();
    e->Wipe();
    Node("");
    // "ab" is the beginning of "abc" on purpose: an operation that matches by prefix without the
    // underscore would touch both accounts.
    for (const char* a : {"abc", "ab", "xyz"})
      testing::WriteFile(paths::At(std::string("/etc/kelvra/accounts/") + a + ".yaml"),
                         std::string("username: ") + a + "\n");
  }
  // Writes the whole file anew, so a second call replaces the limits or peers of the first. extra
  // must be complete top-level YAML.
  void Node(const std::string& extra) {
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: n1.example\nroles: [web, db]\n" + extra);
  }
  // An empty user makes a new login named like the database, and an empty password has one
  // generated. On failure the test is marked as failed and empty credentials come back.
  DBCredentials Add(const std::string& account, const std::string& name, const std::string& user = "",
                    const std::string& password = "") {
    auto r = dbAdd(ctx, {account, name, user, password});
    EXPECT_TRUE(r) << account << "_" << name << ": " << r.error().Message();
    return r ? *r : DBCredentials{};
  }
  // Makes a login without a database. The empty third field leaves the password to be generated.
  DBCredentials AddUser(const std::string& account, const std::string& name) {
    auto r = dbUserAdd(ctx, {account, name, ""});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : DBCredentials{};
  }
  // One grant per line, unescaped. The server writes the database as `abc\_shop`, the client
  // doubles that backslash, and unescapeField takes the doubling back.
  std::string Grants(const std::string& user, const std::string& host = "localhost") {
    std::string all;
    for (const auto& r : e->Rows("SHOW GRANTS FOR " + sqlStr(user) + "@" + sqlStr(host)))
      all += dbserver::unescapeField(r[0]) + "\n";
    return all;
  }

  // Borrowed from the shared Engine, not owned by the fixture.
  Engine* e = nullptr;
  // Gives each test its own root for the configuration files, so what one test writes isn't seen
  // by the next.
  testing::ScopedRoot root;
  std::vector<std::string> logs, warnings;
  // Messages end up in logs and warnings, where tests read them. The lambdas hold this, so ctx
  // must not outlive the fixture.
  opreg::Ctx ctx{.Log = [this](const std::string& l) { logs.push_back(l); },
                 .Warn = [this](const std::string& l) { warnings.push_back(l); }};
};

// ---- databases -------------------------------------------------------------------

TEST_F(DBEngine, AddCreatesDatabaseLoginAndGrant) {
  // The node allows 20 connections and 1000 queries, the account file sets 5 connections and no
  // query limit. The new row must show 5 and 1000: the account's value wins, and what it leaves
  // out comes from the node.
  Node("database:\n  limits:\n    max_user_connections: 20\n    max_queries_per_hour: 1000\n");
  testing::WriteFile(paths::At("/etc/kelvra/accounts/abc.yaml"), "username: abc\nlimits:\n  db_max_user_connections: 5\n");
  DBCredentials c = Add("abc", "shop");
  EXPECT_EQ(c.Database, "abc_shop");
  EXPECT_EQ(c.User, "abc_shop");
  // No password was supplied, so a generated one of 24 characters is returned.
  ASSERT_EQ(c.Password.size(), 24u);
  EXPECT_EQ(e->Value("SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.schemata "
                     "WHERE schema_name='abc_shop'"),
            "utf8mb4\tutf8mb4_unicode_ci");
  EXPECT_EQ(e->Rows("SELECT host, max_user_connections, max_questions FROM mysql.user WHERE user='abc_shop'"),
            (Table{{"localhost", "5", "1000"}}));
  // An underscore in the database name of a GRANT is a wildcard for one character. Without the
  // backslash the login would also have rights on a database such as abcXshop.
  EXPECT_NE(Grants("abc_shop").find("GRANT ALL PRIVILEGES ON `abc\\_shop`.* TO `abc_shop`@`localhost`"),
            std::string::npos)
      << Grants("abc_shop");
  // CURRENT_USER names the row the server matched. Creating a table then shows that the grant
  // works for the login itself and not just on paper.
  auto who = e->As("abc_shop", c.Password, "SELECT CURRENT_USER(); CREATE TABLE abc_shop.t (i INT); SHOW TABLES FROM abc_shop;");
  ASSERT_TRUE(who) << who.error().Message();
  EXPECT_EQ(*who, "abc_shop@localhost\nt");
  EXPECT_FALSE(e->As("abc_shop", "wrong-password", "SELECT 1"));
  // The rights end at her own database, even for a name with the account's prefix.
  EXPECT_FALSE(e->As("abc_shop", c.Password, "CREATE DATABASE abc_other"));

  auto list = dbList();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "abc_shop");
  EXPECT_EQ((*list)[0].Account, "abc");
}

// Her logins, with a database or alone, keep a statement time: no lock a
// statement of hers holds outlasts it.
TEST_F(DBEngine, NewLoginsKeepAStatementTime) {
  Add("abc", "shop");
  AddUser("abc", "app");
  // The escape character is "!" so that the underscore stays literal whatever the server's mode
  // says about backslashes. The limit comes back as decimal text, hence "300.000000".
  EXPECT_EQ(e->Rows("SELECT user, max_statement_time FROM mysql.user WHERE user LIKE 'abc!_%' ESCAPE '!' ORDER BY user"),
            (Table{{"abc_app", "300.000000"}, {"abc_shop", "300.000000"}}));
}

// Her own export is the node's own dump: the event on which the dump
// program loops is written by the node and the export ends; it keeps the
// bound of every dump, past which it is ended and leaves no file behind.
TEST_F(DBEngine, HerLoopingEventEndsHerExportAtItsBound) {
  // The same event is dumped twice: once within the normal bound, where it has to be in the file,
  // and once with a bound of zero, where the dump has to fail.
  Add("abc", "shop");
  ASSERT_FALSE(mysqlExec("CREATE EVENT abc_shop.kbct_loop ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT LENGTH(';;');"));
  testing::TempDir dir;
  // writeDump takes the directory as a descriptor and a bare file name, so the file is made in the
  // directory that was opened.
  const int dirfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  // The test's own user and group are passed for the file.
  auto whole = writeDump("abc_shop", dirfd, "abc_shop.sql", false, true, ::getuid(), ::getgid());
  ASSERT_TRUE(whole) << whole.error().Message();
  // The file must hold the event's text with its ";;" whole. It is removed afterwards, so a file
  // found after the second run could come from that run alone.
  EXPECT_NE(testing::ReadFile(dir.path() + "/abc_shop.sql").find("SELECT LENGTH(';;')"), std::string::npos);
  ::unlink((dir.path() + "/abc_shop.sql").c_str());
  // A time of zero makes the bound pass at once, without a slow dump.
  dbserver::SetDumpBoundsForTesting(dbserver::dumpBounds{.time = base::Duration(0)});
  auto written = writeDump("abc_shop", dirfd, "abc_shop.sql", false, true, ::getuid(), ::getgid());
  // Put back before the first assertion, because an ASSERT that fails leaves the test and later
  // dumps would keep the zero bound.
  dbserver::SetDumpBoundsForTesting(dbserver::dumpBounds{});
  ::close(dirfd);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), "the dump of abc_shop was ended, not done within 0s");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/abc_shop.sql"));
}

TEST_F(DBEngine, AddRollsBackWhenTheLoginExists) {
  // The login is made by hand with a password of its own, so dbAdd meets it when it creates the
  // login for its new database.
  e->Exec("CREATE USER 'abc_dup'@'localhost' IDENTIFIED BY 'something-else';");
  auto r = dbAdd(ctx, {.Account = "abc", .Name = "dup"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("CREATE USER failed"), std::string::npos) << r.error().Message();
  // The failed add leaves no database behind, and a second try with a free name can start afresh.
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name='abc_dup'"), "0");
  // The login that was there keeps its password.
  EXPECT_TRUE(e->As("abc_dup", "something-else", "SELECT 1"));
}

TEST_F(DBEngine, AddOfAnExistingDatabaseDropsNothing) {
  DBCredentials first = Add("abc", "shop");
  // The table is the evidence: a rollback that dropped the database would take it along.
  e->Exec("CREATE TABLE abc_shop.keep (i INT);");
  auto again = dbAdd(ctx, {.Account = "abc", .Name = "shop"});
  // Here the database creation itself fails. Nothing was made by this call, so there is nothing it
  // may undo; database, table and login must be as before.
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Message().find("database exists"), std::string::npos) << again.error().Message();
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='abc_shop'"), "1");
  EXPECT_TRUE(e->As("abc_shop", first.Password, "SELECT 1"));
}

TEST_F(DBEngine, AddGrantsAnExistingLoginAtEveryHost) {
  DBCredentials login = AddUser("abc", "app");
  // The login now has two rows, at localhost and at 10.0.0.%. In the server these are two accounts
  // with separate rights, so a grant at one doesn't reach the other.
  e->Exec("CREATE USER 'abc_app'@'10.0.0.%' IDENTIFIED BY 'x-password';");
  DBCredentials c = Add("abc", "blog", "abc_app");
  EXPECT_EQ(c.Database, "abc_blog");
  EXPECT_EQ(c.User, "abc_app");
  // The login has its password already, so none is made or returned, and the text says so.
  EXPECT_EQ(c.Password, "");
  EXPECT_EQ(c.Text(), "[kelvra] database created\n  database: abc_blog\n  user:     abc_app\n  host:     localhost\n"
                      "  (no password was made here; abc_app has one already)");
  // grantsOnDB gives the condition that finds the grants on one database. Both hosts must be
  // there.
  EXPECT_EQ(e->Rows("SELECT host FROM mysql.db WHERE " + grantsOnDB("abc_blog") + " AND user='abc_app' ORDER BY host"),
            (Table{{"10.0.0.%"}, {"localhost"}}));
  // Naming an existing login means no second one is made with the database's name.
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM mysql.user WHERE user='abc_blog'"), "0");
  EXPECT_TRUE(e->As("abc_app", login.Password, "CREATE TABLE abc_blog.t (i INT)"));

  // A login of another account, a missing one, and a password besides a login.
  EXPECT_EQ(code(dbAdd(ctx, {"ab", "x", "abc_app", ""}).error()), "account_mismatch/user");
  // The error must be recognisable as state::ErrNotFound, beside its readable message.
  auto missing = dbAdd(ctx, {"abc", "y", "abc_nope", ""});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), state::ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "database user \"abc_nope\" does not exist");
  // A password given together with an existing login is refused, since it would otherwise either
  // be ignored or change that login.
  EXPECT_EQ(code(dbAdd(ctx, {"abc", "z", "abc_app", "0123456789"}).error()), "invalid_parameter/password");
  // None of the three refused calls may leave a database behind.
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name IN ('ab_x','abc_y','abc_z')"),
            "0");
}

TEST_F(DBEngine, SuppliedPasswordIsUsedAndNotRepeated) {
  // "exactly10!" has ten characters, the shortest length accepted; "nine-char" has nine and is
  // refused. A password the caller supplied isn't sent back.
  DBCredentials c = Add("abc", "shop", "", "exactly10!");
  EXPECT_EQ(c.Password, "");
  EXPECT_TRUE(e->As("abc_shop", "exactly10!", "SELECT 1"));
  EXPECT_EQ(code(dbAdd(ctx, {"abc", "short", "", "nine-char"}).error()), "password_too_short/password");
  // The refused password left no database either.
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name='abc_short'"), "0");
}

TEST_F(DBEngine, PasswdChangesEveryHost) {
  DBCredentials c = Add("abc", "shop");
  // A second row of the login with another password, so the change has to reach more than
  // localhost.
  e->Exec("CREATE USER 'abc_shop'@'127.0.0.1' IDENTIFIED BY 'old';");
  auto r = dbPasswd(ctx, {.Name = "abc_shop"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Database, "abc_shop");
  // With no password given a new one is made. The old one must stop working as well as the new one
  // start.
  EXPECT_NE(r->Password, c.Password);
  EXPECT_TRUE(e->As("abc_shop", r->Password, "SELECT 1"));
  EXPECT_FALSE(e->As("abc_shop", c.Password, "SELECT 1"));
  EXPECT_EQ(e->Value("SELECT COUNT(DISTINCT authentication_string) FROM mysql.user WHERE user='abc_shop'"), "1");

  // This login has no localhost row. The operation treats such a login as not existing, although
  // the server has a row for it.
  e->Exec("CREATE USER 'abc_far'@'10.0.0.1' IDENTIFIED BY 'far-password';");
  auto far = dbPasswd(ctx, {.Name = "abc_far"});
  ASSERT_FALSE(far);
  EXPECT_TRUE(base::Is(far.error(), state::ErrNotFound));
  EXPECT_EQ(far.error().Message(), "database user \"abc_far\" does not exist");
}

TEST_F(DBEngine, RemoveTakesDatabaseLoginAndOtherGrants) {
  Add("abc", "shop");
  DBCredentials other = AddUser("abc", "app");
  // Gives another login rights on the database, so that the removal has something to clear beyond
  // its own login.
  ASSERT_TRUE(dbGrant(ctx, {.Name = "abc_shop", .User = "abc_app", .Account = "abc", .Privileges = "readonly"}));
  // Puts a cached measurement in place, which has to go together with the database.
  testing::WriteFile(*dbDetailPath("abc_shop"), "{}");
  auto r = dbRemove(ctx, {.Name = "abc_shop"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Name, "abc_shop");
  EXPECT_EQ(r->Account, "abc");
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name='abc_shop'"), "0");
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM mysql.user WHERE user='abc_shop'"), "0");
  // DROP DATABASE in MariaDB leaves rights on that name in mysql.db, and a later database of the
  // same name would inherit them. The removal therefore has to take back the grant of abc_app too.
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM mysql.db WHERE " + grantsOnDB("abc_shop")), "0");
  // An empty read means the cached file is gone or holds nothing.
  EXPECT_EQ(testing::ReadFile(*dbDetailPath("abc_shop")), "");
  EXPECT_TRUE(e->As("abc_app", other.Password, "SELECT 1"));  // the other login stays

  // Removing a database that isn't there succeeds, so a removal can be repeated. The account is
  // still told from the name's part before the underscore.
  auto gone = dbRemove(ctx, {.Name = "abc_never"});
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(gone->Account, "abc");
}

TEST_F(DBEngine, ListLeavesTheEngineAndNodeSchemasOut) {
  // The three kelvra_ databases belong to the node and must not be listed. "scratch" has no
  // account prefix and is listed with an empty account.
  e->Exec("CREATE DATABASE kelvra_mail; CREATE DATABASE kelvra_dns; CREATE DATABASE kelvra_roundcube; "
          "CREATE DATABASE scratch; CREATE DATABASE abc_big; CREATE TABLE abc_big.t (b LONGBLOB) ENGINE=MyISAM;"
          "INSERT INTO abc_big.t VALUES (REPEAT('x', 3000000));");
  auto list = dbList();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u) << list->Text();
  EXPECT_EQ((*list)[0].Name, "abc_big");
  // Three million bytes are about 2.86 MiB, so the size is at least 2 whichever way it is rounded.
  EXPECT_GE((*list)[0].SizeMB, 2);
  EXPECT_EQ((*list)[1].Name, "scratch");
  EXPECT_EQ((*list)[1].Account, "");
  EXPECT_EQ((*list)[1].SizeMB, 0);
}

// ---- one account's removal ---------------------------------------------------------

TEST_F(DBEngine, DropAllForClearsExactlyOneAccount) {
  // Account ab gets two databases with their logins and one login without a database; abc gets the
  // same kinds and has to keep them.
  Add("ab", "x");
  Add("ab", "y");
  AddUser("ab", "only");
  Add("abc", "x");
  AddUser("abc", "app");
  // The name abx_z would match the pattern "ab_%" if its underscore were a wildcard, so it shows
  // whether the account name is matched literally. The second host shows that all rows of a login
  // are dropped.
  e->Exec("CREATE USER 'ab_x'@'10.0.0.2' IDENTIFIED BY 'second-host'; CREATE DATABASE abx_z;");
  testing::WriteFile(*dbDetailPath("ab_x"), "{}");
  ASSERT_FALSE(dbDropAllFor("ab"));
  EXPECT_EQ(e->Rows("SELECT schema_name FROM information_schema.schemata WHERE schema_name LIKE 'ab%' ORDER BY 1"),
            (Table{{"abc_x"}, {"abx_z"}}));
  EXPECT_EQ(e->Rows("SELECT user FROM mysql.user WHERE user LIKE 'ab%' ORDER BY 1"), (Table{{"abc_app"}, {"abc_x"}}));
  EXPECT_EQ(testing::ReadFile(*dbDetailPath("ab_x")), "");
  // The second call finds nothing to do and must not fail, so a removal that was cut short can
  // simply be run again.
  ASSERT_FALSE(dbDropAllFor("ab"));  // again: nothing left, no error
}

// Names and hosts holding a backslash (made outside this system) are read
// back as stored, so the drops find them.
TEST_F(DBEngine, BackslashesInNamesAndHosts) {
  Add("ab", "x");
  // Two layers of escaping apply: "a\\\\b" in this source is 'a\\b' in SQL, which is the host a\b.
  // The client prints it doubled again, so a drop built from the printed text without unescaping
  // would miss the row.
  e->Exec("CREATE USER 'ab_x'@'a\\\\b'; CREATE DATABASE `ab_\\y`; CREATE USER 'ab_z'@'localhost';"
          "CREATE USER 'ab_z'@'c\\\\d'; GRANT SELECT ON `ab_x`.* TO 'ab_z'@'localhost';"
          "GRANT SELECT ON `ab_x`.* TO 'ab_z'@'c\\\\d';");
  // Checks the setup first: if the host had been stored differently, the later counts of 0 would
  // prove nothing.
  ASSERT_EQ(e->Value("SELECT COUNT(*) FROM mysql.user WHERE host='a\\\\b'"), "1");
  auto removed = dbRemove(ctx, {.Name = "ab_x"});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM mysql.user WHERE user='ab_x'"), "0");
  // This grant was given with a plain underscore and is stored as ab_x without a backslash, so the
  // removal has to find that spelling too.
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM mysql.db WHERE db='ab_x'"), "0");
  // Takes the rest: the database with a backslash in its name and both rows of ab_z.
  ASSERT_FALSE(dbDropAllFor("ab"));
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name LIKE 'ab\\_%'"), "0");
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM mysql.user WHERE user LIKE 'ab\\_%'"), "0");
}

// With NO_BACKSLASH_ESCAPES in the server's own mode (every session takes it
// over), the account pattern still means "<account>_" and nothing else.
TEST_F(DBEngine, DropAllForUnderNoBackslashEscapes) {
  // The account to clear and the one whose name merely begins the same way.
  Add("ab", "x");
  Add("abc", "x");
  // A database whose name holds a backslash before the underscore, and a
  // login with a wildcard in its name: neither is the account's.
  e->Exec("CREATE DATABASE `ab\\_q`; CREATE DATABASE abxy; CREATE USER 'ab%x'@'localhost';");
  // Each client run is a new session and takes over the global mode, so from here on the
  // operations under test see a backslash as an ordinary character. A pattern escaped with one
  // would then no longer mean a literal underscore.
  e->Exec("SET GLOBAL sql_mode=CONCAT(@@GLOBAL.sql_mode, ',NO_BACKSLASH_ESCAPES');");
  ASSERT_FALSE(dbDropAllFor("ab"));
  // Put back before the checks, which are written for the default mode.
  e->Exec("SET GLOBAL sql_mode=DEFAULT;");
  // BINARY sorts by byte value: the backslash comes before "c", and "c" before "x". The expected
  // four backslashes are two in the client's output and one in the name.
  EXPECT_EQ(e->Rows("SELECT schema_name FROM information_schema.schemata WHERE schema_name LIKE 'ab%' ORDER BY "
                    "BINARY schema_name"),
            (Table{{"ab\\\\_q"}, {"abc_x"}, {"abxy"}}));
  // Of the logins, ab_x is gone. The one with a percent sign in its name stays, although that sign
  // is a wildcard in patterns.
  EXPECT_EQ(e->Rows("SELECT user FROM mysql.user WHERE user LIKE 'ab%' ORDER BY BINARY user"),
            (Table{{"ab%x"}, {"abc_x"}}));
}

// ---- logins and grants -------------------------------------------------------------

TEST_F(DBEngine, UsersAndGrants) {
  Add("abc", "shop");
  // A login of its own has no database and, as the next count shows, no rights on any until
  // dbGrant gives them.
  DBCredentials app = AddUser("abc", "app");
  EXPECT_EQ(app.Database, "");
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM mysql.db WHERE user='abc_app'"), "0");
  auto dup = dbUserAdd(ctx, {"abc", "app", ""});
  ASSERT_FALSE(dup);
  EXPECT_EQ(code(dup.error()), "db_user_exists/name");
  EXPECT_EQ(dup.error().Message(), "database user abc_app already exists");
  // A second host for abc_app, and four logins that must not appear in listings: those of the
  // node's own services, the account's abc_pma, and one without an underscore, which belongs to no
  // account.
  e->Exec("CREATE USER 'abc_app'@'10.0.0.%' IDENTIFIED BY 'x';"
          "CREATE USER 'kelvra_mail'@'localhost'; CREATE USER 'kvr_sso_abc'@'localhost'; CREATE USER 'abc_pma'@'localhost';"
          "CREATE USER 'nounderscore'@'localhost';");
  AddUser("ab", "x");

  // Empty privileges mean all, and the answer spells that out.
  auto all = dbGrant(ctx, {.Name = "abc_shop", .User = "abc_app", .Account = "abc", .Privileges = ""});
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->Privileges, "all");
  // The new level replaces the old one. GRANT by itself adds rights, so the earlier ones have to
  // be revoked first.
  ASSERT_TRUE(dbGrant(ctx, {.Name = "abc_shop", .User = "abc_app", .Account = "abc", .Privileges = "readonly"}));
  // Both rows must have changed; if one host kept ALL PRIVILEGES, the login could still write from
  // there.
  for (const char* host : {"localhost", "10.0.0.%"}) {
    std::string g = Grants("abc_app", host);
    EXPECT_NE(g.find("GRANT SELECT, SHOW VIEW ON `abc\\_shop`.*"), std::string::npos) << host << "\n" << g;
    EXPECT_EQ(g.find("ALL PRIVILEGES"), std::string::npos) << host << "\n" << g;
  }
  EXPECT_EQ(logs.back(), "granted readonly on abc_shop to abc_app");
  EXPECT_TRUE(e->As("abc_app", app.Password, "SELECT COUNT(*) FROM information_schema.tables"));
  // The read-only level is tried out, not just read from the grant text.
  EXPECT_FALSE(e->As("abc_app", app.Password, "CREATE TABLE abc_shop.t (i INT)"));

  // The two rows of abc_app show as one user with one grant, because the list goes by login name
  // and not by host.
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
  // The list for ab holds its own login and none of abc's, although "ab" begins both names.
  EXPECT_EQ((*ab)[0].User, "ab_x");
  EXPECT_EQ((*ab)[0].Grants.size(), 0u);
  // Without an account the list covers all accounts but still leaves the four special logins out.
  auto everyone = dbUserList(ctx, {});
  ASSERT_TRUE(everyone);
  std::vector<std::string> names;
  for (const DBUserView& v : *everyone) names.push_back(v.User);
  EXPECT_EQ(names, (std::vector<std::string>{"ab_x", "abc_app", "abc_shop"}));

  auto grants = dbGrantList(ctx, {.Name = "abc_shop", .Account = "abc"});
  ASSERT_TRUE(grants);
  EXPECT_EQ(grants->size(), 2u);
  // A database that doesn't exist has no grants; this is an empty answer and not an error.
  auto none = dbGrantList(ctx, {.Name = "abc_none", .Account = "abc"});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Text(), "no grants");

  auto revoked = dbRevoke(ctx, {.Name = "abc_shop", .User = "abc_app", .Account = "abc"});
  ASSERT_TRUE(revoked) << revoked.error().Message();
  // After a revoke the answer reads "none", and repeating it succeeds because the wanted state is
  // already there.
  EXPECT_EQ(revoked->Privileges, "none");
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM mysql.db WHERE user='abc_app'"), "0");
  EXPECT_TRUE(dbRevoke(ctx, {.Name = "abc_shop", .User = "abc_app", .Account = "abc"}));  // nothing left: fine

  // The account given must own the login, so ab can't remove what belongs to abc.
  auto wrong = dbUserRemove(ctx, {.Name = "abc_app", .Account = "ab"});
  EXPECT_EQ(code(wrong.error()), "account_mismatch/name");
  auto removed = dbUserRemove(ctx, {.Name = "abc_app", .Account = "abc"});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM mysql.user WHERE user='abc_app'"), "0");
  // Removing a login leaves the databases it could use.
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name='abc_shop'"), "1");
  auto again = dbUserRemove(ctx, {.Name = "abc_app", .Account = "abc"});
  ASSERT_FALSE(again);
  // Unlike the removal of a database or a revoke, removing a login that is gone reports not found.
  EXPECT_TRUE(base::Is(again.error(), state::ErrNotFound));

  // Database and login are each checked before the grant, so the error names the one that is
  // missing.
  auto missingDB = dbGrant(ctx, {.Name = "abc_nope", .User = "abc_shop", .Account = "abc"});
  ASSERT_FALSE(missingDB);
  EXPECT_EQ(missingDB.error().Message(), "database \"abc_nope\" does not exist");
  auto missingUser = dbGrant(ctx, {.Name = "abc_shop", .User = "abc_nope", .Account = "abc"});
  ASSERT_FALSE(missingUser);
  EXPECT_EQ(missingUser.error().Message(), "database user \"abc_nope\" does not exist");
}

// ---- peers -------------------------------------------------------------------------

TEST_F(DBEngine, NewLoginsReachThePeers) {
  // One peer node with two addresses, so each login should get three rows: localhost and one per
  // address.
  Node("database:\n  peers:\n    - node: web2.example\n      addresses: [10.9.0.2, 10.9.0.3]\n");
  DBCredentials c = Add("abc", "shop");
  // Programs on a peer need a host name to connect to; the node's own hostname is handed out for
  // that.
  EXPECT_EQ(c.RemoteHost, "n1.example");
  EXPECT_EQ(e->Rows("SELECT host FROM mysql.user WHERE user='abc_shop' ORDER BY host"),
            (Table{{"10.9.0.2"}, {"10.9.0.3"}, {"localhost"}}));
  // All three rows have one stored value, so the one password returned works from each of them.
  EXPECT_EQ(e->Value("SELECT COUNT(DISTINCT authentication_string) FROM mysql.user WHERE user='abc_shop'"), "1");
  EXPECT_NE(Grants("abc_shop", "10.9.0.2").find("GRANT ALL PRIVILEGES ON `abc\\_shop`.*"), std::string::npos);
  EXPECT_EQ(logs.back(), "abc_shop may connect from this server's 2 peer address(es)");
  EXPECT_TRUE(warnings.empty()) << warnings[0];
  DBCredentials u = AddUser("abc", "app");
  // A login made without a database gets the same three rows.
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM mysql.user WHERE user='abc_app'"), "3");
  ASSERT_TRUE(dbGrant(ctx, {.Name = "abc_shop", .User = "abc_app", .Account = "abc", .Privileges = "readonly"}));
  // A grant given later has to reach the peer rows as well, or the login would have rights here
  // and none from the peer.
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM mysql.db WHERE user='abc_app' AND " + grantsOnDB("abc_shop")), "3");
  // Clearing the account takes the peer rows along with the localhost ones.
  ASSERT_FALSE(dbDropAllFor("abc"));
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM mysql.user WHERE user LIKE 'abc%'"), "0");
}

// ---- SQL literals in both modes ------------------------------------------------------

TEST_F(DBEngine, LiteralsHoldInBothSQLModes) {
  e->Exec("CREATE DATABASE victim;");
  // The host holds a quote, a backslash and a percent sign. It is used in both modes and has to
  // name the same row when created and when dropped.
  const std::string host = "q'b\\%h";
  // Begins with a backslash and a quote. If quoting just doubled the quote, the default mode would
  // read \' as an escaped quote, let the next one end the string and run the DROP that follows.
  const std::string attack = "x\\'; DROP DATABASE victim; -- ";
  for (const std::string mode : {"", "NO_BACKSLASH_ESCAPES"}) {
    // The mode is set in the same batch as the statement, because each call is a session of its
    // own and a mode set in an earlier call would be gone.
    std::string set = "SET SESSION sql_mode=" + sqlStr(mode) + ";";
    // An ASSERT, since without this row the comparison and the drop after it would have nothing to
    // work on.
    ASSERT_FALSE(mysqlExec(set + "CREATE USER 'abc_q'@" + sqlStr(host) + ";")) << mode;
    // The engine stores one row: in the default mode exactly the value given,
    // with NO_BACKSLASH_ESCAPES the backslash doubled (a backslash is an
    // ordinary character there); the same literal finds it again to drop it.
    EXPECT_EQ(e->Rows("SELECT host FROM mysql.user WHERE user='abc_q'"), (Table{{mode.empty() ? "q'b\\\\%h" : "q'b\\\\\\\\%h"}}))
        << mode;  // -B output escapes a backslash as two
    ASSERT_FALSE(mysqlExec(set + "DROP USER 'abc_q'@" + sqlStr(host) + ";")) << mode;
    EXPECT_FALSE(mysqlExec(set + "CREATE USER 'abc_a'@'localhost' IDENTIFIED BY " + sqlStr(attack) + ";")) << mode;
    // The database still exists, so the text stayed inside its string. This is checked in each
    // mode, as the two read a backslash differently.
    EXPECT_EQ(e->Value("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name='victim'"), "1") << mode;
    e->Exec("DROP USER 'abc_a'@'localhost';");
  }
  // Both modes found their rows again with the literal that made them.
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM mysql.user WHERE user IN ('abc_q', 'abc_a')"), "0");
}

// ---- what `ps` shows -------------------------------------------------------------------

// A wrapper in front of the real client records the argument list every run
// was given, exactly what `ps` would show, and runs the real client.
TEST_F(DBEngine, NoPasswordInAnyArgumentList) {
  // Looked up before the wrapper is placed; afterwards the same lookup would find the wrapper, and
  // it would start itself without end.
  auto real = sys::LookPath("mysql");
  ASSERT_TRUE(real);
  sys::StandIns wrap;
  // "$*" writes all arguments as one line for searching, while exec passes "$@" on with the
  // arguments still separate, so the real client sees exactly what it was given.
  wrap.Add("mysql", "printf '%s\\n' \"$*\" >>\"$LOG\"\nexec " + *real + " \"$@\"");
  // Covers the four ways a password comes up: generated, supplied with a database, supplied with a
  // login, and changed.
  DBCredentials made = Add("abc", "shop");
  DBCredentials supplied = Add("abc", "blog", "", "a-supplied-password");
  auto user = dbUserAdd(ctx, {"abc", "app", "another-supplied-one"});
  ASSERT_TRUE(user);
  auto changed = dbPasswd(ctx, {.Name = "abc_shop"});
  ASSERT_TRUE(changed);
  std::string args = wrap.Calls();
  // Shows that the wrapper was really used. With an empty record the searches for the passwords
  // would pass without meaning anything.
  EXPECT_NE(args.find("CREATE DATABASE `abc_shop`"), std::string::npos) << args;
  for (const std::string& secret : {made.Password, std::string("a-supplied-password"),
                                    std::string("another-supplied-one"), changed->Password})
    EXPECT_EQ(args.find(secret), std::string::npos) << secret << " in\n" << args;
  // The supplied passwords work, so they did reach the server by another way than the arguments.
  EXPECT_TRUE(e->As("abc_blog", "a-supplied-password", "SELECT 1"));
  EXPECT_TRUE(e->As("abc_app", "another-supplied-one", "SELECT 1"));
}

// ---- access hosts -----------------------------------------------------------------

TEST_F(DBEngine, AccessHosts) {
  // One peer address and an account limit of 7, so that rows of three origins can be told apart:
  // the default, the peer and those added by hand.
  Node("database:\n  peers:\n    - node: web2.example\n      addresses: [10.9.0.2]\n");
  testing::WriteFile(paths::At("/etc/kelvra/accounts/abc.yaml"), "username: abc\nlimits:\n  db_max_user_connections: 7\n");
  DBCredentials c = Add("abc", "shop");  // rows at localhost and at the peer
  // The grant is stored as abc\_x\_y. The list has to show the database's real name, and this
  // SELECT right is also what a new host should get, nothing more.
  e->Exec("CREATE DATABASE `abc_x_y`; GRANT SELECT ON `abc\\_x\\_y`.* TO 'abc_shop'@'localhost';");
  auto list = dbHostList(ctx, {"abc_shop", "abc"});
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->Hosts.size(), 2u);
  // localhost comes first and is marked as the default; the other row is recognised as the peer's
  // by its address.
  EXPECT_TRUE(list->Hosts[0].Default);
  EXPECT_EQ(list->Hosts[0].Databases, (std::vector<std::string>{"abc_shop", "abc_x_y"}));  // the escape undone
  EXPECT_TRUE(list->Hosts[1].Peer);
  EXPECT_TRUE(list->Text().starts_with("ACCESS HOSTS for abc_shop (2 of 30)\n")) << list->Text();

  // The spaces around the host are trimmed, as the host in the list and in the messages shows.
  auto added = dbHostAdd(ctx, {"abc_shop", " 10.0.0.% ", "abc"});
  ASSERT_TRUE(added) << added.error().Message();
  std::vector<std::string> hosts;
  for (const auto& h : added->Hosts) hosts.push_back(h.Host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"localhost", "10.0.0.%", "10.9.0.2"}));
  EXPECT_TRUE(added->Hosts[1].Wildcard);
  EXPECT_EQ(warnings.back(), "warning: 10.0.0.% is a wildcard — abc_shop can now be reached from every address it matches");
  EXPECT_EQ(logs.back(), "abc_shop may now connect from 10.0.0.%");
  warnings.clear();
  ASSERT_TRUE(dbHostAdd(ctx, {"abc_shop", "web_1.example", "abc"}));
  EXPECT_TRUE(warnings.empty());
  // Host names are compared without regard to case, so this is the default host again and no row
  // is added.
  ASSERT_TRUE(dbHostAdd(ctx, {"abc_shop", "LOCALHOST", "abc"}));
  EXPECT_EQ(logs.back(), "abc already reaches abc_shop from localhost");
  ASSERT_TRUE(dbHostAdd(ctx, {"abc_shop", "10.0.0.%", "abc"}));
  EXPECT_EQ(logs.back(), "abc_shop may already connect from 10.0.0.%");
  // localhost, the peer, 10.0.0.% and web_1.example make 4. The two repeated adds reported success
  // and changed nothing.
  EXPECT_EQ(e->Value("SELECT COUNT(*) FROM mysql.user WHERE user='abc_shop'"), "4");

  // The new row connects with the same password and the same rights, and
  // carries the account's connection limit.
  ASSERT_TRUE(dbHostAdd(ctx, {"abc_shop", "127.0.0.2", "abc"}));
  // A limit belongs to a row, not to a login, so it has to be set on the new one separately.
  EXPECT_EQ(e->Value("SELECT max_user_connections FROM mysql.user WHERE user='abc_shop' AND host='127.0.0.2'"), "7");
  auto tcp = e->As("abc_shop", c.Password, "SELECT CURRENT_USER(); CREATE TABLE abc_shop.t (i INT);", true);
  ASSERT_TRUE(tcp) << tcp.error().Message();
  EXPECT_EQ(*tcp, "abc_shop@127.0.0.2");
  EXPECT_FALSE(e->As("abc_shop", c.Password, "CREATE TABLE abc_x_y.t (i INT)", true));  // read-only there
  ASSERT_TRUE(dbHostRemove(ctx, {"abc_shop", "127.0.0.2", "abc"}));
  // After the removal the same connection is refused, since no remaining row matches that address.
  EXPECT_FALSE(e->As("abc_shop", c.Password, "SELECT 1", true));
  // Removing a host that isn't there succeeds and logs the same message; the wanted state is
  // reached either way.
  ASSERT_TRUE(dbHostRemove(ctx, {"abc_shop", "192.0.2.99", "abc"}));  // never there: fine
  EXPECT_EQ(logs.back(), "abc_shop can no longer connect from 192.0.2.99");

  // 30 hosts at most.
  std::string sql;
  for (int i = 1; i <= 26; i++) sql += "CREATE USER 'abc_shop'@'192.0.2." + std::to_string(i) + "';";
  e->Exec(sql);
  auto full = dbHostAdd(ctx, {"abc_shop", "198.51.100.1", "abc"});
  ASSERT_FALSE(full);
  EXPECT_EQ(code(full.error()), "limit_reached/host");
  EXPECT_EQ(full.error().Message(), "abc_shop already has 30 access hosts, which is the maximum; remove one first");
  // One row less makes room, and the host refused before is accepted, so the limit is counted on
  // the rows that exist now.
  ASSERT_TRUE(dbHostRemove(ctx, {"abc_shop", "192.0.2.1", "abc"}));
  EXPECT_TRUE(dbHostAdd(ctx, {"abc_shop", "198.51.100.1", "abc"}));

  // The node's phpMyAdmin login: not listed, but a host can be taken away.
  e->Exec("CREATE USER 'abc_pma'@'localhost'; CREATE USER 'abc_pma'@'10.1.1.1';");
  // The listing refuses this login, while taking a host away from it is allowed.
  EXPECT_EQ(code(dbHostList(ctx, {"abc_pma", "abc"}).error()), "invalid_parameter/name");
  EXPECT_TRUE(dbHostRemove(ctx, {"abc_pma", "10.1.1.1", "abc"}));
  auto none = dbHostList(ctx, {"abc_none", "abc"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "database user \"abc_none\" does not exist");
  // A new host copies password, rights and limits from the localhost row. This login has none, so
  // adding must fail; the message names the missing localhost row.
  e->Exec("CREATE USER 'abc_far'@'10.0.0.1';");
  auto far = dbHostAdd(ctx, {"abc_far", "10.0.0.2", "abc"});
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().Message(), "database user \"abc_far\" does not exist at localhost");
}

// ---- limits ------------------------------------------------------------------------

TEST_F(DBEngine, LimitsReconcileAltersOnlyDriftedRows) {
  // The operations, and the limits pass in the Database slot (where the
  // database server's reconcile runs it last).
  static const bool registered = (registerDBLimits(), lifecycle::SetStep(lifecycle::Step::Database,
                                                                          [](lifecycle::ReconcileInput& in) {
                                                                            // The pass gets the context, node and accounts that
                                                                            // the reconcile has loaded. The function static
                                                                            // around it registers the step once per process.
                                                                            return reconcileDBLimits(in.ctx, in.node,
                                                                                                     in.accounts);
                                                                          }),
                                  testing::FillReconcileSteps(), true);
  (void)registered;
  // An account limit of its own for xyz, so the new default must not replace its connection count.
  testing::WriteFile(paths::At("/etc/kelvra/accounts/xyz.yaml"), "username: xyz\nlimits:\n  db_max_user_connections: 3\n");
  Add("abc", "shop");
  // This row is made by hand and has no limits, like the others at this point.
  e->Exec("CREATE USER 'abc_shop'@'10.0.0.5' IDENTIFIED BY 'x';");
  Add("xyz", "app");
  auto real = sys::LookPath("mysql");
  ASSERT_TRUE(real);
  sys::StandIns wrap;
  wrap.Add("mysql", "printf '%s\\n' \"$*\" >>\"$LOG\"\nexec " + *real + " \"$@\"");
  // Sets the node's default to 20 connections and 1000 queries per hour and applies it to the
  // existing rows at once.
  auto def = dbLimitsDefault(ctx, {20, 1000});
  ASSERT_TRUE(def) << def.error().Message();
  std::string calls = wrap.Calls();
  // Counts how often a text occurs; each search starts one character after the last hit, so it
  // ends when nothing more is found.
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  };
  // One statement per row, because a limit belongs to user and host together.
  EXPECT_EQ(count(calls, "ALTER USER"), 3u) << calls;  // abc_shop at both hosts, xyz_app
  EXPECT_NE(calls.find("ALTER USER 'abc_shop'@'10.0.0.5' WITH MAX_USER_CONNECTIONS 20 MAX_QUERIES_PER_HOUR 1000;"),
            std::string::npos)
      << calls;
  // 3 comes from the account and 1000 from the node: each limit is settled separately.
  EXPECT_NE(calls.find("ALTER USER 'xyz_app'@'localhost' WITH MAX_USER_CONNECTIONS 3 MAX_QUERIES_PER_HOUR 1000;"),
            std::string::npos)
      << calls;
  EXPECT_EQ(e->Rows("SELECT host, max_user_connections, max_questions FROM mysql.user WHERE user='abc_shop' ORDER BY host"),
            (Table{{"10.0.0.5", "20", "1000"}, {"localhost", "20", "1000"}}));
  ASSERT_TRUE(def->Accounts);
  ASSERT_EQ(def->Accounts->size(), 3u);  // ab, abc, xyz
  // The accounts come in the order ab, abc, xyz, so index 1 is abc.
  const DBLimitsAccount& abc = (*def->Accounts)[1];
  ASSERT_EQ(abc.Users.size(), 2u);  // one login, two rows
  EXPECT_TRUE(abc.Users[0].Applied && abc.Users[1].Applied);
  EXPECT_NE(def->Text().find("  (no database users)"), std::string::npos);  // ab has none

  // Read after dbLimitsDefault, so the reconcile below works with the new default.
  auto node = state::LoadNode();
  ASSERT_TRUE(node);
  // The record keeps growing, so its present length marks where the calls of the next step begin.
  size_t before = wrap.Calls().size();
  logs.clear();
  ASSERT_FALSE(lifecycle::reconcile(ctx, *node));
  // The rows already agree with the limits, so a second pass must send no ALTER USER and, as the
  // next check shows, log nothing about limits.
  EXPECT_EQ(count(wrap.Calls().substr(before), "ALTER USER"), 0u) << wrap.Calls().substr(before);
  for (const std::string& l : logs) EXPECT_EQ(l.find("db limits on"), std::string::npos) << l;

  // A statement that fails ends the pass at that account; later ones wait.
  e->Exec("ALTER USER 'xyz_app'@'localhost' WITH MAX_USER_CONNECTIONS 99;");
  // Now one row of abc and one of xyz are off, and the pass reaches abc first.
  e->Exec("ALTER USER 'abc_shop'@'localhost' WITH MAX_USER_CONNECTIONS 99;");
  // The new wrapper fails just the statement for abc_shop, the way the client would, and passes
  // everything else to the real one.
  wrap.Add("mysql", "case \"$*\" in *\"ALTER USER 'abc_shop'\"*) echo 'ERROR 1227: denied' >&2; exit 1;; esac\nexec " +
                        *real + " \"$@\"");
  base::Error err = reconcileDBLimits(ctx, *node, *state::ListAccounts());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("limit abc_shop: ")) << err.Message();
  // Still 99, so the pass stopped at abc's error and didn't go on to xyz.
  EXPECT_EQ(e->Value("SELECT max_user_connections FROM mysql.user WHERE user='xyz_app'"), "99");
}

TEST_F(DBEngine, LimitsShowWithTheEngineStopped) {
  // With the server running the login is listed; this is the comparison for the answer given while
  // it is stopped.
  Add("abc", "shop");
  auto up = dbLimitsShow(ctx, "abc");
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ((*up->Accounts)[0].Users.size(), 1u);
  ASSERT_EQ(e->bed().Exec({"systemctl", "stop", "mariadb.service"}).status, 0);
  // The result is kept and checked after the restart, so that no assertion can leave the test
  // while the server is down.
  auto down = dbLimitsShow(ctx, "");
  // Later tests share this server. It is started again before anything is asserted.
  testing::BedResult again = e->bed().Exec({"systemctl", "start", "mariadb.service"});
  ASSERT_TRUE(down) << down.error().Message();
  // Accounts and their limits come from the configuration files and are shown in full. Just the
  // logins, which the server would have to name, are missing.
  ASSERT_EQ(down->Accounts->size(), 3u);
  for (const DBLimitsAccount& a : *down->Accounts) EXPECT_TRUE(a.Users.empty()) << a.Account;
  EXPECT_NE(down->Text().find("abc              max-conn unlimited   max-qph unlimited   (from the node)\n"
                              "  (no database users)"),
            std::string::npos)
      << down->Text();
  ASSERT_EQ(again.status, 0) << again.err << e->bed().Diagnose("mariadb.service");
}

// ---- detail and maintenance -----------------------------------------------------------

class DBUpkeep : public DBEngine {
 protected:
  // Adds to the base state a database with one of each thing the detail and maintenance operations
  // tell apart: three engines, a table without a primary key, a view, a procedure, a trigger and
  // an event.
  void SetUp() override {
    DBEngine::SetUp();
    // A fatal failure in the base SetUp ends that function but not this one. Without the check, e
    // could be null in the lines below.
    if (HasFatalFailure()) return;
    Add("abc", "big");
    // Of the 30 rows put into the MyISAM table 20 are deleted again. MyISAM keeps that space in
    // the file, which gives the fragmentation tests something to find.
    e->Exec("CREATE TABLE abc_big.inno (id INT PRIMARY KEY, v VARCHAR(10)) ENGINE=InnoDB;"
            "CREATE TABLE abc_big.my (id INT PRIMARY KEY, b LONGBLOB) ENGINE=MyISAM;"
            "CREATE TABLE abc_big.ar (id INT PRIMARY KEY) ENGINE=Aria;"
            "CREATE TABLE abc_big.nopk (v INT) ENGINE=InnoDB;"
            "CREATE VIEW abc_big.recent AS SELECT id FROM abc_big.inno;"
            "CREATE PROCEDURE abc_big.p() SELECT 1;"
            "CREATE TRIGGER abc_big.tr BEFORE INSERT ON abc_big.inno FOR EACH ROW SET NEW.v = 'x';"
            "CREATE EVENT abc_big.ev ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1;"
            "INSERT INTO abc_big.my VALUES " + blobs() + ";DELETE FROM abc_big.my WHERE id > 10;");
  }
  // 30 rows of 100 kB.
  static std::string blobs() {
    std::string v;
    // Builds "(1, REPEAT('x', 100000)),(2, REPEAT('x', 100000))" and so on. The server makes the
    // content itself, so the statement stays short.
    for (int i = 1; i <= 30; i++) v += (i > 1 ? ",(" : "(") + std::to_string(i) + ", REPEAT('x', 100000))";
    return v;
  }
};

TEST_F(DBUpkeep, DetailAgreesWithTheEngine) {
  // The third field asks for a fresh measurement. It is false here, but nothing is cached yet, so
  // the server is asked.
  auto d = dbDetail(ctx, {"abc_big", "abc", false});
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_FALSE(d->Cached);
  EXPECT_EQ(d->Account, "abc");
  EXPECT_EQ(d->Charset, "utf8mb4");
  // Base tables alone; the view is counted separately.
  EXPECT_EQ(d->Tables, 4);
  EXPECT_EQ(d->Views, 1);
  EXPECT_EQ(d->Routines, 1);
  EXPECT_EQ(d->Triggers, 1);
  EXPECT_EQ(d->Events, 1);
  EXPECT_EQ(d->Engines, (std::vector<std::string>{"Aria", "InnoDB", "MyISAM"}));
  EXPECT_TRUE(d->RepairSupported);
  // MyISAM and Aria count as legacy, the two InnoDB tables don't.
  EXPECT_EQ(d->LegacyEngineTables, 2);
  EXPECT_EQ(d->NoPrimaryKeyTables, (std::vector<std::string>{"nopk"}));
  EXPECT_EQ(d->FragmentedTables, 1);  // my: 2/3 of it deleted
  // Compared with the server's own sum and not with a fixed number, since free space and sizes
  // depend on how the engines lay out their files.
  EXPECT_EQ(std::to_string(d->FreeBytes),
            e->Value("SELECT SUM(data_free) FROM information_schema.tables WHERE table_schema='abc_big' AND "
                     "table_type='BASE TABLE'"));
  EXPECT_EQ(std::to_string(d->SizeBytes),
            e->Value("SELECT SUM(data_length + index_length) FROM information_schema.tables WHERE "
                     "table_schema='abc_big' AND table_type='BASE TABLE'"));
  // The list holds the four tables and the view, which has neither an engine nor a size.
  ASSERT_EQ(d->TableList.size(), 5u);
  EXPECT_EQ(d->TableList[4].Name, "recent");
  EXPECT_EQ(d->TableList[4].Type, "view");
  EXPECT_EQ(d->TableList[4].SizeBytes, 0);
  EXPECT_EQ(d->TableList[4].Engine, "");
  // The same call again is answered from the file written by the first, and the text shows its
  // age.
  auto again = dbDetail(ctx, {"abc_big", "abc", false});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Cached);
  EXPECT_NE(again->Text().find("ago)"), std::string::npos) << again->Text();
  // With the third field true the cached file is passed over.
  auto fresh = dbDetail(ctx, {"abc_big", "abc", true});
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->Cached);

  // Drops the database behind the operation's back while a cached file exists.
  e->Exec("DROP DATABASE abc_big;");
  auto gone = dbDetail(ctx, {"abc_big", "abc", false});
  // The cache must not answer for a database that is gone. The call reports not found and clears
  // the file.
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), state::ErrNotFound));
  EXPECT_EQ(testing::ReadFile(*dbDetailPath("abc_big")), "");
}

TEST_F(DBUpkeep, RepairCheckAndOptimize) {
  // An empty table list means all of them. Those that can't be repaired are skipped with a reason
  // and don't make the run fail.
  auto r = dbRepair(ctx, {"abc_big", "abc", ""});
  ASSERT_TRUE(r) << r.error().Message();
  std::map<std::string, DBMaintTableResult> byName;
  for (const auto& t : r->Tables) byName[t.Table] = t;
  EXPECT_EQ(byName["my"].Status, "status");
  EXPECT_TRUE(byName["my"].OK);
  EXPECT_EQ(byName["inno"].Status, "skipped");
  EXPECT_EQ(byName["inno"].Message, "InnoDB repairs itself; REPAIR TABLE does not apply");
  EXPECT_EQ(byName["recent"].Message, "a view has no storage to repair");
  EXPECT_EQ(r->Ran, 2);  // MyISAM and Aria
  // inno, nopk and the view recent. Together with the 2 that ran this accounts for all five.
  EXPECT_EQ(r->Skipped, 3);

  Add("abc", "inno");
  e->Exec("CREATE TABLE abc_inno.t (i INT) ENGINE=InnoDB;");
  // If no table can be repaired the call is refused instead of reporting success for doing
  // nothing, and the message points to the check operation.
  auto unsupported = dbRepair(ctx, {"abc_inno", "abc", ""});
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(code(unsupported.error()), "repair_unsupported/name");
  EXPECT_EQ(unsupported.error().Message(),
            "no table in abc_inno runs on an engine that supports REPAIR TABLE (engines here: InnoDB); InnoDB tables "
            "are repaired by the server itself, and `kelvctl db check abc_inno --account abc` is the operation that "
            "reports on them");
  Add("abc", "empty");
  auto empty = dbRepair(ctx, {"abc_empty", "abc", ""});
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().Message().find("(engines here: none)"), std::string::npos);
  // Checking or optimizing an empty database has nothing to refuse and succeeds with all counts at
  // zero, unlike the repair above.
  for (auto op : {dbCheck, dbOptimize}) {
    auto nothing = op(ctx, {"abc_empty", "abc", ""});
    ASSERT_TRUE(nothing) << nothing.error().Message();
    EXPECT_EQ(nothing->Ran + nothing->Failed + nothing->Skipped, 0);
    EXPECT_TRUE(nothing->OK);
  }

  // Names are trimmed, the empty one between the commas is dropped and the repeated one kept once,
  // in the order given: recent, then inno.
  auto check = dbCheck(ctx, {"abc_big", "abc", " recent , inno,,recent "});
  ASSERT_TRUE(check) << check.error().Message();
  EXPECT_EQ(check->Selected, (std::vector<std::string>{"recent", "inno"}));
  EXPECT_EQ(check->Ran, 2);  // CHECK runs on the view too
  EXPECT_TRUE(check->OK);
  // Table names are matched exactly; "INNO" isn't "inno", and an unknown name refuses the whole
  // call.
  EXPECT_EQ(code(dbCheck(ctx, {"abc_big", "abc", "INNO"}).error()), "no_such_table/tables");
  // The table exists but can't be optimized, so choosing it alone leaves no work. The message
  // gives the reason for each table chosen.
  auto viewOnly = dbOptimize(ctx, {"abc_big", "abc", "recent"});
  ASSERT_FALSE(viewOnly);
  EXPECT_EQ(code(viewOnly.error()), "nothing_to_do/tables");
  EXPECT_EQ(viewOnly.error().Message(),
            "optimize would not touch any of the tables chosen in abc_big: recent: a view has no storage to optimize");

  // The repair above rebuilt the MyISAM table; free its space again.
  e->Exec("INSERT INTO abc_big.my VALUES " + blobs() + " ON DUPLICATE KEY UPDATE b=VALUES(b);DELETE FROM abc_big.my WHERE id > 10;");
  // Makes sure there is free space before the run. The statement above updates the 10 rows still
  // there, adds the other 20 and deletes those again.
  ASSERT_NE(e->Value("SELECT data_free FROM information_schema.tables WHERE table_schema='abc_big' AND table_name='my'"),
            "0");
  auto opt = dbOptimize(ctx, {"abc_big", "abc", ""});
  ASSERT_TRUE(opt) << opt.error().Message();
  EXPECT_TRUE(opt->OK) << opt->Text();
  // The view is skipped; all four tables can be optimized, whatever their engine.
  EXPECT_EQ(opt->Skipped, 1);
  // Twenty deleted rows of 100,000 bytes are about 2 MB, so more than 1 MiB must come free even
  // with some space used for other things.
  EXPECT_GT(opt->FreedBytes, 1048576) << opt->Text();
  EXPECT_EQ(e->Value("SELECT data_free FROM information_schema.tables WHERE table_schema='abc_big' AND table_name='my'"),
            "0");
  auto cached = readDBDetailCache("abc_big");  // measured after the run
  ASSERT_TRUE(cached);
  // The cached detail must describe the state after the run; one from before would still count the
  // table as fragmented.
  EXPECT_EQ(cached->FragmentedTables, 0);
  auto twice = dbOptimize(ctx, {"abc_big", "abc", ""});
  ASSERT_TRUE(twice);
  // With nothing left to free the result may be zero but not negative, even if a rebuilt table
  // came out larger than it was.
  EXPECT_GE(twice->FreedBytes, 0);
}

}  // namespace
}  // namespace kelvra::db
