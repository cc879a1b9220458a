// The pieces of account removal; the operation itself is tested with the
// other account operations (account_test.cpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "account/leftovers.hpp"
#include "account/removal.hpp"
#include "base/paths.hpp"
#include "testsupport/entry_exists.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::account {

namespace {

using kelvra::testing::ReadFile;
using kelvra::testing::EntryExists;
using kelvra::testing::WriteFile;

// Runs removeBelow over paths that name a direct child, something deeper, the root itself or a
// place elsewhere. The parent is compared after cleaning the path as text, so the spelling of a
// path does not decide the outcome.
TEST(RemoveBelow, OnlyDirectChildrenOfTheRoot) {
  kelvra::testing::TempDir tmp;
  const std::string root = tmp.path() + "/snapshots", outside = tmp.path() + "/outside";
  std::filesystem::create_directories(root + "/p1/files/deep");
  std::filesystem::create_directories(root + "/p2/child");
  std::filesystem::create_directories(outside + "/keep");
  // Both links lead outside the root, one as a direct child and one inside the tree that is
  // deleted. If either were followed, outside/keep would vanish.
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/p3").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/p1/files/out").c_str()), 0);
  struct Row {
    std::string dir, error;
    std::string gone;  // deleted when the call succeeds
  };
  // The rows share one tree and run in order: p2/child has to be refused while p2 still exists,
  // before the fourth row deletes p2. That row cleans root/p2/child/.. to root/p2, whose parent is
  // the root, so it is accepted; root/../snapshots/p1/ likewise becomes root/p1.
  for (const Row& r : std::vector<Row>{
           {root, root + " is not a restore point below " + root + "; left in place", ""},
           {root + "/p2/child", root + "/p2/child is not a restore point below " + root + "; left in place", ""},
           {"/etc", "/etc is not a restore point below " + root + "; left in place", ""},
           {root + "/p2/child/..", "", root + "/p2"},
           {root + "/../snapshots/p1/", "", root + "/p1"},
           {root + "/p3", "", root + "/p3"},  // a link entry: the link goes, never its target
       }) {
    SCOPED_TRACE(r.dir);
    base::Error err = removeBelow(root, r.dir);
    EXPECT_EQ(err ? err.Message() : "", r.error);
    if (!r.gone.empty()) { EXPECT_FALSE(EntryExists(r.gone)); }
  }
  // The root's own parent is the temporary directory, so naming the root is refused and it
  // outlives its children.
  EXPECT_TRUE(EntryExists(root));
  EXPECT_TRUE(EntryExists(outside + "/keep")) << "a link's target was deleted";
  EXPECT_TRUE(EntryExists("/etc/passwd"));
}

// The kernel's System V tables as /proc/sysvipc shows them: the columns
// are found by the header's names, a line that does not fit is left out.
TEST(SysVObjects, TheTablesAreReadByTheirColumnNames) {
  // The second object belongs to uid 0 but was created by uid 1011, so the two columns have to be
  // told apart. The garbage line stands between two good rows to show that parsing goes on after
  // it.
  const std::string shm =
      "       key      shmid perms                  size  cpid  lpid nattch   uid   gid  cuid  cgid      atime      "
      "dtime      ctime                   rss                  swap\n"
      "         0         3  1600                  4096   120   120      0  1010  1010  1010  1010          0          "
      "0 1700000000                     0                     0\n"
      "garbage\n"
      "  12345678         7   600                  4096   121   121      1     0     0  1011  1011          0          "
      "0 1700000000                     0                     0\n";
  // Here uid is the fifth column, while in the shared memory table it is the eighth; fixed
  // positions would read the wrong number.
  const std::string sem = "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n"
                          "  2a0b5d8c          1   644          1  1012  1012     0     0          0 1700000000\n";
  auto objects = parseSysV("shm", shm);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].id, 3);
  EXPECT_EQ(objects[0].uid, 1010u);
  EXPECT_EQ(objects[1].uid, 0u);
  EXPECT_EQ(objects[1].cuid, 1011u);
  EXPECT_EQ(objects[1].Name(), "System V shared memory 7");
  objects = parseSysV("sem", sem);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].uid, 1012u);
  EXPECT_EQ(objects[0].cuid, 0u);
  EXPECT_EQ(objects[0].Name(), "System V semaphore set 1");
  // A table without even a header line gives no objects.
  EXPECT_TRUE(parseSysV("msg", "").empty());
}

