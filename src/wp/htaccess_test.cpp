// The managed-block algebra over small texts, and the .htaccess accessor on
// a home of its own (run as root, so owners can be given): links planted at
// the temporary name, at .htaccess and in place of the directory, and the
// directories it creates.
#include "wp/htaccess.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testsupport/testsupport.hpp"

namespace kelvra::wp {
namespace {

std::string block(const std::string& name, const std::string& body) {
  return "# BEGIN Kelvra " + name + "\n" + body + "\n# END Kelvra " + name + "\n";
}

TEST(WPBlocks, SetRemoveAndPresentByteForByte) {
  const std::string X = block("x", "R1"), old = block("x", "old"), Y = block("y", "Y1");
  const std::string stray = "# BEGIN Kelvra x\nA\n";
  struct Case {
    std::string name, in;
    bool present;
    std::string set, removed;
  } cases[] = {
      {"missing file", "", false, X, ""},
      {"top insertion, one blank line", "Other\n", false, X + "\nOther\n", "Other\n"},
      {"leading blank lines dropped", "\n\nOther\n", false, X + "\nOther\n", "\n\nOther\n"},
      {"same body unchanged", X, true, X, ""},
      {"replaced in place", "A\n\n" + old + "\nZ\n", true, "A\n\n" + X + "\nZ\n", "A\nZ\n"},
      {"blank lines made on both sides", "A\n" + old + "Z\n", true, "A\n\n" + X + "\nZ\n", "A\nZ\n"},
      {"many newlines around", "A\n\n\n" + old + "\n\n\nZ", true, "A\n\n" + X + "\nZ", "A\nZ"},
      {"no newline after the end marker", "A\n# BEGIN Kelvra x\nold\n# END Kelvra x", true, "A\n\n" + X, "A\n"},
      {"stray begin marker stays below", stray, false, X + "\n" + stray, stray},
      {"two blocks: the first counts", old + "\n" + block("x", "second"), true, X + "\n" + block("x", "second"),
       block("x", "second")},
      {"another block untouched", Y + "\n" + old, true, Y + "\n" + X, Y},
      {"end marker before the begin marker", "# END Kelvra x\n" + stray, false, X + "\n# END Kelvra x\n" + stray,
       "# END Kelvra x\n" + stray},
      {"markers inside lines", "pre # BEGIN Kelvra x\nold\n# END Kelvra x post\n", true,
       "pre \n\n" + X + "\n post\n", "pre \n post\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wpBlockPresent(c.in, "x"), c.present) << c.name;
    EXPECT_EQ(wpBlockSet(c.in, "x", "R1"), c.set) << c.name;
    EXPECT_EQ(wpBlockRemove(c.in, "x"), c.removed) << c.name;
  }
  EXPECT_EQ(wpBlockSet("", "x", "R1\n\n\n"), X) << "trailing newlines of the body do not count";
  EXPECT_EQ(wpBlockSet("", "x", "a\nb\n"), block("x", "a\nb"));
}

class WPHTAccessTest : public ::testing::Test {
 protected:
  static constexpr int kUID = 4321, kGID = 4322;
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to the account";
    home = tmp.path() + "/home/site";
    site = home + "/public_html";
    outside = tmp.path() + "/etc";
    std::filesystem::create_directories(site);
    std::filesystem::create_directories(outside);
    testing::WriteFile(outside + "/secret", "root's\n");
  }
  wpHTAccess at(const std::string& rel) const {
    return {.dir = rel == "." ? site : site + "/" + rel, .home = home, .uid = kUID, .gid = kGID};
  }
  static struct stat lst(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  bool exists(const std::string& p) const {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  }
  void outsideUntouched() const {
    EXPECT_EQ(testing::ReadFile(outside + "/secret"), "root's\n");
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(outside)) n += e.path().filename() != "secret";
    EXPECT_EQ(n, 0u) << "nothing was written outside the home";
  }
  testing::TempDir tmp;
  std::string home, site, outside;
};

TEST_F(WPHTAccessTest, MissingFileSetRemoveAndOwner) {
  const wpHTAccess ht = at(".");
  const std::string file = site + "/.htaccess";
  EXPECT_FALSE(ht.has("x"));
  auto removed = ht.remove("x");
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_FALSE(*removed);
  EXPECT_FALSE(exists(file)) << "remove creates nothing";

  auto set = ht.set("x", "Options -Indexes\n");
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_TRUE(*set);
  EXPECT_EQ(testing::ReadFile(file), block("x", "Options -Indexes"));
  struct stat st = lst(file);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(int(st.st_uid), kUID);
  EXPECT_EQ(int(st.st_gid), kGID);
  EXPECT_TRUE(ht.has("x"));

  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  auto again = ht.set("x", "Options -Indexes");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  st = lst(file);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "an unchanged file keeps its mode and owner";
  EXPECT_EQ(st.st_uid, 0u);

  testing::WriteFile(file, "Before\n\n" + block("x", "old") + "\nAfter\n");
  ASSERT_TRUE(ht.remove("x"));
  EXPECT_EQ(testing::ReadFile(file), "Before\nAfter\n");
  EXPECT_EQ(lst(file).st_mode & 07777, 0644u) << "a rewrite is always 0644";

  testing::WriteFile(file, "\n" + block("x", "only") + "\n\n");
  auto gone = ht.remove("x");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  EXPECT_FALSE(exists(file)) << "the block was the only content";
}

TEST_F(WPHTAccessTest, LeftoverTemporaryFileOrLink) {
  const std::string tmpName = site + "/.htaccess.kelvra-tmp";
  for (bool link : {false, true}) {
    if (link) ASSERT_EQ(::symlink((outside + "/secret").c_str(), tmpName.c_str()), 0);
    else testing::WriteFile(tmpName, "half-written\n");
    auto set = at(".").set(link ? "linked" : "plain", "R");
    ASSERT_TRUE(set) << set.error().Message();
    EXPECT_FALSE(exists(tmpName));
    outsideUntouched();
  }
  EXPECT_EQ(testing::ReadFile(site + "/.htaccess"), block("linked", "R") + "\n" + block("plain", "R"));
}

TEST_F(WPHTAccessTest, LinksAndFilesInTheWay) {
  // .htaccess itself a link: read, set and remove refuse it.
  ASSERT_EQ(::symlink((outside + "/secret").c_str(), (site + "/.htaccess").c_str()), 0);
  EXPECT_FALSE(at(".").read());
  EXPECT_FALSE(at(".").has("x"));
  EXPECT_FALSE(at(".").set("x", "R"));
  EXPECT_FALSE(at(".").remove("x"));
  outsideUntouched();

  // The directory a file, or a link (out of the home or not).
  testing::WriteFile(site + "/wp-includes", "not a dir\n");
  ASSERT_EQ(::symlink(outside.c_str(), (site + "/wp-content").c_str()), 0);
  std::filesystem::create_directories(home + "/elsewhere");
  ASSERT_EQ(::symlink((home + "/elsewhere").c_str(), (site + "/inside").c_str()), 0);
  for (const char* rel : {"wp-includes", "wp-content", "inside"}) {
    auto set = at(rel).set("x", "R");
    ASSERT_FALSE(set) << rel;
    EXPECT_EQ(set.error().Message(), site + "/" + rel + " is not a directory");
  }
  // A link out of the home above the directory.
  auto deeper = at("wp-content/cache").set("cache-php", "R");
  ASSERT_FALSE(deeper);
  EXPECT_NE(deeper.error().Message().find("is a symbolic link; refusing to follow it out of the home directory"),
            std::string::npos)
      << deeper.error().Message();
  outsideUntouched();
  EXPECT_FALSE(exists(home + "/elsewhere/.htaccess"));
}

TEST_F(WPHTAccessTest, CreatesMissingDirectoriesAsTheAccount) {
  auto set = at("wp-content/cache").set("cache-php", "R");
  ASSERT_TRUE(set) << set.error().Message();
  for (const std::string& d : {site + "/wp-content", site + "/wp-content/cache"}) {
    struct stat st = lst(d);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
    EXPECT_EQ(int(st.st_uid), kUID) << d;
  }
  EXPECT_EQ(testing::ReadFile(site + "/wp-content/cache/.htaccess"), block("cache-php", "R"));
  const wpHTAccess away{.dir = outside, .home = home, .uid = kUID, .gid = kGID};
  EXPECT_FALSE(away.set("x", "R")) << "a directory outside the home";
  outsideUntouched();
}

}  // namespace
}  // namespace kelvra::wp
