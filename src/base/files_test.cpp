#include "base/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/shared_dirs.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::base {
namespace {

// Whichever subsystem makes the node's shared directories first, they get
// the node's mode, whatever its own mode and the umask; below them and
// elsewhere the maker's mode holds.
TEST(MkdirAll, SharedDirectoriesTakeTheNodesMode) {
  testing::ScopedRoot root;
  auto modeOf = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  mode_t old = ::umask(0077);
  EXPECT_FALSE(MkdirAll(paths::VarLib() + "/live-migrations/lm-1", 0700));
  EXPECT_FALSE(MkdirAll(paths::Run() + "/", 0700));
  EXPECT_FALSE(MkdirAll(paths::At("/srv/kelvra/x"), 0700));
  ::umask(old);
  struct Case {
    std::string path;
    unsigned mode;
  } cases[] = {
      {paths::VarLib(), 0755},
      {paths::VarLib() + "/live-migrations", 0700},
      {paths::VarLib() + "/live-migrations/lm-1", 0700},
      {paths::Run(), 0755},
      {paths::At("/srv/kelvra"), 0700},
      {paths::At("/var/lib"), 0700},
  };
  for (const Case& c : cases) EXPECT_EQ(modeOf(c.path), c.mode) << c.path;
  EXPECT_EQ(paths::SharedDirMode(paths::VarLib() + "/tasks"), 0u);
}

// A shared directory an earlier version left with another mode gets the
// node's again; nothing else changes: not a missing one, not a link in its
// place, not one owned by another user, not what lies below.
TEST(RepairSharedDirs, PutsTheNodesModeBack) {
  auto modeOf = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // at /var/lib/kelvra
    unsigned want;                                 // its mode after
    unsigned below = 0700;                         // tasks/'s mode after
  } cases[] = {
      {"left 0700", [](const std::string& d) { ::mkdir(d.c_str(), 0700); }, 0755},
      {"left 0750", [](const std::string& d) { ::mkdir(d.c_str(), 0750); }, 0755},
      {"world-writable", [](const std::string& d) { ::mkdir(d.c_str(), 0); ::chmod(d.c_str(), 01777); }, 0755},
      {"already 0755", [](const std::string& d) { ::mkdir(d.c_str(), 0755); }, 0755},
      {"another owner",
       [](const std::string& d) {
         ::mkdir(d.c_str(), 0700);
         ASSERT_EQ(::chown(d.c_str(), 1234, 0), 0);
       },
       0700},
      {"missing", [](const std::string&) {}, 0, 0},
  };
  for (const Case& c : cases) {
    testing::ScopedRoot root;
    ASSERT_FALSE(MkdirAll(paths::At("/var/lib"), 0755));
    c.make(paths::VarLib());
    if (c.below) { ASSERT_EQ(::mkdir((paths::VarLib() + "/tasks").c_str(), 0700), 0) << c.name; }
    EXPECT_FALSE(paths::RepairSharedDirs()) << c.name;
    EXPECT_EQ(modeOf(paths::VarLib()), c.want) << c.name;
    EXPECT_EQ(modeOf(paths::VarLib() + "/tasks"), c.below) << c.name;
    EXPECT_EQ(modeOf(paths::Run()), 0u) << c.name << ": nothing is made";
  }
  // A link in its place: neither it nor what it points at changes.
  testing::ScopedRoot root;
  ASSERT_FALSE(MkdirAll(paths::At("/elsewhere"), 0700));
  ::chmod(paths::At("/elsewhere").c_str(), 0700);
  ASSERT_FALSE(MkdirAll(paths::At("/run"), 0755));
  ASSERT_EQ(::symlink(paths::At("/elsewhere").c_str(), paths::Run().c_str()), 0);
  EXPECT_FALSE(paths::RepairSharedDirs());
  EXPECT_EQ(modeOf(paths::At("/elsewhere")), 0700u);
}

