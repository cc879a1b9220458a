// The dump rewriting of the export and the scanner of the import, over
// fixture lines; the streams they run on (pieces, gzip, the handoff).
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>

#include <string>
#include <thread>
#include <vector>

#include "db/export.hpp"
#include "db/import.hpp"
#include "db/standin_testing.hpp"
#include "db/stream.hpp"
#include "opreg/failure.hpp"

namespace kelvra::db {
namespace {

// Builds a source that hands out data in reads of at most chunk bytes and answers 0 once the
// string is used up. Ten bytes with a chunk of 3 come as 3, 3, 3, 1 and then 0; an empty string
// gives 0 on the first read.
ByteSource fromString(std::string data, size_t chunk = 1 << 20) {
  // Text and position sit behind shared pointers, so copies of the returned lambda go on from one
  // common position instead of each starting again at the first byte.
  auto s = std::make_shared<std::string>(std::move(data));
  auto pos = std::make_shared<size_t>(0);
  return [s, pos, chunk](char* buf, size_t n) -> base::Result<size_t> {
    // The smallest of the caller's room, the chunk and what is left. It can't run past the string
    // because pos grows by exactly the bytes copied.
    size_t k = std::min({n, chunk, s->size() - *pos});
    std::memcpy(buf, s->data() + *pos, k);
    *pos += k;
    return k;
  };
}

// Compresses plain through GzipWriter in one Write. The result may be used after Close, since
// deflate holds output back until the stream is finished.
std::string gzipOf(const std::string& plain) {
  std::string out;
  // The sink is called with compressed pieces as they come; the empty Error it returns tells the
  // writer to go on.
  GzipWriter w([&](std::string_view d) {
    out.append(d);
    return base::Error{};
  });
  // An Error is true when something failed, so EXPECT_FALSE here means the step succeeded. The
  // same reading holds for the other calls in these tests that return an Error.
  EXPECT_FALSE(w.Write(plain));
  EXPECT_FALSE(w.Close());
  return out;
}

using db::testing::code;

// ---- export rewriting -------------------------------------------------------------

TEST(ExportRewrite, CollationAndModeRules) {
  // The character set before the first underscore is kept in lower case and the ending picks the
  // rest: a real "_cs" suffix gives "_bin", anything else "_unicode_ci". A name without "uca1400"
  // comes back unchanged.
  struct Case {
    std::string in, out;
  } collations[] = {
      {"utf8mb4_uca1400_ai_ci", "utf8mb4_unicode_ci"},
      {"UTF8MB4_UCA1400_AS_CS", "utf8mb4_bin"},
      {"utf8mb4_uca1400_swedish_ai_ci", "utf8mb4_unicode_ci"},
      {"utf8mb4_uca1400_cs", "utf8mb4_unicode_ci"},  // a rest of two characters is no "_cs" suffix
      {"latin1_uca1400_x_cs", "latin1_bin"},
      {"utf8mb4_general_ci", "utf8mb4_general_ci"},
  };
  for (const Case& c : collations) EXPECT_EQ(portableCollation(c.in), c.out) << c.in;

  // One dumpStats goes through both calls, so SQLModes ending at 1 shows that the text holding no
  // mode to drop added nothing. The separator ", " goes away together with the dropped mode.
  dumpStats st;
  EXPECT_EQ(portableSQLMode("sql_mode='STRICT_TRANS_TABLES, NO_AUTO_CREATE_USER'", st), "sql_mode='STRICT_TRANS_TABLES'");
  EXPECT_EQ(portableSQLMode("not a mode", st), "not a mode");
  EXPECT_EQ(st.SQLModes, 1);
  EXPECT_EQ(st.notes, std::vector<std::string>{"sql_mode NO_AUTO_CREATE_USER exists on only one of the two engines and was dropped"});

  struct Fold {
    std::string line, word;
    // Offset of the word in the line, or -1 when it isn't there. "create definer=" gives 7, the
    // length of "create ". A word longer than the line must end in -1 without reading past the
    // end.
    ptrdiff_t at;
  } folds[] = {{"create definer=", "DEFINER", 7}, {"x", "", -1}, {"ab", "abc", -1}, {"_UCA1400_", "_uca1400_", 0},
               {"[definer", "{DEFINER", -1}};  // only letters fold
  // The "[" and "{" pair differs by the same single bit (0x20) as an upper and lower case letter
  // in ASCII, so folding by that bit alone would match it.
  for (const Fold& f : folds) EXPECT_EQ(indexFold(f.line, f.word), f.at) << f.line << " / " << f.word;
}

// Two tables with the same collation must count twice but leave a single note, because counts go
// by occurrence and notes by distinct text.
TEST(ExportRewrite, CopyNotesOnceAndLeavesLongLinesAlone) {
  std::string dump = "CREATE TABLE a (x text COLLATE utf8mb4_uca1400_ai_ci);\n"
                     "CREATE TABLE b (x text COLLATE utf8mb4_uca1400_ai_ci);\n";
  // A line longer than the buffer: its first piece keeps its DEFINER, the
  // last piece (with the newline) is rewritten; the row data of a long
  // INSERT is never touched, and the lexer follows its quotes across pieces.
  std::string longLine = "CREATE DEFINER=`a`@`b` VIEW v AS SELECT '" + std::string(kDumpBuffer, 'x') +
                         "' AS x, 'DEFINER=`c`@`d`' AS y, 1 DEFINER=`g`@`h`;\n";
  // Both DEFINER texts of this row stand inside quotes, one in the first piece and one in the
  // last, so the row has to come out byte for byte.
  std::string longRow = "INSERT INTO t VALUES ('DEFINER=`a`@`b`','" + std::string(kDumpBuffer, 'x') +
                        "','DEFINER=`c`@`d`');\n";
  // The tail has no newline. It still has to be flushed and rewritten when the source ends, or the
  // last statement of a cut dump would be lost.
  dump += longLine + longRow + "CREATE DEFINER=`e`@`f` EVENT without newline";
  std::string out;
  // The last argument turns the rewriting on. Reads of 4096 bytes cut the text at places unrelated
  // to line ends.
  auto st = copyDump([&](std::string_view d) { out.append(d); return base::Error{}; }, fromString(dump, 4096), true);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Collations, 2);
  EXPECT_EQ(st->notes, std::vector<std::string>{"utf8mb4_uca1400_ai_ci is a MariaDB-only collation and was written as utf8mb4_unicode_ci"});
  // Of the clauses in the dump, `a`@`b` stays in the unrewritten first piece, those in quotes are
  // data, and `g`@`h` and `e`@`f` are taken out, which makes 2.
  EXPECT_EQ(st->Definers, 2);  // the last piece of the long line and the unterminated tail
  EXPECT_NE(out.find("CREATE DEFINER=`a`@`b` VIEW v"), std::string::npos);
  // The clause is cut out and the space before it stays, hence "1 ;" here and the two spaces in
  // "CREATE  EVENT" below.
  EXPECT_NE(out.find("' AS x, 'DEFINER=`c`@`d`' AS y, 1 ;\n"), std::string::npos);
  EXPECT_NE(out.find(longRow), std::string::npos);
  EXPECT_TRUE(out.ends_with("CREATE  EVENT without newline"));

