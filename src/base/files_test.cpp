#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/oserror.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::base {
namespace {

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
