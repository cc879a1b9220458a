// What a dump reaches beyond its database, over a table of statements a
// hostile dump could use beside the ones real dumps are made of.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "db/reach.hpp"

namespace kelvra::db {
namespace {

// The name differs from alice_wp, the foreign database in most cases, in its fourth character
// alone, where it has an underscore. SQL LIKE patterns read an underscore as any one character, so
// a reader that matched names that way would take alice_wp for the target, and the cross_schema
// findings would vanish from the results. Keep the two names this close when changing either.
constexpr std::string_view kTarget = "ali_e_wp";

// code:subject:line of every finding, the text fed cut at `cuts` and then in
// pieces of `piece` bytes (0: at once).
std::vector<std::string> reachedIn(std::string_view text, std::vector<size_t> cuts, size_t piece, dumpReach reach) {
  // take() hands over only what was found since its last call, so the findings of a whole run have
  // to be gathered here.
  std::vector<reachFinding> all;
  // Draining after each feed, not just once at the end, also checks that a take() in the middle of
  // a statement neither loses a finding nor returns it twice.
  auto keep = [&] {
    for (reachFinding& f : reach.take()) all.push_back(std::move(f));
  };
  size_t at = 0;
  // Cuts are offsets into the whole text, not lengths. They must ascend and stay within the text,
  // because cut - at is unsigned and substr throws when its start lies past the end. With 10
  // bytes, cuts {4} and piece 3, the reader gets 4, 3 and 3 bytes.
  for (size_t cut : cuts) {
    reach.feed(text.substr(at, cut - at), kTarget);
    keep();
    at = cut;
  }
  // From here on offsets count from the last cut, so the loop below can start at 0.
  text.remove_prefix(at);
  // Zero needs its own branch, since a step of 0 would never move the loop below forward.
  if (piece == 0) {
    reach.feed(text, kTarget);
  } else {
    // substr shortens the last piece to what is left: 8 bytes in pieces of 3 go in as 3, 3 and 2.
    for (size_t from = 0; from < text.size(); from += piece) {
      reach.feed(text.substr(from, piece), kTarget);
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

// The default reader treats a backslash as an escape and double quotes as string quotes, and has
// row skipping on. The reader is passed by value because it carries state from one feed to the
// next, so each run needs one that has read nothing yet.
std::vector<std::string> reached(std::string_view text, size_t piece = 0, dumpReach reach = {}) {
  return reachedIn(text, {}, piece, std::move(reach));
}

const std::string kX = "cross_schema:alice_wp:";
// Ends before the subject, so a case adds both subject and line, as in kUnchecked + "SET
// sql_mode:1".
const std::string kUnchecked = "unchecked_statement:";

struct Case {
  std::string name, dump;
  // The exact list in the order found, with repeats kept: two uses of alice_wp.s on one line are
  // expected as two equal entries. An empty list means the dump must give no finding at all, which
  // guards against false alarms.
  std::vector<std::string> want;
};

const std::vector<Case>& cases() {
  // Built once on the first call and shared by the tests that read it whole and in pieces, so a
  // new entry is covered by both.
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
      {"SET PASSWORD after another statement", "SELECT 1; SET PASSWORD FOR 'root'@'localhost' = PASSWORD('x');\n",
       {"privileged_statement:SET PASSWORD:1"}},
      {"SET PASSWORD over lines in a versioned comment", "/*!40000 SET\n  PASSWORD = 'x' */;\n",
       {"privileged_statement:SET PASSWORD:2"}},
      {"SET PASSWORD in a routine body", "CREATE PROCEDURE p() BEGIN SET PASSWORD FOR x = 'y'; END;\n",
       {"privileged_statement:SET PASSWORD:1"}},
      // ---- a definer other than the importing login
      {"a bare definer after another statement", "SELECT 1; CREATE DEFINER=root@localhost PROCEDURE p() SELECT 1;\n",
       {"privileged_statement:DEFINER:1"}},
      {"a quoted definer over lines", "INSERT INTO t VALUES (1); CREATE OR REPLACE\nDEFINER =\n'root'@'%' VIEW v AS SELECT 1;\n",
       {"privileged_statement:DEFINER:3"}},
      {"a definer in a versioned comment", "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER tr "
       "BEFORE INSERT ON t FOR EACH ROW SET @x = 1 */;\n",
       {"privileged_statement:DEFINER:1"}},
      {"a definer under DELIMITER", "DELIMITER ;;\nSELECT 1;;ALTER DEFINER = `x`@`%` EVENT e DO SELECT 1;;\nDELIMITER ;\n",
       {"privileged_statement:DEFINER:2"}},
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
       {"privileged_statement:DEFINER:21"}},  // as sent verbatim: the rewrite takes the definer out
      {"a view of joins and subqueries",
       "/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50013 DEFINER=`root`@`localhost` SQL SECURITY DEFINER */\n"
       "/*!50001 VIEW `v` AS select `t`.`id` AS `id`,(select count(0) from `u`) AS `n`,`t`.`x` AS `x` from (`t` "
       "join `u` on(`t`.`id` = `u`.`id`)) order by `t`.`id`,`u`.`x` */;\n",
       {"privileged_statement:DEFINER:2"}},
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
      {"the importing login as definer",
       "CREATE DEFINER=CURRENT_USER PROCEDURE p() SELECT 1; CREATE DEFINER = CURRENT_USER() VIEW v AS SELECT 1;\n", {}},
      {"definer as a column, a string and a rights clause",
       "UPDATE t SET definer = 'root@localhost'; SELECT 'DEFINER=x' FROM t WHERE definer = 1;\n"
       "INSERT INTO t (definer) VALUES ('x'); CREATE SQL SECURITY DEFINER VIEW v AS SELECT 1;\n"
       "CREATE TABLE d (definer INT, CHECK (definer = 1));\n",
       {}},
  };
  return c;
}

TEST(DumpReach, Statements) {
  // The name goes into the message because a failure in any case points at this same line. EXPECT
  // lets the remaining cases run after one has failed.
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
  // Without the C++ escapes this begins SELECT 'x\'; INSERT. Where the backslash escapes, the
  // quote after it belongs to the string, which runs on to the quote near the end and swallows the
  // INSERT. Where it is an ordinary character, the string is 'x\' and the INSERT is a real
  // statement; the "-- " then turns the last quote into comment text, so it opens no new string.
  const std::string hidden = "SELECT 'x\\'; INSERT INTO alice_wp.t VALUES (1); -- ';\n";
  EXPECT_EQ(reached(hidden), std::vector<std::string>{});
  // The flag stands second in the list, so ForMode must find it among other modes and not compare
  // the whole value.
  EXPECT_EQ(reached(hidden, 0, dumpReach::ForMode("STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES")),
            std::vector<std::string>{kX + "1"});
  // What counts is whether the backslash and quote rules differ from those the session started
  // with. The flag was already on, so naming it again changes nothing, and adding
  // STRICT_TRANS_TABLES does not affect how strings are read.
  EXPECT_EQ(reached("SET sql_mode='NO_BACKSLASH_ESCAPES,STRICT_TRANS_TABLES';\n", 0,
                    dumpReach::ForMode("NO_BACKSLASH_ESCAPES")),
            std::vector<std::string>{});
  EXPECT_EQ(reached("SET sql_mode='';\n", 0, dumpReach::ForMode("NO_BACKSLASH_ESCAPES")),
            std::vector<std::string>{kUnchecked + "SET sql_mode:1"});
}

// ---- row data ------------------------------------------------------------------------

// The reader takes runs of row data without making tokens of them; what it
// finds must be what the tokens find, in every mode the server can start in,
// wherever the pieces of the text are cut.
dumpReach readerFor(std::string_view mode, bool skipRows) {
  // Both settings must be in place before the first feed, as they decide how the first bytes are
  // read.
  dumpReach r = dumpReach::ForMode(mode);
  r.skipRows(skipRows);
  return r;
}

// The two named modes change where strings end and what double quotes enclose, which decides where
// a run of row data may stop. The order matters: RandomRowDataAsTokens picks the first two by
// index.
constexpr std::string_view kModes[] = {"", "NO_BACKSLASH_ESCAPES", "ANSI_QUOTES"};

// Every cut of the text in two, and pieces of a few sizes, against the
// tokens of the whole text.
void expectRowsAsTokens(std::string_view text, std::string_view name) {
  for (std::string_view mode : kModes) {
    // The reference is taken anew for each mode, because the same text can give different findings
    // under different modes.
    const std::vector<std::string> tokens = reachedIn(text, {}, 0, readerFor(mode, false));
    EXPECT_EQ(reachedIn(text, {}, 0, readerFor(mode, true)), tokens) << name << " in mode " << mode;
    // Cuts run from 1 to size - 1, so neither part is empty. This reaches the spots where one more
    // byte is needed to decide: with 'it''s' cut after the second quote, the reader cannot yet
    // tell a closing quote from a doubled one. The whole text is read again for each cut, so the
    // time grows with the square of its length; keep the row cases short.
    for (size_t cut = 1; cut < text.size(); cut++)
      EXPECT_EQ(reachedIn(text, {cut}, 0, readerFor(mode, true)), tokens) << name << " cut at " << cut;
    // Unlike a single cut, small pieces interrupt the same run of rows many times, so resuming it
    // has to work repeatedly within one text.
    for (size_t piece : {1, 2, 3, 5})
      EXPECT_EQ(reachedIn(text, {}, piece, readerFor(mode, true)), tokens) << name << " in pieces of " << piece;
  }
}

// Most dumps put something to find behind the rows, so a skip that stops too late, or loses track
// of a quote, shows up as a missing or extra finding. Others end a skip in odd places: under
// DELIMITER $$ the single $ in 2$alice_wp.f(1) is no delimiter, so 2$alice_wp is one name and is
// reported as such. Cases with variables check that a skip leaves the reader's state, such as a
// pending INTO list, as the tokens would.
const std::vector<Case>& rowCases() {
  using namespace std::string_literals;
  static const std::vector<Case> c = {
      {"escaped quotes and backslashes",
       "INSERT INTO t VALUES (1,'it\\'s','a\\\\'),(2,'\\\\\\'','x\\\\\\\\');\nUSE alice_wp;\n", {kX + "2"}},
      {"doubled quotes", "INSERT INTO t VALUES (1,'it''s'''),(2,''''),(3,'''');USE alice_wp;\n", {kX + "1"}},
      {"strings holding ); and (",
       "INSERT INTO t VALUES (1,'); USE alice_wp; ('),(2,'(');\nSELECT * FROM alice_wp.t;\n", {kX + "2"}},
      {"newlines in strings and between rows",
       "INSERT INTO t VALUES (1,'a\nb\\\nc'),\n(2,'\n'),\r\n\t(3,'x');USE alice_wp;\n", {kX + "6"}},
      {"numbers of every form",
       "INSERT INTO t VALUES (-1,+2.5,.5e-3,1e10,1E+5,0x1F,0b01,NULL,null,TRUE,false,--1\n,3,-\n-4);USE alice_wp;\n",
       {kX + "3"}},
      {"comments between values",
       "INSERT INTO t VALUES (1,/* USE alice_wp; */2),(3 -- ;USE alice_wp;\n,4),(5 # x\n,6),(/*!50000 7*/),(8)"
       "/*M!999999\\u alice_wp */;USE alice_wp;\n",
       {kUnchecked + "\\u:3", kX + "3"}},
      {"rows in a versioned comment", "/*!40000 INSERT INTO t VALUES (1,'*/'),(2) */;USE alice_wp;\n", {kX + "1"}},
      {"binary data",
       "INSERT INTO t VALUES (1,'\x00\x01\xff\xfe\\\x00\x80'),(2,_binary '\x80\x81\\\\'),(\xc3\xa9,1);USE alice_wp;\n"s,
       {kX + "1"}},
      {"words between values",
       "INSERT INTO t VALUES (1,_binary 'x',X'0A',b'01',@v,NOW(),DEFAULT,1abc,$1),(2,'a' 'b');\n"
       "SELECT NEXTVAL(alice_wp.s);\n",
       {kX + "2"}},
      {"a subquery after the rows",
       "INSERT INTO t VALUES (1),(2) ON DUPLICATE KEY UPDATE a = (SELECT b FROM alice_wp.u), c = VALUES(c);\n",
       {kX + "1"}},
      {"values in a SET statement", "SET NAMES utf8mb4, @a = (1,'x'), GLOBAL max_connections = 1;\n",
       {"privileged_statement:SET GLOBAL:1"}},
      {"values in a list of tables",
       "SELECT * FROM t, (1), alice_wp.u;\nCREATE TABLE m (a INT) ENGINE=MERGE UNION=(t1, 2, alice_wp.t2);\n",
       {kX + "1"}},  // a number ends the table list of UNION=( as the server refuses it
      {"a sequence's list after a database name", "USE NEXTVAL (alice_wp.s);\n",
       {"cross_schema:NEXTVAL:1", kX + "1"}},
      {"a statement after the rows on the same line",
       "INSERT INTO t VALUES (1,'a'),(2,'b');CREATE DATABASE alice_wp;\n", {kX + "1"}},
      {"rows under DELIMITER $$", "DELIMITER $$\nINSERT INTO t VALUES (1,'$$'),(2$$3)$$USE alice_wp$$\nDELIMITER ;\n",
       {kX + "2"}},
      {"a word made of the delimiter's first byte",
       "DELIMITER $$\nINSERT INTO t VALUES (1,2$alice_wp.f(1))$$\nDELIMITER ;\n", {"cross_schema:2$alice_wp:2"}},
      {"a delimiter rows are made of", "DELIMITER ,\nINSERT INTO t VALUES (1,2),(3),USE alice_wp,\nDELIMITER ;\n",
       {kX + "2"}},
      {"more closing parentheses than opening", "INSERT INTO t VALUES (1)),(2)));SELECT alice_wp.f();\n", {kX + "1"}},
      {"a list of tables after a list of values", "SELECT * FROM t (1, 2), alice_wp.u;\n", {kX + "1"}},
      {"a derived table of values", "SELECT * FROM (SELECT 1, 2) 3, alice_wp.u;\n", {kX + "1"}},
      {"variables after values in an INTO list",
       "SELECT 1 INTO @m, (2, 'x'), @n;\nSET @n = 'STRICT_TRANS_TABLES';\nSET sql_mode = @n;\n", {}},
      {"values after a variable", "SELECT @m (1, 2) = 1;\nSET @m = 'STRICT_TRANS_TABLES';\nSET sql_mode = @m;\n", {}},
      {"a list then a union", "SELECT * FROM t WHERE a IN (1,2,(3)) UNION SELECT * FROM alice_wp.u;\n", {kX + "1"}},
      {"double quotes and backticks in rows", "INSERT INTO t VALUES (1,\"a\"),(\"USE alice_wp;\",`x`);USE alice_wp;\n",
       {kX + "1"}},
      {"a mode set from a row's string", "SET sql_mode = ('ANSI'), @x = (1);\n", {kUnchecked + "SET sql_mode:1"}},
      {"an unfinished string at the end", "INSERT INTO t VALUES (1,'abc\\", {}},
      {"an unfinished row at the end", "INSERT INTO t VALUES (1,'abc'),(2", {}},
  };
  return c;
}

TEST(DumpReach, RowDataAsTokens) {
  for (const Case& c : rowCases()) {
    // Both checks are needed. This one pins the true findings, with skipping on; the comparison
    // below would still pass if both ways of reading shared the same mistake, but it covers the
    // other modes and the cuts.
    EXPECT_EQ(reached(c.dump), c.want) << c.name;
    expectRowsAsTokens(c.dump, c.name);
  }
}

// Random texts made of the pieces row data and the statements around it are
// made of, against the tokens.
TEST(DumpReach, RandomRowDataAsTokens) {
  using namespace std::string_literals;
  const std::string parts[] = {
      "(", ")", ",", "'", "''", "\\'", "\\\\", "\\", "\n", " ", "1", "-", "--", "-- ", ".", "5e-3", "NULL",
      "x", "_binary ", "0x1F", ";", "$$", "#", "/*", "*/", "/*!50000 ", "/*M!999999", "INSERT INTO t VALUES ",
      "USE alice_wp", " FROM alice_wp.t", "SELECT ", "SET ", "GLOBAL x=1", "@a=", "sql_mode=", "DELIMITER $$\n",
      "DELIMITER ;\n", "@x", "\"", "`", "NEXTVAL", "alice_wp.f", "\xff", "\x00"s, "'abc'", "(1,'a b c'),",
      "ON DUPLICATE KEY UPDATE ", "UNION=", ":=", "\r\n"};
  // With a fixed seed the standard fixes the generator's output, and taking remainders avoids
  // library distributions, whose results may differ between implementations. A failing text
  // therefore comes back on the next run. Changing the parts, the modes or the number of draws
  // changes the texts that follow.
  std::mt19937 rng(223);
  for (int round = 0; round < 3000; round++) {
    std::string text;
    // Gives 4 to 43 parts: a remainder of 0 makes 4, one of 39 makes 43.
    for (int k = 4 + static_cast<int>(rng() % 40); k > 0; k--) text += parts[rng() % std::size(parts)];
    // ANSI_QUOTES is left to the fixed row cases. Two modes with four readings each make 24000
    // readings over the 3000 rounds.
    for (std::string_view mode : {kModes[0], kModes[1]}) {
      const std::vector<std::string> tokens = reachedIn(text, {}, 0, readerFor(mode, false));
      // ASSERT stops at the first mismatch and prints the text, which has no case name to find it
      // by.
      ASSERT_EQ(reachedIn(text, {}, 0, readerFor(mode, true)), tokens) << text;
      // One random cut stands in for trying them all. For 10 bytes the remainder is 0 to 8, so the
      // cut falls between 1 and 9 and leaves no part empty; the size check keeps the divisor from
      // being zero.
      const size_t cut = text.size() > 1 ? 1 + rng() % (text.size() - 1) : 0;
      ASSERT_EQ(reachedIn(text, {cut}, 0, readerFor(mode, true)), tokens) << text << " cut at " << cut;
      ASSERT_EQ(reachedIn(text, {}, 3, readerFor(mode, true)), tokens) << text << " in pieces of 3";
    }
  }
}

}  // namespace
}  // namespace kelvra::db
