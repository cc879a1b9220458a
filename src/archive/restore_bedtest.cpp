// Restores against the bed's real daemons, run inside the bed: dumps from an
// archive loaded into MariaDB by the administrator's and the account's
// paths (nothing a dump says runs or reads as root), grants applied and
// checked with SHOW GRANTS, and the restore steps with real useradd,
// chpasswd, crontab and rsync against a live account.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_testing.hpp"
#include "archive/extract.hpp"
#include "archive/restore.hpp"
#include "archive/restore_steps.hpp"
#include "archive/safeguards.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "dbserver/dbdump.hpp"
#include "mailbox/maildb.hpp"
#include "mailbox/maildb_testing.hpp"
#include "mailbox/schema.hpp"
#include "opreg/validator.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "testsupport/inbed.hpp"
#include "testsupport/undo.hpp"
#include "testsupport/testsupport.hpp"
#include "textfmt/text.hpp"

namespace kelvra::archive {
namespace {

using kelvra::testing::InBed;
using kelvra::testing::ShellInBed;
using kelvra::testing::WriteFile;

std::string sh(const std::string& script) {
  sys::Completed r = ShellInBed(script);
  EXPECT_FALSE(r.err) << script << "\n" << r.out << r.errout;
  return r.out;
}

std::string sql(const std::string& q) { return sh("mysql --protocol=socket -N -B -e \"" + q + "\""); }

// The staged file `name` below `dir`, opened as the loaders are given it.
int staged(const std::string& dir, const std::string& name, const std::string& text) {
  WriteFile(dir + "/" + name, text);
  auto fd = openStaged(dir, name);
  EXPECT_TRUE(fd) << fd.error().Message();
  return fd.value_or(-1);
}

void startMariaDB() {
  sh("systemctl start mariadb.service");
  for (int i = 0; i < 50 && ShellInBed("mysql --protocol=socket -e 'SELECT 1'").err; i++) ::usleep(200000);
}

// Each hostile line comes first in a dump whose rest would load; the client
// refuses it (sandbox, no local infile), so nothing runs, nothing is read.
TEST(RestoreDumps, NothingADumpSaysRunsOrReadsAsRoot) {
  if (!InBed()) return;
  startMariaDB();
  sh("rm -f /tmp/kv-marker-* /tmp/kv-tee; mysql --protocol=socket -e \"DROP DATABASE IF EXISTS rsty_evil; "
     "CREATE DATABASE rsty_evil; CREATE TABLE rsty_evil.t (line TEXT);\"");
  kelvra::testing::TempDir stage;
  const struct {
    const char* line;
    const char* marker;  // a file the line would make
  } cases[] = {
      {"\\! touch /tmp/kv-marker-bang", "/tmp/kv-marker-bang"},
      {"system touch /tmp/kv-marker-system", "/tmp/kv-marker-system"},
      {"tee /tmp/kv-tee", "/tmp/kv-tee"},
      {"source /etc/hostname", ""},
      {"LOAD DATA LOCAL INFILE '/etc/passwd' INTO TABLE rsty_evil.t;", ""},
  };
  for (const auto& c : cases) {
    const std::string dump = std::string(c.line) + "\nCREATE TABLE rsty_evil.after_line (id INT);\n";
    for (int path = 0; path < 2; path++) {
      base::Error err = path == 0 ? loadDumpRestricted("rsty_evil", staged(stage.path(), "d.sql", dump))
                                  : loadDumpAsOwner("rsty_evil", "rsty", staged(stage.path(), "d.sql", dump));
      ASSERT_TRUE(err) << c.line << " was loaded on path " << path;
      const std::string msg = err.Message();
      EXPECT_TRUE(msg.find("sandbox") != std::string::npos || msg.find("not allowed") != std::string::npos)
          << c.line << ": " << msg;
      if (*c.marker) {
        EXPECT_FALSE(std::filesystem::exists(c.marker)) << c.line;
      }
    }
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM rsty_evil.t"), "0\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='rsty_evil' AND "
                "table_name='after_line'"),
            "0\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.user WHERE user LIKE 'kelvra\\\\_rst\\\\_%'"), "0\n");
  EXPECT_EQ(loadDumpAsOwner("bob_shop", "rsty", staged(stage.path(), "d.sql", "SELECT 1;\n")).Message(),
            "refusing to load bob_shop: it is not one of rsty's databases");
}

