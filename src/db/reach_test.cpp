// What a dump reaches beyond its database, over a table of statements a
// hostile dump could use beside the ones real dumps are made of.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/reach.hpp"

namespace kelvra::db {
namespace {

constexpr std::string_view kTarget = "ali_e_wp";

// code:subject:line of every finding, the text fed in pieces of `piece`
// bytes (0: at once).
std::vector<std::string> reached(std::string_view text, size_t piece = 0, dumpReach reach = {}) {
  std::vector<reachFinding> all;
  auto keep = [&] {
    for (reachFinding& f : reach.take()) all.push_back(std::move(f));
  };
  if (piece == 0) {
    reach.feed(text, kTarget);
  } else {
    for (size_t at = 0; at < text.size(); at += piece) {
      reach.feed(text.substr(at, piece), kTarget);
      keep();
    }
  }
  keep();
  reach.finish(kTarget);
  keep();
  std::vector<std::string> out;
  for (const reachFinding& f : all) out.push_back(f.code + ":" + f.subject + ":" + std::to_string(f.line));
  return out;
}

const std::string kX = "cross_schema:alice_wp:";
const std::string kUnchecked = "unchecked_statement:";

struct Case {
  std::string name, dump;
  std::vector<std::string> want;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      // ---- another database, wherever a name of it goes
      {"qualifier quoted, table bare", "INSERT INTO `alice_wp`.t VALUES (1);\n", {kX + "1"}},
      {"in a versioned comment", "/*!50000 INSERT INTO alice_wp.t */;\n", {kX + "1"}},
      {"MariaDB's versioned comment", "/*M!100100 DELETE FROM alice_wp.t */;\n", {kX + "1"}},
      {"create as select", "CREATE TABLE x AS SELECT * FROM alice_wp.t;\n", {kX + "1"}},
      {"over lines, spaced dot", "INSERT INTO\n  alice_wp . t\nVALUES (1);\n", {kX + "2"}},
      {"INSERT without INTO", "INSERT alice_wp.t VALUES (1);\n", {kX + "1"}},
      {"second table of an UPDATE", "UPDATE t, alice_wp.u SET t.a = u.a;\n", {kX + "1"}},
      {"comma after a join condition", "SELECT * FROM t JOIN u ON t.a = u.a, alice_wp.v;\n", {kX + "1"}},
      {"in parentheses", "SELECT * FROM (alice_wp.t);\n", {kX + "1"}},
      {"after a derived table", "SELECT * FROM (SELECT 1) AS d, alice_wp.t;\n", {kX + "1"}},
      {"in a subquery", "UPDATE t SET a = (SELECT MAX(b) FROM alice_wp.u);\n", {kX + "1"}},
      {"DELETE ... USING", "DELETE FROM t USING t, alice_wp.u;\n", {kX + "1"}},
      {"db.table.column", "CREATE VIEW v AS SELECT alice_wp.t.c FROM t;\n", {kX + "1"}},
      {"a function of another", "SELECT alice_wp.f(1);\n", {kX + "1"}},
      {"a procedure of another", "CALL alice_wp.p();\n", {kX + "1"}},
      {"a sequence of another", "SELECT NEXTVAL(alice_wp.s), NEXT VALUE FOR alice_wp.s;\n", {kX + "1", kX + "1"}},
      {"moved out by RENAME", "ALTER TABLE t RENAME TO alice_wp.t;\n", {kX + "1"}},
      {"copied by LIKE", "CREATE TABLE t LIKE alice_wp.t;\n", {kX + "1"}},
      {"trigger on another's table", "CREATE TRIGGER tr BEFORE INSERT ON alice_wp.t FOR EACH ROW SET @x = 1;\n",
       {kX + "1"}},
      {"MERGE over another's table", "CREATE TABLE m (a INT) ENGINE=MERGE UNION=(t, alice_wp.t);\n", {kX + "1"}},
      {"foreign key into another", "ALTER TABLE t ADD FOREIGN KEY (a) REFERENCES alice_wp.p (id);\n", {kX + "1"}},
      {"LOCK TABLES list", "LOCK TABLES t READ, alice_wp.t WRITE;\n", {kX + "1"}},
      {"routine body under DELIMITER",
       "DELIMITER ;;\nCREATE PROCEDURE p() BEGIN\n  INSERT INTO alice_wp.t VALUES (1);\nEND;;\nDELIMITER ;\n", {kX + "3"}},
      {"USE over two lines", "USE\nalice_wp;\n", {kX + "2"}},
      {"double-quoted names", "INSERT INTO \"alice_wp\".\"t\" VALUES (1);\n", {kX + "1"}},
      {"after an escaped quote", "SELECT 'it\\'s'; INSERT INTO alice_wp.t VALUES (1);\n", {kX + "1"}},
      {"after a doubled quote", "SELECT 'it''s' FROM alice_wp.t;\n", {kX + "1"}},
      {"the engine's own schemas", "SELECT * FROM information_schema.tables, mysql.user;\n",
       {"cross_schema:information_schema:1", "cross_schema:mysql:1"}},
      {"another database's statements", "CREATE DATABASE IF NOT EXISTS alice_x; ALTER SCHEMA `alice_wp` READ ONLY 1;\n",
       {"cross_schema:alice_x:1", kX + "1"}},
      // ---- the whole server
      {"GRANT after another statement", "SELECT 1; GRANT ALL ON *.* TO x;\n", {"privileged_statement:GRANT:1"}},
      {"INTO OUTFILE over lines", "SELECT * FROM t INTO\nOUTFILE '/tmp/x';\n",
       {"privileged_statement:SELECT … INTO OUTFILE:2"}},
      {"LOAD over lines", "LOAD\nXML INFILE 'x' INTO TABLE t;\n", {"privileged_statement:LOAD XML:2"}},
      {"CREATE OR REPLACE USER", "CREATE OR REPLACE USER x;\n", {"privileged_statement:CREATE USER:1"}},
      {"SET @@GLOBAL", "SET @@GLOBAL.general_log = 1, GLOBAL max_connections = 1;\n",
       {"privileged_statement:SET @@GLOBAL:1", "privileged_statement:SET GLOBAL:1"}},
      // ---- what cannot be checked
      {"backslashes off", "SET sql_mode='NO_BACKSLASH_ESCAPES';\n", {kUnchecked + "SET sql_mode:1"}},
      {"ANSI quotes on", "SET SESSION sql_mode = 'ANSI';\n", {kUnchecked + "SET sql_mode:1"}},
      {"a mode built at run time", "SET sql_mode=CONCAT(@@sql_mode, ',ANSI_QUOTES');\n",
       {kUnchecked + "SET sql_mode:1"}},
      {"a mode from a variable set to it", "SET @m = 'ANSI';\nSET sql_mode = @m;\n", {kUnchecked + "SET sql_mode:2"}},
      {"a variable set after its use", "SET sql_mode = @m;\nSET @m = 'NO_BACKSLASH_ESCAPES';\n",
       {kUnchecked + "SET sql_mode:1"}},
      {"a variable set by SELECT INTO", "SELECT 'ANSI' INTO @m;\nSET sql_mode = @m;\n",
       {kUnchecked + "SET sql_mode:2"}},
      {"a variable never set", "SET sql_mode = @never;\n", {kUnchecked + "SET sql_mode:1"}},
      {"in a handler", "DECLARE CONTINUE HANDLER FOR SQLEXCEPTION SET @@session.sql_mode = 'ORACLE';\n",
       {kUnchecked + "SET sql_mode:1"}},
      {"a client character set eating backslashes", "/*!40101 SET NAMES gbk */;\nSET character_set_client = sjis;\n",
       {kUnchecked + "SET NAMES:1", kUnchecked + "SET NAMES:2"}},
      {"dynamic SQL", "PREPARE s FROM @q; EXECUTE s;\nEXECUTE IMMEDIATE 'SELECT 1';\n",
       {kUnchecked + "PREPARE:1", kUnchecked + "EXECUTE:1", kUnchecked + "EXECUTE:2"}},
      {"the client's commands", "connect alice_wp\nSELECT 1 \\u alice_wp\n",
       {kUnchecked + "connect:1", kUnchecked + "\\u:2"}},
      {"a client command in a note the server skips", "/*M!999999\\u alice_wp */\n", {kUnchecked + "\\u:1"}},
      {"an engine reaching elsewhere", "CREATE TABLE f (a INT) ENGINE=CONNECT TABLE_TYPE=MYSQL DBNAME='alice_wp';\n",
       {kUnchecked + "ENGINE=CONNECT:1"}},