  std::string verbatim;
  // With rewriting off the copy must equal its input and count nothing. A read size of 777 puts
  // the cuts elsewhere than in the run above.
  auto v = copyDump([&](std::string_view d) { verbatim.append(d); return base::Error{}; }, fromString(dump, 777), false);
  ASSERT_TRUE(v);
  EXPECT_EQ(verbatim, dump);
  EXPECT_EQ(v->Definers + v->Collations + v->SQLModes, 0);
}

TEST(ExportView, Text) {
  // File is relative to the account's home and Path is absolute. The text prints both, with "~/"
  // put before File on the download line.
  DBExportView v{.Database = "shop_wp", .Account = "shop", .File = "backups/db/shop_wp-20250314T091502Z.sql.gz",
                 .Path = "/home/shop/backups/db/shop_wp-20250314T091502Z.sql.gz", .Bytes = 2048, .Gzip = true,
                 .Portable = false, .Duration = 1.25};
  // 2048 bytes print as 2.0 KiB. The duration 1.25 lies exactly between two tenths and is expected
  // as 1.2, the even neighbour, which is how printf rounds such a tie.
  EXPECT_EQ(v.Text(),
            "[kelvra] exported shop_wp\n"
            "  file      /home/shop/backups/db/shop_wp-20250314T091502Z.sql.gz (2.0 KiB)\n"
            "  download  ~/backups/db/shop_wp-20250314T091502Z.sql.gz\n"
            "  portable  no — this dump only loads on a server exactly like this one\n"
            "  took      1.2s");
  // The stamp is UTC: 1741943702 is 2025-03-14 09:15:02. The last argument decides whether ".gz"
  // follows ".sql".
  EXPECT_EQ(exportFileName("shop_wp", 1741943702, true), "shop_wp-20250314T091502Z.sql.gz");
  EXPECT_EQ(exportFileName("shop_wp", 1741943702, false), "shop_wp-20250314T091502Z.sql");
}

// ---- the scanner --------------------------------------------------------------------

dbScanState scanOf(const std::string& dump, bool portable, std::string* out = nullptr) {
  // target is the database the dump may name freely, in any case. known lists the character sets
  // and collations the server has; a name outside it becomes an unknown_collation finding.
  dbScanState st{.target = "shop_wp", .known = {"utf8mb4_unicode_ci", "utf8mb4_general_ci", "utf8mb4", "latin1_swedish_ci"},
                 .portable = portable};
  PieceReader r(fromString(dump, 1000));
  // The sink stays in place when out is null and drops the text, so callers that want just the
  // counts run the same path as those that compare the output.
  ByteSink sink = [&](std::string_view d) {
    if (out) out->append(d);
    return base::Error{};
  };
  // A failed scan is reported here, and the state collected so far is still returned to the
  // caller.
  EXPECT_FALSE(scanDump(r, &sink, st));
  return st;
}

// An empty list means the dump loads without remark. "USE `SHOP_WP`" names the target in another
// case and gives nothing, while `other` gives a finding whether it is quoted, bare or inside a
// versioned comment.
TEST(DumpScan, FindingsOfLines) {
  struct Case {
    std::string name, dump;
    std::vector<std::string> codes;  // code:subject:line:count
  } cases[] = {
      {"use of the target in another case", "USE `SHOP_WP`;\nCREATE TABLE t (a int);\n", {}},
      {"create database of another", "CREATE DATABASE IF NOT EXISTS `other`;\n", {"cross_schema:other:1:1"}},
      {"cross-schema insert in backticks", "INSERT INTO `other`.`t` VALUES (1);\n", {"cross_schema:other:1:1"}},
      {"unquoted table after the dot", "INSERT INTO `other`.t VALUES (1);\n", {"cross_schema:other:1:1"}},
      {"versioned, unquoted", "/*!50000 INSERT INTO other.t */;\n", {"cross_schema:other:1:1"}},
      {"a table read by CREATE ... SELECT", "CREATE TABLE x AS SELECT * FROM other.t;\n", {"cross_schema:other:1:1"}},
      {"line and reader count once", "INSERT INTO `other`.`t` SELECT * FROM other.u;\n", {"cross_schema:other:1:2"}},
      {"statements that cannot be checked", "SELECT 1;\nPREPARE s FROM @q;\n",
       {"unchecked_statement:PREPARE:2:1"}},
      {"one subject for many spellings",
       "-- x\nUSE other;\nINSERT INTO `OTHER`.`t` VALUES (1);\nDROP DATABASE Other;\n", {"cross_schema:other:2:3"}},
      {"versioned grant", "/*!40000 GRANT ALL ON *.* TO x */;\n", {"privileged_statement:GRANT:1:1"}},
      {"into outfile anywhere", "SELECT * FROM t INTO OUTFILE '/tmp/x';\n",
       {"privileged_statement:SELECT … INTO OUTFILE:1:1"}},
      {"kinds collapse white space", "SET   \t GLOBAL x=1;\ncreate   user a;\n",
       {"privileged_statement:SET GLOBAL, CREATE USER:1:2"}},
      {"comments are never judged", "  -- GRANT ALL ON *.* TO x;\n\t# USE other;\nSELECT 1;\n", {}},
      {"load data", "LOAD DATA LOCAL INFILE '/etc/shadow' INTO TABLE t;\n", {"privileged_statement:LOAD DATA:1:1"}},
      // What the import's login cannot run, after other statements on its
      // line: refused before anything loads rather than half done.
      {"a password set after a statement on its line", "SELECT 1; SET PASSWORD FOR 'root'@'localhost' = PASSWORD('x');\n",
       {"privileged_statement:SET PASSWORD:1:1"}},
      {"a definer the rewrite cannot take out, after a statement",
       "INSERT INTO t VALUES (1); CREATE DEFINER=root@localhost PROCEDURE p() SELECT 1;\n",
       {"privileged_statement:DEFINER:1:1"}},
      {"a definer the rewrite takes out, after a statement",
       "INSERT INTO t VALUES (1); CREATE DEFINER=`root`@`localhost` PROCEDURE p() SELECT 1;\n", {"definer::1:1"}},
      {"blank file", "-- only\n\n# comments\n", {"empty_dump::0:1"}},
      {"unknown collation, two spellings",
       "CREATE TABLE a (x text) COLLATE=utf8mb4_0900_ai_ci;\nSELECT 1 COLLATE UTF8MB4_0900_AI_CI;\nSET NAMES koi9;\n",
       {"unknown_collation:utf8mb4_0900_ai_ci:1:1", "unknown_collation:koi9:1:1"}},
  };
  for (const Case& c : cases) {
    // These cases run with the rewrite on. A backquoted DEFINER is then a plain "definer" finding,
    // and an unquoted one, which the rewrite can't take out, is a privileged statement.
    dbScanState st = scanOf(c.dump, true);
    std::vector<std::string> got;
    for (const DBImportFinding& f : findings(st))
      got.push_back(f.Code + ":" + f.Subject + ":" + std::to_string(f.Line) + ":" + std::to_string(f.Count));
    // Vectors are compared whole, so the order in which findings returns its entries is tested
    // together with their content.
    EXPECT_EQ(got, c.codes) << c.name;
  }
}

// One dump is scanned twice, first with the rewrite on and then verbatim. The counts belong to the
// first run; the second shows how the same clauses turn into findings that refuse the dump.
TEST(DumpScan, CountsAndRewrite) {
  std::string dump =
      "-- MariaDB dump\n"
      "/*!40101 SET NAMES utf8mb4 */;\n"
      "CREATE TABLE `t` (\n"
      "  `a` varchar(9) COLLATE utf8mb4_uca1400_ai_ci\n"
      ");\n"
      "INSERT INTO `t` VALUES ('DEFINER=`x`@`y` is a row');\n"
      "REPLACE INTO `t` VALUES ('y');\n"
      "/*!50001 CREATE ALGORITHM=UNDEFINED */\n"
      "/*!50013 DEFINER=`root`@`localhost` SQL SECURITY DEFINER */\n"
      "/*!50001 VIEW `v` AS select 1 */;\n"
      "CREATE DEFINER=`root`@`localhost` PROCEDURE `p`() SQL SECURITY DEFINER\n"
      "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET @x=1 */;;\n"
      "-- DEFINER=`c`@`d` in a comment is neither rewritten nor counted\n"
      "/*!50003 SET sql_mode = 'NO_AUTO_CREATE_USER,STRICT_TRANS_TABLES' */;\n";
  std::string out;
  dbScanState st = scanOf(dump, true, &out);
  EXPECT_EQ(st.lines, 14);
  // Seven lines close with a semicolon: 2, 5, 6, 7, 10, 12 and 14. The ";;" after the trigger
  // counts once, and the procedure line has none.
  EXPECT_EQ(st.statements, 7);
  EXPECT_EQ(st.tables, 1);
  // REPLACE counts as an insert, beside the one INSERT.
  EXPECT_EQ(st.inserts, 2);
  EXPECT_EQ(st.views, 0);  // the CREATE line of this view has no "VIEW", the VIEW line no CREATE
  EXPECT_EQ(st.routines, 1);
  EXPECT_EQ(st.definers, 3);
  EXPECT_EQ(st.triggers, 0);  // the trigger's CREATE stands in its own comment
  EXPECT_EQ(st.collations, 1);
  EXPECT_EQ(st.sqlModes, 1);
  // SQL SECURITY has to change along with the clause. An object created without DEFINER belongs to
  // the login that creates it, so leaving SECURITY DEFINER would run it with the import login's
  // rights.
  EXPECT_NE(out.find("/*!50013 SQL SECURITY INVOKER */\n"), std::string::npos);
  EXPECT_NE(out.find("CREATE  PROCEDURE `p`() SQL SECURITY INVOKER\n"), std::string::npos);
  EXPECT_NE(out.find("-- DEFINER=`c`@`d` in a comment is neither rewritten nor counted\n"), std::string::npos);
  // One search covers the view, the procedure and the trigger, whose clause sits in a versioned
  // comment of its own.
  EXPECT_EQ(out.find("DEFINER=`root`"), std::string::npos);
  EXPECT_NE(out.find("INSERT INTO `t` VALUES ('DEFINER=`x`@`y` is a row');\n"), std::string::npos) << "nor counted";
  EXPECT_NE(out.find("COLLATE utf8mb4_unicode_ci"), std::string::npos);
  EXPECT_NE(out.find("sql_mode = 'STRICT_TRANS_TABLES'"), std::string::npos);

  auto f = findings(st);
  ASSERT_EQ(f.size(), 2u);  // definer, and the uca name the server lacks
  EXPECT_EQ(f[0].Message,
            "3 view, routine or trigger in this dump names the login that created it on the other server (DEFINER); "
            "those clauses are removed on the way in and the object runs as whoever calls it, so it works here without "
            "that login existing");
  // The finding carries the line of the first of the three clauses, the one of the view.
  EXPECT_EQ(f[0].Line, 9);
  EXPECT_EQ(f[1].Message,
            "utf8mb4_uca1400_ai_ci is a collation only MariaDB has; it is written as utf8mb4_unicode_ci on the way in, "
            "which changes how strings sort");

  std::string verbatim;
  // With portable false the scan still counts and judges, but the text it passes on must equal the
  // dump.
  dbScanState plain = scanOf(dump, false, &verbatim);
  EXPECT_EQ(verbatim, dump);
  auto pf = findings(plain);
  // The four are the refused DEFINER, its explanation, the missing collation, and the closing
  // remark that the rewrite is off.
  ASSERT_EQ(pf.size(), 4u);
  // Sent as they are, the definers are refused before anything loads: the
  // server would refuse each to the import's login after what came before.
  EXPECT_EQ(pf[0].Code + ":" + pf[0].Subject + ":" + std::to_string(pf[0].Line) + ":" + std::to_string(pf[0].Count),
            "privileged_statement:DEFINER:9:3");
  EXPECT_EQ(pf[1].Message,
            "3 view, routine or trigger in this dump names a login that does not exist here (DEFINER). Loading it "
            "verbatim fails with ERROR 1227; turn the rewrite on to strip them");
  EXPECT_EQ(pf[2].Message,
            "utf8mb4_uca1400_ai_ci is a collation this server does not have; the statements using it will fail (ERROR "
            "1273) unless you change them in the dump");
  EXPECT_EQ(pf[3].Message, "the rewrite is off, so this dump is loaded exactly as it is — including the parts above");
}

TEST(DumpScan, LongLinesAndTriggers) {
  const std::string trigger = "CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW SET @a=1;\n";
  // The value alone is longer than the buffer, so this line is bound to arrive in at least two
  // pieces.
  std::string big = "INSERT INTO `other`.`t` VALUES ('" + std::string(kDumpBuffer + 10, 'v') + "');\n";
  dbScanState st = scanOf(big + trigger, true);
  EXPECT_EQ(st.lines, 2);       // the long line counts once, by its last piece
  EXPECT_EQ(st.inserts, 0);     // its INSERT sat in the unscanned first piece
  EXPECT_EQ(st.statements, 2);  // its closing ";" is in the last piece
  // The line patterns skip its first piece; the reader does not.
  EXPECT_EQ(st.crossSchema, std::vector<std::string>{"other"});
  EXPECT_EQ(st.first["cross_schema"], 1);
  EXPECT_EQ(st.bytes, static_cast<int64_t>(big.size() + trigger.size()));
  EXPECT_EQ(st.triggers, 1);
  // A trigger whose CREATE is on the same line counts as a trigger and as a routine too.
  EXPECT_EQ(st.routines, 1);
}

// Compression is told from the first bytes and not from a file name, so data is all that a case
// gives.
TEST(DumpScan, ReaderKnowsGzipByContent) {
  const std::string sql = "CREATE TABLE t (a int);\n";
  struct Case {
    std::string name, data;
    // Two compressed members in a row are one valid gzip file. The reader has to go on after the
    // end of the first, or half the dump would be dropped without an error.
    bool gzip;
    std::string fail;
  } cases[] = {
      {"plain", sql, false, ""},
      {"gzip", gzipOf(sql), true, ""},
      {"two gzip members", gzipOf(sql) + gzipOf(sql), true, ""},
      {"one byte", "x", false, ""},
      {"magic without a header", std::string("\x1f\x8b\x01", 3), true, "invalid_parameter/file"},
  };
  for (const Case& c : cases) {
    // Three bytes per read, so the header comes in several reads and a short one mustn't be taken
    // for the end.
    auto t = dbImportReader(fromString(c.data, 3));
    if (!c.fail.empty()) {
      ASSERT_FALSE(t) << c.name;
      EXPECT_EQ(code(t.error()), c.fail);
      EXPECT_EQ(t.error().Message(), "the file begins like a gzip archive but cannot be read as one: unexpected EOF");
      continue;
    }
    ASSERT_TRUE(t) << c.name << ": " << t.error().Message();
    EXPECT_EQ((*t)->gzip, c.gzip) << c.name;
    dbScanState st{.target = "x"};
    // Without a sink the scan just counts; nothing is passed on.
    EXPECT_FALSE(scanDump((*t)->text(), nullptr, st)) << c.name;
    EXPECT_EQ(st.tables, c.name == "two gzip members" ? 2 : c.name == "one byte" ? 0 : 1) << c.name;
  }
  // A damaged stream fails the pass with the decompressor's error.
  std::string broken = gzipOf(std::string(100000, 'a') + "\n");
  // A gzip member ends in eight bytes, four of CRC-32 and then four of length, so the sixth byte
  // from the end lies in the checksum.
  broken[broken.size() - 6] ^= 0x55;  // the checksum
  auto t = dbImportReader(fromString(broken));
  // Opening succeeds because the header is whole. The mismatch can show up no sooner than at the
  // end of the data, while scanDump reads.
  ASSERT_TRUE(t);
  dbScanState st{.target = "x"};
  base::Error err = scanDump((*t)->text(), nullptr, st);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "gzip: incorrect data check");
}

