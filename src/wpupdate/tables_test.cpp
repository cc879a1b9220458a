// The checksum statements: batches of fifty in list order, names outside
// the identifier pattern left out, the database's backticks doubled.
#include "wpupdate/tables.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/fmt.hpp"

namespace kelvra::wpupdate {
namespace {

TEST(WPTableChecksums, StatementsOfFiftyWithoutOddNames) {
  std::vector<std::string> tables;
  for (int i = 0; i < 120; i++) tables.push_back(base::Sprintf("wp_t%03d", i));
  auto sql = wpChecksumStatements("shop_wp", tables);
  // 120 names cut at fifty make 50 + 50 + 20.
  ASSERT_EQ(sql.size(), 3u);
  EXPECT_EQ(sql[0].rfind("CHECKSUM TABLE `shop_wp`.`wp_t000`, `shop_wp`.`wp_t001`, ", 0), 0u) << sql[0];
  EXPECT_TRUE(sql[2].ends_with("`shop_wp`.`wp_t119`;")) << sql[2];
  // The last statement holds wp_t100 to wp_t119: twenty names with nineteen commas between them.
  EXPECT_EQ(std::count(sql[2].begin(), sql[2].end(), ','), 19);

  // The five names fall into one batch. A space, a dot and a length of 65 reject three of them,
  // and the two left keep their order.
  EXPECT_EQ(wpChecksumStatements("we`ird", {"wp posts", "wp.x", "wp_ok", std::string(65, 'a'), "wp$-x"}),
            (std::vector<std::string>{"CHECKSUM TABLE `we``ird`.`wp_ok`, `we``ird`.`wp$-x`;"}));
  EXPECT_TRUE(wpChecksumStatements("shop_wp", {"a b", "c;d"}).empty()) << "nothing left, no statement";
  EXPECT_TRUE(wpChecksumStatements("shop_wp", {}).empty());
}

TEST(WPTableChecksums, TheIdentifierPattern) {
  for (const char* ok : {"wp_options", "A$-_9", "x"}) EXPECT_TRUE(wpTableNameOK(ok)) << ok;
  // 65 characters is one past the limit. The empty name needs its own check in the function, since
  // the loop over its characters would find nothing to reject.
  for (std::string bad : {std::string(), std::string("a b"), std::string("a.b"), std::string("a`b"), std::string(65, 'x')})
    EXPECT_FALSE(wpTableNameOK(bad)) << bad;
}

}  // namespace
}  // namespace kelvra::wpupdate
