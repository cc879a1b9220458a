/*
 * Exercises a Door against a home planted with links, a FIFO, a sparse file and files of other
 * owners, checking both that refusals carry the right sentinel and that nothing outside the home
 * is read, removed or given away. The fixture builds the tree before each test and picks the way
 * names are resolved from the test parameter, so each test runs once per way. Tests then plant
 * what else they need and reach the tree through Reach, Open or ReadIn. Later tests add chains of
 * nested directories to check the bound on open descriptors and the identity check when a walk
 * climbs back. Giving files to other uids needs the privilege to change owners.
 */
#include "homedoor/door.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/oserror.hpp"
#include "testsupport/deeptree.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::homedoor {
namespace {

// Numeric ids are enough, since chown needs no account behind them. The three differ from one
// another and from 0, so a wrong owner can be told from root's.
constexpr int kAlice = 4242, kBob = 4343, kStranger = 5555;

// ASSERT_TRUE returns from this helper only: a failed step marks the test failed, but the caller
// goes on with its next line. The errno text is built just when the check fails.
void must(bool ok, const std::string& what) { ASSERT_TRUE(ok) << what << ": " << base::ErrnoText(errno); }

// Gives only the file itself to uid, which also serves as the gid; the directories above it are
// not touched. SetUp therefore chowns alice's directories separately.
void plant(const std::string& path, const std::string& content, int uid) {
  testing::WriteFile(path, content);
  must(::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)) == 0, path);
}

