/*
 * Weighs a real tree holding a link, a hard link and a sparse file, and compares the sum with the
 * blocks lstat reports for each entry; then checks the size text at its rounding edges.
 */
#include "homedoor/weigh.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testsupport/testsupport.hpp"

namespace kelvra::homedoor {
namespace {

// Uses lstat, so for a link it gives the blocks of the link itself.
int64_t blocksOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<int64_t>(st.st_blocks) * 512;
}

// A mailbox beside a link into another home and a giant sparse file: the
// weight is what the mailbox's own entries hold on disk.
TEST(Weigh, CountsBlocksNeverAcrossALink) {
  testing::ScopedRoot root;
  const std::string home = root.path() + "/home/ali", bob = root.path() + "/home/bob";
  // One MiB, so counting it even once would break the upper bound checked below.
  testing::WriteFile(bob + "/imap/d/big", std::string(1 << 20, 'b'));
  testing::WriteFile(home + "/imap/d/box/cur/m1", std::string(8192, 'a'));
  const std::string box = home + "/imap/d/box";
  ASSERT_EQ(::symlink((bob + "/imap").c_str(), (box + "/bob").c_str()), 0);
  ASSERT_EQ(::link((box + "/cur/m1").c_str(), (box + "/cur/m1-again").c_str()), 0);
  const int fd = ::open((box + "/sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // The file grows to 100 GiB without a byte written, so its apparent size is huge while it holds
  // next to nothing on disk.
  ASSERT_TRUE(fd >= 0 && ::ftruncate(fd, int64_t(100) << 30) == 0);
  ::close(fd);
  ASSERT_EQ(::symlink((bob + "/imap").c_str(), (home + "/imap/linked").c_str()), 0);

  auto door = Door::Open(home);
  ASSERT_TRUE(door) << door.error().Message();
  auto w = Weigh(*door, "imap/d/box");
  ASSERT_TRUE(w) << w.error().Message();
  // m1-again is left out because it is the same inode as m1.
  const int64_t expect = blocksOf(box) + blocksOf(box + "/cur") + blocksOf(box + "/cur/m1") + blocksOf(box + "/bob") +
                         blocksOf(box + "/sparse");
  EXPECT_EQ(w->bytes, expect);
  EXPECT_LT(w->bytes, int64_t(1) << 20) << "neither bob's file nor the sparse file's apparent size counts";
  EXPECT_EQ(w->entries, 5) << "box, cur, m1 once, the link, the sparse file";
  EXPECT_FALSE(w->partial);

  auto through = Weigh(*door, "imap/linked/d");
  ASSERT_FALSE(through) << "a link on the way is refused, not followed";
  EXPECT_TRUE(base::Is(through.error(), ErrLink())) << through.error().Message();
  auto missing = Weigh(*door, "imap/none");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->entries, 0);
}

TEST(Weigh, DuText) {
  // The edges lie where rounding up changes the text: 6.7 MiB is 7025459.2 bytes, so 7025459 still
  // shows 6.7M and one byte more shows 6.8M. From 10 on there are no decimals, so 10 KiB and one
  // byte shows 11K.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0"},          {512, "512"},          {1024, "1.0K"},        {4096, "4.0K"},
      {4097, "4.1K"},    {10 * 1024, "10K"},    {10 * 1024 + 1, "11K"}, {1023 * 1024 + 1, "1.0M"},
      {7025459, "6.7M"}, {7025460, "6.8M"}, {int64_t(12) << 30, "12G"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(DuText(n), text) << n;
}

}  // namespace
}  // namespace kelvra::homedoor