TEST(RemoveUserJournals, MatchesOnlyTheUsersOwnFiles) {
  kelvra::testing::TempDir tmp;
  const std::string j = tmp.path();
  const std::vector<std::string> mine = {"m1/user-1234.journal", "m1/user-1234@0005a1-b2.journal",
                                         "m2/user-1234@0005a1-b3.journal~"};
  // Each name is a near miss: 12345 merely begins with the uid, one file lies directly in the
  // journal directory, one a level too deep, and one has a suffix after .journal.
  const std::vector<std::string> others = {"m1/user-12345.journal", "m1/system.journal", "user-1234.journal",
                                           "m1/sub/user-1234.journal", "m2/user-1234.journal.bak"};
  for (const auto& f : mine) WriteFile(j + "/" + f, "x");
  for (const auto& f : others) WriteFile(j + "/" + f, "x");
  // A uid that cannot be used is a success with count 0, not an error. Without that check 12*
  // would become the pattern user-12*.journal and take the files of 1234 and 12345 alike.
  for (std::string uid : {"", "12*", "1?34", "[1]234", "../m1"}) {
    auto n = removeUserJournals(j, uid);
    ASSERT_TRUE(n) << uid;
    EXPECT_EQ(*n, 0) << uid;
  }
  for (const auto& f : mine) EXPECT_TRUE(EntryExists(j + "/" + f)) << f;
  auto n = removeUserJournals(j, "1234");
  ASSERT_TRUE(n) << n.error().Message();
  // One file for each of the three patterns. A glob has to match the whole name, so the file
  // ending in ~ is found by the last pattern alone and counted once.
  EXPECT_EQ(*n, 3);
  for (const auto& f : mine) EXPECT_FALSE(EntryExists(j + "/" + f)) << f;
  for (const auto& f : others) EXPECT_TRUE(EntryExists(j + "/" + f)) << f;
}

// Restore points listed by the hooks, one kind failing: the other kind is
// still deleted, and one error carries the problems in order.
TEST(DropAccountRestorePoints, OneFailingListDoesNotStopTheOther) {
  kelvra::testing::ScopedRoot root;
  // The slots are one object for the whole process, so they are copied here and put back before
  // the first ASSERT, which would leave the test early.
  RemovalSteps saved = removalSteps();
  // Static because a slot is a plain function pointer and its lambda cannot capture. The value is
  // assigned separately, since a static's initializer runs only once.
  static std::string appRoot;
  appRoot = paths::VarLib() + "/apps/snapshots";
  std::filesystem::create_directories(appRoot + "/a1/files");
  std::filesystem::create_directories(appRoot + "/a2");
  std::filesystem::create_directories(appRoot + "/a3");
  removalSteps().WordPressRestorePoints = [] {
    return base::Result<std::vector<RestorePoint>>(base::Fail(base::New("snapshots unreadable")));
  };
  // Bob's /etc entry is refused in the middle of the list, and a3 after it must still go; ann's a2
  // is passed over.
  removalSteps().AppRestorePoints = [] {
    return base::Result<std::vector<RestorePoint>>(std::vector<RestorePoint>{
        {"bob", appRoot + "/a1"}, {"bob", "/etc"}, {"ann", appRoot + "/a2"}, {"bob", appRoot + "/a3"}});
  };
  auto n = dropAccountRestorePoints("bob");
  removalSteps() = saved;
  ASSERT_FALSE(n);
  // WordPress is listed first, so its problem leads. The two deletions that worked are not
  // reported, because any problem turns the result into an error.
  EXPECT_EQ(n.error().Message(), "wordpress: snapshots unreadable; /etc is not a restore point below " + appRoot +
                                     "; left in place");
  EXPECT_FALSE(EntryExists(appRoot + "/a1"));
  EXPECT_TRUE(EntryExists(appRoot + "/a2"));
  EXPECT_FALSE(EntryExists(appRoot + "/a3"));
}

TEST(DropAccountInstallations, DetachesTheAccountsRecords) {
  RemovalSteps saved = removalSteps();
  removalSteps().Recipes = [] {
    static std::vector<std::string> detached;
    RecipeHandle good{.Slug = "drupal",
                      .Instances =
                          [](std::string_view) {
                            // The list ignores the account it is asked for, so the absent entry
                            // and ann's record have to be skipped by dropAccountInstallations
                            // itself.
                            return base::Result<std::vector<std::optional<Installation>>>(
                                std::vector<std::optional<Installation>>{Installation{"drupal:a.test", "bob"},
                                                                         std::nullopt,
                                                                         Installation{"drupal:b.test", "ann"},
                                                                         Installation{"drupal:c.test", "bob"}});
                          },
                      .Detach = [](opreg::Ctx&, std::string_view id) -> base::Result<bool> {
                        if (id == "drupal:c.test") return base::Fail(base::New("registry locked"));
                        return true;
                      }};
    // Detach can stay empty here: when Instances fails, the recipe is noted under its slug and
    // left before any record is looked at.
    RecipeHandle broken{.Slug = "joomla",
                        .Instances = [](std::string_view) {
                          return base::Result<std::vector<std::optional<Installation>>>(
                              base::Fail(base::New("no registry")));
                        },
                        .Detach = nullptr};
    return std::vector<RecipeHandle>{good, broken};
  };
  opreg::Ctx ctx;
  auto n = dropAccountInstallations(ctx, "bob");
  // A name of blanks is refused before the recipes are asked.
  auto none = dropAccountInstallations(ctx, "  ");
  removalSteps() = saved;
  ASSERT_FALSE(n);
  // A failed detach is named by its record id, a failed listing by the recipe's slug.
  EXPECT_EQ(n.error().Message(), "drupal:c.test: registry locked; joomla: no registry");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no account named; no installation detached");
}

}  // namespace
}  // namespace kelvra::account
