// Writing an account's file into an installation in a temporary root: the
// content, mode and owner land on the file, and a link anywhere on the way
// (the last component, a directory above it inside the installation or
// above the installation out of the home) or a second name of the file
// leaves whatever lies outside untouched; a link that stays in the home
// above the installation is the account's own layout and is followed.
#include "recipes/owned.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::recipes {
namespace {

namespace fs = std::filesystem;
using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;

class RecipeOwned : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(site() + "/index.php", "shop");
    WriteFile(outside() + "/config.php", "the other shop's secrets");
    ::chown((outside() + "/config.php").c_str(), 2001, 2001);
  }
  std::string site() const { return paths::At("/home/bob/domains/shop.test/public_html"); }
  std::string outside() const { return paths::At("/home/eve/domains/eve.test/public_html/admin"); }
  void expectOutsideIntact() const {
    EXPECT_EQ(ReadFile(outside() + "/config.php"), "the other shop's secrets");
    struct stat st {};
    ASSERT_EQ(::stat((outside() + "/config.php").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 2001u);
  }
  kelvra::testing::ScopedRoot root_;
};

TEST_F(RecipeOwned, AFileIsWrittenWithItsModeAndOwnerAlsoOverAnOlderOne) {
  WriteFile(site() + "/admin/config.php", "old and longer than the new content");
  ::chmod((site() + "/admin/config.php").c_str(), 0666);
  ASSERT_FALSE(laravelWriteOwned(site(), ".env", "APP_ENV=production\n", 0600, 1001, 1002));
  ASSERT_FALSE(laravelWriteOwned(site(), "admin/config.php", "", 0600, 1001, 1002));
  EXPECT_EQ(ReadFile(site() + "/.env"), "APP_ENV=production\n");
  EXPECT_EQ(ReadFile(site() + "/admin/config.php"), "");
  for (const char* rel : {"/.env", "/admin/config.php"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((site() + rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << rel;
    EXPECT_EQ(st.st_uid, 1001u) << rel;
    EXPECT_EQ(st.st_gid, 1002u) << rel;
  }
}

TEST_F(RecipeOwned, ALinkOrASecondNameIsRefusedAndTheOutsideFileKeepsItsBytesAndOwner) {
  struct Case {
    const char* name;
    void (*plant)(const std::string& site, const std::string& outside);
    const char* rel;
  };
  const Case cases[] = {
      {"the directory above swapped for a link",
       [](const std::string& s, const std::string& o) { fs::create_symlink(o, s + "/admin"); }, "admin/config.php"},
      {"a directory further up swapped for a link",
       [](const std::string& s, const std::string& o) {
         fs::create_directories(s + "/system");
         fs::create_symlink(fs::path(o).parent_path(), s + "/system/storage");
       },
       "system/storage/admin/config.php"},
      {"a directory above the installation swapped for a link into another home",
       [](const std::string& s, const std::string& o) {
         fs::remove_all(fs::path(s).parent_path());
         fs::create_symlink(fs::path(o).parent_path().parent_path(), fs::path(s).parent_path());
       },
       "admin/config.php"},
      {"the file itself a link",
       [](const std::string& s, const std::string& o) { fs::create_symlink(o + "/config.php", s + "/config.php"); },
       "config.php"},
      {"the file a second name of the outside one",
       [](const std::string& s, const std::string& o) { fs::create_hard_link(o + "/config.php", s + "/config.php"); },
       "config.php"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(site()).parent_path());  // a link planted there, not what it points at
    WriteFile(site() + "/index.php", "shop");
    c.plant(site(), outside());
    EXPECT_TRUE(laravelWriteOwned(site(), c.rel, "", 0600, 1001, 1001));
    expectOutsideIntact();
  }
}

TEST_F(RecipeOwned, ALinkInsideTheHomeAboveTheInstallationIsFollowed) {
  // The account's own layout: its website's directory a link to another
  // place in the same home.
  const std::string real = paths::At("/home/bob/sites/shop");
  WriteFile(real + "/public_html/index.php", "shop");
  fs::remove_all(fs::path(site()).parent_path());
  fs::create_symlink(real, fs::path(site()).parent_path());
  ASSERT_FALSE(laravelWriteOwned(site(), ".env", "APP_ENV=production\n", 0600, 1001, 1001));
  EXPECT_EQ(ReadFile(real + "/public_html/.env"), "APP_ENV=production\n");
}

TEST_F(RecipeOwned, APathThatLeavesTheInstallationIsRefused) {
  for (const char* rel : {"../x", "/etc/passwd", ".", ""}) EXPECT_TRUE(laravelWriteOwned(site(), rel, "x", 0644, 1, 1)) << rel;
}

}  // namespace
}  // namespace kelvra::recipes
