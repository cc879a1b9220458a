// The OpenCart recipe's own rules in a temporary root: detection, the
// release's upload/ tree, the login, the series and the cross-series gate,
// the rewrite of the shipped rules, the configuration files prepared behind
// a planted link, and the cache emptied without following one. The
// installer's runs and Apache's answers are in shops_bedtest.cpp.
#include "recipes/opencart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "apps/fixture_testing.hpp"
#include "base/paths.hpp"
#include "recipes/detect_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::recipes {
namespace {

namespace fs = std::filesystem;
using apps::testing::FailureText;
using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;

// The rows drop one marker at a time: without catalog/, system/engine/ or index.php the answer is
// {"", false}, while an index.php without the define still counts as a shop, only with an empty
// version.
TEST(OpencartRecipe, DetectWantsBothDirectoriesAndReadsTheVersionDefine) {
  kelvra::testing::ScopedRoot root;
  const std::pair<std::string, std::string> catalog{"/catalog/", ""}, engine{"/system/engine/", ""};
  auto index = [](std::string text) { return std::pair<std::string, std::string>{"/index.php", text}; };
  testing::ExpectDetected(opencartDetect,
                          {
                              {"a shop", {catalog, engine, index("<?php\ndefine('VERSION', '4.0.2.3');\n")},
                               {"4.0.2.3", true}},
                              {"spaced define", {catalog, engine, index("define( 'VERSION' , '3.0.3.9' )")},
                               {"3.0.3.9", true}},
                              {"no define", {catalog, engine, index("<?php")}, {"", true}},
                              {"no catalog", {engine, index("define('VERSION', '4.0.2.3');")}, {"", false}},
                              {"no engine", {catalog, index("define('VERSION', '4.0.2.3');")}, {"", false}},
                              {"no index", {catalog, engine}, {"", false}},
                          });
}

// Only a real directory named upload is accepted. Stage b has a plain file of that name, c a link
// and d a directory of another name, and all three end in the same failure text.
TEST(OpencartRecipe, TheReleaseIsItsUploadDirectory) {
  kelvra::testing::ScopedRoot root;
  opencartRecipe r;
  fs::create_directories(paths::At("/stage/a/upload"));
  EXPECT_EQ(r.unwrapRelease(paths::At("/stage/a")).value_or(""), paths::At("/stage/a/upload"));
  WriteFile(paths::At("/stage/b/upload"), "a file, not the tree");
  fs::create_directories(paths::At("/stage/c"));
  // The link points at the valid tree of stage a, so this stage can fail only because links are
  // refused, not because the target is missing.
  fs::create_symlink(paths::At("/stage/a/upload"), paths::At("/stage/c/upload"));
  fs::create_directories(paths::At("/stage/d/shop"));
  for (const char* stage : {"/stage/b", "/stage/c", "/stage/d"}) {
    auto bad = r.unwrapRelease(paths::At(stage));
    ASSERT_FALSE(bad) << stage;
    EXPECT_EQ(FailureText(bad.error()),
              "invalid_release/app: the OpenCart archive does not carry an upload directory; nothing was installed");
  }
}

TEST(OpencartRecipe, LoginIsTrimmedLengthenedAndCutInBytes) {
  // The limits count bytes after trimming: "bob" has three and stays, "al" has two and becomes
  // "al-admin". A name of exactly 20 letters is unchanged, one of 25 loses its last five. Each é
  // takes two bytes, so ten of the eleven remain.
  const std::pair<std::string, std::string> cases[] = {
      {"  bob  ", "bob"},
      {"al", "al-admin"},
      {"x", "x-admin"},
      {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrst"},
      {"abcdefghijklmnopqrst", "abcdefghijklmnopqrst"},
      {"ééééééééééé", "éééééééééé"},  // 22 bytes cut to 20
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(opencartLogin(name).value_or("?"), want) << name;
  // Spaces alone trim to nothing and must fail like an empty name; otherwise the lengthening rule
  // would turn them into "-admin".
  for (const char* empty : {"", "   "}) {
    auto bad = opencartLogin(empty);
    ASSERT_FALSE(bad);
    EXPECT_EQ(FailureText(bad.error()), "invalid_parameter/admin_user: an OpenCart installation needs an administrator name");
  }
}

TEST(OpencartRecipe, SeriesAndTheCrossSeriesGate) {
  // Two parts are not enough for a series, so "4.1" gives "". Surrounding spaces are ignored,
  // parts may have several digits, and a leading letter leaves the version without a series.
  const std::pair<std::string, std::string> series[] = {
      {"4.0.2.3", "4.0"}, {" 3.0.3.9 ", "3.0"}, {"4.1", ""}, {"", ""}, {"10.12.0", "10.12"}, {"v4.0.1", ""}};
  for (const auto& [v, want] : series) EXPECT_EQ(opencartSeries(v), want) << v;
  EXPECT_EQ(opencartCrossSeries("4.0.2.3", "4.0.2.4"), "");
  // A side without a series lets the move through. That holds for an unknown installed version
  // and, in the next check, for the target "4.1", which has no third part to compare by.
  EXPECT_EQ(opencartCrossSeries("", "4.1.0.0"), "");
  EXPECT_EQ(opencartCrossSeries("4.0.2.3", "4.1"), "");
  // The whole refusal is compared, including both versions and both series, so a change to its
  // wording has to be made here as well.
  EXPECT_EQ(opencartCrossSeries("4.0.2.3", "4.1.0.0"),
            "moving an OpenCart from 4.0.2.3 to 4.1.0.0 crosses a minor series (4.0 to 4.1), and OpenCart migrates "
            "that with its own upgrade wizard in the store's admin (System → Maintenance → Upgrade) rather than with a "
            "file replacement; Kelvra keeps this store on the 4.0 series and takes restore points of it");
}

TEST(OpencartRecipe, TheShippedRulesGetTheBasePathAndLoseFollowSymlinks) {
  // Lines that must change stand beside near misses. A FollowSymlinks line is replaced when that
  // is its sole option, whatever its case or indentation; the one combined with -Indexes stays.
  // The commented RewriteBase and the longer word RewriteBaseX stay too.
  const std::string shipped =
      "# 1.To use URL Alias you need to be running apache with mod_rewrite enabled.\n"
      "Options +FollowSymlinks\n"
      "  options +followsymlinks  \n"
      "Options +FollowSymlinks -Indexes\n"
      "# RewriteBase /opencart/\n"
      "RewriteEngine On\n"
      "    RewriteBase /\n"
      "RewriteBaseX /\n";
  EXPECT_EQ(opencartRewriteRules(shipped, "/shop/"),
            "# 1.To use URL Alias you need to be running apache with mod_rewrite enabled.\n"
            "## Kelvra: FollowSymLinks is decided by the server here.\n"
            "## Kelvra: FollowSymLinks is decided by the server here.\n"
            "Options +FollowSymlinks -Indexes\n"
            "# RewriteBase /opencart/\n"
            "RewriteEngine On\n"
            "RewriteBase /shop/\n"
            "RewriteBaseX /\n");
  // Text without a final newline must not gain one.
  EXPECT_EQ(opencartRewriteRules("RewriteBase /", "/"), "RewriteBase /");
}

class OpencartFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(site() + "/index.php", "<?php define('VERSION', '4.0.2.3');");
    WriteFile(site() + "/.htaccess.txt", "RewriteEngine On\n  RewriteBase /\n");
    fs::create_directories(site() + "/system/storage");
    // Dir is kept without the temporary root, which paths::At adds. opencartWriteRules and
    // opencartClearCache are given this form, while opencartTouchOwned takes the full path from
    // site().
    req_.Dir = "/home/bob/domains/shop.test/public_html";
    // The path of this address, /store, is what the rewritten RewriteBase is expected to carry.
    req_.URL = "https://shop.test/store";
    req_.Domain.Name = "shop.test";
  }
  // SetUp calls this before it assigns req_.Dir, so the fallback has to name the same directory as
  // that assignment, or the files would land elsewhere.
  std::string site() const { return paths::At(req_.Dir.empty() ? "/home/bob/domains/shop.test/public_html" : req_.Dir); }
  apps::AppInstallRequest req_;
  kelvra::testing::ScopedRoot root_;
};

TEST_F(OpencartFiles, TheRulesAndTheDenialFileAreTheAccounts) {
  // A base::Error is true when it holds an error, so ASSERT_FALSE means success. The uid and gid
  // differ so that swapping them would show, and giving files to other ids requires the test to
  // run as root.
  ASSERT_FALSE(opencartWriteRules(1001, 1002, req_));
  // The indentation of the shipped line is gone, and "/store" has gained its closing slash.
  EXPECT_EQ(ReadFile(site() + "/.htaccess"), "RewriteEngine On\nRewriteBase /store/\n");
  const std::string denial = ReadFile(site() + "/system/storage/.htaccess");
  // Just the first and last lines of the denial file are fixed here; the text between them may
  // change freely.
  EXPECT_TRUE(denial.starts_with("# Written by Kelvra.\n")) << denial;
  EXPECT_TRUE(denial.ends_with("\nRequire all denied\n")) << denial;
  for (const char* rel : {"/.htaccess", "/system/storage/.htaccess"}) {
    struct stat st {};
    ASSERT_EQ(::stat((site() + rel).c_str(), &st), 0);
    // The mask 07777 includes the set-id and sticky bits, so a stray one would fail the comparison
    // too.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << rel;
    EXPECT_EQ(st.st_uid, 1001u) << rel;
    EXPECT_EQ(st.st_gid, 1002u) << rel;
  }
  fs::remove(site() + "/.htaccess.txt");
  // Only the start of the message is compared, since what follows "open " depends on the temporary
  // root.
  EXPECT_TRUE(opencartWriteRules(1001, 1002, req_).Message().starts_with(
      "the OpenCart release carries no .htaccess.txt, so the store is served without the rules OpenCart ships: open "));
}

TEST_F(OpencartFiles, APlantedAdminLinkLeavesTheOtherShopsConfigurationAlone) {
  const std::string other = paths::At("/home/eve/domains/eve.test/public_html/admin");
  WriteFile(other + "/config.php", "<?php define('DB_PASSWORD', 'eve');");
  // The owner differs from the 1001 passed below, so a change of owner made through the link would
  // be noticed.
  ASSERT_EQ(::chown((other + "/config.php").c_str(), 2001, 2001), 0);
  fs::create_symlink(other, site() + "/admin");
  ASSERT_FALSE(opencartTouchOwned(site(), "config.php", 1001, 1001));
  // The call that just succeeded for config.php must fail here, because the admin component of the
  // path is a link.
  EXPECT_TRUE(opencartTouchOwned(site(), "admin/config.php", 1001, 1001));
  EXPECT_EQ(ReadFile(other + "/config.php"), "<?php define('DB_PASSWORD', 'eve');");
  struct stat st {};
  ASSERT_EQ(::stat((other + "/config.php").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 2001u);
  ASSERT_EQ(::stat((site() + "/config.php").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(OpencartFiles, TheCacheIsEmptiedButItsIndexAndWhatALinkPointsAtStay) {
  EXPECT_FALSE(opencartClearCache(req_.Dir)) << "no cache directory is nothing to do";
  const std::string cache = site() + "/system/storage/cache";
  WriteFile(cache + "/index.html", "");
  WriteFile(cache + "/cache.product.123", "x");
  // A nested tree shows that whole directories go, not just the files directly in the cache.
  WriteFile(cache + "/template/a/b.php", "y");
  WriteFile(paths::At("/srv/outside/keep"), "kept");
  // Clearing must remove this link itself and leave the file behind it alone.
  fs::create_symlink(paths::At("/srv/outside"), cache + "/out");
  ASSERT_FALSE(opencartClearCache(req_.Dir));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(cache)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"index.html"});
  EXPECT_EQ(ReadFile(paths::At("/srv/outside/keep")), "kept");

  // The cache directory itself swapped for a link is refused.
  fs::remove_all(cache);
  fs::create_symlink(paths::At("/srv/outside"), cache);
  EXPECT_TRUE(opencartClearCache(req_.Dir));
  EXPECT_EQ(ReadFile(paths::At("/srv/outside/keep")), "kept");
}

}  // namespace
}  // namespace kelvra::recipes