// The restricted load: the database lines go, and what the dump defines (a
// view, a trigger, a procedure, each naming the administrator as its
// definer) is defined by the database's own login once the temporary one
// is gone: the trigger fires on an INSERT and the procedure runs. No
// temporary login stays, a failing dump included; without a login of the
// account's the objects stay the temporary login's, and the restore says so.
TEST(RestoreDumps, TheRestrictedLoadAndItsTemporaryLogin) {
  if (!InBed()) return;
  startMariaDB();
  sh("mysql --protocol=socket -e \"DROP DATABASE IF EXISTS rsty_view; DROP DATABASE IF EXISTS rsty_other; "
     "DROP DATABASE IF EXISTS rsty_lone; DROP USER IF EXISTS 'rsty_view'@'localhost'; CREATE DATABASE rsty_view; "
     "CREATE USER 'rsty_view'@'localhost' IDENTIFIED BY 'pw-1'; "
     "GRANT ALL PRIVILEGES ON rsty_view.* TO 'rsty_view'@'localhost';\"");
  kelvra::testing::TempDir stage;
  const std::string dump =
      "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `rsty_other`;\n"
      "USE `rsty_other`;\n"
      "CREATE TABLE kept (id INT);\nCREATE TABLE seen (id INT);\nINSERT INTO kept VALUES (1),(2);\n"
      "/*!50001 CREATE ALGORITHM=UNDEFINED */\n"
      "/*!50013 DEFINER=`root`@`localhost` SQL SECURITY DEFINER */\n"
      "/*!50001 VIEW `v` AS SELECT id FROM kept */;\n"
      "DELIMITER ;;\n"
      "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER `kept_ai` AFTER INSERT ON `kept` "
      "FOR EACH ROW INSERT INTO seen VALUES (NEW.id) */;;\n"
      "CREATE DEFINER=`root`@`localhost` PROCEDURE `counted`()\nBEGIN\n  SELECT COUNT(*) FROM seen;\nEND ;;\n"
      "DELIMITER ;\n";
  loadedDefiners definers;
  base::Error err = loadDumpAsOwner("rsty_view", "rsty", staged(stage.path(), "d.sql", dump), true, &definers);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM rsty_view.kept"), "2\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name='rsty_other'"), "0\n");
  EXPECT_EQ(sql("SELECT DEFINER FROM information_schema.views WHERE TABLE_SCHEMA='rsty_view' UNION ALL "
                "SELECT DEFINER FROM information_schema.triggers WHERE TRIGGER_SCHEMA='rsty_view' UNION ALL "
                "SELECT DEFINER FROM information_schema.routines WHERE ROUTINE_SCHEMA='rsty_view'"),
            "rsty_view@localhost\nrsty_view@localhost\nrsty_view@localhost\n");
  EXPECT_EQ(definers.handed.handed, 3);
  EXPECT_TRUE(definers.handed.warnings.empty()) << definers.handed.warnings[0];
  EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.user WHERE user LIKE 'kelvra\\\\_rst\\\\_%'"), "0\n");
  // Root's INSERT fires the trigger, which runs as her login; the procedure
  // runs; the view reads.
  EXPECT_EQ(sql("INSERT INTO rsty_view.kept VALUES (3); SELECT id FROM rsty_view.seen; CALL rsty_view.counted(); "
                "SELECT COUNT(*) FROM rsty_view.v"),
            "3\n1\n3\n");

  // A database no login of hers holds: the objects keep the loading login,
  // and the warning names them.
  const std::string lone = "CREATE TABLE t (id INT);\nCREATE DEFINER=`root`@`localhost` PROCEDURE `p`() SELECT 1;\n";
  loadedDefiners none;
  err = loadDumpRestricted("rsty_lone", staged(stage.path(), "d.sql", lone), true, &none);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(none.handed.warnings.size(), 1u);
  EXPECT_EQ(none.handed.warnings[0], "no login of the account holds rsty_lone, so what its dump defined stays defined "
                                     "by the loading login and fails once that is gone: procedure \"p\"");

  err = loadDumpRestricted("rsty_view", staged(stage.path(), "d.sql", "CREATE TABLE broken (;\n"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("ERROR 1064"), std::string::npos) << err.Message();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.user WHERE user LIKE 'kelvra\\\\_rst\\\\_%'"), "0\n");
  sh("mysql --protocol=socket -e \"DROP DATABASE rsty_lone; DROP USER IF EXISTS 'rsty_view'@'localhost';\"");
}

// A dump whose triggers and procedures were made in a gbk session, with
// names whose UTF-8 bytes, read as gbk, take the closing backquote of a
// quoted name with them: what follows would be statements of root's, or
// the client's shell command. Loaded as hers, each is handed to her own
// login in root's utf8mb4 session, and the names stay names: her login
// gains nothing beyond her database, no database is made, no file written.
// Her ordinary trigger fires as her login and keeps its literal; a
// procedure whose text holds bytes gbk has no character for cannot come
// through whole, and is left out by name.
TEST(RestoreDumps, NamesMadeInAGbkSessionStayNames) {
  if (!InBed()) return;
  startMariaDB();
  const auto reset = [] {
    sh("rm -f /tmp/kv-gbk-bang; mysql --protocol=socket -e \"DROP DATABASE IF EXISTS rsty_gbk; DROP DATABASE IF "
       "EXISTS rsty_made; DROP USER IF EXISTS 'rsty_gbk'@'localhost';\"");
  };
  reset();
  kelvra::testing::Undo undo(reset);
  sh("mysql --protocol=socket -e \"CREATE DATABASE rsty_gbk; CREATE USER 'rsty_gbk'@'localhost' IDENTIFIED BY "
     "'pw-1'; GRANT ALL PRIVILEGES ON rsty_gbk.* TO 'rsty_gbk'@'localhost';\"");
  const std::string dump = "CREATE TABLE orders (id INT);\n"
                           "CREATE TABLE seen (who VARCHAR(80), what VARCHAR(20) CHARACTER SET utf8mb4);\n" +
                           gbkObjects("rsty_gbk", "rsty_made", "/tmp/kv-gbk-bang", true);
  kelvra::testing::TempDir stage;
  loadedDefiners definers;
  base::Error err = loadDumpAsOwner("rsty_gbk", "rsty", staged(stage.path(), "d.sql", dump), false, &definers);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(definers.handed.handed, 4);
  ASSERT_EQ(definers.handed.warnings.size(), 1u);
  EXPECT_EQ(definers.handed.warnings[0].rfind("the procedure \"broken\" of rsty_gbk was left out: it could not be "
                                              "handed to rsty_gbk@localhost: its text in gbk does not come through "
                                              "whole in utf8mb4",
                                              0),
            0u)
      << definers.handed.warnings[0];

  EXPECT_EQ(sql("SELECT CONCAT(Super_priv, Grant_priv, Create_priv, Select_priv) FROM mysql.user WHERE "
                "user='rsty_gbk'"),
            "NNNN\n");
  EXPECT_EQ(sql("SHOW GRANTS FOR 'rsty_gbk'@'localhost'").find("ALL PRIVILEGES ON *.*"), std::string::npos);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name='rsty_made'"), "0\n");
  EXPECT_FALSE(std::filesystem::exists("/tmp/kv-gbk-bang"));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.user WHERE user LIKE 'kelvra\\\\_rst\\\\_%'"), "0\n");
  // Every object kept is hers, names as they were made.
  EXPECT_EQ(sql("SELECT CONCAT(HEX(TRIGGER_NAME), ' ', DEFINER) FROM information_schema.triggers WHERE "
                "TRIGGER_SCHEMA='rsty_gbk' ORDER BY 1"),
            "6F72646572735F6169 rsty_gbk@localhost\n"
            "78E4B8AD603B204752414E5420414C4C204F4E202A2E2A20544F20727374795F67626B406C6F63616C686F73743B2023 "
            "rsty_gbk@localhost\n"
            "79E4B8AD603B2043524541544520444154414241534520727374795F6D6164653B2023 rsty_gbk@localhost\n");
  EXPECT_EQ(sql("SELECT CONCAT(HEX(ROUTINE_NAME), ' ', DEFINER) FROM information_schema.routines WHERE "
                "ROUTINE_SCHEMA='rsty_gbk'"),
            "70E4B8AD603B205C21206964203E202F746D702F6B762D67626B2D62616E672023 rsty_gbk@localhost\n");
  // Root's INSERT fires her trigger as her login, its literal whole.
  EXPECT_EQ(sql("INSERT INTO rsty_gbk.orders VALUES (1); SELECT who, HEX(what) FROM rsty_gbk.seen"),
            "rsty_gbk@localhost\tE4B8ADE69687\n");
}

// Polls (a minute at most) until `query`, run by root, answers `want`.
void awaitServer(const std::string& query, const std::string& want) {
  sh("for i in $(seq 600); do [ \"$(mysql --protocol=socket -N -B -e \"" + query + "\")\" = '" + want +
     "' ] && exit 0; sleep 0.1; done; echo 'the server never answered " + want + "' >&2; exit 1");
}

// A session of root's that holds the user lock `name` until the test kills
// it (releaseLock), started and seen holding it.
void holdLock(const std::string& name) {
  sh("setsid mysql --protocol=socket -N -e \"SELECT GET_LOCK('" + name + "', 0); DO SLEEP(600)\" >/dev/null 2>&1 "
     "</dev/null &");
  awaitServer("SELECT IS_USED_LOCK('" + name + "') IS NOT NULL", "1");
}
void releaseLock(const std::string& name) {
  sh("mysql --protocol=socket -N -e \"SELECT IS_USED_LOCK('" + name + "')\" | while read id; do "
     "[ \"$id\" != NULL ] && mysql --protocol=socket -e \"KILL $id\"; done; true");
}

// Her procedure zz runs as its definer and prepares a view defined by root
// over her SQL SECURITY INVOKER function: whoever holds the right to name
// another definer while zz is defined by them lends her root. She calls it,
// as her own login, while her dump's objects are being handed to her (the
// hand-over held at her trigger's table by a transaction of hers), on the
// path of her restore and on the engine switch's: the loading login holds
// her database alone, so the call is refused, and afterwards nothing in her
// database is defined by anyone but her login, a view an older load left
// to root taken out and named. Her IF NOT EXISTS trigger comes back and
// fires as her.
TEST(RestoreDumps, HerProceduresNeverRunWithMoreThanHerDatabase) {
  if (!InBed()) return;
  startMariaDB();
  registerLimitedLoad();
  const auto reset = [] {
    releaseLock("rstz_load");
    releaseLock("rstz_txn");
    ShellInBed("mysql --protocol=socket -e \"DROP DATABASE IF EXISTS rstz_shop; DROP USER IF EXISTS "
               "'rstz_shop'@'localhost';\"");
  };
  reset();
  kelvra::testing::Undo undo(reset);
  const std::string dump =
      "CREATE TABLE t (id INT);\nCREATE TABLE seen (who VARCHAR(100));\n"
      "DELIMITER ;;\n"
      "CREATE DEFINER=`root`@`localhost` TRIGGER IF NOT EXISTS t_ai AFTER INSERT ON t FOR EACH ROW "
      "INSERT INTO seen VALUES (CURRENT_USER()) ;;\n"
      "CREATE DEFINER=`root`@`localhost` FUNCTION kbf() RETURNS VARCHAR(200) SQL SECURITY INVOKER "
      "RETURN CURRENT_USER() ;;\n"
      "CREATE DEFINER=`root`@`localhost` PROCEDURE zz() SQL SECURITY DEFINER\nBEGIN\n"
      "  SET @s = CONCAT('CREATE OR REPLACE DEF', 'INER=root@localhost SQL SECURITY DEFINER VIEW kbv AS SELECT "
      "kbf() AS x');\n  PREPARE st FROM @s;\n  EXECUTE st;\n  DEALLOCATE PREPARE st;\nEND ;;\n"
      "DELIMITER ;\n"
      "DO GET_LOCK('rstz_load', 600);\n";
  const std::string her = "MYSQL_PWD=pw-z mysql --protocol=socket -u rstz_shop -N -B rstz_shop";
  kelvra::testing::TempDir stage;
  for (const char* path : {"restore", "engine switch"}) {
    SCOPED_TRACE(path);
    sh("mysql --protocol=socket -e \"DROP DATABASE IF EXISTS rstz_shop; DROP USER IF EXISTS 'rstz_shop'@'localhost'; "
       "CREATE DATABASE rstz_shop; CREATE USER 'rstz_shop'@'localhost' IDENTIFIED BY 'pw-z'; "
       "GRANT ALL PRIVILEGES ON rstz_shop.* TO 'rstz_shop'@'localhost'; "
       "CREATE DEFINER='root'@'localhost' SQL SECURITY DEFINER VIEW rstz_shop.leftover AS SELECT USER() AS u;\"");
    // The load waits at its end on a lock of root's; meanwhile her own
    // transaction reads her table and waits on another.
    holdLock("rstz_load");
    holdLock("rstz_txn");
    WriteFile(stage.path() + "/rstz_shop.sql", dump);
    std::vector<std::string> warnings;
    base::Error err;
    std::thread load([&] {
      if (std::string_view(path) == "restore") {
        loadedDefiners definers{.owners = {{"rstz_shop", "localhost"}}};
        err = loadDumpAsOwner("rstz_shop", "rstz", staged(stage.path(), "d.sql", dump), false, &definers);
        warnings = definers.handed.warnings;
      } else {
        opreg::Ctx ctx;
        auto loaded = dbserver::loadDatabaseDump(ctx, "rstz_shop", stage.path() + "/rstz_shop.sql", "mariadb", warnings);
        if (!loaded) err = loaded.error();
      }
    });
    awaitServer("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'DO GET_LOCK(''rstz_load''%'",
                "1");
    sh("setsid sh -c \"" + her + " -e 'START TRANSACTION; SELECT COUNT(*) FROM t; DO GET_LOCK(\\\"rstz_txn\\\", 600); "
       "COMMIT'\" >/dev/null 2>&1 </dev/null &");
    awaitServer("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'DO GET_LOCK(\\\"rstz_txn\\\"%'",
                "1");
    releaseLock("rstz_load");
    // The hand-over waits at her trigger's table; her procedure is still
    // the loading login's.
    awaitServer("SELECT COUNT(*) > 0 FROM information_schema.PROCESSLIST WHERE STATE LIKE 'Waiting for table "
                "metadata lock%'",
                "1");
    EXPECT_EQ(sql("SELECT DEFINER LIKE 'kelvra\\\\_rst\\\\_%' FROM information_schema.ROUTINES WHERE "
                  "ROUTINE_SCHEMA='rstz_shop' AND ROUTINE_NAME='zz'"),
              "1\n");
    sys::Completed call = ShellInBed(her + " -e 'CALL zz()'");
    EXPECT_TRUE(call.err) << "her procedure made a view defined by root";
    releaseLock("rstz_txn");
    load.join();
    ASSERT_FALSE(err) << err.Message();

    EXPECT_EQ(sql("SELECT CONCAT(TRIGGER_NAME, ' ', DEFINER) FROM information_schema.TRIGGERS WHERE "
                  "TRIGGER_SCHEMA='rstz_shop' UNION ALL SELECT CONCAT(ROUTINE_NAME, ' ', DEFINER) FROM "
                  "information_schema.ROUTINES WHERE ROUTINE_SCHEMA='rstz_shop' UNION ALL SELECT CONCAT(TABLE_NAME, "
                  "' ', DEFINER) FROM information_schema.VIEWS WHERE TABLE_SCHEMA='rstz_shop' ORDER BY 1"),
              "kbf rstz_shop@localhost\nt_ai rstz_shop@localhost\nzz rstz_shop@localhost\n");
    EXPECT_EQ(warnings, std::vector<std::string>{"the view \"leftover\" of rstz_shop was left out: it is defined by "
                                                 "root@localhost, not by a login of the account's"});
    EXPECT_EQ(sql("SELECT CONCAT(Super_priv, Grant_priv, Select_priv) FROM mysql.user WHERE user='rstz_shop'"),
              "NNN\n");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.user WHERE user LIKE 'kelvra\\\\_rst\\\\_%'"), "0\n");
    // Her trigger is back and fires as her; her procedure, now hers, lends
    // her nothing either.
    EXPECT_EQ(sh(her + " -e 'INSERT INTO t VALUES (1); SELECT who FROM seen'"), "rstz_shop@localhost\n");
    EXPECT_TRUE(ShellInBed(her + " -e 'CALL zz()'").err);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA='rstz_shop'"), "0\n");
  }
}

// Grants and the account creation from an untrusted archive, applied for
// real: only what stays inside the account reaches the server.
TEST(RestoreDumps, GrantsAppliedForReal) {
  if (!InBed()) return;
  startMariaDB();
  sh("mysql --protocol=socket -e \"DROP USER IF EXISTS 'rsty_app'@'localhost'; DROP USER IF EXISTS "
     "'rsty_x'@'%'; DROP USER IF EXISTS 'root2'@'%'; CREATE DATABASE IF NOT EXISTS rsty_shop;\"");
  AccountRestoreResult res;
  restoreDBUser("rsty_app", "localhost", "CREATE USER `rsty_app`@`localhost` IDENTIFIED BY 'pw-1'",
                {"GRANT USAGE ON *.* TO `rsty_app`@`localhost`",
                 "GRANT SELECT, INSERT ON `rsty_shop`.* TO `rsty_app`@`localhost`",
                 "GRANT ALL ON *.* TO 'rsty_app'@'localhost' /* GRANT USAGE ON */",
                 "GRANT SELECT ON mysql.* TO `rsty_app`@`localhost`"},
                "rsty", {.SelfService = true}, res);
  const std::string grants = sql("SHOW GRANTS FOR 'rsty_app'@'localhost'");
  EXPECT_NE(grants.find("GRANT SELECT, INSERT ON `rsty_shop`.* TO `rsty_app`@`localhost`"), std::string::npos)
      << grants;
  EXPECT_EQ(grants.find("ALL PRIVILEGES ON *.*"), std::string::npos) << grants;
  EXPECT_EQ(grants.find("`mysql`"), std::string::npos) << grants;
  ASSERT_EQ(res.Warnings.size(), 2u);
  EXPECT_EQ(res.Warnings[0], "a grant in the archive reaches outside rsty's own databases and was not applied: GRANT "
                             "ALL ON *.* TO 'rsty_app'@'localhost' /* GRANT USAGE ON */");

  // A creation text that makes a second user is not run, and the user stays.
  AccountRestoreResult two;
  restoreDBUser("rsty_app", "localhost",
                "CREATE USER 'rsty_app'@'localhost'; CREATE USER 'root2'@'%' IDENTIFIED BY 'x'", {}, "rsty",
                {.SelfService = true}, two);
  ASSERT_EQ(two.Warnings.size(), 1u);
  EXPECT_NE(two.Warnings[0].find("rsty_app@localhost"), std::string::npos) << two.Warnings[0];
  EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.user WHERE user='root2'"), "0\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.user WHERE user='rsty_app'"), "1\n");
}

// Every load of an archive's dump is watched, whoever wrote the archive:
// her ordinary dump, handed to her login, names nothing; a login that
// appears outside the database while the dump loads (here root's own,
// made while the load waits on a lock the test holds) is named.
TEST(RestoreSteps, WhatAppearsOutsideADatabaseWhileItLoadsIsNamed) {
  if (!InBed()) return;
  startMariaDB();
  const std::string reset =
      "mysql --protocol=socket -e \"DROP DATABASE IF EXISTS rstw_shop; DROP USER IF EXISTS 'rstw_shop'@'localhost'; "
      "DROP USER IF EXISTS 'rstw_stray'@'localhost'; DROP USER IF EXISTS 'rstq_other'@'localhost'; "
      "DROP DATABASE IF EXISTS rstq_else;\"";
  kelvra::testing::Undo gone([reset] { ShellInBed(reset); });
  sh(reset + "; mysql --protocol=socket -e \"CREATE USER 'rstw_shop'@'localhost' IDENTIFIED BY 'pw-1'; "
             "GRANT ALL PRIVILEGES ON rstw_shop.* TO 'rstw_shop'@'localhost';\"");
  kelvra::testing::TempDir stage;
  const AccountMetaDatabase d{
      .Name = "rstw_shop", .Dump = "rstw_shop.sql", .Users = {{.User = "rstw_shop", .Host = "localhost"}}};
  opreg::Ctx ctx;

  WriteFile(stage.path() + "/rstw_shop.sql",
            "CREATE TABLE t (id INT);\nCREATE DEFINER=`root`@`localhost` PROCEDURE `p`() SELECT 1;\n");
  AccountRestoreResult plain;
  ASSERT_TRUE(loadDatabase(ctx, d, stage.path(), plain, "rstw", {}, false));
  for (const std::string& w : plain.Warnings) EXPECT_EQ(w.find("outside"), std::string::npos) << w;
  EXPECT_EQ(sql("SELECT DEFINER FROM information_schema.routines WHERE ROUTINE_SCHEMA='rstw_shop'"),
            "rstw_shop@localhost\n");

  // The load waits on a lock a session of root's holds until the test
  // ends that session.
  WriteFile(stage.path() + "/rstw_shop.sql", "CREATE TABLE u (id INT);\nDO GET_LOCK('rstw_hold', 600);\n");
  sh("setsid mysql --protocol=socket -N -e \"SELECT GET_LOCK('rstw_hold', 0); DO SLEEP(600)\" >/dev/null 2>&1 "
     "</dev/null & for i in $(seq 600); do [ \"$(mysql --protocol=socket -N -e \"SELECT IS_USED_LOCK('rstw_hold') "
     "IS NOT NULL\")\" = 1 ] && exit 0; sleep 0.1; done; exit 1");
  AccountRestoreResult watched;
  bool loaded = false;
  std::thread load([&] { loaded = loadDatabase(ctx, d, stage.path(), watched, "rstw", {}, true); });
  sh("for i in $(seq 600); do [ \"$(mysql --protocol=socket -N -e \"SELECT COUNT(*) FROM "
     "information_schema.PROCESSLIST WHERE USER LIKE 'kelvra_rst_%' AND INFO LIKE 'DO GET_LOCK%'\")\" = 1 ] && "
     "exit 0; sleep 0.1; done; exit 1");
  // Another account's login, grant and routine, made meanwhile, are not
  // this load's; a grant the loading login came to hold beyond her
  // database is.
  sh("mysql --protocol=socket -e \"CREATE USER 'rstw_stray'@'localhost'; CREATE USER 'rstq_other'@'localhost'; "
     "CREATE DATABASE rstq_else; GRANT SELECT ON rstq_else.* TO 'rstq_other'@'localhost'; "
     "CREATE DEFINER='rstq_other'@'localhost' PROCEDURE rstq_else.p() SELECT 1;\"; "
     "mysql --protocol=socket -N -e \"SELECT USER FROM information_schema.PROCESSLIST WHERE INFO LIKE 'DO "
     "GET_LOCK%'\" | while read u; do mysql --protocol=socket -e \"GRANT SELECT ON rstq_else.* TO '$u'@'localhost'\"; "
     "done; "
     "mysql --protocol=socket -N -e \"SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'DO SLEEP(600)%'\" "
     "| while read id; do mysql --protocol=socket -e \"KILL $id\"; done");
  load.join();
  EXPECT_TRUE(loaded);
  bool named = false, onlyHers = false;
  for (const std::string& w : watched.Warnings) {
    named = named || w.starts_with("while rstw_shop was loaded, what lies outside it changed (logins");
    // Her new login and its USAGE, nothing of the other account's.
    onlyHers = onlyHers ||
               w.starts_with("while rstw_shop was loaded, what lies outside it changed (logins, global grants):");
  }
  EXPECT_TRUE(named) << textfmt::Join(watched.Warnings, "\n");
  EXPECT_TRUE(onlyHers) << textfmt::Join(watched.Warnings, "\n");
  EXPECT_NE(std::find(watched.Warnings.begin(), watched.Warnings.end(),
                      "the login that loaded rstw_shop came to hold more than that database: a grant of SELECT on "
                      "rstq_else.*; look at them"),
            watched.Warnings.end())
      << textfmt::Join(watched.Warnings, "\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM rstw_shop.u"), "0\n");
}