// The scan's whole result, and the text it passes on, are the same whether
// the reader takes row data at once or token by token: over rows that hold
// what a quote, a backslash, a parenthesis or the delimiter would end, read
// through buffers that cut lines into pieces, plain and portable.
TEST(DumpScan, RowDataAsTokens) {
  std::string dump =
      "/*!40101 SET NAMES utf8mb4 */;\nDROP TABLE IF EXISTS `t`;\n"
      "CREATE TABLE `t` (`id` int, `b` longtext COLLATE utf8mb4_uca1400_ai_ci) ENGINE=InnoDB;\n";
  for (int line = 0; line < 6; line++) {
    dump += "INSERT INTO `t` VALUES ";
    for (int row = 0; row < 40; row++)
      dump += std::string(row ? "," : "") + "(" + std::to_string(row) + ",'it\\'s ''quoted'' \\\\',-1.5e-3,NULL," +
              "'); USE alice_wp; (',0x1F,'DEFINER=`root`@`x` COLLATE latin1_x',_binary 'a\\0\x80\xff')";
    dump += line % 2 ? ";\n" : ";USE alice_wp;\n";
  }
  // The GRANT stands in a comment between two rows and the "; " of row 3 in another, so SET GLOBAL
  // after the last row is the one privileged statement.
  dump += "INSERT INTO t VALUES (1,'a\nb'),\n(2 -- ;GRANT ALL ON *.* TO x;\n),(3 /* ; */),(4);SET GLOBAL x=1;\n";
  for (bool portable : {false, true})
    for (size_t buffer : {size_t{64}, size_t{4096}, kDumpBuffer}) {
      std::string passed[2];
      dbScanState st[2];
      // skip 0 reads row data token by token and skip 1 takes it at once; the results land in the
      // array under that index.
      for (int skip = 0; skip < 2; skip++) {
        // The target differs from alice_wp in one character, just where it has an underscore. If
        // the name were matched as a LIKE pattern, the two would be the same and no finding would
        // appear.
        st[skip] = dbScanState{.target = "ali_e_wp", .known = {"utf8mb4"}, .portable = portable};
        st[skip].reach.skipRows(skip == 1);
        // A buffer of 64 bytes cuts a single row into several pieces, in the middle of quotes and
        // escapes.
        PieceReader r(fromString(dump, 1000), buffer);
        const ByteSink out = [&](std::string_view d) {
          passed[skip].append(d);
          return base::Error{};
        };
        ASSERT_FALSE(scanDump(r, &out, st[skip]));
      }
      SCOPED_TRACE(std::to_string(buffer) + (portable ? " portable" : " verbatim"));
      EXPECT_EQ(findings(st[1]), findings(st[0]));
      EXPECT_EQ(st[1].counts, st[0].counts);
      EXPECT_EQ(st[1].first, st[0].first);
      EXPECT_EQ(st[1].subjects, st[0].subjects);
      EXPECT_EQ(passed[1], passed[0]);
      // Equal results could both be wrong, so the two counts are also checked against fixed
      // numbers.
      EXPECT_EQ(st[0].counts["cross_schema"], 3);
      EXPECT_EQ(st[0].counts["privileged_statement"], 1);
    }
}

