// Export and import with the shipped kelvctl inside the daemon test bed: the
// real MariaDB server, mariadb-dump and client, a real unix user for the
// account, su and the file worker. The database is created with the client
// directly; the operations under test run as the command line runs them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testsupport/bed.hpp"
#include "testsupport/undo.hpp"
#include "textfmt/text.hpp"

namespace kelvra::testing {
namespace {

class DumpsInBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    bed.WriteFile("/etc/kelvra/node.yaml", "hostname: bed.host.test\nroles:\n    - db\n");
    bed.WriteFile("/etc/kelvra/accounts/shop.yaml", "username: shop\nstate: active\n");
    BedResult db = bed.Exec({"systemctl", "start", "mariadb.service"});
    ASSERT_EQ(db.status, 0) << db.err << bed.Diagnose("mariadb.service");
    BedResult u = bed.Exec({"useradd", "-m", "-d", "/home/shop", "-s", "/bin/sh", "shop"});
    ASSERT_TRUE(u.status == 0 || u.status == 9) << u.err;
  }
  // The other suites of this executable start the server with settings of
  // their own; leave it stopped for them.
  static void TearDownTestSuite() { Bed::Shared().Exec({"systemctl", "stop", "mariadb.service"}); }
  void SetUp() override {
    sql("DROP DATABASE IF EXISTS shop_wp; DROP DATABASE IF EXISTS shop_copy; CREATE DATABASE shop_wp; "
        "CREATE DATABASE shop_copy;"
        "CREATE TABLE shop_wp.posts (id int primary key, title varchar(40) COLLATE utf8mb4_unicode_ci);"
        "INSERT INTO shop_wp.posts VALUES (1,'hello'),(2,'it''s \\\\ here');"
        "CREATE DEFINER=`root`@`localhost` VIEW shop_wp.titles AS SELECT title FROM shop_wp.posts;"
        "CREATE DEFINER=`root`@`localhost` PROCEDURE shop_wp.two() SELECT 2;");
    sh("rm -rf /home/shop/backups /home/shop/*.sql /home/shop/*.gz /tmp/kb-*; mkdir -p /tmp/kb-root; chmod 700 /tmp/kb-root");
  }
  static BedResult sql(const std::string& s) {
    BedResult r = Bed::Shared().Exec({"mysql", "--protocol=socket", "-N", "-B", "-e", s});
    EXPECT_EQ(r.status, 0) << s << ": " << r.err;
    return r;
  }
  static BedResult kelvctl(std::vector<std::string> args, const std::string& path = "") {
    args.insert(args.begin(), Bed::Shared().Kelvctl());
    if (!path.empty()) args.insert(args.begin(), {"env", "PATH=" + path + ":/usr/sbin:/usr/bin:/sbin:/bin"});
    return Bed::Shared().Exec(args);
  }
  static std::string sh(const std::string& script) { return Bed::Shared().Sh(script).out; }
  // Writes a dump into the account's home, owned by the account.
  static void dump(const std::string& name, const std::string& content) {
    Bed::Shared().WriteFile("/home/shop/" + name, content, 0600);
    sh("chown shop:shop /home/shop/" + name);
  }
  // A session of `login` (password `password`) on `database` running
  // `statements` in the background; returns once the server shows one of
  // its statements whose text starts with `shows` running.
  static void holdingSession(const std::string& login, const std::string& password, const std::string& database,
                             const std::string& statements, const std::string& shows) {
    ASSERT_EQ(Bed::Shared()
                  .Sh("(printf '%s' " + shellWord(statements) + " | MYSQL_PWD=" + password + " mysql -u " + login + " " +
                      database + " >/dev/null 2>&1 & echo $! >/run/kb-" + login + ".pid)")
                  .status,
              0);
    ASSERT_TRUE(until("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER='" + login + "' AND INFO LIKE '" +
                          shows + "%'",
                      "1"))
        << "the session of " << login << " never ran";
  }
  // Ends every session of `login` and the client holdingSession started.
  static void endSessions(const std::string& login) {
    for (const std::string& id :
         textfmt::fields(sql("SELECT ID FROM information_schema.PROCESSLIST WHERE USER='" + login + "'").out))
      Bed::Shared().Exec({"mysql", "-e", "KILL CONNECTION " + id});
    sh("test -s /run/kb-" + login + ".pid && kill $(cat /run/kb-" + login + ".pid) 2>/dev/null; rm -f /run/kb-" + login +
       ".pid");
  }
  // Whether the query answers `want` within a long deadline, asked every
  // tenth of a second inside the bed.
  static bool until(const std::string& query, const std::string& want) {
    return Bed::Shared()
               .Sh("for i in $(seq 600); do mysql -N -B -e " + shellWord(query) + " | grep -qx '" + want +
                   "' && exit 0; sleep 0.1; done; exit 1")
               .status == 0;
  }
  static std::string shellWord(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  static std::string importLogins() {
    return sql("SELECT user FROM mysql.user WHERE user LIKE 'kelvra\\_imp\\_%'").out;
  }
  static std::string exported(const BedResult& r) {
    size_t at = r.out.find("\"path\": \"");
    if (at == std::string::npos) return "";
    at += 9;
    return r.out.substr(at, r.out.find('"', at) - at);
  }
};

TEST_F(DumpsInBed, ExportsPlainAndGzipAndLoadsThemBack) {
  struct Case {
    std::string gzip, portable;
    int definers;
  } cases[] = {{"--gzip=true", "--portable=true", 2}, {"--gzip=false", "--portable=false", 0}};
  for (const Case& c : cases) {
    BedResult r = kelvctl({"db", "export", "shop_wp", "--account", "shop", c.gzip, c.portable, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string path = exported(r);
    ASSERT_FALSE(path.empty()) << r.out;
    EXPECT_EQ(path.ends_with(".sql.gz"), c.gzip == "--gzip=true") << path;
    EXPECT_NE(r.out.find("\"definers_removed\": " + std::to_string(c.definers) + ","), std::string::npos) << r.out;
    EXPECT_EQ(sh("stat -c '%a %U:%G' " + path + " /home/shop/backups /home/shop/backups/db"),
              "600 shop:shop\n700 shop:shop\n700 shop:shop\n");
    EXPECT_EQ(sh("ls -A /home/shop/backups/db | grep -c part"), "0\n");
    EXPECT_EQ(sh((c.gzip == "--gzip=true" ? "zcat " : "cat ") + path + " | grep -c 'DEFINER='"),
              c.definers ? "0\n" : "2\n");

    std::string rel = path.substr(std::string("/home/shop/").size());
    r = kelvctl({"db", "import", "shop_copy", rel, "--account", "shop", "--wipe"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[kelvra] imported " + rel + " into shop_copy\n"), std::string::npos) << r.out;
    EXPECT_EQ(sql("SELECT id, title FROM shop_copy.posts ORDER BY id").out, "1\thello\n2\tit's \\\\ here\n");
    EXPECT_EQ(importLogins(), "");
  }
  // The verbatim dump's view came in through the import's own rewrite: it
  // runs with the caller's rights, not those of the dropped import login.
  EXPECT_EQ(sql("SELECT * FROM shop_copy.titles ORDER BY 1").out, "hello\nit's \\\\ here\n");
  EXPECT_EQ(sql("SELECT security_type FROM information_schema.views WHERE table_schema='shop_copy'").out, "INVOKER\n");
}

// The verbatim export is the node's own dump of her database as it stands:
// her objects written by the node from the server's text (not in the dump
// program's executable comments), their definers kept, and no database
// named, so it loads into any.
TEST_F(DumpsInBed, UnportableExportIsTheNodesOwnDump) {
  BedResult r = kelvctl({"db", "export", "shop_wp", "--account", "shop", "--gzip=false", "--portable=false", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string path = exported(r);
  EXPECT_NE(r.out.find("\"definers_removed\": 0,\n  \"collations_rewritten\": 0,\n  \"sql_modes_dropped\": 0,"), std::string::npos);
  EXPECT_EQ(sh("grep -c 'DEFINER=`root`@`localhost`' " + path), "2\n");
  EXPECT_NE(sh("grep -c '^DELIMITER \\$\\$kv' " + path), "0\n");
  EXPECT_EQ(sh("grep -c '^/\\*!5000[13] ' " + path), "0\n");
  EXPECT_EQ(sh("grep -ci 'CREATE DATABASE\\|^USE ' " + path), "0\n");
}

TEST_F(DumpsInBed, ExportRefusals) {
  // A symbolic link for the folder, and one for backups/db.
  sh("ln -s /tmp/kb-root /home/shop/backups");
  BedResult r = kelvctl({"db", "export", "shop_wp", "--account", "shop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
  sh("rm /home/shop/backups; mkdir -p /home/shop/backups; chown shop:shop /home/shop/backups; ln -s /tmp/kb-root /home/shop/backups/db");
  r = kelvctl({"db", "export", "shop_wp", "--account", "shop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(sh("ls -A /tmp/kb-root"), "");
  sh("rm -rf /home/shop/backups");

  // An unknown destination fails before anything is dumped; "local" is no copy.
  r = kelvctl({"db", "export", "shop_wp", "--account", "shop", "--dest", "offsite", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"code\":\"not_found\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("account shop has no backup destination named \\\"offsite\\\" (kelvctl userbackup dest list)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(sh("ls -A /home/shop/backups/db 2>/dev/null"), "");
  r = kelvctl({"db", "export", "shop_wp", "--account", "shop", "--dest", "local", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("\"dest\""), std::string::npos) << r.out;
  sh("rm -rf /home/shop/backups/db/*");

  // A dump program that fails after writing: the failure names its first
  // error line and the temporary file is gone. (A stand-in: the real one
  // cannot be made to fail half-way here.)
  Bed::Shared().WriteFile("/tmp/kb-bin/mariadb-dump",
                          "#!/bin/sh\necho 'CREATE TABLE x (a int);'\necho '  mariadb-dump: Got error: 1049: Unknown database' >&2\n"
                          "echo second >&2\nexit 2\n",
                          0755);
  r = kelvctl({"db", "export", "shop_wp", "--account", "shop", "--json"}, "/tmp/kb-bin");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"code\":\"dump_failed\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the dump of shop_wp failed: mariadb-dump: Got error: 1049: Unknown database\""), std::string::npos)
      << r.err;
  EXPECT_EQ(sh("ls -A /home/shop/backups/db"), "");
}

TEST_F(DumpsInBed, AnalysisReadsAsTheAccount) {
  dump("wp.sql", "USE shop_wp;\nCREATE TABLE t (a int) COLLATE=utf8mb4_0900_ai_ci;\nINSERT INTO t VALUES (1);\n");
  BedResult r = kelvctl({"db", "import", "analyze", "shop_wp", "wp.sql", "--account", "shop"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "IMPORT ANALYSIS wp.sql → shop_wp\n"
            "  file       90 B\n"
            "  contains   3 statement(s): 1 table(s), 1 insert(s), 0 view(s), 0 routine(s)\n"
            "  target     shop_wp (1 table(s) now, kept)\n"
            "  warning   utf8mb4_0900_ai_ci is a collation this server does not have; the statements using it will fail "
            "(ERROR 1273) unless you change them in the dump (line 2)\n");

  struct Case {
    std::string file, fail;
  } cases[] = {
      {"empty.sql", "empty.sql is empty; there is nothing to import"},
      {"../../etc/shadow", "\"../../etc/shadow\" leaves your home directory"},
      {"root.sql", "\"root.sql\" leads outside your home directory through a symbolic link"},
      {"backups", "backups is a directory; make an archive of it first"},
      {"secret.sql", "secret.sql: permission denied"},
      {"nope.sql", "nope.sql does not exist"},
  };
  dump("empty.sql", "");
  sh("ln -sf /etc/shadow /home/shop/root.sql; mkdir -p /home/shop/backups; "
     "echo 'SELECT 1;' > /home/shop/secret.sql; chmod 600 /home/shop/secret.sql");  // owned by root
  for (const Case& c : cases) {
    r = kelvctl({"db", "import", "analyze", "shop_wp", c.file, "--account", "shop"});
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_NE(r.err.find(c.fail), std::string::npos) << c.file << ": " << r.err;
  }
}

TEST_F(DumpsInBed, RefusedDumpChangesNothingEvenWithWipe) {
  dump("bad.sql", "CREATE TABLE t2 (a int);\nINSERT INTO `mysql`.`user` VALUES ('x');\n");
  BedResult r = kelvctl({"db", "import", "shop_wp", "bad.sql", "--account", "shop", "--wipe", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"code\":\"cross_schema\""), std::string::npos) << r.err;
  EXPECT_EQ(sql("SELECT count(*) FROM information_schema.tables WHERE table_schema='shop_wp'").out, "2\n");
  EXPECT_EQ(importLogins(), "");
}

TEST_F(DumpsInBed, HostileClientCommandsRunNothing) {
  // The client's own commands and a second statement on a line: the
  // analysis refuses them before anything is loaded. What it lets through
  // still runs as the account, in the client's sandbox, and a failing
  // statement stops the load with the client's own error line.
  struct Case {
    std::string name, body, code, error;
  } cases[] = {
      {"shell escape", "\\! touch /tmp/kb-root/marker\n", "unchecked_statement", "before it runs"},
      {"system", "system touch /tmp/kb-root/marker2\n", "unchecked_statement", "(system)"},
      {"local infile", "SELECT 1; LOAD DATA LOCAL INFILE '/etc/shadow' INTO TABLE posts;\n", "privileged_statement",
       "(LOAD DATA)"},
      {"failing statement", "INSERT INTO nosuch VALUES (1);\n", "import_failed",
       "loading h.sql into shop_wp failed: ERROR 1146 (42S02) at line 2: Table 'shop_wp.nosuch' doesn't exist"},
  };
  for (const Case& c : cases) {
    dump("h.sql", "CREATE TABLE keep (a int);\n" + c.body + "CREATE TABLE after_it (a int);\n");
    BedResult r = kelvctl({"db", "import", "shop_wp", "h.sql", "--account", "shop", "--json"});
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.out;
    EXPECT_NE(r.err.find("\"code\":\"" + c.code + "\""), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(sh("ls -A /tmp/kb-root"), "") << c.name;
    EXPECT_EQ(sql("SELECT count(*) FROM shop_wp.posts").out, "2\n") << c.name;
    EXPECT_EQ(sql("SELECT count(*) FROM information_schema.tables WHERE table_name='after_it'").out, "0\n") << c.name;
    EXPECT_EQ(importLogins(), "") << c.name;
    sql("DROP TABLE IF EXISTS shop_wp.keep");
  }
}

// A wipe drops every kind of object before the load, a package and its
// body among them (MariaDB 10.11 drops one only under sql_mode ORACLE).
TEST_F(DumpsInBed, WipeEmptiesEveryKindFirst) {
  sql("CREATE TRIGGER shop_wp.tr BEFORE INSERT ON shop_wp.posts FOR EACH ROW SET @x=1;"
      "CREATE EVENT shop_wp.ev ON SCHEDULE EVERY 1 DAY DO SELECT 1;");
  BedResult made = Bed::Shared().Exec({"mysql", "--protocol=socket"},
                                      "SET SESSION sql_mode='ORACLE';\nDELIMITER $$\n"
                                      "CREATE PACKAGE shop_wp.pk AS\n  PROCEDURE p;\nEND;\n$$\n"
                                      "CREATE PACKAGE BODY shop_wp.pk AS\n  PROCEDURE p AS BEGIN NULL; END;\nEND;\n$$\n");
  ASSERT_EQ(made.status, 0) << made.err;
  dump("small.sql.gz", "CREATE TABLE fresh (a int);\nINSERT INTO fresh VALUES (7);\n");  // plain text, name aside
  BedResult r = kelvctl({"db", "import", "shop_wp", "small.sql.gz", "--account", "shop", "--wipe"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[kelvra] emptying shop_wp: 7 object(s) to drop\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  wiped     7 object(s) before loading\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  now holds 1 table(s), "), std::string::npos) << r.out;
  EXPECT_EQ(sql("SELECT group_concat(table_name) FROM information_schema.tables WHERE table_schema='shop_wp'").out,
            "fresh\n");
  EXPECT_EQ(sql("SELECT count(*) FROM information_schema.routines WHERE routine_schema='shop_wp'").out, "0\n");
  EXPECT_EQ(sql("SELECT count(*) FROM information_schema.events WHERE event_schema='shop_wp'").out, "0\n");

  sql("DROP TABLE shop_wp.fresh");
  r = kelvctl({"db", "import", "shop_wp", "small.sql.gz", "--account", "shop", "--wipe"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[kelvra] shop_wp is already empty\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("wiped"), std::string::npos) << r.out;
}


// A dump with a trigger and a procedure, imported into a database whose own
// login db add made: both are defined by that login once the import's is
// gone, so the administrator's INSERT fires the trigger and the procedure
// runs, and the result says who defines them.
TEST_F(DumpsInBed, WhatTheDumpDefinesLivesOnUnderTheDatabasesOwnLogin) {
  sql("DROP DATABASE IF EXISTS shop_trig; CREATE DATABASE shop_trig; DROP USER IF EXISTS 'shop_trig'@'localhost'; "
      "CREATE USER 'shop_trig'@'localhost' IDENTIFIED BY 'pw-1'; "
      "GRANT ALL PRIVILEGES ON shop_trig.* TO 'shop_trig'@'localhost';");
  dump("trig.sql",
       "CREATE TABLE `orders` (`id` int);\nCREATE TABLE `audit` (`id` int);\n"
       "DELIMITER ;;\n"
       "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER `orders_ai` AFTER INSERT ON "
       "`orders` FOR EACH ROW INSERT INTO audit VALUES (NEW.id) */;;\n"
       "CREATE DEFINER=`root`@`localhost` PROCEDURE `audited`()\nBEGIN\n  SELECT COUNT(*) FROM audit;\nEND ;;\n"
       "DELIMITER ;\n");
  BedResult r = kelvctl({"db", "import", "shop_trig", "trig.sql", "--account", "shop"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("2 trigger(s), view(s) and routine(s) of shop_trig are defined by shop_trig@localhost"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(importLogins(), "");
  EXPECT_EQ(sql("SELECT DEFINER FROM information_schema.triggers WHERE TRIGGER_SCHEMA='shop_trig' UNION ALL "
                "SELECT DEFINER FROM information_schema.routines WHERE ROUTINE_SCHEMA='shop_trig'").out,
            "shop_trig@localhost\nshop_trig@localhost\n");
  EXPECT_EQ(sql("INSERT INTO shop_trig.orders VALUES (7); SELECT id FROM shop_trig.audit; CALL shop_trig.audited();").out,
            "7\n1\n");
  sql("DROP DATABASE shop_trig; DROP USER 'shop_trig'@'localhost';");
}

// Her own procedure zz2 (SQL SECURITY INVOKER) prepares a view defined by
// root; her import defines zz, which runs as its definer and calls zz2.
// She calls zz, as her own login, while the import hands its objects to
// her (held at her trigger's table by a transaction of hers): the import's
// login holds her database alone, so the call is refused, and afterwards
// everything in her database is hers.
TEST_F(DumpsInBed, HerImportLendsHerProceduresNothingOfRoots) {
  const auto reset = [] {
    Bed::Shared().Sh("for l in kbimp_load kbimp_txn; do mysql --protocol=socket -N -e \"SELECT IS_USED_LOCK('$l')\" "
                     "| while read id; do [ \"$id\" != NULL ] && mysql --protocol=socket -e \"KILL $id\"; done; done; "
                     "mysql --protocol=socket -e \"DROP DATABASE IF EXISTS shop_zz; DROP USER IF EXISTS "
                     "'shop_zz'@'localhost';\"; rm -f /tmp/kb-imp.*");
  };
  reset();
  struct undo {
    std::function<void()> f;
    ~undo() { f(); }
  } gone{reset};
  auto await = [](const std::string& query, const std::string& want) {
    BedResult r = Bed::Shared().Sh("for i in $(seq 600); do [ \"$(mysql --protocol=socket -N -B -e \"" + query +
                                   "\")\" = '" + want + "' ] && exit 0; sleep 0.1; done; exit 1");
    EXPECT_EQ(r.status, 0) << "the server never answered " << want << " to " << query;
  };
  auto hold = [&](const std::string& lock) {
    sh("setsid mysql --protocol=socket -N -e \"SELECT GET_LOCK('" + lock + "', 0); DO SLEEP(600)\" >/dev/null 2>&1 "
       "</dev/null &");
    await("SELECT IS_USED_LOCK('" + lock + "') IS NOT NULL", "1");
  };
  auto release = [](const std::string& lock) {
    Bed::Shared().Sh("mysql --protocol=socket -N -e \"SELECT IS_USED_LOCK('" + lock + "')\" | while read id; do "
                     "mysql --protocol=socket -e \"KILL $id\"; done");
  };
  sql("CREATE DATABASE shop_zz; CREATE USER 'shop_zz'@'localhost' IDENTIFIED BY 'pw-z'; "
      "GRANT ALL PRIVILEGES ON shop_zz.* TO 'shop_zz'@'localhost'; CREATE TABLE shop_zz.t (id INT);");
  const std::string her = "MYSQL_PWD=pw-z mysql --protocol=socket -u shop_zz -N -B shop_zz";
  Bed::Shared().WriteFile("/tmp/kb-imp.hers.sql",
                          "DELIMITER ;;\n"
                          "CREATE FUNCTION kbf() RETURNS VARCHAR(200) SQL SECURITY INVOKER RETURN CURRENT_USER() ;;\n"
                          "CREATE PROCEDURE zz2() SQL SECURITY INVOKER\nBEGIN\n"
                          "  SET @s = CONCAT('CREATE OR REPLACE DEF', 'INER=root@localhost SQL SECURITY DEFINER VIEW "
                          "kbv AS SELECT kbf() AS x');\n  PREPARE st FROM @s;\n  EXECUTE st;\n"
                          "  DEALLOCATE PREPARE st;\nEND ;;\nDELIMITER ;\n");
  ASSERT_EQ(Bed::Shared().Sh(her + " < /tmp/kb-imp.hers.sql").status, 0);
  dump("zz.sql",
       "CREATE TRIGGER t_ai AFTER INSERT ON t FOR EACH ROW SET @seen = NEW.id;\n"
       "CREATE PROCEDURE zz() SQL SECURITY DEFINER CALL zz2();\n"
       "DO GET_LOCK('kbimp_load', 600);\n");
  hold("kbimp_load");
  hold("kbimp_txn");
  sh("setsid sh -c '" + Bed::Shared().Kelvctl() + " db import shop_zz zz.sql --account shop --portable=false "
     ">/tmp/kb-imp.out 2>&1; echo $? >/tmp/kb-imp.rc' </dev/null >/dev/null 2>&1 &");
  await("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'DO GET_LOCK(''kbimp_load''%'", "1");
  sh("setsid sh -c \"" + her + " -e 'START TRANSACTION; SELECT COUNT(*) FROM t; DO GET_LOCK(\\\"kbimp_txn\\\", 600); "
     "COMMIT'\" >/dev/null 2>&1 </dev/null &");
  await("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'DO GET_LOCK(\\\"kbimp_txn\\\"%'", "1");
  release("kbimp_load");
  await("SELECT COUNT(*) > 0 FROM information_schema.PROCESSLIST WHERE STATE LIKE 'Waiting for table metadata lock%'",
        "1");
  EXPECT_EQ(sql("SELECT DEFINER LIKE 'kelvra\\\\_imp\\\\_%' FROM information_schema.ROUTINES WHERE "
                "ROUTINE_SCHEMA='shop_zz' AND ROUTINE_NAME='zz'").out,
            "1\n");
  EXPECT_NE(Bed::Shared().Sh(her + " -e 'CALL zz()'").status, 0) << "her procedure made a view defined by root";
  release("kbimp_txn");
  ASSERT_EQ(Bed::Shared().Sh("for i in $(seq 600); do [ -s /tmp/kb-imp.rc ] && exit 0; sleep 0.1; done; exit 1").status,
            0);
  EXPECT_EQ(sh("cat /tmp/kb-imp.rc"), "0\n") << sh("cat /tmp/kb-imp.out");
  EXPECT_EQ(sh("grep -c warning: /tmp/kb-imp.out"), "0\n") << sh("cat /tmp/kb-imp.out");
  EXPECT_EQ(sql("SELECT CONCAT(TRIGGER_NAME, ' ', DEFINER) FROM information_schema.TRIGGERS WHERE "
                "TRIGGER_SCHEMA='shop_zz' UNION ALL SELECT CONCAT(ROUTINE_NAME, ' ', DEFINER) FROM "
                "information_schema.ROUTINES WHERE ROUTINE_SCHEMA='shop_zz' UNION ALL SELECT CONCAT(TABLE_NAME, ' ', "
                "DEFINER) FROM information_schema.VIEWS WHERE TABLE_SCHEMA='shop_zz' ORDER BY 1").out,
            "kbf shop_zz@localhost\nt_ai shop_zz@localhost\nzz shop_zz@localhost\nzz2 shop_zz@localhost\n");
  EXPECT_EQ(importLogins(), "");
  EXPECT_EQ(sql("SELECT CONCAT(Super_priv, Grant_priv, Select_priv) FROM mysql.user WHERE user='shop_zz'").out,
            "NNN\n");
}

// A dump whose rows hold every pattern the portable rewrite looks for,
// imported with the rewrite on into the bed's MariaDB, which has no
// _uca1400_ collations: the table's collation is rewritten, each row comes
// back byte for byte, and so does a routine's literal. Exported again
// (portable) and imported once more, the rows are still the same bytes.
TEST_F(DumpsInBed, RowsHoldingTheRewrittenPatternsComeBackByteForByte) {
  const std::vector<std::string> rows = {
      "DEFINER=`root`@`localhost`",
      "/*!50013 DEFINER=`a`@`b` SQL SECURITY DEFINER */",
      "/*!50017 DEFINER=`a`@`b`*/ CREATE DEFINER = `x`@`%` PROCEDURE",
      "utf8mb4_uca1400_ai_ci and UTF8MB4_UCA1400_AS_CS",
      "sql_mode='NO_AUTO_CREATE_USER,ORACLE'",
      "SQL SECURITY DEFINER",
      "it's; CREATE DEFINER=`q`@`r` VIEW -- x",
      "a line\nCREATE DEFINER=`x`@`y` VIEW v COLLATE utf8mb4_uca1400_ai_ci\n/*!40101 SET sql_mode='ORACLE' */",
  };
  auto literal = [](const std::string& v) {
    std::string out = "'";
    for (char c : v) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  auto hex = [](const std::string& v) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : v) out += std::string{digits[c >> 4], digits[c & 15]};
    return out;
  };
  std::string inserts, want;
  for (size_t i = 0; i < rows.size(); i++) {
    inserts += (i ? "," : "") + std::string("(") + std::to_string(i + 1) + "," + literal(rows[i]) + ")";
    want += std::to_string(i + 1) + "\t" + hex(rows[i]) + "\n";
  }
  dump("rows.sql",
       "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO,NO_AUTO_CREATE_USER' */;\n"
       "CREATE TABLE `notes` (\n  `id` int primary key,\n  `body` text COLLATE utf8mb4_uca1400_ai_ci\n"
       ") DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;\n"
       "INSERT INTO `notes` VALUES " + inserts + ";\n"
       "DELIMITER ;;\n"
       "CREATE DEFINER=`root`@`localhost` PROCEDURE `said`()\nBEGIN\n  SELECT " + literal(rows[6]) + ";\nEND ;;\n"
       "DELIMITER ;\n");
  BedResult r = kelvctl({"db", "import", "shop_copy", "rows.sql", "--account", "shop", "--wipe"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(sql("SELECT id, HEX(body) FROM shop_copy.notes ORDER BY id").out, want);
  EXPECT_EQ(sql("SELECT collation_name FROM information_schema.columns WHERE table_schema='shop_copy' AND "
                "table_name='notes' AND column_name='body'").out,
            "utf8mb4_unicode_ci\n");
  EXPECT_EQ(sql("SELECT HEX(routine_definition) FROM information_schema.routines WHERE routine_schema='shop_copy'").out,
            hex("BEGIN\n  SELECT " + literal(rows[6]) + ";\nEND") + "\n");

  r = kelvctl({"db", "export", "shop_copy", "--account", "shop", "--gzip=false", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"definers_removed\": 1,"), std::string::npos) << r.out;  // the routine's, not the rows'
  const std::string path = exported(r);
  r = kelvctl({"db", "import", "shop_wp", path.substr(std::string("/home/shop/").size()), "--account", "shop", "--wipe"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(sql("SELECT id, HEX(body) FROM shop_wp.notes ORDER BY id").out, want);
  EXPECT_EQ(importLogins(), "");
}

// Her export runs the dump program in her slice, and one export of hers at
// a time: while her own session's lock holds the first one's dump, a
// second is refused; the first ends once her lock is gone.
TEST_F(DumpsInBed, HerExportsRunInHerSliceOneAtATime) {
  Bed& bed = Bed::Shared();
  const Undo after([&] {
    endSessions("shop_app");
    sh("for i in $(seq 600); do test -e /tmp/kb-exp1.rc && break; sleep 0.1; done; rm -f /tmp/kb-exp1.*");
    sql("DROP USER IF EXISTS shop_app@localhost");
    sh("systemctl stop kelvra-shop.slice; rm -f /etc/systemd/system/kelvra-shop.slice; systemctl daemon-reload");
  });
  bed.WriteFile("/etc/systemd/system/kelvra-shop.slice", "[Unit]\nDescription=shop\n[Slice]\n");
  ASSERT_EQ(bed.Sh("systemctl daemon-reload && systemctl start kelvra-shop.slice").status, 0);
  sql("CREATE USER shop_app@localhost IDENTIFIED BY 'app-password-1'; GRANT ALL ON shop_wp.* TO shop_app@localhost;");
  holdingSession("shop_app", "app-password-1", "shop_wp", "LOCK TABLES posts WRITE; SELECT SLEEP(600);", "SELECT SLEEP");
  ASSERT_EQ(bed.Sh("(" + bed.Kelvctl() + " db export shop_wp --account shop --gzip=false --json >/tmp/kb-exp1.out "
                   "2>&1; echo $? >/tmp/kb-exp1.rc) >/dev/null 2>&1 &")
                .status,
            0);
  // The dump program's read of her locked table, waiting for her lock.
  ASSERT_TRUE(until("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER='root' AND DB='shop_wp' AND "
                    "STATE='Waiting for table metadata lock' AND ID <> CONNECTION_ID()",
                    "1"))
      << sh("cat /tmp/kb-exp1.out");
  const std::string cgroup = sh("cat /proc/$(pgrep -x mariadb-dump)/cgroup");
  EXPECT_NE(cgroup.find("/kelvra.slice/kelvra-shop.slice/"), std::string::npos) << cgroup;
  BedResult second = kelvctl({"db", "export", "shop_wp", "--account", "shop", "--json"});
  EXPECT_EQ(second.status, 1) << second.out;
  EXPECT_NE(second.err.find("\"code\":\"conflict\""), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("an export of one of shop's databases is running"), std::string::npos) << second.err;

  endSessions("shop_app");
  ASSERT_EQ(sh("for i in $(seq 600); do test -e /tmp/kb-exp1.rc && break; sleep 0.1; done; cat /tmp/kb-exp1.rc"), "0\n")
      << sh("cat /tmp/kb-exp1.out");
  EXPECT_NE(sh("cat /tmp/kb-exp1.out").find("\"database\": \"shop_wp\""), std::string::npos);
}

// Her export's rewrite and gzip cost as much as its dump, and are charged
// to her slice as the dump program is: the node's own process (the command
// line here, in a group of its own) spends far less on her export than her
// slice does.
TEST_F(DumpsInBed, HerExportsRewriteAndGzipRunInHerSlice) {
  Bed& bed = Bed::Shared();
  const Undo after([&] {
    sh("systemctl stop kelvra-shop.slice; rm -f /etc/systemd/system/kelvra-shop.slice; systemctl daemon-reload");
  });
  bed.WriteFile("/etc/systemd/system/kelvra-shop.slice", "[Unit]\nDescription=shop\n[Slice]\n");
  ASSERT_EQ(bed.Sh("systemctl daemon-reload && systemctl start kelvra-shop.slice").status, 0);
  // Some 64 MiB of rows that gzip cannot make light work of.
  sql("CREATE TABLE shop_wp.big (id INT PRIMARY KEY, v TEXT); "
      "INSERT INTO shop_wp.big SELECT seq, HEX(RANDOM_BYTES(1024)) FROM shop_wp.seq_1_to_32000;");
  // The bed's cgroups are hybrid: the unified tree counts every group's time.
  const std::string slice = "/sys/fs/cgroup/unified/kelvra.slice/kelvra-shop.slice/cpu.stat";
  const auto usage = [&](const std::string& stat) {
    const std::string text = sh("sed -n 's/^usage_usec //p' " + stat);
    return text.empty() ? int64_t{-1} : std::stoll(text);
  };
  const int64_t before = usage(slice);
  ASSERT_GE(before, 0) << sh("ls /sys/fs/cgroup/unified/kelvra.slice");
  BedResult r = bed.Sh("systemd-run --quiet --scope --unit=kb-export sh -c '" + bed.Kelvctl() +
                       " db export shop_wp --account shop --json >/tmp/kb-exp.out 2>&1; echo $? >/tmp/kb-exp.rc; "
                       "sed -n \"s/^usage_usec //p\" /sys/fs/cgroup/unified$(sed -n \"s/^0:://p\" /proc/self/cgroup)/cpu.stat'");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(sh("cat /tmp/kb-exp.rc"), "0\n") << sh("cat /tmp/kb-exp.out");
  const int64_t own = std::stoll(r.out), hers = usage(slice) - before;
  EXPECT_LT(own * 2, hers) << "the node's process spent " << own << " µs, her slice " << hers << " µs";
  const std::string path = exported(BedResult{0, sh("cat /tmp/kb-exp.out"), ""});
  EXPECT_NE(sh("zcat " + path + " | grep -c '^INSERT INTO `big`'"), "0\n") << path;
}

// Another account's session holding a metadata lock in her own database
// (a table being made from a long query) holds up no import into this
// one: its wipe, load, hand-over and measure read this database alone.
TEST_F(DumpsInBed, AnotherAccountsLockHoldsUpNoImport) {
  const Undo after([&] {
    endSessions("carol_kc");
    sql("DROP DATABASE IF EXISTS carol_kc; DROP USER IF EXISTS carol_kc@localhost");
  });
  sql("CREATE DATABASE carol_kc; CREATE TABLE carol_kc.t (id INT); CREATE USER carol_kc@localhost IDENTIFIED BY "
      "'carol-password-1'; GRANT ALL ON carol_kc.* TO carol_kc@localhost;"
      "CREATE TRIGGER shop_wp.tr BEFORE INSERT ON shop_wp.posts FOR EACH ROW SET @x=1;");
  holdingSession("carol_kc", "carol-password-1", "carol_kc", "CREATE TABLE kbhold AS SELECT SLEEP(600) AS x;",
                 "CREATE TABLE kbhold");
  const std::string holding =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER='carol_kc' AND INFO LIKE 'CREATE TABLE kbhold%'";
  dump("small.sql", "CREATE TABLE fresh (a int);\nINSERT INTO fresh VALUES (7);\n");
  BedResult r = kelvctl({"db", "import", "shop_wp", "small.sql", "--account", "shop", "--wipe"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(sql("SELECT a FROM shop_wp.fresh").out, "7\n");
  EXPECT_EQ(sql(holding).out, "1\n") << "the import waited for none of her statement";
}

// Her long statement holding a table's metadata lock (a table being made
// from a long query) holds up no list of the databases: the list waits for
// no table's lock, and names hers and every other.
TEST_F(DumpsInBed, HerLockHoldsUpNoDatabaseList) {
  const Undo after([&] {
    endSessions("shop_app");
    sql("DROP TABLE IF EXISTS shop_wp.kbhold; DROP USER IF EXISTS shop_app@localhost");
  });
  sql("CREATE USER shop_app@localhost IDENTIFIED BY 'app-password-1'; GRANT ALL ON shop_wp.* TO shop_app@localhost;");
  holdingSession("shop_app", "app-password-1", "shop_wp", "CREATE TABLE kbhold AS SELECT SLEEP(300) AS x;",
                 "CREATE TABLE kbhold");
  BedResult r = kelvctl({"db", "list", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* name : {"shop_wp", "shop_copy"})
    EXPECT_NE(r.out.find(std::string("\"name\": \"") + name + "\""), std::string::npos) << name << "\n" << r.out;
  EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER='shop_app' AND INFO LIKE "
                "'CREATE TABLE kbhold%'")
                .out,
            "1\n")
      << "the list waited for none of her statement";
}

// Her session holding a lock on her database's tables holds up no removal
// of it (which runs under the node write lock) past seconds: one in that
// database is ended and the database goes; one in another database that
// locked its tables leaves it standing once the lock wait has passed, and
// the failure names the database.
TEST_F(DumpsInBed, HerHeldLockHoldsNoRemovalOfHerDatabase) {
  const Undo after([&] {
    endSessions("shop_app");
    sql("DROP DATABASE IF EXISTS shop_gone; DROP USER IF EXISTS shop_app@localhost; DROP USER IF EXISTS shop_gone@localhost");
  });
  struct Case {
    const char* what;
    const char* from;  // the database her session is in
    bool removed;
  } cases[] = {{"her session in it", "shop_gone", true}, {"her session in another of hers", "shop_wp", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DROP DATABASE IF EXISTS shop_gone; CREATE DATABASE shop_gone; CREATE TABLE shop_gone.t (id INT);"
        "DROP USER IF EXISTS shop_app@localhost; CREATE USER shop_app@localhost IDENTIFIED BY 'app-password-1';"
        "GRANT ALL ON shop_gone.* TO shop_app@localhost; GRANT ALL ON shop_wp.* TO shop_app@localhost;");
    holdingSession("shop_app", "app-password-1", c.from, "LOCK TABLES shop_gone.t WRITE; SELECT SLEEP(600);",
                   "SELECT SLEEP");
    BedResult r = kelvctl({"db", "remove", "shop_gone"});
    const bool gone = sql("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME='shop_gone'").out == "0\n";
    EXPECT_EQ(gone, c.removed) << r.out << r.err;
    if (c.removed) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    } else {
      EXPECT_NE(r.status, 0) << r.out;
      EXPECT_NE(r.err.find("drop the database \"shop_gone\""), std::string::npos) << r.err;
    }
    endSessions("shop_app");
  }
}

}  // namespace
}  // namespace kelvra::testing