      // ---- the neighbours: what real dumps hold, which reaches nothing
      {"a dump tool's frame",
       "/*M!999999\\- enable the sandbox mode */ \n"
       "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n"
       "/*!40101 SET NAMES utf8mb4 */;\n"
       "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n"
       "DROP TABLE IF EXISTS `wp_posts`;\n"
       "/*!40101 SET @saved_cs_client     = @@character_set_client */;\n"
       "/*!40101 SET character_set_client = utf8 */;\n"
       "CREATE TABLE `wp_posts` (\n  `ID` bigint(20) unsigned NOT NULL AUTO_INCREMENT,\n  PRIMARY KEY (`ID`)\n"
       ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;\n"
       "/*!40101 SET character_set_client = @saved_cs_client */;\n"
       "LOCK TABLES `wp_posts` WRITE;\n/*!40000 ALTER TABLE `wp_posts` DISABLE KEYS */;\n"
       "INSERT INTO `wp_posts` VALUES (1,'see FROM www.example.com, or USE other; GRANT x','it\\'s \\\\'),"
       "(2,'a \"quoted\" word','--not a comment');\n"
       "/*!40000 ALTER TABLE `wp_posts` ENABLE KEYS */;\nUNLOCK TABLES;\n"
       "/*!50003 SET @saved_sql_mode       = @@sql_mode */ ;\n"
       "/*!50003 SET sql_mode              = 'STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION' */ ;\n"
       "DELIMITER ;;\n"
       "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER `tr` BEFORE UPDATE ON `wp_posts` "
       "FOR EACH ROW SET NEW.a = OLD.a, NEW.b = 1 */;;\n"
       "DELIMITER ;\n"
       "/*!50003 SET sql_mode              = @saved_sql_mode */ ;\n"
       "/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n"
       "/*!40101 SET CHARACTER_SET_CLIENT=@OLD_CHARACTER_SET_CLIENT */;\n",
       {}},
      {"a view of joins and subqueries",
       "/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50013 DEFINER=`root`@`localhost` SQL SECURITY DEFINER */\n"
       "/*!50001 VIEW `v` AS select `t`.`id` AS `id`,(select count(0) from `u`) AS `n`,`t`.`x` AS `x` from (`t` "
       "join `u` on(`t`.`id` = `u`.`id`)) order by `t`.`id`,`u`.`x` */;\n",
       {}},
      {"FROM inside functions",
       "SELECT extract(year from `t`.`d`), trim(leading 'x' from t.c), replace(t.c, 'a', 'b'), "
       "insert(t.c, 1, 2, 'x') FROM t;\n",
       {}},
      {"CASE in a select list", "SELECT CASE WHEN a THEN t.b ELSE t.c END, t2.d FROM t, t2 ORDER BY t.a, t2.b;\n", {}},
      {"ON DUPLICATE KEY UPDATE", "INSERT INTO t (a, b) VALUES (1, 'x') ON DUPLICATE KEY UPDATE a = VALUES(a), b = t.b;\n",
       {}},
      {"the target itself, any case", "USE `ALI_E_WP`;\nINSERT INTO ali_e_wp.t SELECT * FROM `ali_e_wp`.`u`;\n", {}},
      {"numbers and columns", "SELECT 1.5, .5e3, t.a FROM t WHERE t.b LIKE 'x%' AND u.c IN (1, 2) LIMIT 1, 2;\n", {}},
      {"comments", "-- INSERT INTO alice_wp.t\n# USE alice_wp\n/* FROM alice_wp.t */ SELECT 1; -- GRANT\n", {}},
      {"a function under DELIMITER $$",
       "DELIMITER $$\nCREATE FUNCTION f(x INT) RETURNS INT DETERMINISTIC BEGIN RETURN x * 2; END$$\nDELIMITER ;\n", {}},
      {"the delimiter right after a word", "DELIMITER $$\nSELECT 1 FROM t$$USE alice_wp$$\nDELIMITER ;\n", {kX + "2"}},
      {"a routine's own variables and statements",
       "CREATE PROCEDURE p() BEGIN DECLARE n INT; SELECT COUNT(*) INTO @n FROM t; SET @x := @n + 1; END;\n", {}},
      {"EXECUTE as a privilege", "GRANT EXECUTE ON PROCEDURE p TO x;\n", {"privileged_statement:GRANT:1"}},
      {"a safe character set", "SET NAMES 'utf8mb4' COLLATE 'utf8mb4_unicode_ci', sql_mode = DEFAULT;\n", {}},
  };
  return c;
}

TEST(DumpReach, Statements) {
  for (const Case& c : cases()) EXPECT_EQ(reached(c.dump), c.want) << c.name;
}

// The same findings whatever the pieces the text arrives in: a construct
// split between two pieces (a quote, "--", "/*!", the delimiter) is read
// whole.
TEST(DumpReach, PiecesChangeNothing) {
  for (const Case& c : cases())
    for (size_t piece : {1, 2, 7})
      EXPECT_EQ(reached(c.dump, piece), c.want) << c.name << " in pieces of " << piece;
}

// The server's own mode decides how strings are read: with
// NO_BACKSLASH_ESCAPES a backslash ends nothing, so a quote after one ends
// the string; keeping that mode is fine, leaving it is not.
TEST(DumpReach, ServerMode) {
  const std::string hidden = "SELECT 'x\\'; INSERT INTO alice_wp.t VALUES (1); -- ';\n";
  EXPECT_EQ(reached(hidden), std::vector<std::string>{});
  EXPECT_EQ(reached(hidden, 0, dumpReach::ForMode("STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES")),
            std::vector<std::string>{kX + "1"});
  EXPECT_EQ(reached("SET sql_mode='NO_BACKSLASH_ESCAPES,STRICT_TRANS_TABLES';\n", 0,
                    dumpReach::ForMode("NO_BACKSLASH_ESCAPES")),
            std::vector<std::string>{});
  EXPECT_EQ(reached("SET sql_mode='';\n", 0, dumpReach::ForMode("NO_BACKSLASH_ESCAPES")),
            std::vector<std::string>{kUnchecked + "SET sql_mode:1"});
}

}  // namespace
}  // namespace kelvra::db
