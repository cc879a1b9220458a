/*
 * Builds a small directory tree and checks what countTree reports for it: hard links count once,
 * while empty files and symlinks add nothing.
 */
#include "archive/tar.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testsupport/testsupport.hpp"

namespace kelvra::archive {
namespace {

namespace fs = std::filesystem;

TEST(CountTree, FilesLinksAndSkips) {
  testing::TempDir d, outside;
  testing::WriteFile(outside.path() + "/big", std::string(1000, 'x'));
  testing::WriteFile(d.path() + "/a", "12345");
  testing::WriteFile(d.path() + "/empty", "");
  testing::WriteFile(d.path() + "/sub/b", "123");
  testing::WriteFile(d.path() + "/cache/c", "1234567");
  ASSERT_EQ(::link((d.path() + "/a").c_str(), (d.path() + "/sub/a-again").c_str()), 0);
  fs::create_symlink(outside.path() + "/big", d.path() + "/link-to-file");
  fs::create_directory_symlink(outside.path(), d.path() + "/link-to-dir");

  auto all = countTree(d.path());
  ASSERT_TRUE(all);
  // Five bytes for a and its second link together, three for sub/b and seven for cache/c: three
  // files, 15 bytes.
  EXPECT_EQ(all->Files, 3);
  EXPECT_EQ(all->Bytes, 15);
  auto skipped = countTree(d.path(), [](std::string_view rel) { return rel == "cache"; });
  ASSERT_TRUE(skipped);
  // The test matches only "cache" itself, yet cache/c is gone too: skipping a directory prunes
  // what lies below it, leaving 5 + 3 bytes.
  EXPECT_EQ(skipped->Files, 2);
  EXPECT_EQ(skipped->Bytes, 8);

  auto viaLink = countTree(d.path() + "/link-to-dir");
  ASSERT_TRUE(viaLink);
  EXPECT_EQ(viaLink->Files, 0);
  // A missing root is an empty count, not an error.
  auto missing = countTree(d.path() + "/none");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Files, 0);
}

}  // namespace
}  // namespace kelvra::archive