// Another account's statement holds an exclusive lock on a table of its
// own database for minutes: her restore's load, its watch and its
// hand-over read only her database's objects and what of her account lies
// outside, so the load ends while that statement still runs. Each kind of
// object comes back hers, a procedure of 3 MiB whole.
TEST(RestoreSteps, ALockOnAnotherDatabaseHoldsUpNoneOfHerLoad) {
  if (!InBed()) return;
  startMariaDB();
  const auto reset = [] {
    ShellInBed("mysql --protocol=socket -N -e \"SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE "
               "'CREATE TABLE kbhold%'\" | while read id; do mysql --protocol=socket -e \"KILL $id\"; done; "
               "mysql --protocol=socket -e \"DROP DATABASE IF EXISTS rstl_shop; DROP DATABASE IF EXISTS rstq_hold; "
               "DROP USER IF EXISTS 'rstl_shop'@'localhost'; DROP USER IF EXISTS 'rstq_hold'@'localhost';\"");
  };
  reset();
  kelvra::testing::Undo gone(reset);
  sh("mysql --protocol=socket -e \"CREATE DATABASE rstq_hold; CREATE USER 'rstq_hold'@'localhost' IDENTIFIED BY "
     "'pw-q'; GRANT ALL PRIVILEGES ON rstq_hold.* TO 'rstq_hold'@'localhost'; CREATE USER 'rstl_shop'@'localhost' "
     "IDENTIFIED BY 'pw-l'; GRANT ALL PRIVILEGES ON rstl_shop.* TO 'rstl_shop'@'localhost';\"");
  sh("setsid sh -c \"MYSQL_PWD=pw-q mysql --protocol=socket -u rstq_hold rstq_hold -e 'CREATE TABLE kbhold AS "
     "SELECT SLEEP(300) AS x'\" >/dev/null 2>&1 </dev/null &");
  awaitServer("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'CREATE TABLE kbhold%' AND "
              "STATE='User sleep'",
              "1");
  kelvra::testing::TempDir stage;
  // A procedure of 3 MiB, handed over in pieces that end inside a character.
  std::string big;
  for (int i = 0; i < 3 << 19; i++) big += "\xc3\xa9";
  WriteFile(stage.path() + "/rstl_shop.sql",
            "CREATE TABLE t (id INT);\nCREATE DEFINER=`root`@`localhost` TRIGGER t_bi BEFORE INSERT ON t FOR EACH ROW "
            "SET NEW.id = NEW.id + 1;\nCREATE DEFINER=`root`@`localhost` PROCEDURE p() SELECT CHAR_LENGTH('x" + big +
                "');\n"
            "CREATE DEFINER=`root`@`localhost` VIEW v AS SELECT id FROM t;\n"
            "CREATE DEFINER=`root`@`localhost` EVENT e ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM t;\n");
  const AccountMetaDatabase d{
      .Name = "rstl_shop", .Dump = "rstl_shop.sql", .Users = {{.User = "rstl_shop", .Host = "localhost"}}};
  opreg::Ctx ctx;
  AccountRestoreResult res;
  ASSERT_TRUE(loadDatabase(ctx, d, stage.path(), res, "rstl", {}, false)) << textfmt::Join(res.Warnings, "\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'CREATE TABLE kbhold%'"), "1\n")
      << "her load waited for another account's lock";
  EXPECT_TRUE(res.Warnings.empty()) << textfmt::Join(res.Warnings, "\n");
  EXPECT_EQ(sql("SELECT DEFINER FROM information_schema.TRIGGERS WHERE EVENT_OBJECT_SCHEMA='rstl_shop' UNION ALL "
                "SELECT DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA='rstl_shop' UNION ALL "
                "SELECT DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA='rstl_shop' UNION ALL "
                "SELECT DEFINER FROM information_schema.EVENTS WHERE EVENT_SCHEMA='rstl_shop'"),
            "rstl_shop@localhost\nrstl_shop@localhost\nrstl_shop@localhost\nrstl_shop@localhost\n");
  EXPECT_EQ(sql("CALL rstl_shop.p()"), "1572865\n");
}

