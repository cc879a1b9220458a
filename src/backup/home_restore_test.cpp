/*
 * Checks homeSpot and holdsHomes against one table of paths, without touching the file system or
 * restic.
 */
#include "backup/home_restore.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvra::backup {
namespace {

// Which snapshot paths land in a home, and where.
TEST(HomeRestore, PathsThatLandInAHome) {
  struct Case {
    std::string path;
    std::optional<std::pair<std::string, std::string>> spot;  // user, rel
    bool all;
  };
  // The rows cover trailing and doubled slashes, a ".." that changes the user, and /homes/ali,
  // which shares only the letters of /home. No row has both a spot and `all` set.
  const std::vector<Case> cases = {
      {"/home/ali", std::pair<std::string, std::string>{"ali", ""}, false},
      {"/home/ali/", std::pair<std::string, std::string>{"ali", ""}, false},
      {"/home/ali/domains/x.test", std::pair<std::string, std::string>{"ali", "domains/x.test"}, false},
      {"/home/ali/../bob/x", std::pair<std::string, std::string>{"bob", "x"}, false},
      {"/home//ali//a", std::pair<std::string, std::string>{"ali", "a"}, false},
      {"/home", std::nullopt, true},
      {"/home/", std::nullopt, true},
      {"/", std::nullopt, true},
      {"/etc/nginx", std::nullopt, false},
      {"/homes/ali", std::nullopt, false},
      {"/var/lib/kelvra", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto got = homeSpot(c.path);
    // ASSERT ends the test on a mismatch, so below it c.spot holds a value whenever got does.
    ASSERT_EQ(got.has_value(), c.spot.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(got->user, c.spot->first) << c.path;
      EXPECT_EQ(got->rel, c.spot->second) << c.path;
    }
    EXPECT_EQ(holdsHomes(c.path), c.all) << c.path;
  }
}

}  // namespace
}  // namespace kelvra::backup