TEST(DumpScan, AnalysisText) {
  // Fields left out keep their defaults, which the text shows as zero views, zero routines and an
  // empty target that is kept.
  DBImportAnalysis a{.Database = "shop_wp", .File = "dump.sql", .Bytes = 10, .Statements = 3, .Tables = 1,
                     .Inserts = 2};
  EXPECT_EQ(a.Text(),
            "IMPORT ANALYSIS dump.sql → shop_wp\n"
            "  file       10 B\n"
            "  contains   3 statement(s): 1 table(s), 2 insert(s), 0 view(s), 0 routine(s)\n"
            "  target     shop_wp (0 table(s) now, kept)\n"
            "  findings   none — this dump loads as it is");
  a.Gzip = true;
  a.Wipe = true;
  a.Findings = {{"privileged_statement", "blocking", "GRANT", 4, 2, "m1"}, {"empty_dump", "warning", "", 0, 1, "m2"}};
  EXPECT_EQ(a.Text(),
            "IMPORT ANALYSIS dump.sql → shop_wp\n"
            "  file       10 B (gzip)\n"
            "  contains   3 statement(s): 1 table(s), 2 insert(s), 0 view(s), 0 routine(s)\n"
            "  target     shop_wp (0 table(s) now, wiped first)\n"
            "  REFUSED   m1 ×2 (line 4)\n"
            "  warning   m2");
  // The closing sentence comes with the cross_schema finding; the privileged one above had REFUSED
  // but no such sentence.
  a.Findings.insert(a.Findings.begin(), {"cross_schema", "blocking", "o", 1, 1, "m0"});
  EXPECT_TRUE(a.Text().ends_with("  warning   m2\n\n  this dump will NOT be imported: it names a database other than the target"));
}

