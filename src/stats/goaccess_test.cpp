#include "stats/goaccess.hpp"

#include <gtest/gtest.h>

#include "sys/standin_testing.hpp"

namespace kelvra::stats {
namespace {

TEST(GoAccess, VersionFromItsFirstLine) {
  EXPECT_EQ(parseGoAccessVersion("GoAccess - 1.7.\nFor more details visit: https://goaccess.io/\n"), "1.7");
  EXPECT_EQ(parseGoAccessVersion("GoAccess - 1.9.3.\n"), "1.9.3");
  EXPECT_EQ(parseGoAccessVersion(""), "");
}

TEST(GoAccess, FoundMeansOnThePath) {
  sys::StandIns bin;
  setenv("PATH", bin.dir().c_str(), 1);  // nothing else on it
  EXPECT_FALSE(GoAccessVersion().found);
  bin.Add("goaccess", "echo 'GoAccess - 1.7.'");
  GoAccess g = GoAccessVersion();
  EXPECT_TRUE(g.found);
  EXPECT_EQ(g.version, "1.7");
}

}  // namespace
}  // namespace kelvra::stats
