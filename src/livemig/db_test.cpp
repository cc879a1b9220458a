// The database pass's pure parts: client options, count statements and
// their parsing, the comparison, definer rewriting and the restore login.
#include "livemig/db.hpp"

#include <gtest/gtest.h>

namespace kelvra::livemig {
namespace {

TEST(LiveDB, ClientFlagsAndCountStatements) {
  liveCredentials c;
  EXPECT_EQ(sourceClientFlags(c), "");
  // No SSH credential is set here, so the client connects from this node: host and TCP are spelled
  // out, and port 0 adds no -P. The quote in o'u is closed, escaped and reopened so the shell
  // passes it on as one word.
  c.MySQL = liveMySQLCredential{.Host = "OLD.example", .User = "o'u", .Password = "p"};
  EXPECT_EQ(sourceClientFlags(c), "-u 'o'\\''u' -h 'OLD.example' --protocol=TCP");
  // OLD.example and old.example count as the same host, so letter case must not matter when
  // deciding to drop -h and --protocol.
  c.SSH = liveSSHCredential{.Host = "old.example", .User = "u"};
  EXPECT_EQ(sourceClientFlags(c), "-u 'o'\\''u'");  // the server on the source itself
  c.MySQL->Host = "db.example";
  c.MySQL->Port = 3307;
  EXPECT_EQ(sourceClientFlags(c), "-u 'o'\\''u' -h 'db.example' --protocol=TCP -P 3307");
  // A loopback name or an empty host also means the SSH host's own server, though none equals
  // old.example. The port goes back to 0 because 3307 is still set from the step before.
  for (const char* local : {"localhost", "127.0.0.1", ""}) {
    c.MySQL->Host = local;
    c.MySQL->Port = 0;
    EXPECT_EQ(sourceClientFlags(c), "-u 'o'\\''u'") << local;
  }

  // Each name is quoted twice by different rules: as a string literal, where d'e becomes 'd''e',
  // and as an identifier, where b`c becomes `b``c`.
  EXPECT_EQ(countQuery("shop", {"a", "b`c", "d'e"}),
            "SELECT 'a' AS t, COUNT(*) AS n FROM `shop`.`a` UNION ALL SELECT 'b`c' AS t, COUNT(*) AS n FROM "
            "`shop`.`b``c` UNION ALL SELECT 'd''e' AS t, COUNT(*) AS n FROM `shop`.`d'e` ORDER BY t");
  // Blanks around a number are trimmed, and lines without a tab or for tables not asked about are
  // skipped.
  auto ok = parseCountRows({"a", "b"}, "a\t10\nb\t 5 \nnoise\nc\tx\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (countMap{{"a", 10}, {"b", 5}}));
  // A table without a count fails the whole parse, so a partial map never reaches the comparison.
  auto short1 = parseCountRows({"a", "b"}, "a\t10\n");
  ASSERT_FALSE(short1);
  EXPECT_EQ(short1.error().Message(), "counted 1 of 2 tables");
}

// An empty result means equal. Names come out sorted, m before z, because countMap is an ordered
// map.
TEST(LiveDB, CompareRowCounts) {
  struct Case {
    countMap src, local;
    std::string want;
  } cases[] = {
      {{{"a", 10}, {"b", 5}}, {{"a", 10}, {"b", 4}, {"c", 1}},
       "row counts differ: b 5≠4; 1 table(s) here that the source does not have"},
      {{{"a", 10}, {"b", 5}}, {{"a", 10}}, "missing here: b"},
      {{{"a", 1}, {"z", 2}, {"m", 3}}, {{"a", 2}}, "missing here: m, z; row counts differ: a 1≠2"},
      {{{"a", 10}}, {{"a", 10}}, ""},
      {{}, {{"a", 1}},
       "the source reported no tables at all, so there is nothing to compare — refusing to call that a match"},
  };
  for (const Case& c : cases) EXPECT_EQ(compareRowCounts(c.src, c.local), c.want);
}

// A version comment holding nothing but the clause goes entirely, leaving both surrounding spaces;
// one that also holds SQL SECURITY stays.
TEST(LiveDB, DefinersBecomeTheRestoreLogin) {
  struct Case {
    std::string in, want;
    int64_t n;
  } cases[] = {
      {"/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER tr",
       "/*!50003 CREATE*/  /*!50003 TRIGGER tr", 1},
      {"/*!50001 CREATE ALGORITHM=UNDEFINED */ /*!50013 DEFINER=`a``b`@`%` SQL SECURITY DEFINER */",
       "/*!50001 CREATE ALGORITHM=UNDEFINED */ /*!50013 SQL SECURITY INVOKER */", 1},
      // Whatever the letter case, as the server takes it.
      {"CREATE Definer=`root`@`localhost` PROCEDURE p()", "CREATE  PROCEDURE p()", 1},
      {"create definer = `root`@`%` function f()", "create  function f()", 1},
      {"/*!50003 CREATE*/ /*!50017 dEfInEr=`x`@`y`*/ TRIGGER a; CREATE DEFINER=`u`@`h` EVENT e",
       "/*!50003 CREATE*/  TRIGGER a; CREATE  EVENT e", 2},
      {"INSERT INTO t VALUES ('no definer here')", "INSERT INTO t VALUES ('no definer here')", 0},
      // Row data is never rewritten.
      {"INSERT INTO t VALUES ('CREATE DEFINER=`a`@`b` VIEW')", "INSERT INTO t VALUES ('CREATE DEFINER=`a`@`b` VIEW')",
       0},
  };
  for (const Case& c : cases) {
    // The rewrite edits its argument in place, so it gets a copy.
    std::string s = c.in;
    EXPECT_EQ(rewriteDefiners(s), c.n) << c.in;
    EXPECT_EQ(s, c.want) << c.in;
  }
  EXPECT_EQ(restoreLogin("web1_shop").size(), 7u + 12u);
  EXPECT_TRUE(restoreLogin("web1_shop").starts_with("kvr_lm_"));
  EXPECT_NE(restoreLogin("web1_shop"), restoreLogin("web1_shoq"));
}

}  // namespace
}  // namespace kelvra::livemig