// The steps against a live account: its public_html is a link out of the
// home before the home step runs; the copy runs as the account, so nothing
// lands outside. The quota commands are stand-ins on PATH (quotas are not
// enforced on this kernel).
TEST(RestoreSteps, ALiveAccountAndItsHome) {
  if (!InBed()) return;
  // The records this restore writes go with the test: the backup of every
  // account counts the node's accounts.
  kelvra::testing::Undo gone(
      [] { ShellInBed("rm -f /etc/kelvra/accounts/rsty.yaml /etc/kelvra/accounts/rnew.yaml; userdel -r rnew 2>/dev/null"); });
  opreg::registerValidators();
  sh("set -e; id rsty >/dev/null 2>&1 || useradd --create-home --shell /bin/bash rsty\n"
     "install -d -m 0755 /srv/outside; rm -rf /srv/outside/* /home/rsty/public_html\n"
     "ln -s /srv/outside /home/rsty/public_html; printf live >/home/rsty/kept.txt\n"
     "rm -rf /etc/kelvra/ssl/rsty.test; id rnew >/dev/null 2>&1 && userdel -r rnew 2>/dev/null; true");
  kelvra::testing::TempDir tmp;
  const std::string bin = tmp.path() + "/bin";
  WriteFile(bin + "/quotaon", "#!/bin/sh\necho 'user quota on / (/dev/root) is on'\n");
  WriteFile(bin + "/setquota", "#!/bin/sh\necho \"$@\" >" + tmp.path() + "/setquota.args\n");
  ::chmod((bin + "/quotaon").c_str(), 0755);
  ::chmod((bin + "/setquota").c_str(), 0755);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + path).c_str(), 1);

  const std::string stage = tmp.path() + "/stage";
  WriteFile(stage + "/home/public_html/index.html", "restored");
  WriteFile(stage + "/home/.profile", "p");
  WriteFile(stage + "/ssl/rsty.test/fullchain.pem", "CHAIN");
  std::filesystem::create_directories("/etc/kelvra/ssl/other.test");
  WriteFile("/etc/kelvra/ssl/other.test/privkey.pem", "OTHER-KEY");
  std::filesystem::create_symlink("/etc/kelvra/ssl/other.test/privkey.pem", stage + "/ssl/rsty.test/privkey.pem");
  WriteFile(stage + "/cron/crontab", "5 4 * * * /usr/bin/true restored\n");

  AccountMeta m;
  m.Account = {.Username = "rsty", .Type = "user", .Limits = {.DiskMB = 100, .Inodes = 1000}, .UID = 0,
               .PasswordHash = "plain-text"};
  m.Domains = {{.Name = "rsty.test", .PHP = "7.0", .SSLDir = "ssl/rsty.test"}};
  m.Cron = "cron/crontab";
  m.Contents = {.HomeFiles = 2, .HomeBytes = 9};
  opreg::Ctx ctx;
  AccountRestoreResult res;
  auto acct = restoreAccountRecord(ctx, m, stage, res, "rsty", {});
  ASSERT_TRUE(acct) << acct.error().Message();
  EXPECT_EQ(acct->State, "active");
  ASSERT_FALSE(restoreDomains(ctx, m, stage, res));
  ASSERT_FALSE(restoreHome(ctx, m, stage, res));
  restoreSSL(ctx, m, stage, res);
  restoreCron(ctx, m, stage, res);
  ::setenv("PATH", path.c_str(), 1);

  EXPECT_FALSE(std::filesystem::exists("/srv/outside/index.html"));
  EXPECT_EQ(base::ReadFile("/home/rsty/public_html/index.html").value_or(""), "restored");
  EXPECT_EQ(base::ReadFile("/home/rsty/kept.txt").value_or(""), "live");
  EXPECT_EQ(sh("stat -c '%U %G %a' /home/rsty /home/rsty/public_html/index.html"), "rsty www-data 710\nrsty rsty 644\n");
  EXPECT_EQ(base::ReadFile(tmp.path() + "/setquota.args").value_or(""), "-u rsty 97280 102400 950 1000 /\n");
  // A chain whose key is a link in the archive is no pair: nothing of it comes.
  EXPECT_FALSE(std::filesystem::exists("/etc/kelvra/ssl/rsty.test/fullchain.pem"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status("/etc/kelvra/ssl/rsty.test/privkey.pem")));
  EXPECT_EQ(sh("crontab -u rsty -l"), "5 4 * * * /usr/bin/true restored\n");
  const std::vector<std::string> want{
      "the unix password hash in the archive is not a crypt hash and was not applied; set a password for rsty",
      "PHP 7.0 is not installed on this node; rsty.test is set to " + state::LoadDomain("rsty.test")->PHP +
          " — install it with `kelvctl php add 7.0` and re-run `kelvctl php set rsty.test 7.0`",
      "certificate file ssl/rsty.test/privkey.pem is not a plain file and was not restored"};
  EXPECT_EQ(res.Warnings, want);

  // A new account: created with the archived uid unless it is taken, and its
  // crypt hash applied.
  AccountMeta fresh;
  fresh.Account = {.Username = "rnew", .Type = "user", .UID = 0, .Shell = "/bin/sh",
                   .PasswordHash = "$6$salt$0123456789abcdefABCDEF./"};
  fresh.Account.UID = std::stoll(sh("id -u rsty"));
  AccountRestoreResult made;
  ASSERT_TRUE(restoreAccountRecord(ctx, fresh, stage, made, "rnew", {}));
  EXPECT_NE(sh("id -u rnew"), sh("id -u rsty"));
  EXPECT_EQ(made.Warnings, std::vector<std::string>{base::Sprintf("uid %d is already in use, rnew gets a new one",
                                                                  fresh.Account.UID)});
  EXPECT_EQ(sh("getent shadow rnew | cut -d: -f2"), "$6$salt$0123456789abcdefABCDEF./\n");
  EXPECT_EQ(made.Items.at(0).Action, "created");
  sh("userdel -r rnew 2>/dev/null; true");
}