// alice's home, with the hostile forms planted where root would read, beside
// bob's home and a file of root's outside both.
class DoorTest : public ::testing::TestWithParam<bool> {
 protected:
  // The resolution mode is set before anything else. Bob's directory is deliberately not among
  // those chowned below, so it stays with uid 0, and the chown test relies on that to notice a
  // followed link.
  void SetUp() override {
    SetNoOpenat2ForTesting(GetParam());
    home_ = root_.path() + "/home/alice";
    bob_ = root_.path() + "/home/bob";
    plant(home_ + "/site/ok.txt", "ordinary\n", kAlice);
    plant(bob_ + "/secret.txt", "bob's secret\n", kBob);
    plant(root_.path() + "/nodefile", "the node's own\n", 0);
    for (const std::string& d : {home_, home_ + "/site"}) must(::chown(d.c_str(), kAlice, kAlice) == 0, d);
    // Each of these names stands for one refusal in the table of the first test; renaming or
    // dropping one changes what that table checks.
    const std::string s = home_ + "/site/";
    must(::mkfifo((s + "fifo").c_str(), 0644) == 0, "mkfifo");
    must(::symlink("/dev/zero", (s + "zero").c_str()) == 0, "zero");
    must(::symlink((bob_ + "/secret.txt").c_str(), (s + "bob").c_str()) == 0, "bob");
    must(::symlink("/etc/shadow", (s + "shadow").c_str()) == 0, "shadow");
    // Points at its own directory, so site/here/ok.txt would reach the ordinary file if links were
    // followed. It stays inside the home, which makes it refused beneath a door but accepted by
    // Reach on the way to one.
    must(::symlink(".", (s + "here").c_str()) == 0, "here");
    const int fd = ::open((s + "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // A size of 100 << 30 is 107,374,182,400 bytes with no data written, far over the default read
    // cap of 1,048,576. It belongs to alice, so the size alone is the reason to refuse it.
    must(fd >= 0 && ::ftruncate(fd, int64_t(100) << 30) == 0 && ::fchown(fd, kAlice, kAlice) == 0, "sparse");
    ::close(fd);
    must(::mkdir((s + "adir").c_str(), 0755) == 0 && ::chown((s + "adir").c_str(), kAlice, kAlice) == 0, "adir");
    // Its directory is alice's while the file is kStranger's, so the owner check has to look at
    // the file.
    plant(s + "stranger.txt", "someone else's\n", kStranger);
    // The link raises nodefile's count of names to two. A file of root's is accepted only with a
    // single name, so this one is refused although its owner is root.
    must(::link((root_.path() + "/nodefile").c_str(), (s + "hardlink").c_str()) == 0, "hardlink");
  }
  // The switch is set through a free function and outlives the fixture, so it is put back for
  // whatever runs next in the process.
  void TearDown() override { SetNoOpenat2ForTesting(false); }

  testing::ScopedRoot root_;
  std::string home_, bob_;
};

TEST_P(DoorTest, ReadsRefuseWhatAnAccountPlants) {
  auto door = Door::Reach(home_);
  ASSERT_TRUE(door) << door.error().Message();
  EXPECT_EQ(door->top(), home_);
  EXPECT_EQ(door->owner(), kAlice);
  struct Case {
    std::string what, rel;
    // Holds the address of a sentinel, which works because the Err functions return references and
    // not temporaries.
    const base::Error* refusal;  // nullptr: read as ordinary
  };
  const std::vector<Case> cases = {
      {"a FIFO", "site/fifo", &ErrNotFile()},
      {"a link to /dev/zero", "site/zero", &ErrLink()},
      {"a link into another home", "site/bob", &ErrLink()},
      {"a link to /etc/shadow", "site/shadow", &ErrLink()},
      {"a link on the way, even one that stays inside", "site/here/ok.txt", &ErrLink()},
      {"a sparse 100 GB file", "site/sparse", &ErrTooLarge()},
      {"a directory where a file is expected", "site/adir", &ErrNotFile()},
      {"a file of another owner", "site/stranger.txt", &ErrOwner()},
      {"a second name of a file of root's", "site/hardlink", &ErrOwner()},
      {"a name that climbs out", "site/../../bob/secret.txt", &ErrOutside()},
      {"an absolute name", "/etc/passwd", &ErrOutside()},
      {"the ordinary file beside them", "site/ok.txt", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    auto text = door->Read(c.rel);
    // Catches a read that works through a huge file before refusing it. A read that blocked on the
    // FIFO would not get this far and would show as a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    if (!c.refusal) {
      ASSERT_TRUE(text) << text.error().Message();
      EXPECT_EQ(*text, "ordinary\n");
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, that is when text holds a
    // value, so text->size() never touches an empty result.
    ASSERT_FALSE(text) << "read " << text->size() << " bytes";
    EXPECT_TRUE(base::Is(text.error(), *c.refusal)) << text.error().Message();
    EXPECT_TRUE(base::Is(text.error(), ErrRefused())) << text.error().Message();
    // rfind with position 0 tests for a prefix. Even the absolute name /etc/passwd is reported
    // under the home's path.
    EXPECT_EQ(text.error().Message().rfind(home_ + "/", 0), 0u) << text.error().Message();
  }
  // A missing file is the system's error, no refusal.
  auto missing = door->Read("site/none.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Missing(missing.error()));
  EXPECT_FALSE(base::Is(missing.error(), ErrRefused()));
  // The cap is the caller's.
  auto capped = door->Read("site/ok.txt", 4);
  ASSERT_FALSE(capped);
  // The file holds 9 bytes, so a cap of 4 refuses it; the message carries the caller's cap and not
  // the default.
  EXPECT_EQ(capped.error().Message(), home_ + "/site/ok.txt: is larger than 4 bytes");
}

TEST_P(DoorTest, DirectoriesAreReachedOnlyThroughDirectories) {
  auto door = Door::Open(home_);
  ASSERT_TRUE(door);
  EXPECT_TRUE(door->OpenDir("site/adir"));
  EXPECT_TRUE(door->OpenDir(""));
  // The three cover a link as the last name, a link on the way to a real directory, and a link
  // whose target is no directory. The last must still read as a link, not as ErrNotDir.
  for (const char* rel : {"site/here", "site/here/adir", "site/zero"}) {
    auto d = door->OpenDir(rel);
    ASSERT_FALSE(d) << rel;
    EXPECT_TRUE(base::Is(d.error(), ErrLink())) << d.error().Message();
    // The errno under the refusal is one it holds, the same each time it is
    // asked for: base::As points into the chain, so one made anew at each
    // Unwrap would be gone by the time the caller reads it.
    const base::Error refusal = d.error().Unwrap();
    EXPECT_TRUE(refusal.Unwrap()) << rel;
    EXPECT_TRUE(refusal.Unwrap() == refusal.Unwrap()) << rel;
    // ErrnoOf has to find the system's cause through the refusal wrapped around it.
    EXPECT_NE(base::ErrnoOf(d.error()), 0) << rel;
  }
  auto file = door->OpenDir("site/ok.txt");
  ASSERT_FALSE(file);
  EXPECT_TRUE(base::Is(file.error(), ErrNotDir())) << file.error().Message();
  // A home that is itself a link is no door.
  must(::symlink(bob_.c_str(), (root_.path() + "/home/mallory").c_str()) == 0, "mallory");
  auto link = Door::Open(root_.path() + "/home/mallory");
  ASSERT_FALSE(link);
  EXPECT_TRUE(base::Is(link.error(), ErrLink())) << link.error().Message();
}

// A document root is reached from the home as the panel places sites:
// through links that stay inside the home (an imported subdomain's root is
// one), never one that leaves it; beneath it nothing is followed.
TEST_P(DoorTest, ADirectoryIsReachedThroughLinksThatStayInsideTheHome) {
  // The first two links name the same directory, once relative and once absolute; the next two
  // reach bob's home in the same two forms. The decision must therefore rest on where the text
  // resolves: ../bob taken from /home/alice gives /home/bob, outside.
  must(::symlink("site", (home_ + "/public_html").c_str()) == 0, "public_html");
  must(::symlink((home_ + "/site").c_str(), (home_ + "/absolute").c_str()) == 0, "absolute");
  must(::symlink("../bob", (home_ + "/climb").c_str()) == 0, "climb");
  must(::symlink(bob_.c_str(), (home_ + "/tobob").c_str()) == 0, "tobob");
  // public_html/here passes two links in turn: public_html leads to site, then here leads to site
  // again. Resolution has to start over after each one.
  for (const char* dir : {"public_html", "absolute", "site/here", "public_html/here"}) {
    SCOPED_TRACE(dir);
    auto door = Door::Reach(home_ + "/" + dir);
    ASSERT_TRUE(door) << door.error().Message();
    EXPECT_EQ(door->owner(), kAlice);
    auto text = ReadIn(home_ + "/" + dir, "ok.txt");
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, "ordinary\n");
    // The same link that Reach accepts as part of dir is refused as part of rel.
    EXPECT_TRUE(base::Is(ReadIn(home_ + "/" + dir, "here/ok.txt").error(), ErrLink())) << "beneath it, no link";
  }
  for (const char* dir : {"climb", "tobob", "site/zero", "site/bob"}) {
    SCOPED_TRACE(dir);
    auto door = Door::Reach(home_ + "/" + dir);
    ASSERT_FALSE(door);
    EXPECT_TRUE(base::Is(door.error(), ErrLink())) << door.error().Message();
  }
}

// Removal, chown and the walk act on the entries themselves: nothing a link
// points at is removed, given away or visited.
TEST_P(DoorTest, RemovalChownAndWalkNeverFollowALink) {
  const std::string s = home_ + "/site/";
  must(::mkdir((s + "adir/deep").c_str(), 0755) == 0, "deep");
  must(::symlink(bob_.c_str(), (s + "adir/deep/tobob").c_str()) == 0, "tobob");
  plant(s + "adir/deep/f.txt", "x", kAlice);
  auto door = Door::Open(home_);
  ASSERT_TRUE(door);

  std::vector<std::string> seen;
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means success, the opposite
  // of a Result such as door. The visitor returns true for the link as well, and it must still not
  // be entered.
  ASSERT_FALSE(door->Walk("site/adir", {.visit = [&](const Entry& e) -> base::Result<bool> {
                            seen.push_back(e.rel + (S_ISLNK(e.st.st_mode) ? "@" : ""));
                            return true;
                          }}));
  // The root has the empty name, a directory comes before its contents, and f.txt sorts before
  // tobob. An entry below deep/tobob would mean the link was followed.
  EXPECT_EQ(seen, (std::vector<std::string>{"", "deep", "deep/f.txt", "deep/tobob@"}));

  ASSERT_FALSE(door->Chown("site/adir", kStranger, kStranger, true));
  struct stat st {};
  ASSERT_EQ(::lstat((s + "adir/deep/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_t(kStranger));
  ASSERT_EQ(::lstat((s + "adir/deep/tobob").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_t(kStranger)) << "the link itself";
  // stat on bob's directory still shows the 0 left by SetUp; a chown that followed tobob would
  // have made it 5555.
  ASSERT_EQ(::stat(bob_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_t(0)) << "never its target";

  // Through a link on the way nothing is removed; the tree itself goes whole.
  EXPECT_TRUE(base::Is(door->RemoveTree("site/here/adir"), ErrLink()));
  // Both refusals come before the real removal, which then proves that site/adir was still there
  // to remove.
  EXPECT_TRUE(base::Is(door->RemoveTree("../bob"), ErrOutside()));
  ASSERT_FALSE(door->RemoveTree("site/adir"));
  EXPECT_NE(::access((s + "adir").c_str(), F_OK), 0);
  // The tree just removed held a link to bob's home, so a removal that followed it would have
  // taken this file.
  EXPECT_EQ(testing::ReadFile(bob_ + "/secret.txt"), "bob's secret\n");
  EXPECT_FALSE(door->RemoveTree("site/adir")) << "a missing tree is no error";
  EXPECT_FALSE(door->RemoveTree("site/zero"));
  EXPECT_EQ(::access("/dev/zero", F_OK), 0);
}

using testing::ChainRel;
using testing::DescriptorLimit;

int openDescriptors() { return testing::OpenDescriptors(); }
std::string chainRel(int level, const std::string& leaf = "") { return ChainRel(level, leaf); }
// With fileEvery above 0, each level divisible by it, level 0 included, holds a file f whose text
// is the level's number; 0 plants no files.
void makeChain(const std::string& root, int depth, int fileEvery) {
  must(testing::MakeChain(root, depth, fileEvery), root);
}

// Depth costs the walker and the remover no descriptor per level: each runs
// under a limit far below the depth and holds at most kHeldLevels
// directories, climbing back through the ones it let go in order, each of
// them handed to the visitor open.
TEST_P(DoorTest, WalkAndRemovalHoldABoundedNumberOfDescriptorsAtAnyDepth) {
  struct Case {
    std::string what;
    int depth, fileEvery;
  };
  const std::vector<Case> cases = {
      {"an empty directory", 0, 0},
      {"a chain as deep as what is held", kHeldLevels, 1},
      {"one level deeper than what is held", kHeldLevels + 1, 1},
      {"a chain with a file at every level, visited climbing back", 60, 1},
      {"a chain three times deeper than the descriptor limit", 3000, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string top = home_ + "/chain";
    makeChain(top, c.depth, c.fileEvery);
    auto door = Door::Open(home_);
    ASSERT_TRUE(door);
    // Passes 16 + 24 = 40, set only after the chain is built and the door opened. It is local to
    // one round, as the next chain is made outside it.
    DescriptorLimit limit(kHeldLevels + 24);
    // Counted with the door already open, so its descriptor is in the baseline and the last check
    // of the round finds only what the walk or the removal left open.
    const int before = openDescriptors();
    ASSERT_FALSE(door->Chown("chain", kStranger, kStranger, true));
    int most = 0, dirs = 0, given = 0;
    std::vector<std::string> files;
    ASSERT_FALSE(door->Walk("chain", {.visit = [&](const Entry& e) -> base::Result<bool> {
                              given += e.st.st_uid == uid_t(kStranger);
                              if (S_ISDIR(e.st.st_mode)) {
                                dirs++;
                                // Samples the count at directories 1, 101, 201 and so on, and at
                                // the last few, where the walk is deepest. For depth 3000 those
                                // last ones are 2999 to 3001.
                                if (dirs % 100 == 1 || dirs > c.depth - 2) most = std::max(most, openDescriptors());
                                return true;
                              }
                              // The directory handed over is open and the one that holds the file.
                              auto fd = OpenFileAt(e.dirfd, e.name, e.rel, kAnyOwner);
                              if (!fd) return base::Fail(fd.error());
                              auto text = ReadOpened(fd->get(), e.rel, 64);
                              if (!text) return base::Fail(text.error());
                              files.push_back(e.rel + "=" + *text);
                              return true;
                            }}));
    EXPECT_EQ(dirs, c.depth + 1);
    EXPECT_LE(most - before, kHeldLevels + 2);
    std::vector<std::string> want;
    // Integer division finds the deepest level with a file: 3000 / 250 * 250 is 3000, and stepping
    // down to 0 gives 13 files. The test on fileEvery also keeps a 0 out of the division.
    if (c.fileEvery > 0)
      for (int level = c.depth / c.fileEvery * c.fileEvery; level >= 0; level -= c.fileEvery)
        want.push_back(chainRel(level, "f") + "=" + std::to_string(level));
    EXPECT_EQ(files, want) << "the deepest first: each file comes when the walk climbs back to its level";
    // Directories and files are both counted: 3001 + 13 = 3014 for the deepest chain.
    EXPECT_EQ(given, dirs + int(files.size())) << "the chown reached every level";
    ASSERT_FALSE(door->RemoveTree("chain"));
    EXPECT_NE(::access(top.c_str(), F_OK), 0);
    EXPECT_EQ(openDescriptors(), before);
  }
}

// A directory the walk let go and that was swapped meanwhile is not entered
// again when the walk climbs back to it: it is reported, and nothing of what
// stands there now is visited.
TEST_P(DoorTest, AWalkNeverReentersADirectorySwappedWhileItWasLetGo) {
  const std::string top = home_ + "/chain";
  makeChain(top, 3 * kHeldLevels, 1);
  auto door = Door::Open(home_);
  ASSERT_TRUE(door);
  std::vector<std::string> files, failed;
  const std::string deepest = chainRel(3 * kHeldLevels, "f");
  ASSERT_FALSE(door->Walk("chain", {.visit = [&](const Entry& e) -> base::Result<bool> {
                                      // The nested directory sorts before f, so this is the first
                                      // file met, when the walk has gone down all 48 levels and
                                      // long since let go of level 2.
                                      if (e.rel == deepest) {
                                        const std::string two = top + "/" + chainRel(2);
                                        // The rename keeps the old directory's inode under another
                                        // name, and the mkdir puts a different one under the old
                                        // name. Only the comparison of device and inode can tell
                                        // the two apart.
                                        must(::rename(two.c_str(), (top + "/d/moved").c_str()) == 0, "rename");
                                        must(::mkdir(two.c_str(), 0755) == 0, "mkdir");
                                        plant(two + "/planted", "x", kAlice);
                                      }
                                      if (!S_ISDIR(e.st.st_mode)) files.push_back(e.rel);
                                      return true;
                                    },
                                    .fail = [&](const std::string& rel, int) -> base::Error {
                                      failed.push_back(rel);
                                      // A nil error skips the directory and lets the walk go on,
                                      // which the checks on the upper levels need.
                                      return nullptr;
                                    }}));
  for (const std::string& f : files) EXPECT_EQ(f.find("planted"), std::string::npos) << f;
  // Looks for level 2 among the failures without demanding it be the only one, since deeper levels
  // are reopened through the same swapped name.
  EXPECT_NE(std::find(failed.begin(), failed.end(), chainRel(2)), failed.end());
  EXPECT_NE(std::find(files.begin(), files.end(), chainRel(1, "f")), files.end()) << "the levels above go on";
  EXPECT_NE(std::find(files.begin(), files.end(), "f"), files.end());
  ASSERT_FALSE(door->RemoveTree("chain"));
}

// false leaves openat2 in use where the kernel has it, true forces one component at a time; the
// names tell the two runs apart in test output.
INSTANTIATE_TEST_SUITE_P(Resolution, DoorTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PerComponent" : "Openat2"; });

}  // namespace
}  // namespace kelvra::homedoor
