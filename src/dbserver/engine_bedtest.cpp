// The installer and the engine switch against the real MariaDB 10.11 and
// systemd of the daemon test bed; a series change puts it on the newest
// series of the product's mirror the catalogue supports the day the suite
// runs.
//
// The installer runs inside the bed through the test-bed binary. The
// product's package mirror cannot be reached from the bed, and a reinstall
// of the engine's packages cannot work offline, so a recording apt-get
// stands in front of the real one (it notes its arguments and whether the
// policy file is in force); dpkg-query, update-alternatives, runuser,
// mariadb-install-db, systemctl and the server are the bed's own.
//
// The switch's pieces (dump, load, logins) run here, in the test process,
// with `mysql`, `mariadb-dump` and `systemctl` bridged into the bed (nsenter
// into all its namespaces, same arguments, standard input and descriptors);
// the operations themselves run as the shipped kelvctl inside.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "dbserver/dbload.hpp"
#include "dbserver/dump_testing.hpp"
#include "dbserver/engine.hpp"
#include "dbserver/logins.hpp"
#include "dbserver/socket.hpp"
#include "dbserver/sqlquote.hpp"
#include "dbserver/switch.hpp"
#include "state/dbseries_testing.hpp"
#include "testsupport/apt_repo.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/undo.hpp"
#include "textfmt/text.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::dbserver {
namespace {

using testing::Bed;
using testing::BedResult;
using Strings = std::vector<std::string>;

constexpr const char* kAptLog = "/run/kelvra-test-apt.log";

class DBServerBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    BedResult served = testing::ServeEmptyPackageSource(b);
    ASSERT_EQ(served.status, 0) << served.err;
    // The tests restart the server far more often than a node would; keep
    // systemd's start limit out of the way.
    b.WriteFile("/etc/systemd/system/mariadb.service.d/kelvra-test.conf", "[Unit]\nStartLimitIntervalSec=0\n");
    ASSERT_EQ(b.Exec({"systemctl", "daemon-reload"}).status, 0);
    ASSERT_EQ(b.Exec({"systemctl", "start", "mariadb.service"}).status, 0) << b.Diagnose("mariadb.service");
    static testing::TempDir bin;
    for (const char* tool : {"/usr/bin/mysql", "/usr/bin/mariadb-dump", "/usr/bin/systemctl"}) {
      std::string bridge = bin.path() + std::string(tool).substr(std::string(tool).rfind('/'));
      testing::WriteFile(bridge, "#!/bin/sh\nexec nsenter -t " + std::to_string(b.Leader()) + " -a " + tool + " \"$@\"\n");
      ::chmod(bridge.c_str(), 0755);
    }
    const char* path = std::getenv("PATH");
    setenv("PATH", (bin.path() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    // The loader of every database not the node's own is the archive
    // module's, registered as kelvctl registers it (the program links
    // kelvra_archive_registered).
    ASSERT_TRUE(bool(limitedLoad()));
  }

  Bed& bed() { return Bed::Shared(); }
  std::string sql(const std::string& q) {
    BedResult r = bed().Exec({"mysql", "-N", "-B", "-e", q});
    EXPECT_EQ(r.status, 0) << q << ": " << r.err;
    return std::string(base::ascii::TrimSpace(r.out));
  }
  void node(const std::string& database) {
    bed().WriteFile("/etc/kelvra/node.yaml",
                    "hostname: db1.example\nroles: [db]\nipv4: 127.0.0.1\ndefault_php: \"\"\nacme_email: \"\"\n"
                    "updates:\n  repo:\n    url: file:/srv/kelvra-repo\n" + database);
  }
  BedResult install() {
    return bed().Exec({"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "testbed", "db-install"});
  }
  BedResult kelvctl(Strings args) {
    args.insert(args.begin(), bed().Kelvctl());
    return bed().Exec(args);
  }
  BedResult reconcile() {
    return bed().Exec({"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "testbed", "web-reconcile"});
  }
  // The upgrade check's state and detail (and with `run` the step's answer
  // before it), as compact JSON.
  std::string upgrade(Strings extra = {}) {
    Strings argv = {"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "testbed", "db-upgrade", "--json"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    BedResult r = bed().Exec(argv);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return compact(r.out);
  }
  // The tuner's apply through the test-bed operation: the failure's code and
  // message and the result it carries, as compact JSON.
  std::string tunerApply() {
    BedResult r = bed().Exec({"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "testbed", "db-tuner-apply", "--json"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return compact(r.out);
  }
  static std::string compact(const std::string& json) {
    std::string out;
    bool quoted = false;
    for (size_t i = 0; i < json.size(); ++i) {
      char c = json[i];
      if (c == '"' && (i == 0 || json[i - 1] != '\\')) quoted = !quoted;
      if (quoted || (c != ' ' && c != '\n')) out += c;
    }
    return out;
  }
  // The account alice's databases and the logins that may move between
  // engines, as a node of hers holds them; gone again when the guard goes.
  [[nodiscard]] testing::Undo aliceData() {
    dropAlice();
    sql("CREATE DATABASE alice_shop; CREATE DATABASE alice_blog;"
        "CREATE USER alice_app@localhost IDENTIFIED BY 'app-password-1';"
        "GRANT ALL PRIVILEGES ON alice_shop.* TO alice_app@localhost;"
        "GRANT SELECT ON alice_blog.* TO alice_app@localhost WITH GRANT OPTION;"
        "CREATE USER alice_sock@localhost IDENTIFIED VIA unix_socket;"
        "GRANT USAGE ON alice_blog.* TO alice_sock@localhost WITH GRANT OPTION;");
    return testing::Undo([this] { dropAlice(); });
  }
  void dropAlice() {
    sql("DROP DATABASE IF EXISTS alice_shop; DROP DATABASE IF EXISTS alice_blog;"
        "DROP USER IF EXISTS alice_app@localhost, alice_sock@localhost, alice_ed@localhost");
  }
  // The node's own files and a running MariaDB on loopback, as the suite's
  // set-up left them, whatever the test changed.
  [[nodiscard]] testing::Undo reconciledAfter(const std::string& undo = "") {
    return testing::Undo([this, undo] {
      if (!undo.empty()) bed().Sh(undo);
      node("database:\n  series: \"10.11\"\n");
      bed().Sh("systemctl reset-failed mariadb; systemctl start mariadb");
      reconcile();
    });
  }
  // Her login alice_app on alice_shop, running `statement` in a session of
  // her own in the background; returns once the server shows it running
  // (its text starts with `shows`). endHerSessions ends it.
  void herSession(const std::string& statement, const std::string& shows) {
    bed().WriteFile("/run/kv-her.sql", statement);
    ASSERT_EQ(bed().Sh("(MYSQL_PWD=app-password-1 mysql -u alice_app alice_shop </run/kv-her.sql >/dev/null 2>&1 & "
                       "echo $! >/run/kv-locker.pid)")
                  .status,
              0);
    ASSERT_TRUE(eventually(herRunning(shows), "1")) << "her statement never ran";
  }
  static std::string herRunning(const std::string& shows) {
    return "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER='alice_app' AND INFO LIKE " +
           sqlStr(shows + "%");
  }
  void endHerSessions() {
    for (const std::string& id : textfmt::fields(sql("SELECT ID FROM information_schema.PROCESSLIST WHERE USER='alice_app'")))
      bed().Exec({"mysql", "-e", "KILL CONNECTION " + id});
    bed().Sh("test -s /run/kv-locker.pid && kill $(cat /run/kv-locker.pid) 2>/dev/null; rm -f /run/kv-locker.pid");
  }
  // Whether the query answers `want` within a long deadline, asked every
  // tenth of a second.
  bool eventually(const std::string& query, const std::string& want) {
    for (int i = 0; i < 600; i++) {
      BedResult r = bed().Exec({"mysql", "-N", "-B", "-e", query});
      if (r.status == 0 && base::ascii::TrimSpace(r.out) == want) return true;
      ::usleep(100000);
    }
    return false;
  }
  BedResult asAlice(const std::string& input) {
    return bed().Exec({"env", "MYSQL_PWD=app-password-1", "mysql", "-u", "alice_app", "-N", "-B", "alice_shop"}, input);
  }
  std::string activeSince() { return bed().Exec({"systemctl", "show", "-P", "ActiveEnterTimestampMonotonic", "mariadb"}).out; }
  std::string aptCalls() {
    std::string log = bed().ReadFile(kAptLog);
    bed().Sh(std::string("rm -f ") + kAptLog);
    return log;
  }

  testing::ScopedRoot root;
  Strings logs, warnings;
  opreg::Ctx ctx{.Log = [this](const std::string& l) { logs.push_back(l); },
                 .Warn = [this](const std::string& l) { warnings.push_back(l); }};
};

TEST_F(DBServerBed, InstallsSeriesOverAHalfInitialisedDataDirectory) {
  node("database:\n  series: \"10.11\"\n");
  const auto after = reconciledAfter(std::string("rm -rf /usr/local/sbin/apt-get /var/lib/mysql.before ") + kAptLog +
                                     "; grep -q 'exit 101' /usr/sbin/policy-rc.d && rm -f /usr/sbin/policy-rc.d; "
                                     "grep -q 'exit 0' /usr/sbin/policy-rc.d && rm -f /usr/sbin/policy-rc.d; true");
  bed().WriteFile("/usr/local/sbin/apt-get",
                  std::string("#!/bin/sh\necho \"apt-get $* [policy: $(tr '\\n' ' ' < /usr/sbin/policy-rc.d 2>/dev/null)]\" >> ") +
                      kAptLog + "\n",
                  0755);
  // An earlier attempt that died between the package and the initialisation.
  ASSERT_EQ(bed().Sh("systemctl stop mariadb && mv /var/lib/mysql /var/lib/mysql.before && "
                     "install -d -o mysql -g mysql /var/lib/mysql && touch /var/lib/mysql/ibdata1").status, 0);
  BedResult r = install();
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed().Diagnose("mariadb.service");
  EXPECT_NE(r.out.find("[kelvra] /var/lib/mysql holds a half-initialised data directory from an earlier attempt — "
                       "moving it to /var/lib/kelvra/db-migrate/incomplete-mariadb-"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(bed().Sh("ls /var/lib/kelvra/db-migrate/incomplete-mariadb-*/ibdata1").status, 0);
  EXPECT_EQ(bed().Sh("stat -c %a /var/lib/kelvra/db-migrate").out, "700\n");
  EXPECT_NE(r.out.find("[kelvra] initialising the mariadb data directory at /var/lib/mysql"), std::string::npos);
  EXPECT_EQ(bed().Sh("test -f /var/lib/mysql/mysql/global_priv.frm").status, 0);
  EXPECT_NE(r.out.find("[kelvra] mariadb-server is installed but not serving — reinstalling so it initialises its "
                       "data directory"),
            std::string::npos);
  std::string apt = aptCalls();
  EXPECT_NE(apt.find("apt-get -o DPkg::Lock::Timeout=600 update -qq [policy: ]\n"), std::string::npos) << apt;
  EXPECT_NE(apt.find("apt-get -o DPkg::Lock::Timeout=600 install -y -qq --allow-downgrades --reinstall mariadb-server "
                     "mariadb-client mariadb-server-core mariadb-client-core mariadb-common "),
            std::string::npos)
      << apt;
  EXPECT_NE(apt.find("[policy: #!/bin/sh exit 101 ]"), std::string::npos) << apt;
  EXPECT_EQ(apt.find("-10.11"), std::string::npos) << apt;  // the version-named packages are left out
  EXPECT_NE(bed().Exec({"test", "-e", "/usr/sbin/policy-rc.d"}).status, 0);
  EXPECT_NE(bed().ReadFile("/etc/apt/sources.list.d/kelvra-db.sources").find("URIs: file:/srv/kelvra-repo/\n"
                                                                              "Suites: mariadb-10.11\n"),
            std::string::npos);
  EXPECT_NE(bed().ReadFile("/etc/apt/preferences.d/kelvra-db.pref").find("Pin: release n=mariadb-10.11\n"),
            std::string::npos);
  // my.cnf reads MariaDB's file, and ours takes effect.
  EXPECT_NE(bed().Exec({"update-alternatives", "--query", "my.cnf"}).out.find("Value: /etc/mysql/mariadb.cnf"),
            std::string::npos);
  std::string defaults = bed().Exec({"mariadbd", "--print-defaults"}).out;
  EXPECT_NE(defaults.find("--collation-server=utf8mb4_unicode_ci"), std::string::npos) << defaults;
  // Debian 12's own 50-server.cnf is read after conf.d and names
  // utf8mb4_general_ci, so that is what the running server keeps.
  // root on the socket, through the socket.
  EXPECT_EQ(sql("SELECT plugin FROM mysql.user WHERE user='root' AND host='localhost'"), "unix_socket");
  EXPECT_EQ(bed().Exec({"systemctl", "is-enabled", "mariadb"}).out, "enabled\n");

  // Again, with another program's policy file in force: it stays, and root,
  // already on the socket, gets no statement.
  bed().WriteFile("/usr/sbin/policy-rc.d", "#!/bin/sh\nexit 0\n", 0755);
  r = install();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("half-initialised"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("initialising the"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("root@localhost authenticates by unix socket"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[kelvra] /usr/sbin/policy-rc.d already exists and is not ours — leaving it alone and "
                       "installing with it in force"),
            std::string::npos);
  EXPECT_NE(aptCalls().find("[policy: #!/bin/sh exit 0 ]"), std::string::npos);
  EXPECT_EQ(bed().ReadFile("/usr/sbin/policy-rc.d"), "#!/bin/sh\nexit 0\n");

  // Ours, left behind by an interrupted install: taken over and removed.
  bed().WriteFile("/usr/sbin/policy-rc.d", "#!/bin/sh\nexit 101\n", 0755);
  r = install();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("warning: /usr/sbin/policy-rc.d was left behind by an interrupted install — taking it over"),
            std::string::npos)
      << r.err;
  EXPECT_NE(bed().Exec({"test", "-e", "/usr/sbin/policy-rc.d"}).status, 0);
}

// Two databases with a trigger, a routine and a view, and logins of each
// kind, carried through a dump and a load into a fresh data directory.
TEST_F(DBServerBed, CarriesDatabasesAndPortableLogins) {
  dropAlice();
  const testing::Undo after([this] {
    // The data directory the suite had, back in place of the fresh one,
    // without what this case made in it.
    bed().Sh("if [ -d /var/lib/mysql.switched ]; then systemctl stop mariadb; rm -rf /var/lib/mysql; "
             "mv /var/lib/mysql.switched /var/lib/mysql; fi; systemctl start mariadb; "
             "mysql -e \"UNINSTALL SONAME IF EXISTS 'auth_ed25519'\"");
    dropAlice();
  });
  sql("INSTALL SONAME 'auth_ed25519'");
  sql("CREATE DATABASE alice_shop; CREATE DATABASE alice_blog;"
      "CREATE TABLE alice_shop.items (id INT PRIMARY KEY, name VARCHAR(40) COLLATE utf8mb4_uca1400_ai_ci, "
      "  note TEXT COLLATE utf8mb4_uca1400_as_cs) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;"
      "CREATE TABLE alice_shop.log (id INT);"
      "CREATE TRIGGER alice_shop.items_ai AFTER INSERT ON alice_shop.items FOR EACH ROW INSERT INTO alice_shop.log "
      "VALUES (NEW.id);"
      "CREATE FUNCTION alice_shop.twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2;"
      "CREATE VIEW alice_blog.v AS SELECT 1 AS one;"
      "INSERT INTO alice_shop.items VALUES (1, 'tab\\there', 'line\\nfeed'), (2, 'quote''s', 'back\\\\slash');"
      "CREATE USER alice_app@localhost IDENTIFIED BY 'app-password-1';"
      "GRANT ALL PRIVILEGES ON alice_shop.* TO alice_app@localhost;"
      "GRANT SELECT ON alice_blog.* TO alice_app@localhost WITH GRANT OPTION;"
      "CREATE USER alice_sock@localhost IDENTIFIED VIA unix_socket;"
      "GRANT USAGE ON alice_blog.* TO alice_sock@localhost WITH GRANT OPTION;"
      "CREATE USER alice_ed@localhost IDENTIFIED VIA ed25519 USING PASSWORD('ed-password-1');");
  std::string hash = sql("SELECT authentication_string FROM mysql.user WHERE user='alice_app'");
  ASSERT_EQ(hash.size(), 41u) << hash;

  auto users = dbUsers();
  ASSERT_TRUE(users) << users.error().Message();
  Strings names, portable;
  for (const dbUser& u : *users) {
    names.push_back(u.User);
    if (u.portableTo("mysql")) portable.push_back(u.User);
  }
  EXPECT_EQ(names, (Strings{"alice_app", "alice_ed", "alice_sock"}));  // no system login
  EXPECT_EQ(portable, (Strings{"alice_app", "alice_sock"}));           // ed25519 cannot move
  auto grants = dbSchemaGrants();
  ASSERT_TRUE(grants);
  Strings statements;
  for (const dbUser& u : *users)
    if (u.portableTo("mariadb"))
      for (const std::string& s : u.createStatements("mariadb", (*grants)[u.User + "@" + u.Host])) statements.push_back(s);
  EXPECT_EQ(statements,
            (Strings{"CREATE USER IF NOT EXISTS 'alice_app'@'localhost' IDENTIFIED VIA mysql_native_password USING '" +
                         hash + "';",
                     "GRANT SELECT ON `alice_blog`.* TO 'alice_app'@'localhost' WITH GRANT OPTION;",
                     "GRANT ALL PRIVILEGES ON `alice_shop`.* TO 'alice_app'@'localhost';",
                     "CREATE USER IF NOT EXISTS 'alice_sock'@'localhost' IDENTIFIED WITH unix_socket;"}));

  auto dbs = userDatabases();
  ASSERT_TRUE(dbs);
  EXPECT_EQ(*dbs, (Strings{"alice_blog", "alice_shop"}));
  testing::TempDir dir;
  ASSERT_FALSE(dumpDatabases(ctx, *dbs, dir.path(), false));
  std::string text;
  for (const std::string& database : *dbs) {
    const std::string file = dir.path() + "/" + dumpFileName(database);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    text += testing::ReadFile(file);
  }
  for (const char* want : {"items_ai", "FUNCTION `twice`", "VIEW `alice_blog`.`v`", "'tab\there'"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text.substr(text.find("INSERT INTO `items`") == std::string::npos ? 0 : text.find("INSERT INTO `items`"), 300);
  // Lines that name a uca1400 collation (some more than once).
  int64_t lines = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (text.substr(pos, nl - pos).find("_uca1400_") != std::string::npos) lines++;
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  ASSERT_GT(lines, 1);

  // A fresh data directory, as after an engine switch.
  ASSERT_EQ(bed().Sh("systemctl stop mariadb && mv /var/lib/mysql /var/lib/mysql.switched && "
                     "install -d -m 0750 -o mysql -g mysql /var/lib/mysql && "
                     "runuser -u mysql -- mariadb-install-db --datadir=/var/lib/mysql "
                     "--auth-root-authentication-method=socket --skip-test-db >/dev/null && systemctl start mariadb")
                .status,
            0);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name LIKE 'alice!_%' ESCAPE '!'"), "0");
  // The portable logins come back first, with the same hash and grants: her
  // databases are loaded by a login limited to each, which hands what they
  // define to her own.
  for (const dbUser& u : *users) {
    if (!u.portableTo("mariadb")) continue;
    ASSERT_FALSE(u.create("mariadb", (*grants)[u.User + "@" + u.Host])) << u.User;
  }
  ASSERT_FALSE(engineExec("FLUSH PRIVILEGES;"));
  Strings loadWarnings;
  auto rewritten = loadDatabases(ctx, *dbs, dir.path(), "mysql", loadWarnings);
  ASSERT_TRUE(rewritten) << rewritten.error().Message();
  EXPECT_EQ(loadWarnings, Strings{});
  EXPECT_EQ(*rewritten, lines);
  EXPECT_EQ(sql("SELECT COLLATION_NAME FROM information_schema.columns WHERE table_schema='alice_shop' AND "
                "table_name='items' AND column_name='name'"),
            "utf8mb4_unicode_ci");
  EXPECT_EQ(sql("SELECT name, note FROM alice_shop.items ORDER BY id"), "tab\\there\tline\\nfeed\nquote's\tback\\\\slash");
  EXPECT_EQ(sql("SELECT alice_shop.twice(21)"), "42");
  sql("INSERT INTO alice_shop.items VALUES (3, 'x', 'y')");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM alice_shop.log"), "3");  // the two loaded rows, and the trigger's
  EXPECT_EQ(sql("SELECT one FROM alice_blog.v"), "1");

  EXPECT_EQ(sql("SELECT DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA='alice_shop'"),
            "alice_app@localhost");
  EXPECT_EQ(sql("SELECT authentication_string FROM mysql.user WHERE user='alice_app'"), hash);
  std::string appGrants = sql("SHOW GRANTS FOR alice_app@localhost");
  for (std::string want : {"GRANT USAGE ON *.* TO `alice_app`@`localhost` IDENTIFIED BY PASSWORD '" + hash + "'",
                           std::string("GRANT SELECT ON `alice_blog`.* TO `alice_app`@`localhost` WITH GRANT OPTION"),
                           std::string("GRANT ALL PRIVILEGES ON `alice_shop`.* TO `alice_app`@`localhost`")})
    EXPECT_NE(appGrants.find(want), std::string::npos) << want << "\n" << appGrants;
  EXPECT_EQ(sql("SHOW GRANTS FOR alice_sock@localhost"),
            "GRANT USAGE ON *.* TO `alice_sock`@`localhost` IDENTIFIED VIA unix_socket");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.user WHERE user='alice_ed'"), "0");
  BedResult login = bed().Exec({"env", "MYSQL_PWD=app-password-1", "mysql", "-u", "alice_app", "-N", "-B", "-e",
                                "SELECT COUNT(*) FROM alice_shop.items"});
  EXPECT_EQ(login.out, "3\n") << login.err;
}

// The switch's dump and load steps over what a customer made with her own
// login: her gbk trigger and big5 procedure are carried in utf8mb4 and
// nothing their strings hold runs as root; a database that cannot be dumped
// whole (her view over a dropped table) stops the switch before anything
// changes, naming it. The load runs into the same server here, the
// databases dropped first, as the new engine would start empty.
TEST_F(DBServerBed, CarriesWhatSheMadeInAnyCharacterSetAndNothingOfItRuns) {
  const std::string marker = "/tmp/kv-switch-ran";
  const testing::Undo after([this, marker] {
    bed().Sh("rm -f " + marker);
    sql("DROP DATABASE IF EXISTS alice_shop; DROP DATABASE IF EXISTS alice_old; DROP DATABASE IF EXISTS bob_blog;"
        "DROP USER IF EXISTS alice_app@localhost, kv_evil@localhost");
  });
  sql("CREATE DATABASE alice_shop; CREATE DATABASE alice_old; CREATE DATABASE bob_blog;"
      "CREATE TABLE alice_shop.orders (id INT PRIMARY KEY, a VARCHAR(20), b VARCHAR(200)) DEFAULT CHARSET=utf8mb4;"
      "CREATE TABLE bob_blog.posts (id INT PRIMARY KEY, title VARCHAR(40)); INSERT INTO bob_blog.posts VALUES (1, 'hi');"
      "CREATE USER alice_app@localhost IDENTIFIED BY 'app-password-1'; GRANT ALL ON alice_shop.* TO alice_app@localhost;"
      "GRANT ALL ON alice_old.* TO alice_app@localhost;");
  auto asAlice = [this](const std::string& database, const std::string& charset, const std::string& input) {
    return bed().Exec({"env", "MYSQL_PWD=app-password-1", "mysql", "-u", "alice_app", "-N", "-B",
                       "--default-character-set=" + charset, database},
                      input);
  };
  BedResult made = asAlice("alice_shop", "gbk", splitProneObjects(marker, "kv_evil") + "INSERT INTO orders (id) VALUES (1);\n");
  ASSERT_EQ(made.status, 0) << made.err;
  // A view of hers over her gbk view, which it sorts before.
  made = asAlice("alice_shop", "utf8mb4", "CREATE VIEW alpha_over AS SELECT k FROM listed;");
  ASSERT_EQ(made.status, 0) << made.err;
  made = asAlice("alice_old", "utf8mb4", "CREATE TABLE t (x INT); CREATE VIEW vbad AS SELECT x FROM t; DROP TABLE t;");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string rows = sql("SELECT HEX(a), b FROM alice_shop.orders; CALL alice_shop.shown(); SELECT * FROM alice_shop.listed; SELECT HEX(k) FROM alice_shop.alpha_over;");

  testing::TempDir dir;
  const Strings all = {"alice_old", "alice_shop", "bob_blog"};
  base::Error refused = dumpDatabases(ctx, all, dir.path(), false);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused.Message().starts_with("the database alice_old cannot be carried, nothing has been changed: left "
                                            "out of its dump: the view \"vbad\" (View 'alice_old.vbad' references "
                                            "invalid table(s)"))
      << refused.Message();

  const Strings carried = {"alice_shop", "bob_blog"};
  logs.clear();
  ASSERT_FALSE(dumpDatabases(ctx, carried, dir.path(), false));
  EXPECT_NE(textfmt::Join(logs, "\n").find("the trigger \"orders_bi\", made in gbk of alice_shop is carried in utf8mb4"),
            std::string::npos)
      << textfmt::Join(logs, "\n");
  sql("DROP DATABASE alice_shop; DROP DATABASE bob_blog;");
  Strings loadWarnings;
  auto loaded = loadDatabases(ctx, carried, dir.path(), "mariadb", loadWarnings);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loadWarnings, Strings{});
  EXPECT_EQ(bed().Exec({"test", "-e", marker}).status, 1) << "her shell command never ran";
  EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.user WHERE user='kv_evil'"), "0");
  EXPECT_EQ(sql("SELECT HEX(a), b FROM alice_shop.orders; CALL alice_shop.shown(); SELECT * FROM alice_shop.listed; SELECT HEX(k) FROM alice_shop.alpha_over;"),
            std::string(base::ascii::TrimSpace(rows)));
  EXPECT_EQ(sql("SELECT title FROM bob_blog.posts"), "hi");
  made = asAlice("alice_shop", "utf8mb4", "INSERT INTO orders (id) VALUES (2); SELECT HEX(a) FROM orders WHERE id = 2;");
  EXPECT_EQ(made.out, "E7B897\n") << made.err;
}

// What her objects hold runs only as her: a comment and a string in her
// trigger, procedure, event and view that would end the dump program's
// executable comment early for root's client, and an event whose body holds
// ";;" (on which the dump program loops). The switch's dump writes each
// from the server's text and ends; its load makes no login and no grant,
// her objects answer as before, defined by her own login, and the other
// database comes back.
TEST_F(DBServerBed, HerObjectsAreWrittenByTheNodeAndLoadedOnlyAsHer) {
  const testing::Undo after([this] {
    sql("DROP DATABASE IF EXISTS alice_shop; DROP DATABASE IF EXISTS bob_blog;"
        "DROP USER IF EXISTS alice_app@localhost, kv_evil_t@localhost, kv_evil_p@localhost, kv_evil_e@localhost, "
        "kv_evil_v@localhost");
  });
  sql("CREATE DATABASE alice_shop; CREATE DATABASE bob_blog; CREATE TABLE alice_shop.kbct (id INT PRIMARY KEY, a INT);"
      "CREATE TABLE bob_blog.posts (id INT PRIMARY KEY, title VARCHAR(40)); INSERT INTO bob_blog.posts VALUES (1, 'hi');"
      "CREATE USER alice_app@localhost IDENTIFIED BY 'app-password-1'; GRANT ALL ON alice_shop.* TO alice_app@localhost;");
  BedResult made = bed().Exec({"env", "MYSQL_PWD=app-password-1", "mysql", "-u", "alice_app", "--comments", "alice_shop"},
                              commentBreakouts("kv_evil") + "INSERT INTO kbct (id) VALUES (1);\n");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string answers = sql(breakoutAnswers("alice_shop"));
  ASSERT_NE(answers.find("kbct_e\tDISABLED\t1\nkbct_loop\tDISABLED\t0"), std::string::npos) << answers;
  const std::string outside = "SELECT COUNT(*) FROM mysql.user; SELECT COUNT(*) FROM information_schema.USER_PRIVILEGES;";
  const std::string logins = sql(outside);

  testing::TempDir dir;
  const Strings both = {"alice_shop", "bob_blog"};
  ASSERT_FALSE(dumpDatabases(ctx, both, dir.path(), false));
  const std::string dump = testing::ReadFile(dir.path() + "/" + dumpFileName("alice_shop"));
  EXPECT_FALSE(holdsWrappedObject(dump)) << dump;
  EXPECT_NE(dump.find("\nDELIMITER $$kv"), std::string::npos) << dump;
  sql("DROP DATABASE alice_shop; DROP DATABASE bob_blog;");
  Strings loadWarnings;
  auto loaded = loadDatabases(ctx, both, dir.path(), "mariadb", loadWarnings);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loadWarnings, Strings{});
  EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.user WHERE user LIKE 'kv!_evil%' ESCAPE '!'"), "0");
  EXPECT_EQ(sql(outside), logins) << "no login and no grant appeared";
  EXPECT_EQ(sql(breakoutAnswers("alice_shop")), answers);
  EXPECT_EQ(sql("SELECT DISTINCT DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA='alice_shop' UNION "
                "SELECT DEFINER FROM information_schema.EVENTS WHERE EVENT_SCHEMA='alice_shop' UNION "
                "SELECT DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA='alice_shop' UNION "
                "SELECT DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA='alice_shop'"),
            "alice_app@localhost");
  EXPECT_EQ(sql("SELECT title FROM bob_blog.posts"), "hi");
  // Her trigger fires as she made it.
  sql("INSERT INTO alice_shop.kbct (id) VALUES (2)");
  EXPECT_EQ(sql("SELECT COUNT(DISTINCT a) FROM alice_shop.kbct"), "1");
}

// A session of hers that holds a lock her dump waits for ends that dump at
// its bound, naming her database, and holds up no other.
TEST_F(DBServerBed, HerHeldLockEndsHerDumpAtItsBound) {
  const testing::Undo after([this] {
    SetDumpBoundsForTesting(dumpBounds{});
    for (const std::string& id : textfmt::fields(sql("SELECT ID FROM information_schema.PROCESSLIST WHERE USER='alice_app'")))
      bed().Exec({"mysql", "-e", "KILL CONNECTION " + id});
    bed().Sh("test -s /run/kv-locker.pid && kill $(cat /run/kv-locker.pid) 2>/dev/null; rm -f /run/kv-locker.pid");
    sql("DROP DATABASE IF EXISTS alice_shop; DROP DATABASE IF EXISTS bob_blog; DROP USER IF EXISTS alice_app@localhost");
  });
  sql("CREATE DATABASE alice_shop; CREATE DATABASE bob_blog; CREATE TABLE alice_shop.t (id INT);"
      "CREATE TABLE bob_blog.posts (id INT); CREATE USER alice_app@localhost IDENTIFIED BY 'app-password-1';"
      "GRANT ALL ON alice_shop.* TO alice_app@localhost;");
  ASSERT_EQ(bed().Sh("(printf 'LOCK TABLES t WRITE; SELECT SLEEP(600);' | MYSQL_PWD=app-password-1 mysql -u alice_app "
                     "alice_shop >/dev/null 2>&1 & echo $! >/run/kv-locker.pid)")
                .status,
            0);
  ASSERT_EQ(bed().Sh("for i in $(seq 600); do mysql -N -B -e \"SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                     "WHERE USER='alice_app' AND INFO LIKE 'SELECT SLEEP%'\" | grep -qx 1 && exit 0; sleep 0.1; done; "
                     "exit 1")
                .status,
            0)
      << "her lock was never held";
  SetDumpBoundsForTesting(dumpBounds{.time = std::chrono::seconds(2), .idle = std::chrono::seconds(2)});
  testing::TempDir dir;
  base::Error refused = dumpDatabases(ctx, {"alice_shop"}, dir.path(), false);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused.Message().starts_with(
      "the database alice_shop cannot be carried, nothing has been changed: its dump was ended"))
      << refused.Message();
  SetDumpBoundsForTesting(dumpBounds{});
  EXPECT_FALSE(dumpDatabases(ctx, {"bob_blog"}, dir.path(), false));

  // Rows past the bound in output end the dump too.
  sql("INSERT INTO bob_blog.posts SELECT seq FROM bob_blog.seq_1_to_20000;");
  SetDumpBoundsForTesting(dumpBounds{.output = 4096, .outputPerByte = 0});
  base::Error cut = dumpDatabases(ctx, {"bob_blog"}, dir.path(), false);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut.Message().starts_with(
      "the database bob_blog cannot be carried, nothing has been changed: its dump was ended past "))
      << cut.Message();
  EXPECT_NE(cut.Message().find(" of output"), std::string::npos) << cut.Message();
}

// Her session holding a lock, by a long statement (a table being made from
// a long query) or idle (LOCK TABLES, then nothing: no statement of hers
// runs that a statement bound could end), costs each of root's sessions
// about her database its lock wait only: the dump program's read of her
// table is ended past it, the table named, while the mysql schema and
// another's database are dumped whole; root's plain client (a restore's
// CREATE DATABASE) gives up past it too; her lock is held throughout.
TEST_F(DBServerBed, HerLockCostsRootsSessionsTheirLockWaitOnly) {
  const testing::Undo after([this] {
    SetDumpBoundsForTesting(dumpBounds{});
    SetEngineBoundForTesting(engineBound{});
    endHerSessions();
    sql("DROP DATABASE IF EXISTS alice_shop; DROP DATABASE IF EXISTS bob_blog; DROP USER IF EXISTS alice_app@localhost");
  });
  sql("CREATE DATABASE alice_shop; CREATE DATABASE bob_blog; CREATE TABLE alice_shop.t (id INT);"
      "CREATE TABLE bob_blog.posts (id INT PRIMARY KEY, title VARCHAR(40)); INSERT INTO bob_blog.posts VALUES (1, 'hi');"
      "CREATE TRIGGER bob_blog.posts_bi BEFORE INSERT ON bob_blog.posts FOR EACH ROW SET NEW.title = UPPER(NEW.title);"
      "CREATE USER alice_app@localhost IDENTIFIED BY 'app-password-1'; GRANT ALL ON alice_shop.* TO alice_app@localhost;");
  const std::string tableLocked =
      "mysql -N -B -e 'SHOW OPEN TABLES FROM alice_shop WHERE In_use > 0' | grep -q \"$(printf '^alice_shop\\tt\\t')\"";
  struct Case {
    const char* what;
    std::string session;  // her client's input, after which it idles
    std::string holding;  // a shell test that passes while her lock is held
    const char* table;
  } cases[] = {
      {"her long statement", "CREATE TABLE kbhold AS SELECT SLEEP(300) AS x;\n",
       "mysql -N -B -e \"" + herRunning("CREATE TABLE kbhold") + "\" | grep -qx 1", "kbhold"},
      {"her idle lock", "LOCK TABLES t WRITE;\n", tableLocked, "t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bed().WriteFile("/run/kv-her.sql", c.session);
    ASSERT_EQ(bed().Sh("((cat /run/kv-her.sql; sleep 300) | MYSQL_PWD=app-password-1 mysql -u alice_app alice_shop "
                       ">/dev/null 2>&1 & echo $! >/run/kv-locker.pid)")
                  .status,
              0);
    ASSERT_EQ(bed().Sh("for i in $(seq 600); do " + c.holding + " && exit 0; sleep 0.1; done; exit 1").status, 0)
        << "her lock was never held";
    SetEngineBoundForTesting(engineBound{.lockWait = std::chrono::seconds(1)});
    // An idle bound of its own, so a dump that waits for her lock fails here
    // in minutes rather than at the shipped ten.
    SetDumpBoundsForTesting(dumpBounds{.idle = std::chrono::seconds(120)});
    testing::TempDir dir;
    for (const char* other : {"mysql", "bob_blog"}) {
      const dumpedDatabase d = dumpDatabase(other, dir.path() + "/" + dumpFileName(other));
      EXPECT_TRUE(d.whole()) << other << ": " << d.Why();
    }
    EXPECT_NE(testing::ReadFile(dir.path() + "/" + dumpFileName("bob_blog")).find("TRIGGER bob_blog.posts_bi"),
              std::string::npos);
    const dumpedDatabase hers = dumpDatabase("alice_shop", dir.path() + "/" + dumpFileName("alice_shop"));
    EXPECT_FALSE(hers.whole());
    EXPECT_EQ(hers.Why(), base::Sprintf("not taken: a session holds a lock on \"%s\", which its dump waited for past 1s",
                                        c.table));
    const base::Error made = engineExec("CREATE DATABASE IF NOT EXISTS alice_shop;");
    ASSERT_TRUE(made) << "root's client waited for her lock to go";
    EXPECT_NE(made.Message().find("Lock wait timeout exceeded"), std::string::npos) << made.Message();
    EXPECT_EQ(bed().Sh(c.holding).status, 0) << "nothing waited for her lock to go";
    endHerSessions();
    SetEngineBoundForTesting(engineBound{});
  }
}

// Her 2,000 triggers are read in one pass of root's client, not two runs
// each, and handed back to her login after a load in a few; past her
// database's bound its dump is ended and named, and the next database's
// dump is whole.
TEST_F(DBServerBed, HerManyTriggersAreReadAndHandedOverInAFewRunsWithinHerBound) {
  const testing::Undo after([this] {
    SetDumpBoundsForTesting(dumpBounds{});
    sql("DROP DATABASE IF EXISTS alice_shop; DROP DATABASE IF EXISTS bob_blog; DROP USER IF EXISTS alice_app@localhost");
  });
  sql("CREATE DATABASE alice_shop; CREATE DATABASE bob_blog; CREATE TABLE bob_blog.posts (id INT);"
      "CREATE USER alice_app@localhost IDENTIFIED BY 'app-password-1'; GRANT ALL ON alice_shop.* TO alice_app@localhost;");
  std::string make;
  for (int t = 0; t < 20; t++) {
    const std::string table = "alice_shop.t" + std::to_string(t);
    make += "CREATE TABLE " + table + " (id INT, n INT);\n";
    for (int k = 0; k < 100; k++)
      make += base::Sprintf("CREATE TRIGGER alice_shop.t%d_%d BEFORE INSERT ON %s FOR EACH ROW SET NEW.n = NEW.n + 1;\n",
                            static_cast<int64_t>(t), static_cast<int64_t>(k), table);
  }
  BedResult made = bed().Exec({"mysql"}, make);
  ASSERT_EQ(made.status, 0) << made.err;
  testing::TempDir dir;
  const std::string file = dir.path() + "/" + dumpFileName("alice_shop");
  const int64_t runs = GuardedRunsForTesting();
  const dumpedDatabase whole = dumpDatabase("alice_shop", file);
  ASSERT_TRUE(whole.whole()) << whole.Why();
  EXPECT_LE(GuardedRunsForTesting() - runs, 4) << "one run for her size, one for her objects, one for their texts";
  const std::string dump = testing::ReadFile(file);
  size_t triggers = 0;
  for (size_t at = 0; (at = dump.find("FOR EACH ROW SET NEW.n = NEW.n + 1", at)) != std::string::npos; at++) triggers++;
  EXPECT_EQ(triggers, 2000u);

  // Loaded back, each is handed to her login in a few runs of root's
  // client, not three each.
  sql("DROP DATABASE alice_shop");
  Strings loadWarnings;
  const int64_t before = GuardedRunsForTesting();
  auto loaded = loadDatabaseDump(ctx, "alice_shop", file, "mariadb", loadWarnings);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(textfmt::Join(loadWarnings, "\n"), "");
  EXPECT_LE(GuardedRunsForTesting() - before, 16);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA='alice_shop' AND "
                "DEFINER='alice_app@localhost'"),
            "2000");

  SetDumpBoundsForTesting(dumpBounds{.time = base::Duration(0)});
  const dumpedDatabase past = dumpDatabase("alice_shop", file);
  EXPECT_EQ(past.Why(), "its dump was ended, not done within 0s");
  SetDumpBoundsForTesting(dumpBounds{});
  const dumpedDatabase next = dumpDatabase("bob_blog", dir.path() + "/" + dumpFileName("bob_blog"));
  EXPECT_TRUE(next.whole()) << next.Why();
}

// Her procedure of 9 MiB, kept twice in mysql.proc (past the dump
// program's packet), leaves the mysql schema's dump whole, her login in it;
// the procedure is in her own database's dump.
TEST_F(DBServerBed, HerLongProcedureLeavesTheMysqlSchemaWhole) {
  const testing::Undo after([this] {
    sql("DROP DATABASE IF EXISTS alice_shop; DROP USER IF EXISTS alice_app@localhost");
  });
  sql("CREATE DATABASE alice_shop; CREATE USER alice_app@localhost IDENTIFIED BY 'app-password-1';"
      "GRANT ALL ON alice_shop.* TO alice_app@localhost;");
  const std::string body(9 << 20, 'k');
  BedResult made = asAlice("CREATE PROCEDURE big() SELECT '" + body + "' AS x;\n");
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_GT(std::stoll(sql("SELECT LENGTH(body) + LENGTH(body_utf8) FROM mysql.proc WHERE db='alice_shop'")),
            int64_t{16} << 20);
  testing::TempDir dir;
  const dumpedDatabase schema = dumpDatabase("mysql", dir.path() + "/" + dumpFileName("mysql"));
  ASSERT_TRUE(schema.whole()) << schema.Why();
  const std::string text = testing::ReadFile(dir.path() + "/" + dumpFileName("mysql"));
  EXPECT_NE(text.find("'alice_app'"), std::string::npos) << "her login is in the node's dump";
  EXPECT_EQ(text.find("INSERT INTO `proc`"), std::string::npos);
  const dumpedDatabase hers = dumpDatabase("alice_shop", dir.path() + "/" + dumpFileName("alice_shop"));
  ASSERT_TRUE(hers.whole()) << hers.Why();
  const std::string own = testing::ReadFile(dir.path() + "/" + dumpFileName("alice_shop"));
  EXPECT_NE(own.find("PROCEDURE `big`"), std::string::npos);
  EXPECT_NE(own.find(body), std::string::npos);
}

// Her rows that a CHECK of hers refuses (she put them in with the checks
// off, as anyone may) come back from her dump, and so do her routines as
// she made them, each defined by her login again: one made under
// ANSI_QUOTES and one under ORACLE (whose texts quote her login's name as
// "…"), and one whose string says "definer". A dump of hers whose load
// runs past its bound is ended there, named, its statement with it.
TEST_F(DBServerBed, HerRowsAndRoutinesComeBackAsSheMadeThemAndHerLoadKeepsItsBound) {
  const testing::Undo after([this] {
    SetDumpBoundsForTesting(dumpBounds{});
    endHerSessions();
    sql("DROP DATABASE IF EXISTS alice_shop; DROP USER IF EXISTS alice_app@localhost");
  });
  sql("CREATE DATABASE alice_shop; CREATE TABLE alice_shop.c (a INT, CONSTRAINT pos CHECK (a > 0));"
      "CREATE USER alice_app@localhost IDENTIFIED BY 'app-password-1'; GRANT ALL ON alice_shop.* TO alice_app@localhost;");
  BedResult made = asAlice(
      "SET SESSION check_constraint_checks=0; INSERT INTO c VALUES (-1), (-2), (3);\n"
      "SET SESSION sql_mode='ANSI_QUOTES';\n"
      "CREATE PROCEDURE \"quoted\"() SELECT 'quoted' AS \"x\";\n"
      "SET SESSION sql_mode=DEFAULT;\n"
      "CREATE PROCEDURE said() SELECT 'the definer of this row';\n"
      "SET SESSION sql_mode='ORACLE';\n"
      "DELIMITER $$\nCREATE PROCEDURE oracle AS BEGIN SELECT 'oracle'; END$$\nDELIMITER ;\n");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string routines =
      "SELECT GROUP_CONCAT(ROUTINE_NAME, ' ', DEFINER ORDER BY ROUTINE_NAME) FROM information_schema.ROUTINES WHERE "
      "ROUTINE_SCHEMA='alice_shop'";
  const std::string want = "oracle alice_app@localhost,quoted alice_app@localhost,said alice_app@localhost";
  ASSERT_EQ(sql(routines), want);
  testing::TempDir dir;
  const std::string file = dir.path() + "/" + dumpFileName("alice_shop");
  const dumpedDatabase d = dumpDatabase("alice_shop", file);
  ASSERT_TRUE(d.whole()) << d.Why();
  sql("DROP DATABASE alice_shop");
  Strings loadWarnings;
  auto loaded = loadDatabaseDump(ctx, "alice_shop", file, "mariadb", loadWarnings);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(sql("SELECT GROUP_CONCAT(a ORDER BY a) FROM alice_shop.c"), "-2,-1,3");
  EXPECT_EQ(textfmt::Join(loadWarnings, "\n"), "");
  EXPECT_EQ(sql(routines), want);
  EXPECT_EQ(asAlice("CALL said(); CALL quoted(); CALL oracle();\n").out, "the definer of this row\nquoted\noracle\n");

  // A statement of hers that sleeps, and rows whose stored generated
  // column hashes 8 MB each (the checks the dump turns off do not skip it).
  std::string rows = "INSERT INTO g (a) VALUES ('abcdefgh')";
  for (int i = 0; i < 2000; i++) rows += ",('abcdefgh')";
  const struct {
    const char* name;
    std::string dump, statement;
  } slowOnes[] = {
      {"her sleep", "DO SLEEP(600);\n", "DO SLEEP%"},
      {"her generated column",
       "CREATE TABLE g (a VARCHAR(8), h VARCHAR(64) AS (SHA2(REPEAT(a, 1000000), 256)) PERSISTENT);\n" + rows + ";\n",
       "INSERT INTO g%"},
  };
  for (const auto& c : slowOnes) {
    SCOPED_TRACE(c.name);
    const std::string slow = dir.path() + "/slow.sql";
    testing::WriteFile(slow, c.dump);
    SetDumpBoundsForTesting(dumpBounds{.loadTime = std::chrono::seconds(2)});
    auto ended = loadDatabaseDump(ctx, "alice_shop", slow, "mariadb", loadWarnings);
    SetDumpBoundsForTesting(dumpBounds{});
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().Message(), "its load was ended, not done within 2s");
    EXPECT_TRUE(eventually("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '" + c.statement + "'",
                           "0"));
  }
}

// Her package and its body, made by her login under ORACLE (the only
// sql_mode in which MariaDB 10.11 makes or drops one), come back from her
// dump callable and defined by her login; her view, written and handed
// over after them, is not read in their sql_mode; her sequence, which the
// dump program writes among her tables, keeps its next value.
TEST_F(DBServerBed, HerPackagesAndSequencesComeBackFromHerDump) {
  const testing::Undo after([this] {
    sql("DROP DATABASE IF EXISTS alice_shop; DROP USER IF EXISTS alice_app@localhost");
  });
  sql("CREATE DATABASE alice_shop; CREATE USER alice_app@localhost IDENTIFIED BY 'app-password-1';"
      "GRANT ALL ON alice_shop.* TO alice_app@localhost;");
  BedResult made = asAlice(
      "CREATE SEQUENCE ticket START WITH 100 INCREMENT BY 1 NOCACHE; SELECT NEXTVAL(ticket);\n"
      "CREATE VIEW joined AS SELECT CONCAT(NULL, 'x') IS NULL AS kept;\n"
      "SET SESSION sql_mode='ORACLE';\n"
      "DELIMITER $$\n"
      "CREATE PACKAGE shop AS\n  FUNCTION price(n INT) RETURN INT;\n  PROCEDURE said;\nEND;\n$$\n"
      "CREATE PACKAGE BODY shop AS\n"
      "  FUNCTION price(n INT) RETURN INT AS BEGIN RETURN n * 2; END;\n"
      "  PROCEDURE said AS BEGIN SELECT 'the definer of this row'; END;\n"
      "END;\n$$\n"
      "DELIMITER ;\n");
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(made.out, "100\n");
  const std::string routines =
      "SELECT GROUP_CONCAT(ROUTINE_TYPE, ' ', ROUTINE_NAME, ' ', DEFINER ORDER BY ROUTINE_TYPE) FROM "
      "information_schema.ROUTINES WHERE ROUTINE_SCHEMA='alice_shop'";
  const std::string want = "PACKAGE shop alice_app@localhost,PACKAGE BODY shop alice_app@localhost";
  ASSERT_EQ(sql(routines), want);
  testing::TempDir dir;
  const std::string file = dir.path() + "/" + dumpFileName("alice_shop");
  const dumpedDatabase d = dumpDatabase("alice_shop", file);
  ASSERT_TRUE(d.whole()) << d.Why();
  const std::string dump = testing::ReadFile(file);
  const size_t head = dump.find("DEFINER=\"alice_app\"@\"localhost\" PACKAGE \"shop\""),
               body = dump.find("DEFINER=\"alice_app\"@\"localhost\" PACKAGE BODY \"shop\"");
  ASSERT_NE(body, std::string::npos) << dump;
  EXPECT_LT(head, body) << "the package before its body";
  // The database she gets back holds a package of root's, which her load
  // does not make: it is taken out, named.
  sql("DROP DATABASE alice_shop; CREATE DATABASE alice_shop");
  made = bed().Exec({"mysql"}, "SET SESSION sql_mode='ORACLE';\nDELIMITER $$\n"
                               "CREATE PACKAGE alice_shop.other AS\n  PROCEDURE p;\nEND;\n$$\nDELIMITER ;\n");
  ASSERT_EQ(made.status, 0) << made.err;
  Strings loadWarnings;
  auto loaded = loadDatabaseDump(ctx, "alice_shop", file, "mariadb", loadWarnings);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(textfmt::Join(loadWarnings, "\n"),
            "the package \"other\" of alice_shop was left out: it is defined by root@localhost, not by a login of the "
            "account's");
  EXPECT_EQ(sql(routines), want);
  // Her view reads as she made it, not as ORACLE reads its text (where
  // CONCAT skips a NULL). Outside ORACLE, shop.price names a function of a
  // database shop.
  const BedResult called = asAlice(
      "SELECT kept FROM joined; SELECT NEXTVAL(ticket);\n"
      "SET SESSION sql_mode='ORACLE'; SELECT shop.price(21); CALL shop.said();\n");
  EXPECT_EQ(called.out, "1\n101\n42\nthe definer of this row\n") << called.err;
  EXPECT_EQ(sql("SELECT TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA='alice_shop' AND "
                "TABLE_NAME='ticket'"),
            "SEQUENCE");
}

// The same engine: the plugin for new users saved, the node reconciled.
TEST_F(DBServerBed, SameEngineSavesThePluginAndLoadsNothing) {
  const auto alice = aliceData();
  const auto after = reconciledAfter();
  node("database:\n  series: \"10.11\"\n");
  BedResult r = kelvctl({"db", "engine", "set", "mariadb", "--auth-plugin", "native"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[kelvra] this node already runs mariadb"), std::string::npos) << r.out;
  EXPECT_NE(bed().ReadFile("/etc/kelvra/node.yaml").find("auth_plugin: native"), std::string::npos);
  r = kelvctl({"db", "engine", "set", "postgres"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("unknown engine \"postgres\" — one of: mariadb, mysql"), std::string::npos) << r.err;

  r = kelvctl({"db", "engine", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("engine     mariadb (MariaDB 10.11 LTS)\nversion    10.11.")) << r.out;
  for (const char* want : {"\nservice    running\n", "\nroot auth  unix socket\n",
                           "\nnew users  mysql_native_password (portable between engines)\n",
                           "\na switch would carry  alice_blog, alice_shop\n",
                           "\nconnect    host localhost, socket /run/mysqld/mysqld.sock\n", "\nlistens    skip-networking"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
}

// A dump that fails stops the switch before anything changes.
TEST_F(DBServerBed, FailingDumpKeepsTheEngine) {
  const auto alice = aliceData();
  const auto after = reconciledAfter("rm -f /usr/local/bin/mariadb-dump");
  node("database:\n  series: \"10.11\"\n");
  bed().WriteFile("/usr/local/bin/mariadb-dump",
                  "#!/bin/sh\necho '-- partial' \necho 'mariadb-dump: Got error: 1044: Access denied' >&2\nexit 2\n", 0755);
  BedResult r = kelvctl({"db", "engine", "set", "mysql"});
  bed().Sh("rm -f /usr/local/bin/mariadb-dump");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("the database alice_blog cannot be carried, nothing has been changed: exit status 2: "
                       "mariadb-dump: Got error: 1044: Access denied"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(bed().Exec({"systemctl", "is-active", "mariadb"}).out, "active\n");
  EXPECT_EQ(bed().ReadFile("/etc/kelvra/node.yaml").find("engine: mysql"), std::string::npos);
  BedResult kept = bed().Sh("cat /var/lib/kelvra/db-migrate/2*/alice_blog.sql; stat -c %a /var/lib/kelvra/db-migrate/2*/alice_blog.sql");
  // What the program wrote, after the node's own head line.
  EXPECT_EQ(kept.out,
            "/*M!100201 SET @OLD_CHECK_CONSTRAINT_CHECKS=@@CHECK_CONSTRAINT_CHECKS, CHECK_CONSTRAINT_CHECKS=0 */;\n"
            "-- partial\n600\n");
}

// ---- the database reconcile -------------------------------------------------------------

// With a peer the engine listens on every address and offers TLS; without
// one it listens on its socket alone. The access file is read after
// Debian's own.
TEST_F(DBServerBed, AccessFileOpensTheEngineToPeersWithTLS) {
  const auto alice = aliceData();
  const auto after = reconciledAfter();
  ASSERT_EQ(bed().Sh("install -d /etc/kelvra/agent && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                     "-nodes -days 2 -subj /CN=db1.example -keyout /etc/kelvra/agent/node.key -out "
                     "/etc/kelvra/agent/node.crt 2>/dev/null && cp /etc/kelvra/agent/node.crt /etc/kelvra/agent/ca.crt")
                .status,
            0);
  node("database:\n  series: \"10.11\"\n  peers:\n    - node: web2.example\n      addresses: [127.0.0.2]\n");
  BedResult r = reconcile();
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed().Diagnose("mariadb.service");
  EXPECT_NE(r.out.find("[kelvra] mariadb configuration changed — restarting"), std::string::npos) << r.out;
  std::string access = bed().ReadFile("/etc/mysql/mariadb.conf.d/99-kelvra-access.cnf");
  EXPECT_NE(access.find("#   127.0.0.2\nbind-address = 0.0.0.0,::\n"), std::string::npos) << access;
  EXPECT_NE(access.find("ssl_ca = /etc/mysql/kelvra-ssl/ca.crt"), std::string::npos) << access;
  EXPECT_EQ(bed().Sh("stat -c '%U:%G %a' /etc/mysql/kelvra-ssl/server.key").out, "mysql:mysql 600\n");
  // Read last: its bind-address comes after the one of 50-server.cnf.
  std::string defaults = bed().Exec({"mariadbd", "--print-defaults"}).out;
  size_t ours = defaults.rfind("--bind-address=0.0.0.0,::");
  ASSERT_NE(ours, std::string::npos) << defaults;
  EXPECT_EQ(defaults.find("--bind-address=", ours + 1), std::string::npos) << defaults;
  EXPECT_NE(defaults.find("--bind-address=127.0.0.1"), std::string::npos) << defaults;  // Debian's, earlier
  std::string listening = bed().Exec({"ss", "-Hltn", "sport", "= :3306"}).out;
  EXPECT_NE(listening.find("0.0.0.0:3306"), std::string::npos) << listening;
  EXPECT_NE(listening.find("[::]:3306"), std::string::npos) << listening;
  BedResult tls = bed().Exec({"env", "MYSQL_PWD=app-password-1", "mysql", "--ssl", "--protocol=tcp", "-h", "127.0.0.1",
                              "-u", "alice_app", "-N", "-B", "-e", "SHOW STATUS LIKE 'Ssl_cipher'"});
  EXPECT_EQ(tls.status, 0) << tls.err;
  EXPECT_TRUE(tls.out.starts_with("Ssl_cipher\tTLS_") || tls.out.starts_with("Ssl_cipher\tECDHE")) << tls.out;

  // Nothing changed: nothing written, nothing restarted.
  std::string since = activeSince();
  r = reconcile();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("restarting"), std::string::npos) << r.out;
  EXPECT_EQ(activeSince(), since);

  // The last peer gone: no TCP at all again, without TLS lines.
  node("database:\n  series: \"10.11\"\n");
  r = reconcile();
  ASSERT_EQ(r.status, 0) << r.err;
  access = bed().ReadFile("/etc/mysql/mariadb.conf.d/99-kelvra-access.cnf");
  EXPECT_TRUE(access.ends_with("\nskip-networking\n")) << access;
  EXPECT_EQ(access.find("ssl_"), std::string::npos);
  EXPECT_EQ(bed().Exec({"ss", "-Hltn", "sport", "= :3306"}).out, "");
}

// A file the server does not start on is put back, and the server restarted
// on what it had; with no earlier file the new one is removed.
TEST_F(DBServerBed, RestartRollsBackAFileTheServerRefuses) {
  const auto after = reconciledAfter("rm -f /etc/kelvra/templates/custom/db/kelvra-access.cnf.tmpl");
  node("database:\n  series: \"10.11\"\n");
  ASSERT_EQ(reconcile().status, 0);
  std::string before = bed().ReadFile("/etc/mysql/mariadb.conf.d/99-kelvra-access.cnf");
  bed().WriteFile("/etc/kelvra/templates/custom/db/kelvra-access.cnf.tmpl", "[mysqld]\nno-such-option = 1\n");
  BedResult r = reconcile();
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("warning: mariadb did not come back — putting the previous configuration back"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("mariadb refused the change and is running on what it had before: systemctl restart mariadb: "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(bed().ReadFile("/etc/mysql/mariadb.conf.d/99-kelvra-access.cnf"), before);
  EXPECT_EQ(bed().Exec({"systemctl", "is-active", "mariadb"}).out, "active\n");

  bed().Sh("rm /etc/mysql/mariadb.conf.d/99-kelvra-access.cnf");
  r = reconcile();
  EXPECT_NE(r.status, 0);
  EXPECT_NE(bed().Exec({"test", "-e", "/etc/mysql/mariadb.conf.d/99-kelvra-access.cnf"}).status, 0);
  EXPECT_EQ(bed().Exec({"systemctl", "is-active", "mariadb"}).out, "active\n");
  bed().Sh("rm /etc/kelvra/templates/custom/db/kelvra-access.cnf.tmpl");
  ASSERT_EQ(reconcile().status, 0);
}

TEST_F(DBServerBed, StoppedEngineIsStartedNotRestarted) {
  const auto after = reconciledAfter();
  node("database:\n  series: \"10.11\"\n");
  ASSERT_EQ(reconcile().status, 0);
  std::string stamp = bed().Sh("stat -c %Y.%i /etc/mysql/conf.d/kelvra.cnf /etc/mysql/mariadb.conf.d/99-kelvra-access.cnf").out;
  ASSERT_EQ(bed().Exec({"systemctl", "stop", "mariadb"}).status, 0);
  BedResult r = reconcile();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(bed().Exec({"systemctl", "is-active", "mariadb"}).out, "active\n");
  EXPECT_EQ(r.out.find("restarting"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("does not start"), std::string::npos) << r.err;
  EXPECT_EQ(bed().Sh("stat -c %Y.%i /etc/mysql/conf.d/kelvra.cnf /etc/mysql/mariadb.conf.d/99-kelvra-access.cnf").out, stamp);
}

// ---- peers ----------------------------------------------------------------------------------

TEST_F(DBServerBed, PeersGetTwinLoginsAndTheFirewall) {
  const auto alice = aliceData();
  const auto after = reconciledAfter(
      "for p in web2.example app1.example; do " + bed().Kelvctl() + " db peer remove $p >/dev/null 2>&1; done; "
      "mysql -e 'DROP USER IF EXISTS kelvra_mail@localhost, alice_pma@localhost, nobody_x@localhost'; "
      "rm -f /etc/kelvra/accounts/alice.yaml; ip route del local 127.0.0.2/32 dev lo table local 2>/dev/null; true");
  node("database:\n  series: \"10.11\"\n  limits:\n    max_user_connections: 20\n    max_queries_per_hour: 1000\n");
  bed().WriteFile("/etc/kelvra/accounts/alice.yaml", "username: alice\nlimits:\n  db_max_user_connections: 5\n");
  sql("CREATE USER IF NOT EXISTS kelvra_mail@localhost IDENTIFIED BY 'mail-password-1';"
      "CREATE USER IF NOT EXISTS alice_pma@localhost IDENTIFIED BY 'pma-password-1';"
      "CREATE USER IF NOT EXISTS nobody_x@localhost IDENTIFIED BY 'nobody-password';");
  std::string hash = sql("SELECT authentication_string FROM mysql.user WHERE user='alice_app' AND host='localhost'");
  auto twins = [&] { return sql("SELECT CONCAT(user, '@', host) FROM mysql.user WHERE host LIKE '127.0.0._' ORDER BY user, host"); };

  BedResult r = kelvctl({"db", "peer", "add", "WEB2.Example", "--addresses", "127.0.0.3, 127.0.0.2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  web2.example                             127.0.0.2, 127.0.0.3"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the database server was restarted to change what it listens on"), std::string::npos);
  EXPECT_NE(r.out.find("[kelvra] 4 database login(s) may now connect from the peer"), std::string::npos) << r.out;
  // No panel login, no login without an account.
  EXPECT_EQ(twins(), "alice_app@127.0.0.2\nalice_app@127.0.0.3\nalice_sock@127.0.0.2\nalice_sock@127.0.0.3");
  EXPECT_EQ(sql("SELECT authentication_string, max_user_connections, max_questions FROM mysql.user WHERE "
                "user='alice_app' AND host='127.0.0.2'"),
            hash + "\t5\t1000");
  // The twin's grant names alice_shop alone, though the grant at localhost
  // was written bare (a pattern that also matches alice1shop); -B doubles
  // the backslash of the escape.
  EXPECT_NE(sql("SHOW GRANTS FOR alice_app@'127.0.0.2'").find("GRANT ALL PRIVILEGES ON `alice\\\\_shop`.* TO `alice_app`@`127.0.0.2`"),
            std::string::npos);
  // MariaDB's client has no --bind-address: a connection to 127.0.0.2 leaves
  // from 127.0.0.2 once the route says so.
  bed().Exec({"ip", "route", "replace", "local", "127.0.0.2/32", "dev", "lo", "src", "127.0.0.2", "table", "local"});
  BedResult from = bed().Exec({"env", "MYSQL_PWD=app-password-1", "mysql", "--protocol=tcp", "-h", "127.0.0.2",
                               "-u", "alice_app", "-N", "-B", "-e", "SELECT CURRENT_USER()"});
  EXPECT_EQ(from.out, "alice_app@127.0.0.2\n") << from.err;
  EXPECT_NE(bed().Exec({"nft", "list", "ruleset"}).out.find("127.0.0.2"), std::string::npos);

  // The same again: nothing restarted, nothing doubled.
  r = kelvctl({"db", "peer", "add", "web2.example", "--addresses", "127.0.0.2,127.0.0.3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[kelvra] web2.example was already a peer of this database server"), std::string::npos);
  EXPECT_EQ(r.out.find("was restarted"), std::string::npos) << r.out;
  EXPECT_EQ(twins(), "alice_app@127.0.0.2\nalice_app@127.0.0.3\nalice_sock@127.0.0.2\nalice_sock@127.0.0.3");

  // A second peer shares 127.0.0.3; moving the first from .2,.3 to .3,.4 drops
  // only .2.
  ASSERT_EQ(kelvctl({"db", "peer", "add", "app1.example", "--addresses", "127.0.0.3"}).status, 0);
  ASSERT_EQ(kelvctl({"db", "peer", "add", "web2.example", "--addresses", "127.0.0.3,127.0.0.4"}).status, 0);
  EXPECT_EQ(twins(), "alice_app@127.0.0.3\nalice_app@127.0.0.4\nalice_sock@127.0.0.3\nalice_sock@127.0.0.4");
  ASSERT_EQ(kelvctl({"db", "peer", "remove", "web2.example"}).status, 0);
  EXPECT_EQ(twins(), "alice_app@127.0.0.3\nalice_sock@127.0.0.3");
  r = kelvctl({"db", "peer", "remove", "APP1.example"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("the database server was restarted"), std::string::npos);
  EXPECT_EQ(twins(), "");
  std::string access = bed().ReadFile("/etc/mysql/mariadb.conf.d/99-kelvra-access.cnf");
  EXPECT_TRUE(access.ends_with("\nskip-networking\n")) << access;
  EXPECT_EQ(bed().Exec({"nft", "list", "ruleset"}).out.find("127.0.0.3"), std::string::npos);
  r = kelvctl({"db", "peer", "list"});
  EXPECT_NE(r.out.find("  configured to listen on  skip-networking\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  none — this server answers on its unix socket only"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("restart to pick"), std::string::npos) << r.out;
}

// An account's process on the engine's port: without peers the engine has
// no port to lose, so it comes back from every restart and the sites'
// logins answer on its socket; the peer add that needs the port fails
// naming her, and the engine runs on as before.
TEST_F(DBServerBed, HerListenerOnThePortCostsTheEngineNothing) {
  const auto alice = aliceData();
  const auto after = reconciledAfter(
      "systemctl stop ali-listener 2>/dev/null; systemctl reset-failed ali-listener 2>/dev/null; "
      + bed().Kelvctl() + " db peer remove web2.example >/dev/null 2>&1; pkill -KILL -u ali; userdel -r ali 2>/dev/null; "
      "true");
  node("database:\n  series: \"10.11\"\n");
  ASSERT_EQ(reconcile().status, 0);
  ASSERT_EQ(bed().Sh("(id ali >/dev/null 2>&1 || useradd -m ali) && systemd-run --quiet --unit=ali-listener --uid=ali "
                     "socat -u TCP-LISTEN:3306,bind=127.0.0.1,reuseaddr,fork OPEN:/home/ali/heard,creat,append && "
                     "for i in $(seq 50); do ss -ltn | grep -q 127.0.0.1:3306 && break; sleep 0.1; done")
                .status,
            0);
  const std::string uid(base::ascii::TrimSpace(bed().Sh("id -u ali").out));
  auto siteLogin = [&] {
    return bed().Exec({"env", "MYSQL_PWD=app-password-1", "mysql", "--protocol=socket", "-u", "alice_app", "-N",
                       "-B", "-e", "SELECT CURRENT_USER()"});
  };

  ASSERT_EQ(bed().Exec({"systemctl", "restart", "mariadb"}).status, 0) << bed().Diagnose("mariadb.service");
  EXPECT_EQ(siteLogin().out, "alice_app@localhost\n");

  BedResult r = kelvctl({"db", "peer", "add", "web2.example", "--addresses", "127.0.0.2"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.err.find("mariadb refused the change and is running on what it had before: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("; 127.0.0.1:3306 is held by uid " + uid + " (ali), pid "), std::string::npos) << r.err;
  EXPECT_EQ(bed().Exec({"systemctl", "is-active", "mariadb"}).out, "active\n");
  EXPECT_EQ(siteLogin().out, "alice_app@localhost\n");
  EXPECT_EQ(bed().Sh("cat /home/ali/heard 2>/dev/null").out, "") << "she was sent something";
}

// ---- series ---------------------------------------------------------------------------------

// The series a change puts the bed's node on (it serves Debian 12's 10.11):
// the newest of the product's mirror the catalogue still supports today.
state::DBSeriesSpec seriesTarget() {
  auto target = testing::mirroredDBSeries("10.11");
  EXPECT_TRUE(target) << "the series catalogue supports no mirrored series but 10.11 today";
  return target.value_or(state::DBSeriesSpec{});
}

TEST_F(DBServerBed, SeriesChangeOnAnEmptyNode) {
  const state::DBSeriesSpec target = seriesTarget();
  ASSERT_FALSE(target.ID.empty());
  const auto alice = aliceData();
  const auto after = reconciledAfter(std::string("rm -f /usr/local/sbin/apt-get ") + kAptLog +
                                     "; mysql -e 'DROP DATABASE IF EXISTS bob_x'");
  node("database:\n  series: \"10.11\"\n");
  sql("CREATE DATABASE bob_x");
  BedResult r = kelvctl({"db", "series", "set", target.ID});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("this node holds 3 database(s) (alice_blog, alice_shop, bob_x) and changing its series"),
            std::string::npos)
      << r.err;
  sql("DROP DATABASE bob_x; DROP DATABASE alice_blog; DROP DATABASE alice_shop");

  bed().WriteFile("/usr/local/sbin/apt-get", std::string("#!/bin/sh\necho \"apt-get $*\" >> ") + kAptLog + "\n", 0755);
  r = kelvctl({"db", "series", "set", " " + target.ID + " "});
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed().Diagnose("mariadb.service");
  EXPECT_NE(r.out.find("[kelvra] putting this node on " + target.Label + " (was 10.11)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[kelvra] this node now serves " + target.Label), std::string::npos) << r.out;
  EXPECT_EQ(bed().Sh("test -f /var/lib/kelvra/db-migrate/2*/datadir-10.11/mysql/global_priv.frm && "
                     "stat -c %a /var/lib/kelvra/db-migrate/2*/ | sort -u")
                .out,
            "700\n");
  EXPECT_EQ(bed().Exec({"test", "-f", "/var/lib/mysql/mysql/global_priv.frm"}).status, 0);
  EXPECT_NE(bed().ReadFile("/etc/kelvra/node.yaml").find("series: \"" + target.ID + "\""), std::string::npos);
  EXPECT_NE(aptCalls().find("install -y -qq --allow-downgrades --reinstall mariadb-server"), std::string::npos);
  EXPECT_NE(bed().ReadFile("/etc/apt/preferences.d/kelvra-db.pref").find("Pin: release n=" + target.AptSuite + "\n"),
            std::string::npos);
  EXPECT_EQ(bed().Exec({"systemctl", "is-active", "mariadb"}).out, "active\n");

  r = kelvctl({"db", "series", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(base::Sprintf("\n-> %-8s ", target.ID)), std::string::npos) << r.out;
  r = kelvctl({"db", "series", "set", "10.6"});
  EXPECT_NE(r.err.find("MariaDB 10.6 LTS cannot run on this node: upstream stops building 10.6"), std::string::npos) << r.err;
}

// A series change that fails after the engine was stopped puts the old
// series back: its record, its data directory and the running server. The
// new series' packages cannot be had here (apt-get refuses every install
// unless the pin names 10.11's suite), the old one's reinstall goes through.
TEST_F(DBServerBed, AFailedSeriesChangePutsTheOldSeriesBackRunning) {
  const state::DBSeriesSpec target = seriesTarget();
  ASSERT_FALSE(target.ID.empty());
  node("database:\n  series: \"10.11\"\n");
  // A series change needs a node without customer databases; a login marks
  // the data directory instead.
  ASSERT_EQ(bed().Sh("for d in $(mysql -N -B -e 'SHOW DATABASES' | grep -vxE "
                     "'information_schema|performance_schema|mysql|sys|kelvra_.*'); do "
                     "mysql -e \"DROP DATABASE \\`$d\\`\"; done").status,
            0);
  sql("CREATE USER IF NOT EXISTS 'kept_marker'@'localhost'");
  bed().WriteFile("/usr/local/sbin/apt-get",
                  std::string("#!/bin/sh\necho \"apt-get $*\" >> ") + kAptLog +
                      "\ncase \" $* \" in *' install '*) if ! grep -qs 'n=mariadb-10.11' /etc/apt/preferences.d/kelvra-db.pref; "
                      "then echo 'E: Version " + target.ID + " of mariadb-server is not available' >&2; exit 100; fi;; esac\n",
                  0755);
  testing::Undo gone([this] { bed().Sh("rm -f /usr/local/sbin/apt-get"); });
  // Copies of a data directory an earlier change kept aside.
  auto keptAside = [&] { return bed().Sh("ls -d /var/lib/kelvra/db-migrate/*/datadir-10.11 2>/dev/null | wc -l").out; };
  const std::string before = keptAside();
  BedResult r = kelvctl({"db", "series", "set", target.ID});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.err.find("was put back as it was and is running"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(bed().Exec({"systemctl", "is-active", "mariadb"}).out, "active\n") << bed().Diagnose("mariadb.service");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.user WHERE user = 'kept_marker'"), "1") << "the old data directory is back";
  EXPECT_NE(bed().ReadFile("/etc/kelvra/node.yaml").find("series: \"10.11\""), std::string::npos);
  EXPECT_NE(bed().ReadFile("/etc/apt/preferences.d/kelvra-db.pref").find("Pin: release n=mariadb-10.11\n"),
            std::string::npos);
  EXPECT_EQ(keptAside(), before) << "nothing of the old data directory is left aside";
  sql("DROP USER IF EXISTS 'kept_marker'@'localhost'");
  (void)aptCalls();
}

// ---- the upgrade check --------------------------------------------------------------------

TEST_F(DBServerBed, UpgradeCheckAgainstTheRealTool) {
  const auto after = reconciledAfter();
  node("database:\n  series: \"10.11\"\n");
  // What 10.11 says on an up-to-date server.
  std::string up = upgrade({"--run"});
  BedResult said = bed().Exec({"env", "LC_ALL=C", "mariadb-upgrade", "--check-if-upgrade-is-needed"});
  std::cout << "mariadb-upgrade on an upgraded server (exit " << said.status << "): " << said.out << said.err << "\n";
  EXPECT_NE(up.find("\"state\":1"), std::string::npos) << up;

  // Data written by an older release.
  ASSERT_EQ(bed().Sh("printf '10.6.1-MariaDB' > /var/lib/mysql/mysql_upgrade_info").status, 0);
  said = bed().Exec({"env", "LC_ALL=C", "mariadb-upgrade", "--check-if-upgrade-is-needed"});
  std::cout << "mariadb-upgrade with older data (exit " << said.status << "): " << said.out << said.err << "\n";
  std::string needed = upgrade();
  EXPECT_NE(needed.find("\"state\":2"), std::string::npos) << needed;
  std::string dry = upgrade({"--run", "--dry-run"});
  EXPECT_NE(dry.find("\"upgraded\":false"), std::string::npos) << dry;
  EXPECT_NE(dry.find("\"state\":2"), std::string::npos) << dry;
  std::string ran = upgrade({"--run"});
  EXPECT_NE(ran.find("\"upgraded\":true"), std::string::npos) << ran;
  EXPECT_NE(ran.find("\"problem\":\"\""), std::string::npos) << ran;
  EXPECT_NE(ran.find("\"state\":1"), std::string::npos) << ran;
}

// ---- the tuner ---------------------------------------------------------------------------

// A stand-in agent writes the recommendation it is given; the configuration
// test, the restart and the rollback are the bed's real MariaDB. Applies that
// fail are also made through the test-bed operation, which shows the result
// the failure carries.
TEST_F(DBServerBed, TunerAppliesAndRollsBack) {
  const auto after = reconciledAfter("rm -rf /etc/mysql/releem.conf.d/* /opt/releem /run/kelvra-test-agent.log");
  node("database:\n  series: \"10.11\"\naddons:\n  - name: releem\n");
  ASSERT_EQ(reconcile().status, 0);  // /etc/my.cnf includes the applied directory
  EXPECT_NE(bed().ReadFile("/etc/my.cnf").find("!includedir /etc/mysql/releem.conf.d"), std::string::npos);
  bed().WriteFile("/opt/releem/releem-agent",
                  "#!/bin/sh\necho \"$*\" >> /run/kelvra-test-agent.log\n"
                  "[ \"$1\" = -c ] && install -D -m 0644 /opt/releem/next.cnf /opt/releem/conf/z_aiops_mysql.cnf\nexit 0\n",
                  0755);
  auto apply = [&] { return kelvctl({"db", "tuner", "apply"}); };

  // Refused by the server program itself: nothing restarted, files as they were.
  std::string since = activeSince();
  bed().WriteFile("/opt/releem/next.cnf", "[mysqld]\nno_such_option_x = 5\n");
  BedResult r = apply();
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("refuses the recommended configuration, so nothing was changed: mariadbd --help --verbose: "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(bed().Sh("ls -A /etc/mysql/releem.conf.d").out, "");
  EXPECT_EQ(activeSince(), since);

  // Passes the test but the server does not start on it: rolled back.
  bed().WriteFile("/opt/releem/next.cnf", "[mysqld]\ndatadir = /nonexistent/datadir\n");
  r = apply();
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("[kelvra] mariadb did not restart on the recommended configuration — rolling back"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("did not stay healthy on the recommended configuration"), std::string::npos) << r.err;
  EXPECT_EQ(bed().Exec({"systemctl", "is-active", "mariadb"}).out, "active\n");
  EXPECT_EQ(bed().Sh("ls -A /etc/mysql/releem.conf.d").out, "");
  // The failure carries the result beside it: rolled back, and why.
  std::string out = tunerApply();
  EXPECT_NE(out.find(R"("code":"health_check_failed")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("has_result":true)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("applied":false,"rolled_back":true,"reason":"systemctl restart mariadb)"), std::string::npos)
      << out;
  EXPECT_EQ(bed().Exec({"systemctl", "is-active", "mariadb"}).out, "active\n");
  // A refused one carries it too.
  bed().WriteFile("/opt/releem/next.cnf", "[mysqld]\nno_such_option_x = 5\n");
  out = tunerApply();
  EXPECT_NE(out.find(R"("code":"invalid_value")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("rolled_back":true,"reason":"mariadbd --help --verbose: )"), std::string::npos) << out;

  // Good ones are applied; the rollback takes the last back, twice the same.
  bed().WriteFile("/opt/releem/next.cnf", "[mysqld]\nmax_connections = 77\n");
  since = activeSince();
  r = apply();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("applied to db1.example and mariadb came back healthy"), std::string::npos) << r.out;
  EXPECT_NE(activeSince(), since) << "the server was not restarted";
  EXPECT_EQ(sql("SELECT @@max_connections"), "77");
  EXPECT_NE(bed().ReadFile("/run/kelvra-test-agent.log").find("--event=config_applied"), std::string::npos);
  r = kelvctl({"db", "tuner", "status"});
  EXPECT_NE(r.out.find("what is applied is what is recommended"), std::string::npos) << r.out;
  bed().WriteFile("/opt/releem/next.cnf", "[mysqld]\nmax_connections = 88\n");
  ASSERT_EQ(apply().status, 0);
  EXPECT_EQ(sql("SELECT @@max_connections"), "88");
  for (int i = 0; i < 2; i++) {
    r = kelvctl({"db", "tuner", "rollback"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(sql("SELECT @@max_connections"), "77");
  }
  r = kelvctl({"db", "tuner", "apply", "--refresh", "off", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("--dry-run: 1 setting(s) would change"), std::string::npos) << r.out;
  EXPECT_NE(bed().ReadFile("/etc/mysql/releem.conf.d/z_aiops_mysql.cnf").find("= 77"), std::string::npos);

  // The rollback itself fails: a file edited by hand in the applied directory
  // keeps the server from starting on the previous configuration too (the
  // running server never read it). The server is left stopped, and says so.
  bed().WriteFile("/etc/mysql/releem.conf.d/by-hand.cnf", "[mysqld]\ndatadir = /nonexistent/by-hand\n");
  bed().WriteFile("/opt/releem/next.cnf", "[mysqld]\nmax_connections = 99\n");
  out = tunerApply();
  EXPECT_NE(out.find(R"("code":"rollback_failed")"), std::string::npos) << out;
  EXPECT_NE(out.find("The previous one is back on disk but mariadb did not start with it either"), std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("rolled_back":true,"reason":"systemctl restart mariadb)"), std::string::npos) << out;
  EXPECT_EQ(bed().ReadFile("/etc/mysql/releem.conf.d/by-hand.cnf"), "[mysqld]\ndatadir = /nonexistent/by-hand\n");
  EXPECT_NE(bed().Exec({"systemctl", "is-active", "mariadb"}).out, "active\n");
  bed().Sh("rm /etc/mysql/releem.conf.d/by-hand.cnf");
  ASSERT_EQ(bed().Sh("systemctl reset-failed mariadb; systemctl start mariadb").status, 0)
      << bed().Diagnose("mariadb.service");
  EXPECT_EQ(sql("SELECT @@max_connections"), "77");
  bed().Sh("rm -rf /etc/mysql/releem.conf.d/* /opt/releem");
  node("database:\n  series: \"10.11\"\n");
  ASSERT_EQ(reconcile().status, 0);
  EXPECT_NE(bed().Exec({"test", "-e", "/etc/my.cnf"}).status, 0);
}

}  // namespace
}  // namespace kelvra::dbserver
