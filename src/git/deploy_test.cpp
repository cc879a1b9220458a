// Release names, the listing and pruning of a releases directory, and the
// link switch, in process over directories made here.
#include "git/deploy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "git/gitworker.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::git {
namespace {

namespace fs = std::filesystem;

TEST(GitRelease, Names) {
  const std::string id = "20260309T140502Z-3f9c2ab";
  struct { std::string name; bool ok; } cases[] = {
      {id, true}, {id + "-2", true}, {id + "-51", true}, {id + "-52", false}, {id + "-1", false},
      {id + "-02", false}, {"20260309T140502Z-3F9C2AB", false}, {"20260309T140502Z-3f9c2a", false},
      {"20260309T140502Z-" + std::string(40, 'a'), true}, {"current", false}, {".staging-" + id, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isReleaseName(c.name), c.ok) << c.name;
}

TEST(GitRelease, PruneListAndSwitch) {
  testing::TempDir tmp;
  gitWorker w;
  w.home = tmp.path();
  const std::string root = tmp.path() + "/rel", releases = root + "/releases";
  const std::string A = "20260101T000000Z-aaaaaaa", B = "20260102T000000Z-bbbbbbb", C = "20260103T000000Z-ccccccc",
                    D = "20260104T000000Z-ddddddd";
  for (const std::string& n : {A, B, C, D, ".staging-" + D}) fs::create_directories(releases + "/" + n);
  ::symlink(A.c_str(), (releases + "/" + "20260105T000000Z-eeeeeee").c_str());  // a link is no release
  // D just published, current was A: the newest two stay, A as the previous.
  EXPECT_EQ(w.prune(releases, D, A, 2), std::vector<std::string>{B});
  std::vector<std::string> left;
  for (const GitReleaseOnDisk& r : readReleases(releases, D)) left.push_back(r.ID + (r.Current ? "*" : ""));
  EXPECT_EQ(left, (std::vector<std::string>{D + "*", C, A}));
  EXPECT_TRUE(fs::exists(releases + "/.staging-" + D));
  EXPECT_TRUE(readReleases(tmp.path() + "/none", "").empty());

  ASSERT_FALSE(w.flipCurrent(root, C));
  EXPECT_EQ(fs::read_symlink(root + "/current").string(), "releases/" + C);
  EXPECT_EQ(readLinkName(root + "/current"), C);
  ASSERT_FALSE(w.flipCurrent(root, D));
  EXPECT_EQ(readLinkName(root + "/current"), D);
  EXPECT_FALSE(fs::exists(root + "/.current." + std::to_string(::getpid())));
  EXPECT_EQ(readLinkName(root + "/releases"), "");
}

}  // namespace
}  // namespace kelvra::git
