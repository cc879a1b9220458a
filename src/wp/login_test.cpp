// One-time login links: the administrator chosen, the link, the lifetime
// rule before any lookup, the file's PHP, and the sweep of stale files.
#include "wp/login.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "testsupport/testsupport.hpp"
#include "wp/failure_testing.hpp"

namespace kelvra::wp {
namespace {

// Id 7 comes first in the list and two entries share id 3, so "first" shows that a blank request
// takes the lowest id and, on a tie, the earlier entry. A typed name may match login or e-mail,
// with case and surrounding spaces ignored.
TEST(WPLogin, PicksTheAdministrator) {
  const std::vector<wpAdminUser> admins = {
      {7, "zed", "zed@shop.example"}, {3, "first", "one@shop.example"}, {3, "second", "two@shop.example"}};
  struct Case {
    std::vector<wpAdminUser> list;
    std::string wanted, want;
  } cases[] = {
      {admins, "", "first"},
      {admins, "  ", "first"},
      {admins, "SECOND", "second"},
      {admins, " Two@Shop.Example ", "second"},
      {admins, "nobody", "not_found/user: shop.example has no administrator called \"nobody\""},
      {{}, "", "conflict/site: shop.example has no administrator to sign in as"},
  };
  for (const Case& c : cases) {
    auto got = wpPickFrom(c.list, c.wanted, "shop.example");
    // Success yields the login and an error its flattened text, so one column of expected strings
    // serves both outcomes.
    EXPECT_EQ(got ? got->Login : failure(got.error()), c.want) << c.wanted;
  }
}

TEST(WPLogin, LinkLifetimeAndFile) {
  EXPECT_EQ(wpLoginLink("https://shop.example/blog//", "kelvra-login-00ff.php", "tok"),
            "https://shop.example/blog/kelvra-login-00ff.php?k=tok");
  EXPECT_EQ(wpLoginLink("https://shop.example", "f.php", "t"), "https://shop.example/f.php?k=t");
  // The operation itself is exercised only when the test runs as root; the link and file text are
  // checked for every user.
  if (::geteuid() == 0) {
    testing::ScopedRoot root;
    opreg::Ctx ctx;
    // 1801 is one second over the limit. The site does not exist under this root either, so
    // getting the lifetime error proves that this rule is applied before the lookup.
    auto tooLong = wpLoginOp(ctx, {.Site = "shop.example", .Seconds = 1801});
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(failure(tooLong.error()), "invalid_parameter/seconds: a login link may live at most 1800 seconds");
    // Zero, a negative value and the limit itself get past the lifetime rule and then fail on the
    // unknown site. Ten characters are compared because "not_found/" is ten long.
    for (int64_t s : {int64_t(0), int64_t(-5), int64_t(1800)}) {
      auto passed = wpLoginOp(ctx, {.Site = "shop.example", .Seconds = s});
      ASSERT_FALSE(passed);
      EXPECT_EQ(failure(passed.error()).substr(0, 10), "not_found/") << s << " passes the lifetime rule";
    }
  }
  const std::string php = wpLoginFile(std::string(64, 'a'), 3, 1700000000);
  EXPECT_NE(php.find("$kelvra_hash = \"" + std::string(64, 'a') + "\";\n$kelvra_user = 3;\n$kelvra_until = 1700000000;"),
            std::string::npos)
      << php;
  // find returns npos, the largest size_t, when the text is absent, so the comparison then fails.
  // Searching both statements as one string also pins their order.
  EXPECT_LT(php.find("@unlink($kelvra_self);\nrequire __DIR__ . '/wp-load.php';"), php.size())
      << "the file goes before WordPress loads";
  EXPECT_NE(php.find("hash_equals($kelvra_hash, hash('sha256', $kelvra_key))"), std::string::npos);
}

TEST(WPLogin, SweepsOnlyStaleFiles) {
  testing::TempDir tmp;
  const std::string home = tmp.path() + "/home/site", dir = home + "/public_html";
  // A directory whose name fits the pattern must survive the sweep.
  std::filesystem::create_directories(dir + "/kelvra-login-dir.php");
  auto file = [&](const std::string& name, int64_t age) {
    testing::WriteFile(dir + "/" + name, "x");
    const struct timespec t[2] = {{::time(nullptr) - age, 0}, {::time(nullptr) - age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/" + name).c_str(), t, 0), 0);
  };
  file("kelvra-login-0000000000000001.php", 1900);
  file("kelvra-login-0000000000000002.php", 60);
  file("other.php", 4000);
  testing::WriteFile(tmp.path() + "/outside", "keep");
  ASSERT_EQ(::symlink((tmp.path() + "/outside").c_str(), (dir + "/kelvra-login-link.php").c_str()), 0);
  const struct timespec old[2] = {{::time(nullptr) - 4000, 0}, {::time(nullptr) - 4000, 0}};
  // AT_SYMLINK_NOFOLLOW dates the link itself; without it the target would be aged and the link
  // would still look new.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/kelvra-login-link.php").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  // The two removed are the 1900-second file and the old link. The 60-second file is too young,
  // and other.php is old but has the wrong name.
  EXPECT_EQ(wpSweepLoginLinks(home, dir), 2);
  EXPECT_FALSE(std::filesystem::exists(dir + "/kelvra-login-0000000000000001.php"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/kelvra-login-0000000000000002.php"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/other.php"));
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/kelvra-login-dir.php"));
  EXPECT_EQ(testing::ReadFile(tmp.path() + "/outside"), "keep") << "the link went, not its target";
  EXPECT_EQ(wpSweepLoginLinks(home, tmp.path() + "/nowhere"), 0);
}

}  // namespace
}  // namespace kelvra::wp
