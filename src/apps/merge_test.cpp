// Merging a staged release over an installation in a temporary root: the
// preserved paths, entries the release lacks, links and files replacing each
// other, a directory swapped for a link mid-merge, and the placement of a
// fresh release (".well-known" kept, a document root that links out of the
// home refused by the descriptor walk).
#include "apps/merge.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "appengine/copy.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "testsupport/deeptree.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::apps {
namespace {

namespace fs = std::filesystem;
using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;

// Runs the merge, overlay and placement functions on real directories and compares the files
// afterwards. staged() is a release outside any home and is opened directly, while live() lies
// below /home and is therefore reached through account::openDirBeneath. outside() is the place a
// followed link would lead to, so tests check that it stays unchanged. The functions return a
// base::Error that is true on failure, which is why success reads as ASSERT_FALSE.
class AppMerge : public ::testing::Test {
 protected:
  // Both roots must exist, since appOpenTree opens directories and does not make them.
  void SetUp() override {
    fs::create_directories(staged());
    fs::create_directories(live());
    fs::create_directories(outside());
  }
  // The hook is one static for the whole process and the lambda set below captures this fixture;
  // left in place, a later merge would call into a destroyed object.
  void TearDown() override { appSetOverlayHookForTesting(nullptr); }
  std::string staged() const { return paths::At("/var/lib/kelvra/apps/stage/stage-t/app"); }
  std::string live() const { return paths::At("/home/bob/domains/shop.test/public_html"); }
  std::string outside() const { return paths::At("/srv/other"); }
  // Gives "code: message" for an opreg::Failure, the plain message for another error, and an empty
  // string for none, so one comparison covers both the code and the wording.
  std::string code(const base::Error& err) const {
    auto* f = base::As<opreg::Failure>(err);
    return f ? f->Code + ": " + f->Message : err ? err.Message() : "";
  }
  kelvra::testing::ScopedRoot root_;
};

TEST_F(AppMerge, PreservedPathsStayAndTheReleaseReplacesTheRest) {
  WriteFile(staged() + "/index.php", "new index");
  WriteFile(staged() + "/config/settings.php", "release settings");
  WriteFile(staged() + "/config/defaults.php", "new defaults");
  WriteFile(staged() + "/lib/a.php", "new a");
  fs::create_symlink("lib/a.php", staged() + "/entry.php");
  // The release has a regular file where the site has a link to outside()/target. The merge
  // removes the link before it creates the file; writing through it would change the target.
  WriteFile(staged() + "/cache", "a file now");

  WriteFile(live() + "/index.php", "old index");
  WriteFile(live() + "/config/settings.php", "the site's own settings");
  WriteFile(live() + "/config/defaults.php", "old defaults");
  WriteFile(live() + "/uploads/photo.jpg", "the site's photo");
  WriteFile(live() + "/entry.php", "a file the release turns into a link");
  WriteFile(outside() + "/target", "outside");
  fs::create_symlink(outside() + "/target", live() + "/cache");

  // The preserved paths are cleaned first, so "./config/settings.php/" matches the walked path
  // "config/settings.php". The release has no uploads at all, so that directory would stay even if
  // it were not listed.
  ASSERT_FALSE(appCopyOver(staged(), live(), {"./config/settings.php/", "uploads"}, false));
  EXPECT_EQ(ReadFile(live() + "/index.php"), "new index");
  EXPECT_EQ(ReadFile(live() + "/config/settings.php"), "the site's own settings");
  EXPECT_EQ(ReadFile(live() + "/config/defaults.php"), "new defaults");
  EXPECT_EQ(ReadFile(live() + "/lib/a.php"), "new a");
  EXPECT_EQ(ReadFile(live() + "/uploads/photo.jpg"), "the site's photo") << "what the release lacks survives";
  ASSERT_TRUE(fs::is_symlink(live() + "/entry.php"));
  // The link is recreated with its text as staged, so it stays relative and points into the
  // installation.
  EXPECT_EQ(fs::read_symlink(live() + "/entry.php"), "lib/a.php");
  EXPECT_FALSE(fs::is_symlink(live() + "/cache"));
  EXPECT_EQ(ReadFile(live() + "/cache"), "a file now");
  EXPECT_EQ(ReadFile(outside() + "/target"), "outside") << "the link's target is never written";
}

TEST_F(AppMerge, PreservedPathBelowADirectoryTheReleaseMakesAFileSurvives) {
  WriteFile(staged() + "/data", "a file in the release");
  WriteFile(live() + "/data/keep.db", "the site's data");
  // "data/keep.db" begins with "data/", so the directory counts as holding a preserved path. The
  // release's file of that name is left out without an error.
  ASSERT_FALSE(appCopyOver(staged(), live(), {"data/keep.db"}, false));
  EXPECT_EQ(ReadFile(live() + "/data/keep.db"), "the site's data");
}

TEST_F(AppMerge, ReplaceDirectoriesSwapsOnlyThoseWithoutPreservedPaths) {
  WriteFile(staged() + "/vendor/x.php", "new x");
  WriteFile(staged() + "/sites/default.php", "new default");
  WriteFile(live() + "/vendor/stale.php", "stale");
  WriteFile(live() + "/sites/local.php", "local");
  // vendor holds no preserved path, so it is removed and copied whole, and stale.php goes with it.
  // sites holds sites/local.php and is merged entry by entry instead, which still brings in
  // default.php.
  ASSERT_FALSE(appCopyOver(staged(), live(), {"sites/local.php"}, true));
  EXPECT_FALSE(fs::exists(live() + "/vendor/stale.php"));
  EXPECT_EQ(ReadFile(live() + "/vendor/x.php"), "new x");
  EXPECT_EQ(ReadFile(live() + "/sites/local.php"), "local");
  EXPECT_EQ(ReadFile(live() + "/sites/default.php"), "new default");
}

TEST_F(AppMerge, ADirectorySwappedForALinkMidMergeStopsWithUnsafePath) {
  WriteFile(staged() + "/modules/a.php", "new a");
  WriteFile(staged() + "/zz.php", "later");
  // The hook runs between making a directory and opening it, the very gap in which an account
  // could swap it. The open uses O_NOFOLLOW and so fails on the link.
  appSetOverlayHookForTesting([this](const std::string& dst) {
    // The hook is called for each directory merged entry by entry; only modules is to be swapped.
    if (!dst.ends_with("/modules")) return;
    fs::remove_all(dst);
    fs::create_directory_symlink(outside(), dst);
  });
  base::Error err = appCopyOver(staged(), live(), {}, false);
  EXPECT_EQ(code(err), "unsafe_path: " + appengine::appCleanPath(live()) +
                           "/modules is not a directory after it was created; something replaced it mid-update and "
                           "nothing further was written there");
  // a.php would have landed here had the link been followed.
  EXPECT_TRUE(fs::is_empty(outside()));
  EXPECT_FALSE(fs::exists(live() + "/zz.php")) << "the merge stops at the first error";
}

// A release deeper than the descriptors the merge may hold merges whole,
// over what the installation already has of it and where it has nothing:
// the walk holds a bounded number of directories on either side.
TEST_F(AppMerge, AReleaseDeeperThanTheDescriptorsItMayHoldMergesWhole) {
  // Files named f lie at levels 0, 1000, 2000 and 3000, each holding its level as text, so the
  // check below can tell a complete chain from one cut short.
  ASSERT_TRUE(kelvra::testing::MakeChain(staged() + "/deep", 3000, 1000));
  for (const bool oneEntry : {false, true}) {
    SCOPED_TRACE(oneEntry ? "one entry" : "the whole release");
    // Starts each round from nothing; otherwise the second would find the files the first one
    // merged and pass without doing any work.
    ASSERT_FALSE(appengine::appRemovePath(live()));
    fs::create_directories(live());
    ASSERT_TRUE(kelvra::testing::MakeChain(live() + "/deep", 1500, 0));  // half of it there already
    {
      // With 40 descriptors for 3000 levels, holding one per level would fail early. The block
      // ends the limit before the results are read.
      kelvra::testing::DescriptorLimit limit(40);
      ASSERT_TRUE(limit.ok());
      // The two calls enter the walk differently: appOverlayEntry starts at "deep" itself,
      // appCopyOver at the root, whose entries go straight into the installation.
      base::Error err = oneEntry ? appOverlayEntry(staged(), live(), "deep", {}, false)
                                 : appCopyOver(staged(), live(), {}, false);
      ASSERT_FALSE(err) << err.Message();
    }
    // Levels 2000 and 3000 lie beyond the 1500 already there, so they prove the part the merge had
    // to create.
    for (int level = 0; level <= 3000; level += 1000)
      EXPECT_EQ(kelvra::testing::ReadDeep(live() + "/deep", kelvra::testing::ChainRel(level, "f")),
                std::to_string(level))
          << level;
  }
}

TEST_F(AppMerge, PlacingAReleaseKeepsTheSitesWellKnown) {
  WriteFile(staged() + "/index.php", "app");
  WriteFile(staged() + "/.well-known/security.txt", "the release's");
  WriteFile(live() + "/.well-known/acme-challenge/token", "the site's");
  WriteFile(live() + "/index.php", "placeholder");
  auto fd = appOpenTree(live());
  ASSERT_TRUE(fd) << fd.error().Message();
  // appOpenTree returns a bare descriptor that the caller must close; AppFd takes it over, and
  // appPlaceTree only borrows it.
  appengine::AppFd target(*fd);
  ASSERT_FALSE(appPlaceTree(staged(), target.get()));
  EXPECT_EQ(ReadFile(live() + "/index.php"), "app");
  EXPECT_EQ(ReadFile(live() + "/.well-known/acme-challenge/token"), "the site's");
  // .well-known is skipped as a whole, not merged, so the release's security.txt does not appear
  // beside the site's token.
  EXPECT_FALSE(fs::exists(live() + "/.well-known/security.txt"));
}

TEST_F(AppMerge, AnInstallationThatLinksOutOfTheHomeIsNotOpened) {
  // SetUp made a real directory here, and a link cannot be created over it.
  fs::remove_all(live());
  fs::create_directory_symlink(outside(), live());
  auto fd = appOpenTree(live());
  ASSERT_FALSE(fd);
  EXPECT_NE(fd.error().Message().find("refusing to follow it out of the home directory"), std::string::npos)
      << fd.error().Message();
  WriteFile(staged() + "/index.php", "app");
  // An error is the expected result: both roots are opened before the first write, so the refused
  // installation leaves nothing half merged.
  EXPECT_TRUE(appCopyOver(staged(), live(), {}, false));
  EXPECT_TRUE(fs::is_empty(outside()));
}

TEST_F(AppMerge, HandOverChangesLinksThemselvesAndNeverTheirTargets) {
  WriteFile(live() + "/sub/file.php", "x");
  WriteFile(outside() + "/target", "outside");
  fs::create_symlink(outside() + "/target", live() + "/sub/link");
  // Only root may give a directory to uid 0, so the test stops here when run as another user.
  ASSERT_EQ(::chown(outside().c_str(), 0, 0), 0);
  auto fd = appOpenTree(live());
  ASSERT_TRUE(fd);
  appengine::AppFd target(*fd);
  // The two numbers differ so that a mixed-up owner and group would be noticed.
  ASSERT_FALSE(appengine::appHandOverTree(target.get(), 4321, 4322));
  struct stat st {};
  ASSERT_EQ(::lstat((live() + "/sub/file.php").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  // lstat looks at the link itself, which must change hands like any other entry.
  ASSERT_EQ(::lstat((live() + "/sub/link").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  // The directory behind the descriptor is handed over too, not just what lies in it.
  ASSERT_EQ(::lstat(live().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  ASSERT_EQ(::stat((outside() + "/target").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the target of a link stays as it was";
}

}  // namespace
}  // namespace kelvra::apps
