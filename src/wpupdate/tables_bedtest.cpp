// Table checksums against the bed's real MariaDB, through the test-bed
// binary's command line as root: every base table and no view, odd names
// left out, a dropped table read as empty, and the options checksum blind
// to WordPress's own bookkeeping only.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/fmt.hpp"
#include "base/record.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/undo.hpp"
#include "testsupport/wordpress.hpp"

namespace kelvra::wpupdate {
namespace {

using testing::Bed;

// What the wp-tables command prints as JSON: the listing and the checksums side by side, so a case
// can see a name that is listed yet gets no checksum.
struct TablesAnswer {
  std::vector<std::string> Tables;
  std::map<std::string, std::string> Sums;
};
KV_RECORD(TablesAnswer, KV_FIELD(Tables, R"(json:"tables")"), KV_FIELD(Sums, R"(json:"sums")"));

class WPTablesBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    ASSERT_EQ(b.Exec({"systemctl", "start", "mariadb"}).status, 0);
    // The bed is shared and may still hold this database from an earlier run, so it is dropped
    // before it is made.
    std::string sql = "DROP DATABASE IF EXISTS cks; CREATE DATABASE cks; USE cks;";
    // 120 tables need more than one batch of fifty, and the differing row values give the tables
    // different checksums.
    for (int i = 0; i < 120; i++) sql += base::Sprintf("CREATE TABLE t%03d (v INT); INSERT INTO t%03d VALUES (%d);", i, i, i);
    // Two names the identifier pattern rejects, one view, and five options of which three are
    // bookkeeping.
    sql += "CREATE TABLE `odd name` (v INT); CREATE TABLE `odd.dot` (v INT); CREATE VIEW v_all AS SELECT * FROM t000;"
           "CREATE TABLE wp_options (option_id INT AUTO_INCREMENT PRIMARY KEY, option_name VARCHAR(191),"
           " option_value LONGTEXT);"
           "INSERT INTO wp_options (option_name, option_value) VALUES ('siteurl', 'http://a'), ('blogname', 'A'),"
           " ('cron', 'x'), ('_transient_t', '1'), ('rewrite_rules', 'r');";
    ASSERT_EQ(sql_(sql), "");
    ASSERT_EQ(sql_("CREATE DATABASE IF NOT EXISTS cks_empty;"), "");
  }
  // With -N -B the client prints no headers or frames, and nothing for statements without a result
  // set, which is why callers compare the output of such statements with an empty string.
  static std::string sql_(const std::string& q) {
    testing::BedResult r = Bed::Shared().Exec({"mysql", "--protocol=socket", "-N", "-B", "-e", q});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  static TablesAnswer tables(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"testbed", "wp-tables"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::KelvctlJSON<TablesAnswer>(Bed::Shared(), args);
  }
  // A missing entry reads as "" here, because operator[] inserts a default value.
  static std::string options() { return tables({"cks", "--tables", "wp_options"}).Sums["wp_options"]; }
};

TEST_F(WPTablesBed, EveryBaseTableNoViewNoOddName) {
  TablesAnswer all = tables({"cks"});
  EXPECT_EQ(all.Tables.size(), 123u) << "120, the two odd names and the options; never the view";
  // Two fewer than the listing: the names with a space and with a dot are listed but never put
  // into a statement.
  EXPECT_EQ(all.Sums.size(), 121u);
  EXPECT_FALSE(all.Sums.contains("odd name"));
  EXPECT_FALSE(all.Sums.contains("odd.dot"));
  EXPECT_FALSE(all.Sums.contains("v_all"));
  EXPECT_FALSE(all.Sums["t119"].empty());
  EXPECT_NE(all.Sums["t000"], all.Sums["t001"]);
  // Five rows less cron, _transient_t and rewrite_rules leave a count of 2.
  EXPECT_EQ(all.Sums["wp_options"].rfind("opt:2:", 0), 0u) << "siteurl and blogname: " << all.Sums["wp_options"];
  // An empty database lists no tables, so no statement is built and the map stays empty.
  EXPECT_TRUE(tables({"cks_empty"}).Sums.empty());
}

TEST_F(WPTablesBed, ADroppedTableReadsEmpty) {
  ASSERT_EQ(sql_("CREATE TABLE cks.gone (v INT);"), "");
  ASSERT_EQ(sql_("DROP TABLE cks.gone;"), "");
  // Both names share one CHECKSUM TABLE. The server reports NULL for the absent table, which
  // becomes "", and t000 still gets its value.
  TablesAnswer got = tables({"cks", "--tables", "t000,gone"});
  ASSERT_TRUE(got.Sums.contains("gone"));
  EXPECT_EQ(got.Sums["gone"], "");
  EXPECT_FALSE(got.Sums["t000"].empty());
}

TEST_F(WPTablesBed, TheOptionsChecksumIgnoresOnlyBookkeeping) {
  // The options as the suite made them, for the cases that count them.
  const testing::Undo restored([] {
    // ELSE option_value is needed: a CASE without it would set the value of siteurl to NULL.
    sql_("DELETE FROM cks.wp_options WHERE option_name IN ('_transient_new', '_site_transient_s', '_wp_session_1', "
         "'recently_activated', 'atransientbx'); UPDATE cks.wp_options SET option_value = CASE option_name WHEN "
         "'cron' THEN 'x' WHEN 'rewrite_rules' THEN 'r' WHEN 'blogname' THEN 'A' ELSE option_value END;");
  });
  const std::string before = options();
  // Covers both ways an ignored row could disturb the result: the two changed values would move
  // the sum, the four new rows the count.
  ASSERT_EQ(sql_("UPDATE cks.wp_options SET option_value = 'y' WHERE option_name IN ('cron', 'rewrite_rules');"
                 "INSERT INTO cks.wp_options (option_name, option_value) VALUES ('_transient_new', '2'),"
                 " ('_site_transient_s', '3'), ('_wp_session_1', '4'), ('recently_activated', 'a');"),
            "");
  EXPECT_EQ(options(), before);
  // The number of rows stays at 2, so the difference has to come from the sum.
  ASSERT_EQ(sql_("UPDATE cks.wp_options SET option_value = 'B' WHERE option_name = 'blogname';"), "");
  const std::string changed = options();
  EXPECT_NE(changed, before);
  // A name that matches only where "_" is the wild card counts: the
  // patterns' underscores are escaped.
  ASSERT_EQ(sql_("INSERT INTO cks.wp_options (option_name, option_value) VALUES ('atransientbx', '1');"), "");
  // Unescaped, the first "_" would match the a, the second the b and "%" the x, and the row would
  // be left out. Counted, it takes the rows from 2 to 3.
  EXPECT_NE(options(), changed);
}

}  // namespace
}  // namespace kelvra::wpupdate