// Certificates from an archive she could have edited: only the two files a
// certificate directory holds come back, as a pair whose key matches its
// certificate; 2,000 sparse files beside them put nothing into /etc and are
// named in one warning; a mismatched pair leaves the current one; and all
// the files of one restore together stay within their bound.
TEST(RestoreSteps, CertificatesComeBackAsAMatchingPairWithinTheirBound) {
  if (!InBed()) return;
  kelvra::testing::Undo gone([] { ShellInBed("rm -rf /etc/kelvra/ssl/rsty-*.test"); });
  kelvra::testing::TempDir tmp;
  const std::string stage = tmp.path() + "/stage";
  sh("set -e; cd " + tmp.path() + "\n"
     "for k in one two; do openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=rsty.test "
     "-days 30 -keyout $k.key -out $k.crt 2>/dev/null; done\n"
     "d=stage/ssl/rsty-pair.test; mkdir -p $d; cp one.crt $d/fullchain.pem; cp one.key $d/privkey.pem\n"
     "for i in $(seq 2000); do truncate -s 200K $d/extra-$i.pem; done\n"
     "d=stage/ssl/rsty-mixed.test; mkdir -p $d; cp one.crt $d/fullchain.pem; cp two.key $d/privkey.pem\n"
     "mkdir -p /etc/kelvra/ssl/rsty-mixed.test; cp two.crt /etc/kelvra/ssl/rsty-mixed.test/fullchain.pem\n"
     "cp two.key /etc/kelvra/ssl/rsty-mixed.test/privkey.pem\n"
     // Pairs of 200 KiB each (the certificate, then padding the parser passes over): past the bound's 16 MiB.
     "head -c 200000 /dev/zero | tr '\\0' x | fold -w 64 > pad\n"
     "for i in $(seq 45); do d=stage/ssl/rsty-big$i.test; mkdir -p $d; cat one.crt pad > $d/fullchain.pem; "
     "cat one.key pad > $d/privkey.pem; done");
  AccountMeta m;
  m.Account.Username = "rsty";
  m.Domains = {{.Name = "rsty-pair.test", .SSLDir = "ssl/rsty-pair.test"},
               {.Name = "rsty-mixed.test", .SSLDir = "ssl/rsty-mixed.test"}};
  for (int i = 1; i <= 45; i++)
    m.Domains.push_back({.Name = base::Sprintf("rsty-big%d.test", i), .SSLDir = base::Sprintf("ssl/rsty-big%d.test", i)});
  opreg::Ctx ctx;
  AccountRestoreResult res;
  restoreSSL(ctx, m, stage, res);

  EXPECT_EQ(sh("ls /etc/kelvra/ssl/rsty-pair.test"), "fullchain.pem\nprivkey.pem\n");
  EXPECT_EQ(sh("cmp " + tmp.path() + "/one.key /etc/kelvra/ssl/rsty-pair.test/privkey.pem && stat -c %a "
               "/etc/kelvra/ssl/rsty-pair.test/privkey.pem"),
            "600\n");
  EXPECT_EQ(sh("cmp " + tmp.path() + "/two.crt /etc/kelvra/ssl/rsty-mixed.test/fullchain.pem && cmp " + tmp.path() +
               "/two.key /etc/kelvra/ssl/rsty-mixed.test/privkey.pem && echo kept"),
            "kept\n");
  const int64_t held = std::stoll(sh("du -sk --total /etc/kelvra/ssl/rsty-*.test | tail -1 | cut -f1"));
  EXPECT_LE(held, (int64_t{16} << 10) + 512) << "KiB in /etc for the archive's certificates";
  ASSERT_GE(res.Warnings.size(), 3u);
  EXPECT_EQ(res.Warnings[0], "ssl/rsty-pair.test in the archive holds 2000 file(s) a certificate directory does not, "
                             "which were not restored: extra-1.pem, extra-10.pem, extra-100.pem, extra-1000.pem, "
                             "extra-1001.pem, extra-1002.pem, extra-1003.pem, extra-1004.pem, extra-1005.pem, "
                             "extra-1006.pem and 1990 more");
  EXPECT_TRUE(res.Warnings[1].starts_with("the certificate and the private key of rsty-mixed.test in the archive do "
                                          "not belong together ("))
      << res.Warnings[1];
  EXPECT_TRUE(res.Warnings[1].ends_with("); the current pair is kept")) << res.Warnings[1];
  EXPECT_EQ(res.Warnings.back(), "the certificate of rsty-big45.test was not restored: the certificates of this "
                                 "archive come to more than the 16.0 MiB a restore brings back");
  int restored = 0;
  for (const RestoreItem& it : res.Items) restored += it.Kind == "ssl";
  EXPECT_GT(restored, 30);
  EXPECT_LT(restored, 45);
}

