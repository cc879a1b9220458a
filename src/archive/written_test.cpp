// The record of the archives this node wrote, and what a restore from a
// file trusts: a recorded archive that only root can change.
#include "archive/written.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/paths.hpp"
#include "sys/digest.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::archive {
namespace {

using kelvra::testing::WriteFile;

TEST(WrittenArchives, OnlyARecordedFileOfRootsAloneIsTheNodesOwn) {
  kelvra::testing::ScopedRoot root;
  kelvra::testing::TempDir tmp;
  const std::string tar = tmp.path() + "/carl.tar";
  WriteFile(tar, "the archive the node wrote");
  ::chmod(tar.c_str(), 0600);
  auto digest = sys::fileSHA256(tar);
  ASSERT_TRUE(digest);
  auto judge = [&](const std::string& path, const std::string& account) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    const bool trusted = nodeWroteArchive(fd, account, path);
    ::close(fd);
    return trusted;
  };
  EXPECT_FALSE(judge(tar, "carl")) << "no record yet";
  ASSERT_FALSE(recordWrittenArchive(*digest, "carl"));
  EXPECT_TRUE(judge(tar, "carl"));
  EXPECT_FALSE(judge(tar, "dora")) << "recorded for another account";
  EXPECT_TRUE(std::filesystem::exists(paths::At(kWrittenDir) + "/" + *digest));

  // One byte changed is another archive; one its group or others may write,
  // or that is not root's, is one somebody else may change meanwhile.
  const std::string edited = tmp.path() + "/edited.tar";
  WriteFile(edited, "the archive the node wrotE");
  EXPECT_FALSE(judge(edited, "carl"));
  ::chmod(tar.c_str(), 0620);
  EXPECT_FALSE(judge(tar, "carl"));
  ::chmod(tar.c_str(), 0600);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(tar.c_str(), 1000, 1000), 0);
    EXPECT_FALSE(judge(tar, "carl"));
  }
  EXPECT_TRUE(recordWrittenArchive("not-a-digest", "carl"));
}

TEST(WrittenArchives, OnlyTheNewestRecordsAreKept) {
  kelvra::testing::ScopedRoot root;
  const std::string dir = paths::At(kWrittenDir);
  for (size_t i = 0; i <= kWrittenRecords + 2; i++) {
    std::string d(64, '0');
    const std::string n = std::to_string(i);
    d.replace(64 - n.size(), n.size(), n);
    ASSERT_FALSE(recordWrittenArchive(d, "carl"));
    // Each older than the next, as written one after the other.
    const struct timespec at[2] = {{static_cast<time_t>(1000 + i), 0}, {static_cast<time_t>(1000 + i), 0}};
    ::utimensat(AT_FDCWD, (dir + "/" + d).c_str(), at, 0);
  }
  size_t kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) kept += e.is_regular_file();
  EXPECT_LE(kept, kWrittenRecords + 1);
  EXPECT_FALSE(std::filesystem::exists(dir + "/" + std::string(64, '0'))) << "the oldest went";
}

}  // namespace
}  // namespace kelvra::archive
