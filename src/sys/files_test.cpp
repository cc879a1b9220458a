/*
 * Tests the file writing and pruning calls together with the host, flag parsing, account slice and
 * listless directory helpers. Tests that write to disk use a temporary directory or a ScopedRoot,
 * under which /proc and /sys/fs/cgroup are ordinary files and directories built by the test. A
 * cgroup.procs file there just keeps the last text written and moves no process. Several checks
 * compare whole error messages, so rewording an error breaks them.
 */
#include "sys/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/paths.hpp"
#include "sys/account.hpp"
#include "sys/args.hpp"
#include "sys/host.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::sys {
namespace {

// 0 stands for a file that cannot be examined, so a missing file fails a comparison with any of
// the modes expected here.
unsigned mode_of(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(WriteFileIfChanged, SameBytesTouchNothing) {
  testing::TempDir tmp;
  std::string p = tmp.path() + "/conf";
  testing::WriteFile(p, "a=1\n");
  ::chmod(p.c_str(), 0644);
  struct stat before;
  ::stat(p.c_str(), &before);
  // The content is equal but the mode asked for is not the file's 0644, so this also shows that
  // 0600 is not applied.
  auto r = WriteFileIfChanged(p, "a=1\n", 0600);
  EXPECT_FALSE(r.changed);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(mode_of(p), 0644u);
  struct stat after;
  ::stat(p.c_str(), &after);
  // The same inode number shows that no new file was renamed into place, which comparing the bytes
  // could not tell.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(WriteFileIfChanged, ChangedContentReplacesTheFileWithTheMode) {
  testing::TempDir tmp;
  std::string p = tmp.path() + "/conf";
  testing::WriteFile(p, "a=1\n");
  ::chmod(p.c_str(), 0644);
  auto r = WriteFileIfChanged(p, "a=2\n", 0600);
  EXPECT_TRUE(r.changed);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(testing::ReadFile(p), "a=2\n");
  EXPECT_EQ(mode_of(p), 0600u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
}

TEST(WriteFileIfChanged, MakesParentsAndReportsErrors) {
  testing::TempDir tmp;
  std::string p = tmp.path() + "/x/y/conf";
  auto r = WriteFileIfChanged(p, "secret", 0640);
  EXPECT_TRUE(r.changed);
  // The 0640 asked for is the file's alone; parents made on the way get their own mode.
  EXPECT_EQ(mode_of(tmp.path() + "/x"), 0755u);
  EXPECT_EQ(mode_of(tmp.path() + "/x/y"), 0755u);
  EXPECT_EQ(mode_of(p), 0640u);

  // A regular file where a parent directory is needed makes the call fail before a temporary file
  // exists.
  testing::WriteFile(tmp.path() + "/file", "");
  r = WriteFileIfChanged(tmp.path() + "/file/conf", "x", 0600);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.err.Message(), "mkdir " + tmp.path() + "/file: not a directory");
}

TEST(WriteFileIfChanged, FollowsALink) {
  testing::TempDir tmp;
  testing::WriteFile(tmp.path() + "/real", "old");
  ::symlink("real", (tmp.path() + "/link").c_str());
  // A rename over the link itself would leave "old" in `real` and turn `link` into a regular file;
  // the two checks below would catch either.
  EXPECT_TRUE(WriteFileIfChanged(tmp.path() + "/link", "new", 0644).changed);
  EXPECT_EQ(testing::ReadFile(tmp.path() + "/real"), "new");
  EXPECT_TRUE(std::filesystem::is_symlink(tmp.path() + "/link"));
}

TEST(RemoveStale, KeepsNamedEntries) {
  testing::TempDir tmp;
  std::string d = tmp.path() + "/d";
  // The directory has not been created yet, so this is the case of a missing one.
  auto r = RemoveStaleTree(d, {});
  EXPECT_FALSE(r.changed);
  EXPECT_FALSE(r.err);

  testing::WriteFile(d + "/a", "");
  testing::WriteFile(d + "/keep", "");
  testing::WriteFile(d + "/z/inner", "");
  // The sorted order a, keep, z makes this outcome certain. In readdir's order "z" could fail
  // first and leave "a" behind.
  r = RemoveStale(d, {"keep"});
  EXPECT_TRUE(r.changed);  // "a" went before "z" failed
  EXPECT_EQ(r.err.Message(), "remove " + d + "/z: directory not empty");
  EXPECT_FALSE(std::filesystem::exists(d + "/a"));

  r = RemoveStaleTree(d, {"keep"});
  EXPECT_TRUE(r.changed);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(std::filesystem::exists(d + "/z"));
  EXPECT_TRUE(std::filesystem::exists(d + "/keep"));
  // Only the kept name is left, so another run has nothing to report.
  EXPECT_FALSE(RemoveStale(d, {"keep"}).changed);
}

TEST(Host, MemTotalMB) {
  testing::ScopedRoot root;
  // In the first row 2047996 / 1024 is just under 2000 and is cut to 1999. The others have a value
  // that is no number, no value at all, and no MemTotal line.
  struct {
    const char* meminfo;
    int64_t want;
  } cases[] = {
      {"MemTotal:        2047996 kB\nMemFree: 1 kB\n", 1999},
      {"MemFree: 5 kB\nMemTotal:       x kB\n", 0},
      {"MemTotal:\n", 0},
      {"", 0},
  };
  for (auto& c : cases) {
    testing::WriteFile(root.path() + "/proc/meminfo", c.meminfo);
    EXPECT_EQ(MemTotalMB(), c.want) << c.meminfo;
  }
  // Unlike the empty file above, a missing one already fails at opening.
  std::filesystem::remove(root.path() + "/proc/meminfo");
  EXPECT_EQ(MemTotalMB(), 0);
}

// Which branch runs depends on the user running the tests, so one run covers only one of them.
TEST(Host, RequireRoot) {
  base::Error err = RequireRoot();
  if (::geteuid() == 0) {
    EXPECT_FALSE(err);
  } else {
    EXPECT_EQ(err.Message(), "this command requires root");
  }
}

TEST(ParseMixed, PositionalWordsBeforeFlags) {
  // A tiny flag parser: "-f" and "--force"; "-f" takes a value.
  std::vector<std::string> seen;
  // It stops at the first word that does not begin with "-" and returns the rest. A flag behind a
  // positional word is therefore only seen when ParseMixed calls it again from there.
  FlagParser parse = [&](const std::vector<std::string>& w) -> base::Result<std::vector<std::string>> {
    size_t i = 0;
    for (; i < w.size() && w[i].starts_with("-"); ++i) {
      if (w[i] == "-f") {
        // The value is the next word, so the index moves on by one more; `at` throws when there is
        // none.
        seen.push_back("f=" + w.at(++i));
      } else if (w[i] == "--force") {
        seen.push_back("force");
      } else {
        return base::Fail(base::New("flag provided but not defined: " + w[i]));
      }
    }
    return std::vector<std::string>(w.begin() + static_cast<long>(i), w.end());
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(*ParseMixed(parse, {"add", "site1", "--force", "extra"}), (V{"add", "site1", "extra"}));
  // The parser above would reject "--" as an undefined flag, so this passes only if ParseMixed
  // deals with it itself and keeps "-x" as a plain word.
  EXPECT_EQ(*ParseMixed(parse, {"a", "--", "-x"}), (V{"a", "-x"}));
  EXPECT_EQ(*ParseMixed(parse, {"a", "-f", "v", "b"}), (V{"a", "b"}));
  EXPECT_EQ(*ParseMixed(parse, {"a", "b"}), (V{"a", "b"}));
  // Only the first and third calls contain flags, and `seen` holds them in the order of those
  // calls.
  EXPECT_EQ(seen, (V{"force", "f=v"}));
  // A single dash also begins with "-", so this parser takes it for a flag it does not know.
  EXPECT_EQ(ParseMixed(parse, {"a", "-", "b"}).error().Message(), "flag provided but not defined: -");
}

TEST(Account, UserIDs) {
  auto root = userIDs("root");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->uid, 0);
  EXPECT_EQ(root->gid, 0);
  // A name that looks like an option is just a name.
  auto dash = userIDs("-u");
  ASSERT_FALSE(dash);
  EXPECT_EQ(dash.error().Message(), "unix user -u not found: user: unknown user -u");
}

TEST(Account, PlaceInAccountSlice) {
  testing::ScopedRoot root;
  std::string slice = root.path() + "/sys/fs/cgroup/kelvra.slice/kelvra-alice.slice";
  EXPECT_FALSE(placeInAccountSlice(1234, "alice"));  // no slice: nothing happens
  EXPECT_FALSE(std::filesystem::exists(slice));
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/sys/fs/cgroup/unified"));

  std::filesystem::create_directories(slice);
  EXPECT_FALSE(placeInAccountSlice(1234, "alice"));
  EXPECT_EQ(testing::ReadFile(slice + "/kelvra-userbackup/cgroup.procs"), "1234");
  EXPECT_EQ(mode_of(slice + "/kelvra-userbackup"), 0755u);
  // The group exists by now, and a second process can still be put into it.
  placeInAccountSlice(99, "alice");
  EXPECT_EQ(testing::ReadFile(slice + "/kelvra-userbackup/cgroup.procs"), "99");

  // With ".." as the account the slice would be called "kelvra-...slice"; no such directory may
  // appear.
  placeInAccountSlice(1, "..");
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/sys/fs/cgroup/kelvra.slice/kelvra-...slice"));

  removeAccountSliceScope("alice");  // still holds a file: stays
  EXPECT_TRUE(std::filesystem::exists(slice + "/kelvra-userbackup"));
  // In a real cgroup file system this file goes away with its directory. Here it is an ordinary
  // file and has to be removed before the directory counts as empty.
  std::filesystem::remove(slice + "/kelvra-userbackup/cgroup.procs");
  removeAccountSliceScope("alice");
  EXPECT_FALSE(std::filesystem::exists(slice + "/kelvra-userbackup"));
}

// A hybrid host: the unified hierarchy beside the v1 controllers; the
// process goes into the account's group in each that holds the slice.
TEST(Account, PlaceInAccountSliceOnAHybridHost) {
  testing::ScopedRoot root;
  const std::string cg = root.path() + "/sys/fs/cgroup";
  for (const char* h : {"unified", "memory", "pids"})
    std::filesystem::create_directories(cg + "/" + h + "/kelvra.slice/kelvra-bob.slice");
  // The slice exists under cpuset too, yet the process is not to be placed there, as the check
  // further down shows.
  std::filesystem::create_directories(cg + "/cpuset/kelvra.slice/kelvra-bob.slice");
  EXPECT_FALSE(placeInAccountSlice(77, "bob"));
  for (const char* h : {"unified", "memory", "pids"})
    EXPECT_EQ(testing::ReadFile(cg + "/" + h + "/kelvra.slice/kelvra-bob.slice/kelvra-userbackup/cgroup.procs"), "77")
        << h;
  EXPECT_FALSE(std::filesystem::exists(cg + "/cpuset/kelvra.slice/kelvra-bob.slice/kelvra-userbackup"));
  // Only v1 groups: the limits hold, but no unified group tracks it, and
  // that is said.
  std::filesystem::remove_all(cg + "/unified");
  // The error does not mean that nothing was done: the last check finds the process in the memory
  // group all the same.
  base::Error v1 = placeInAccountSlice(78, "bob");
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1.Message(), "the slice kelvra-bob.slice has no group on the unified hierarchy");
  EXPECT_EQ(testing::ReadFile(cg + "/memory/kelvra.slice/kelvra-bob.slice/kelvra-userbackup/cgroup.procs"), "78");
}

}  // namespace
}  // namespace kelvra::sys

namespace kelvra::sys {
namespace {

// A directory named after accounts lists for root alone: made 0711, an
// existing one put right through its descriptor, a link in its place
// refused rather than followed.
TEST(EnsureListlessDir, MadeOrPutRightAndNeverThroughALink) {
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/a/cache";
  ASSERT_EQ(EnsureListlessDir(dir), nullptr);
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  // Loosened so that the next call has an existing directory to put right.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // Starting from -1 lets the check below tell a descriptor handed back from one never set.
  int fd = -1;
  ASSERT_EQ(EnsureListlessDir(dir, &fd), nullptr);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 0u);
  }

  const std::string other = tmp.path() + "/other";
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  const std::string link = tmp.path() + "/link";
  ASSERT_EQ(::symlink(other.c_str(), link.c_str()), 0);
  // An error alone would not show that the link was left unfollowed, so the mode of its target is
  // checked afterwards.
  EXPECT_NE(EnsureListlessDir(link), nullptr);
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the link's target is left as it was";
}

}  // namespace
}  // namespace kelvra::sys