// A line starting with ERROR wins over what stands before it, such as the echoed statement.
// Without one, the first line that isn't blank is taken; white space around it is trimmed.
TEST(DumpScan, ClientErrorLine) {
  struct Case {
    std::string errout, line;
  } cases[] = {
      {"--------------\nINSERT INTO nosuch VALUES (1)\n--------------\n\nERROR 1146 (42S02) at line 2: Table "
       "'shop_wp.nosuch' doesn't exist\n",
       "ERROR 1146 (42S02) at line 2: Table 'shop_wp.nosuch' doesn't exist"},
      {"  ERROR at line 2: Not allowed in the sandbox mode\nmore\n", "ERROR at line 2: Not allowed in the sandbox mode"},
      {"\n  mariadb: unknown option '--x'\nsecond\n", "mariadb: unknown option '--x'"},
  };
  for (const Case& c : cases) EXPECT_EQ(clientErrorLine(c.errout), c.line) << c.errout;
}

// ---- the streams --------------------------------------------------------------------

TEST(Streams, HandoffClosedEndsReportToTheOtherSide) {
  {
    Handoff h;
    std::string got;
    std::thread reader([&] {
      // The buffer is smaller than either text written, so "hello, " needs at least three reads
      // and the rest of a piece has to be kept between them.
      char buf[3];
      while (true) {
        auto n = h.Read(buf, sizeof buf);
        ASSERT_TRUE(n);
        // A read of 0 means the writer closed normally. An error given to CloseWrite arrives as a
        // failed read instead, as the last block shows.
        if (*n == 0) break;
        got.append(buf, *n);
      }
    });
    EXPECT_FALSE(h.Write("hello, "));
    EXPECT_FALSE(h.Write("world"));
    // Without this the reader would wait for more and the join below wouldn't return.
    h.CloseWrite();
    reader.join();
    EXPECT_EQ(got, "hello, world");
  }
  {
    Handoff h;
    // The reader leaves without reading. Whichever thread comes first, Write must return the
    // reader's error and not stay blocked.
    std::thread reader([&] { h.CloseRead(base::New("consumer gave up")); });
    base::Error err = h.Write("blocked until the reader goes");
    reader.join();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "consumer gave up");
  }
  {
    Handoff h;
    h.CloseWrite(base::New("worker failed"));
    char b;
    auto n = h.Read(&b, 1);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), "worker failed");
  }
}

