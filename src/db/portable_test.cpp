// The portable rewrite over whole dumps: what is statement syntax is
// rewritten, row data, literals and comments pass byte for byte.
#include "db/portable.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvra::db {
namespace {

// What one run leaves behind: the whole rewritten text and the counters the rewriter gathered over
// it. Both are held by value, so a result outlives the rewriter that made it.
struct rewrittenDump {
  std::string text;
  dumpStats stats;
};

// The dump line by line through one rewriter, as the export reads it.
rewrittenDump rewriteDump(std::string_view dump, portableRewriter::Rules rules) {
  // One rewriter serves the whole dump, because an open literal, the kind of statement and the
  // current delimiter carry over from line to line. A new one per line would take the second line
  // of a CREATE for the start of a statement.
  portableRewriter rw(rules);
  std::string out, scratch;
  while (!dump.empty()) {
    const size_t nl = dump.find('\n');
    // Each piece keeps its newline, which the lexer needs to end a line comment or a DELIMITER
    // command. The npos test comes before the addition: npos + 1 wraps to 0, and the loop would
    // then never consume a last line without a newline.
    const size_t n = nl == std::string_view::npos ? dump.size() : nl + 1;
    // Line returns a view of either its input or scratch, and the next rewritten line overwrites
    // scratch, so the text is appended at once.
    out += rw.Line(dump.substr(0, n), scratch);
    dump.remove_prefix(n);
  }
  return {out, rw.stats()};
}

// One dump with its expected text and counters. The collation count goes up once per replaced
// name, so a column and its table make 2. The mode count follows the values taken out of a list:
// 'NO_AUTO_CREATE_USER,ORACLE' counts 2 though it is one SET.
struct rewriteCase {
  const char* what;
  std::string in, out;  // out: "" when the dump passes as it is
  int64_t definers, collations, modes;
};

// Runs under the export's rules, where DefinerSecurity is off: the view's INVOKER therefore comes
// out of the definer rewrite itself. The unchanged cases matter as much as the others. In the
// delimiter case, $$ ends the INSERT in mid-line, so the CREATE TABLE after it is classified anew
// and its collation replaced.
TEST(PortableRewrite, StatementSyntaxOnly) {
  const rewriteCase cases[] = {
      {"a trigger's versioned comment holding only the DEFINER goes whole",
       "/*!50003 CREATE*/ /*!50017 DEFINER=`shop`@`localhost`*/ /*!50003 TRIGGER t BEFORE INSERT ON x FOR EACH ROW "
       "SET @a=1 */;;\n",
       "/*!50003 CREATE*/  /*!50003 TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET @a=1 */;;\n", 1, 0, 0},
      {"a bare clause between CREATE and PROCEDURE leaves two blanks", "CREATE DEFINER=`root`@`%` PROCEDURE `p`()\n",
       "CREATE  PROCEDURE `p`()\n", 1, 0, 0},
      {"a view keeps SQL SECURITY as INVOKER, across its lines",
       "/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50013 DEFINER=`a`@`localhost` SQL SECURITY DEFINER */\n"
       "/*!50001 VIEW `v` AS select 1 */;\n",
       "/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50013 SQL SECURITY INVOKER */\n/*!50001 VIEW `v` AS select 1 */;\n",
       1, 0, 0},
      {"ALTER takes a definer too", "alter definer = `a`@`b` view v as select 1;\n", "alter  view v as select 1;\n",
       1, 0, 0},
      {"collations of a table and its columns",
       "CREATE TABLE `t` (\n  `n` varchar(9) COLLATE utf8mb4_uca1400_ai_ci,\n  `m` int\n"
       ") DEFAULT CHARSET=utf8mb4 COLLATE=UTF8MB4_UCA1400_AS_CS;\n",
       "CREATE TABLE `t` (\n  `n` varchar(9) COLLATE utf8mb4_unicode_ci,\n  `m` int\n"
       ") DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;\n",
       0, 2, 0},
      {"the collation of a SET", "/*!50003 SET collation_connection  = utf8mb4_uca1400_ai_ci */ ;\n",
       "/*!50003 SET collation_connection  = utf8mb4_unicode_ci */ ;\n", 0, 1, 0},
      {"a routine's sql_mode", "/*!50003 SET sql_mode = 'NO_AUTO_VALUE_ON_ZERO , ,NO_AUTO_CREATE_USER' */ ;\n",
       "/*!50003 SET sql_mode = 'NO_AUTO_VALUE_ON_ZERO' */ ;\n", 0, 0, 1},
      {"the header's sql_mode", "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_CREATE_USER,ORACLE' */;\n",
       "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='' */;\n", 0, 0, 2},
      {"MariaDB's versioned form", "/*M!100100 SET sql_mode='ORACLE' */;\n", "/*M!100100 SET sql_mode='' */;\n", 0, 0,
       1},
      // Row data holds every pattern and stays as it is.
      {"row data", "INSERT INTO `t` VALUES ('DEFINER=`x`@`y`','utf8mb4_uca1400_ai_ci',\"DEFINER=`u`@`h`\"),"
       "('/*!50013 DEFINER=`a`@`b` SQL SECURITY DEFINER */','sql_mode=\\'ORACLE\\'');\n",
       "", 0, 0, 0},
      {"escaped and doubled quotes keep the literal open",
       "INSERT INTO t VALUES ('it''s; CREATE DEFINER=`a`@`b` VIEW','a\\'; SET sql_mode=''ORACLE'';');\n",
       "", 0, 0, 0},
      {"a column named sql_mode is data", "UPDATE t SET sql_mode='NO_AUTO_CREATE_USER' WHERE id=1;\n",
       "", 0, 0, 0},
      {"a literal over several lines in a routine body",
       "CREATE DEFINER=`r`@`h` PROCEDURE p()\nBEGIN\n  SELECT 'one;\nCREATE DEFINER=`x`@`y` VIEW v COLLATE "
       "utf8mb4_uca1400_ai_ci\n';\nEND ;;\n",
       "CREATE  PROCEDURE p()\nBEGIN\n  SELECT 'one;\nCREATE DEFINER=`x`@`y` VIEW v COLLATE utf8mb4_uca1400_ai_ci\n';\n"
       "END ;;\n",
       1, 0, 0},
      {"comments", "-- DEFINER=`c`@`d` utf8mb4_uca1400_ai_ci\n/* CREATE DEFINER=`a`@`b` */ SELECT 1;\n"
       "# SET sql_mode='ORACLE'\nCREATE /* DEFINER=`a`@`b` */ TABLE t (x int);\n",
       "", 0, 0, 0},
      {"a delimiter of the dump's own",
       "DELIMITER $$\nCREATE DEFINER=`a`@`b` FUNCTION f() RETURNS INT RETURN 1$$\n"
       "INSERT INTO t VALUES (1) $$ CREATE TABLE u (x text COLLATE utf8mb4_uca1400_ai_ci)$$\n"
       "INSERT INTO t VALUES ('DEFINER=`a`@`b`')$$\nDELIMITER ;\nCREATE DEFINER=`c`@`d` EVENT e;\n",
       "DELIMITER $$\nCREATE  FUNCTION f() RETURNS INT RETURN 1$$\n"
       "INSERT INTO t VALUES (1) $$ CREATE TABLE u (x text COLLATE utf8mb4_unicode_ci)$$\n"
       "INSERT INTO t VALUES ('DEFINER=`a`@`b`')$$\nDELIMITER ;\nCREATE  EVENT e;\n",
       2, 1, 0},
      {"an identifier holding the words", "CREATE TABLE `DEFINER=` (`utf8mb4_uca1400_ai_ci` int);\n",
       "", 0, 0, 0},
      {"a routine made under ANSI_QUOTES, and names given as strings",
       "SET SESSION sql_mode='ANSI_QUOTES';\nCREATE DEFINER=\"a\"@\"localhost\" PROCEDURE \"p\"() SELECT 'definer';\n"
       "CREATE DEFINER='b'@'%' FUNCTION f() RETURNS INT RETURN 1;\n",
       "SET SESSION sql_mode='ANSI_QUOTES';\nCREATE  PROCEDURE \"p\"() SELECT 'definer';\n"
       "CREATE  FUNCTION f() RETURNS INT RETURN 1;\n",
       2, 0, 0},
      {"a clause in a double-quoted string",
       "CREATE PROCEDURE p() SELECT \"x DEFINER=\"\"a\"\"@\"\"b\"\" y\", 'DEFINER=\"a\"@\"b\"';\n", "", 0, 0, 0},
  };
  for (const rewriteCase& c : cases) {
    // A fresh rewriter for each case, so that no delimiter or open literal reaches the next one.
    rewrittenDump r = rewriteDump(c.in, exportRules());
    // An empty expectation stands for the input itself, so a case cannot expect a dump to become
    // empty.
    EXPECT_EQ(r.text, c.out.empty() ? c.in : c.out) << c.what;
    EXPECT_EQ(r.stats.Definers, c.definers) << c.what;
    EXPECT_EQ(r.stats.Collations, c.collations) << c.what;
    EXPECT_EQ(r.stats.SQLModes, c.modes) << c.what;
  }
}

// The CREATE has no semicolon on its first line, so the second still belongs to it. Its quoted
// words stay because they are classed as literal, not because the statement is exempt.
TEST(PortableRewrite, TheImportsAndTheMigrationsRules) {
  const std::string dump =
      "CREATE DEFINER=`root`@`localhost` PROCEDURE `p`() SQL SECURITY DEFINER COLLATE utf8mb4_uca1400_ai_ci\n"
      "SELECT 'SQL SECURITY DEFINER';\n";
  // Three rules edit the same line here. Their matches are all found in the original line and
  // joined afterwards, so one replacement does not shift the offsets of another.
  EXPECT_EQ(rewriteDump(dump, importRules()).text,
            "CREATE  PROCEDURE `p`() SQL SECURITY INVOKER COLLATE utf8mb4_unicode_ci\nSELECT 'SQL SECURITY DEFINER';\n");
  // The security clause stands apart from the DEFINER clause here, so the definer rule alone
  // leaves it, and the collation too.
  EXPECT_EQ(rewriteDump(dump, definerRules()).text,
            "CREATE  PROCEDURE `p`() SQL SECURITY DEFINER COLLATE utf8mb4_uca1400_ai_ci\nSELECT 'SQL SECURITY DEFINER';\n");
}

// A piece that passes unchanged still moves the lexer: a literal opened in
// it is still open in the next.
TEST(PortableRewrite, PassedPiecesKeepTheLexerInStep) {
  portableRewriter rw(exportRules());
  std::string scratch;
  // Pass only moves the lexer on: this clause is neither removed nor counted, and the piece ends
  // inside a literal of a CREATE.
  rw.Pass("CREATE DEFINER=`a`@`b` VIEW v AS SELECT 'open");
  // The first quote closes the literal from the piece before, so `c`@`d` is data and `e`@`f` is
  // code. Only the latter goes, leaving the blank before the semicolon.
  EXPECT_EQ(rw.Line(" DEFINER=`c`@`d`' AS x, 1 DEFINER=`e`@`f`;\n", scratch), " DEFINER=`c`@`d`' AS x, 1 ;\n");
  // The piece ends in a single backslash, so the escape itself must carry over: the quote that
  // opens the next piece is content, and the literal closes at the second one.
  rw.Pass("INSERT INTO t VALUES ('a\\");
  EXPECT_EQ(rw.Line("' DEFINER=`c`@`d`');\n", scratch), "' DEFINER=`c`@`d`');\n");
  // The counter runs over the rewriter's whole life, and only `e`@`f` was replaced.
  EXPECT_EQ(rw.stats().Definers, 1);
}

}  // namespace
}  // namespace kelvra::db