TEST(WriteFileAtomic, FinalModeWhateverTheUmaskAndNothingLeftBehind) {
  testing::TempDir tmp;
  std::string path = tmp.path() + "/ca.key";
  mode_t old = ::umask(0077);
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0644));
  ::umask(0);
  ASSERT_TRUE(WriteFileAtomic(path, "two", 0600));  // replaces, and tightens
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::ReadFile(path), "two");
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(tmp.path())) entries += e.exists();
  EXPECT_EQ(entries, 1);

  // A stale fixed temporary from a crash does not block the store.
  testing::WriteFile(path + ".tmp", "stale");
  ASSERT_TRUE(WriteFileAtomic(path, "three", 0600, {.temp_name = "ca.key.tmp"}));
  EXPECT_EQ(testing::ReadFile(path), "three");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  auto missing = ReadFile(tmp.path() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));
  auto nodir = WriteFileAtomic(tmp.path() + "/no/dir/file", "x", 0600);
  ASSERT_FALSE(nodir);
  // Asked to, it makes the missing parents first.
  ASSERT_TRUE(WriteFileAtomic(tmp.path() + "/no/dir/file", "x", 0600, {.dir_mode = 0750}));
  EXPECT_EQ(testing::ReadFile(tmp.path() + "/no/dir/file"), "x");
}


// A text of n bytes that differs at every place a misplaced piece would land.
std::string Pattern(size_t n) {
  std::string text(n, '\0');
  for (size_t i = 0; i < n; i++) text[i] = static_cast<char>('a' + (i * 7 + i / 613) % 26);
  return text;
}

// Whatever its size, a file reads whole: within the buffer on the stack, at
// its edge, and beyond it, where the file is sized once and read into place.
TEST(ReadFile, ReadsEveryFileWhole) {
  testing::TempDir tmp;
  for (size_t size : {size_t{0}, size_t{1}, size_t{16383}, size_t{16384}, size_t{16385}, size_t{32768},
                      size_t{(3 << 20) + 7}}) {
    const std::string text = Pattern(size), path = tmp.path() + "/f" + std::to_string(size);
    testing::WriteFile(path, text);
    auto got = ReadFile(path);
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(got->size(), size);
    EXPECT_TRUE(*got == text) << size;
  }
  // A directory opens but does not read: the read's error, with the path.
  auto dir = ReadFile(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "read " + tmp.path() + ": is a directory");
}

// A file that gives no size (st_size 0: a pipe, a /proc file) and arrives in
// pieces reads to its end, past every room made for it.
TEST(ReadFile, ReadsAFileWithoutASizeToItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string text = Pattern(200'000);
  std::thread writer([&] {
    for (size_t at = 0; at < text.size();) {
      ssize_t n = ::write(fds[1], text.data() + at, std::min<size_t>(5000, text.size() - at));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  auto got = ReadFile("/proc/self/fd/" + std::to_string(fds[0]));
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), text.size());
  EXPECT_TRUE(*got == text);

  // The kernel's own: more than the buffer holds, to the last line.
  auto maps = ReadFile("/proc/self/smaps");
  ASSERT_TRUE(maps);
  EXPECT_GT(maps->size(), 16384u);
  EXPECT_EQ(maps->back(), '\n');
  EXPECT_NE(maps->rfind("VmFlags:"), std::string::npos);
}

TEST(WriteFileAtomic, KeepOwnerCarriesAnExistingFilesModeAndOwner) {
  testing::TempDir tmp;
  std::string path = tmp.path() + "/fullchain.pem";
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0644, {.keep_owner = true}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "a new file takes the mode given";
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  if (::geteuid() == 0) { ASSERT_EQ(::chown(path.c_str(), 1234, 4321), 0); }
  ASSERT_TRUE(WriteFileAtomic(path, "renewed", 0644, {.keep_owner = true}));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
  EXPECT_EQ(testing::ReadFile(path), "renewed");
}

}  // namespace
}  // namespace kelvra::base