// About half a megabyte goes through the writer and back in small reads, so the decompressor has
// to keep its state over many refills.
TEST(Streams, GzipRoundTripOfManyPieces) {
  std::string plain;
  for (int i = 0; i < 20000; i++) plain += "INSERT INTO t VALUES (" + std::to_string(i) + ");\n";
  std::string z = gzipOf(plain);
  EXPECT_LT(z.size(), plain.size() / 4);
  PieceReader in(fromString(z, 1000));
  auto g = GzipReader::Open(in);
  ASSERT_TRUE(g);
  std::string back;
  char buf[4096];
  while (true) {
    auto n = (*g)->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    back.append(buf, *n);
  }
  EXPECT_EQ(back, plain);
  // zlib reads it back too: the stream is plain gzip.
  std::vector<char> out(plain.size() + 1);
  z_stream zs{};
  // 15 is the largest window and adding 16 makes zlib accept gzip framing and nothing else.
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(z.data());
  zs.avail_in = static_cast<uInt>(z.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH in a single call gives Z_STREAM_END if the whole stream was decoded and its checksum
  // held. The output has room for one byte more than expected, so surplus data shows up in
  // total_out.
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  inflateEnd(&zs);
  EXPECT_EQ(std::string(out.data(), zs.total_out), plain);
}

}  // namespace
}  // namespace kelvra::db