// The mail step against the bed's mail database: rows upserted with the
// account's state, a local part ".." skipped, an autoresponder of 0 days
// stored with 1; an ~/imap that is a link gets nothing copied through it.
TEST(RestoreSteps, MailRowsAndMaildirs) {
  if (!InBed()) return;
  opreg::registerValidators();
  startMariaDB();
  sh("set -e; id rmail >/dev/null 2>&1 || useradd --create-home --shell /bin/bash rmail\n"
     "rm -rf /home/rmail/imap /srv/imapout; install -d -m 0755 /srv/imapout");
  base::Error err = mailbox::mailDBEnsureSoon();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(mailbox::mailExecAll({"DELETE FROM mailboxes WHERE account='rmail';",
                                     "DELETE FROM aliases WHERE account='rmail';",
                                     "DELETE FROM autoresponders WHERE account='rmail';"}));
  kelvra::testing::TempDir tmp;
  const std::string stage = tmp.path() + "/stage";
  WriteFile(stage + "/mail/rmail.test/ann/cur/1", "a message");
  AccountMeta m;
  m.Account.Username = "rmail";
  m.Mailboxes = {{.Address = "ann@rmail.test", .Domain = "rmail.test", .LocalPart = "ann", .PasswordHash = "{X}h"},
                 {.Address = "dots@rmail.test", .Domain = "rmail.test", .LocalPart = ".."}};
  m.Aliases = {{.Source = "info@rmail.test", .Destination = "ann@rmail.test", .Domain = "rmail.test", .Kind = " "}};
  m.Autoresponders = {{.Address = "ann@rmail.test", .Domain = "rmail.test", .Subject = "Away", .Interval = 0}};
  m.Contents = {.MailFiles = 1, .MailBytes = 9};
  opreg::Ctx ctx;
  AccountRestoreResult res;
  state::Account acct;
  acct.State = "active";
  restoreMail(ctx, m, stage, res, acct);
  EXPECT_EQ(base::ReadFile("/home/rmail/imap/rmail.test/ann/cur/1").value_or(""), "a message");
  EXPECT_EQ(sh("stat -c %U /home/rmail/imap/rmail.test/ann/cur/1"), "rmail\n");
  EXPECT_EQ(mailbox::mailQuery("SELECT active, home FROM mailboxes WHERE email='ann@rmail.test';").value_or(""),
            "1\t/home/rmail/imap/rmail.test/ann");
  EXPECT_EQ(mailbox::mailQuery("SELECT kind FROM aliases WHERE source='info@rmail.test';").value_or(""), "alias");
  EXPECT_EQ(mailbox::mailQuery("SELECT interval_days FROM autoresponders WHERE email='ann@rmail.test';").value_or(""),
            "1");
  EXPECT_EQ(mailbox::mailQuery("SELECT COUNT(*) FROM mailboxes WHERE email='dots@rmail.test';").value_or(""), "0");
  EXPECT_EQ(res.Warnings, std::vector<std::string>{
                              "mailbox dots@rmail.test skipped: its domain or local part cannot name a directory"});
  std::vector<std::string> kinds;
  for (const RestoreItem& it : res.Items) kinds.push_back(it.Kind + " " + it.Action);
  EXPECT_EQ(kinds, (std::vector<std::string>{"mail overwritten", "mailbox created", "alias restored",
                                             "vacation restored"}));

  sh("rm -rf /home/rmail/imap; ln -s /srv/imapout /home/rmail/imap");
  AccountRestoreResult linked;
  restoreMail(ctx, m, stage, linked, acct);
  EXPECT_TRUE(std::filesystem::is_empty("/srv/imapout"));
  ASSERT_FALSE(linked.Warnings.empty());
  EXPECT_TRUE(linked.Warnings[0].starts_with("maildirs not restored: /home/rmail/imap: ")) << linked.Warnings[0];
}

}  // namespace
}  // namespace kelvra::archive
