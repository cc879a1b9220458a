#include "update/packages.hpp"

#include <gtest/gtest.h>

namespace kelvra::update {
namespace {

// Every pair also checked with `dpkg --compare-versions` when the table was
// written.
TEST(Packages, CompareVersionsAsDpkg) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1:10.11.6-0+deb12u1", "1:10.11.6-0+deb12u1", 0},
      {"1:10.11.6-0+deb12u1", "1:11.8.2-1", -1},
      {"2:1.0", "1:9.9", 1},
      {"1.0~rc1", "1.0", -1},
      {"1.0", "1.0-0", 0},
      {"1.0a", "1.0", 1},
      {"1.0+b1", "1.0", 1},
      {"10.11", "10.6", 1},
      {"1.001", "1.1", 0},
      {"1.0-1", "1.0-1~bpo1", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  debVersion v = splitVersion("1:11.8.2-1-2");
  EXPECT_EQ(v.epoch, 1);
  EXPECT_EQ(v.upstream, "11.8.2-1");
  EXPECT_EQ(v.revision, "2");
  v = splitVersion("10.11.6");
  EXPECT_EQ(v.epoch, 0);
  EXPECT_EQ(v.revision, "");
}

TEST(Packages, StatusIsInstalled) {
  EXPECT_TRUE(statusIsInstalled("install ok installed"));
  EXPECT_TRUE(statusIsInstalled(" hold  ok installed\n"));
  EXPECT_FALSE(statusIsInstalled("deinstall ok config-files"));
  EXPECT_FALSE(statusIsInstalled("install ok installed extra"));
  EXPECT_FALSE(statusIsInstalled("unknown ok not-installed"));
}

}  // namespace
}  // namespace kelvra::update
