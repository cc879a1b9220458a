// The tree copy on this machine's own filesystem (no clones: plain copies):
// exclusions, links, entries that are no files, modes, owners and times, and
// that the copy shares no file with its source.
#include "appengine/copy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "base/fmt.hpp"
#include "opreg/failure.hpp"

#include "testsupport/deeptree.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::appengine {
namespace {

namespace fs = std::filesystem;

struct stat lst(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

TEST(AppCopyTree, CopiesWhatAnApplicationIsMadeOf) {
  testing::TempDir tmp;
  const std::string src = tmp.path() + "/site", dst = tmp.path() + "/copy/files";
  testing::WriteFile(src + "/index.php", "<?php echo 1;");
  testing::WriteFile(src + "/config.php", "secret");
  testing::WriteFile(src + "/cache/a.tmp", "a");
  testing::WriteFile(src + "/uploads/2024/pic.jpg", "jpg");
  testing::WriteFile(src + "/uploads/keep.txt", "k");
  ::chmod((src + "/index.php").c_str(), 06755);
  ::chmod((src + "/uploads").c_str(), 0751);
  ::chown((src + "/index.php").c_str(), 1234, 2345);
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, (src + "/config.php").c_str(), old, 0);
  fs::create_symlink("/etc/passwd", src + "/abs-link");
  fs::create_symlink("index.php", src + "/rel-link");
  ::mkfifo((src + "/pipe").c_str(), 0600);
  ::mknod((src + "/dev").c_str(), S_IFCHR | 0600, makedev(1, 3));
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{.sun_family = AF_UNIX};
  const std::string sockPath = src + "/sock";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  CopyResult c = appCopyTree(src, dst, {"cache", "uploads/2024/pic.jpg", "nothing/here"}, src, false);
  ::close(sock);
  ASSERT_FALSE(c.err) << c.err.Message();
  // index, config, keep.txt and the two links.
  EXPECT_EQ(c.files, 5);
  EXPECT_EQ(c.bytes, 13 + 6 + 1);
  EXPECT_FALSE(fs::exists(dst + "/cache"));
  EXPECT_TRUE(fs::is_directory(dst + "/uploads/2024"));
  EXPECT_FALSE(fs::exists(dst + "/uploads/2024/pic.jpg"));
  EXPECT_EQ(testing::ReadFile(dst + "/uploads/keep.txt"), "k");
  EXPECT_EQ(fs::read_symlink(dst + "/abs-link"), "/etc/passwd");
  EXPECT_EQ(fs::read_symlink(dst + "/rel-link"), "index.php");
  for (const char* skipped : {"/pipe", "/dev", "/sock"}) EXPECT_FALSE(fs::exists(fs::symlink_status(dst + skipped))) << skipped;
  EXPECT_EQ(lst(dst + "/index.php").st_mode & 07777, 0755u);  // set-id bits dropped
  EXPECT_EQ(lst(dst + "/index.php").st_uid, 1234u);
  EXPECT_EQ(lst(dst + "/index.php").st_gid, 2345u);
  EXPECT_EQ(lst(dst + "/uploads").st_mode & 07777, 0751u);
  EXPECT_EQ(lst(dst + "/config.php").st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(lst(tmp.path() + "/copy").st_mode & 07777, 0700u);

  // The copy is no hard link: rewriting the live file in place leaves it.
  EXPECT_NE(lst(dst + "/config.php").st_ino, lst(src + "/config.php").st_ino);
  {
    const int fd = ::open((src + "/config.php").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_EQ(::write(fd, "broken", 6), 6);
    ::close(fd);
  }
  EXPECT_EQ(testing::ReadFile(dst + "/config.php"), "secret");

  // A single file, and an excluded tree root.
  CopyResult one = appCopyTree(src + "/config.php", tmp.path() + "/one/deep/config.php", {}, src, false);
  ASSERT_FALSE(one.err);
  EXPECT_EQ(one.files, 1);
  EXPECT_EQ(testing::ReadFile(tmp.path() + "/one/deep/config.php"), "broken");
  CopyResult none = appCopyTree(src, tmp.path() + "/none", {"."}, src, false);
  ASSERT_FALSE(none.err);
  EXPECT_EQ(none.files, 0);
}

// A link planted where the walk expects a file or directory is copied as
// the link it is; the file it points to is never read.
// A file with holes is copied with them: a sparse file of 100 GB costs the
// copy its few blocks, its data lands where it was, and the space a copy
// asks for counts the blocks held, not the size.
TEST(AppCopyTree, ASparseFileKeepsItsHoles) {
  testing::TempDir tmp;
  const std::string src = tmp.path() + "/site", dst = tmp.path() + "/copy/files";
  testing::WriteFile(src + "/x", "");
  const int64_t size = int64_t(100) << 30;
  {
    const int fd = ::open((src + "/x").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ASSERT_EQ(::pwrite(fd, "data", 4, size - 4096), 4);
    ::close(fd);
  }
  auto need = appTreeSize(src);
  ASSERT_TRUE(need);
  EXPECT_LT(need->bytes, 1 << 20);
  CopyResult c = appCopyTree(src, dst, {}, src, false);
  ASSERT_FALSE(c.err) << c.err.Message();
  const struct stat st = lst(dst + "/x");
  EXPECT_EQ(st.st_size, size);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
  char buf[4] = {};
  const int fd = ::open((dst + "/x").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(::pread(fd, buf, 4, size - 4096), 4);
  ::close(fd);
  EXPECT_EQ(std::string(buf, 4), "data");
}

TEST(AppCopyTree, PlantedLinksAreNotFollowed) {
  testing::TempDir tmp;
  const std::string secret = tmp.path() + "/root-only";
  testing::WriteFile(secret, "root's secret");
  ::chmod(secret.c_str(), 0600);
  const std::string src = tmp.path() + "/site";
  testing::WriteFile(src + "/ok.txt", "ok");
  fs::create_symlink(secret, src + "/wp-config.php");
  fs::create_directory_symlink(tmp.path(), src + "/uploads");
  CopyResult c = appCopyTree(src, tmp.path() + "/copy", {}, src, false);
  ASSERT_FALSE(c.err);
  EXPECT_TRUE(fs::is_symlink(tmp.path() + "/copy/wp-config.php"));
  EXPECT_TRUE(fs::is_symlink(tmp.path() + "/copy/uploads"));
  EXPECT_EQ(c.bytes, 2);
  // The source itself a link: copied as a link.
  CopyResult l = appCopyTree(src + "/wp-config.php", tmp.path() + "/l", {}, src, false);
  ASSERT_FALSE(l.err);
  EXPECT_TRUE(fs::is_symlink(tmp.path() + "/l"));
}

// A chain of 3,000 directories (its path far past PATH_MAX) with a file at
// every hundredth level and one of 1 MiB at the bottom: weighed whole and
// copied whole under a descriptor limit far below its depth. Under a limit
// the walk itself cannot keep, the copy fails and says so instead of
// coming back cut.
TEST(AppCopyTree, ADeepTreeIsWeighedAndCopiedWholeOrNotAtAll) {
  testing::TempDir tmp;
  const std::string src = tmp.path() + "/site", dst = tmp.path() + "/copy";
  ASSERT_TRUE(testing::MakeChain(src, 3000, 100));
  const std::string big(1 << 20, 'b');
  ASSERT_TRUE(testing::WriteDeep(src, testing::ChainRel(3000), "big", big));
  ASSERT_GT(testing::ChainRel(3000, "big").size(), size_t(PATH_MAX));
  {
    testing::DescriptorLimit limit(48);
    ASSERT_TRUE(limit.ok());
    auto weight = appTreeSize(src);
    ASSERT_TRUE(weight) << weight.error().Message();
    EXPECT_EQ(weight->inodes, 3001 + 31 + 1);  // the directories, the files "f" and big
    EXPECT_GE(weight->bytes, 1 << 20);
    CopyResult c = appCopyTree(src, dst, {}, src, false);
    ASSERT_FALSE(c.err) << c.err.Message();
    EXPECT_EQ(c.files, 32);
    EXPECT_EQ(c.bytes, (1 << 20) + 1 + 9 * 3 + 21 * 4);  // "0", "100".."900", "1000".."3000"
  }
  EXPECT_EQ(testing::ReadDeep(dst, testing::ChainRel(3000, "big")), big);
  EXPECT_EQ(testing::ReadDeep(dst, testing::ChainRel(2900, "f")), "2900");
  EXPECT_EQ(testing::ReadDeep(dst, testing::ChainRel(1, "f")), "(missing)");

  // An excluded directory deep down leaves out all below it, nothing else.
  CopyResult cut = appCopyTree(src, tmp.path() + "/cut", {testing::ChainRel(2000)}, src, false);
  ASSERT_FALSE(cut.err) << cut.err.Message();
  EXPECT_EQ(cut.files, 20);
  EXPECT_EQ(testing::ReadDeep(tmp.path() + "/cut", testing::ChainRel(1900, "f")), "1900");
  EXPECT_EQ(testing::ReadDeep(tmp.path() + "/cut", testing::ChainRel(2000, "f")), "(missing)");

  // Too few descriptors for even the levels a walk holds: an error, never a
  // shorter copy.
  CopyResult starved;
  {
    testing::DescriptorLimit limit(12);
    ASSERT_TRUE(limit.ok());
    starved = appCopyTree(src, tmp.path() + "/starved", {}, src, false);
  }
  ASSERT_TRUE(starved.err);
  EXPECT_NE(starved.err.Message().find("open files"), std::string::npos) << starved.err.Message();
}

TEST(AppCopyMode, SpaceAndFilesystems) {
  testing::TempDir tmp;
  testing::WriteFile(tmp.path() + "/site/a", std::string(10000, 'a'));
  auto weight = appTreeSize(tmp.path() + "/site");
  ASSERT_TRUE(weight);
  EXPECT_GE(weight->bytes, 10000);  // the blocks it holds
  EXPECT_EQ(weight->inodes, 2);
  EXPECT_TRUE(*appSameFilesystem(tmp.path() + "/site", tmp.path()));
  EXPECT_FALSE(*appSameFilesystem("/proc", tmp.path()));
  EXPECT_FALSE(appSameFilesystem(tmp.path() + "/missing", tmp.path()));
  EXPECT_GT(*appFreeBytes(tmp.path()), 0);
  auto mode = appCopyModeFor(tmp.path() + "/site", tmp.path() + "/points");
  ASSERT_TRUE(mode) << mode.error().Message();
  EXPECT_EQ(mode->mode, "copy");
  EXPECT_EQ(mode->clone, appCanClone(tmp.path() + "/points"));
  EXPECT_EQ(lst(tmp.path() + "/points").st_mode & 07777, 0700u);
}

// Without clones (tmpfs cannot share extents) a copy needs the tree's size
// plus 512 MiB free, on the same filesystem too: exactly that is enough,
// one page less is refused. Runs in a child in a mount namespace of its own
// with a tmpfs over a temporary directory.
TEST(AppCopyModeDeathTest, CopyHeadroomAtItsEdge) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir tmp;
  const std::string mnt = tmp.path();
  EXPECT_EXIT(
      {
        auto fail = [](int code, const std::string& why) {
          std::fprintf(stderr, "%s\n", why.c_str());
          std::_Exit(code);
        };
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=600m") != 0)
          fail(3, "no private tmpfs here");
        testing::WriteFile(mnt + "/site/big", std::string(1 << 20, 'x'));
        fs::create_directories(mnt + "/points");
        const int64_t size = 1 << 20;
        auto fill = [&](int64_t bytes) {
          const int fd = ::open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          std::string chunk(1 << 20, 'f');
          for (int64_t left = bytes; left > 0;) {
            const auto n = static_cast<size_t>(std::min<int64_t>(left, chunk.size()));
            if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) fail(4, "filler");
            left -= static_cast<int64_t>(n);
          }
          ::close(fd);
        };
        const int64_t free0 = *appFreeBytes(mnt + "/points");
        fill(free0 - (size + kCopyHeadroom));
        if (*appFreeBytes(mnt + "/points") != size + kCopyHeadroom) fail(5, "the filler did not land on the edge");
        auto ok = appCopyModeFor(mnt + "/site", mnt + "/points");
        if (!ok || ok->clone || ok->mode != "copy") fail(6, ok ? "clone" : ok.error().Message());
        fill(free0 - (size + kCopyHeadroom) + 4096);
        auto refused = appCopyModeFor(mnt + "/site", mnt + "/points");
        if (refused) fail(7, "one page less was accepted");
        auto* f = base::As<opreg::Failure>(refused.error());
        const std::string want = base::Sprintf(
            "a restore point of this site needs about 1.0 MiB and %s has 513.0 MiB free (keeping 512.0 MiB of "
            "headroom)",
            mnt + "/points");
        if (!f || f->Code != "insufficient_space" || f->Message != want) fail(8, refused.error().Message());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The room is weighed by the walk the copy makes: a tree whose path runs
// past PATH_MAX counts its 64 MiB at the bottom (on a tmpfs of 600 MiB,
// 536 MiB are free, enough for the headroom alone and not for the tree
// too); and inodes count beside bytes: on a tmpfs of 50,000 inodes (and bytes enough) ten
// empty files fit, 20,000 do not, for all the blocks they lack. Each in a
// child in a mount namespace of its own.
TEST(AppCopyModeDeathTest, ADeepTreeAndManyEmptyFilesAreWeighed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir tmp;
  const std::string mnt = tmp.path();
  auto inChild = [&](const char* options, const std::function<void()>& body) {
    EXPECT_EXIT(
        {
          if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
              ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, options) != 0) {
            std::fprintf(stderr, "no private tmpfs here\n");
            std::_Exit(3);
          }
          body();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  };
  auto fail = [](int code, const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(code);
  };
  inChild("size=600m", [&] {
    if (!testing::MakeChain(mnt + "/site", 3000, 0)) fail(4, "chain");
    if (!testing::WriteDeep(mnt + "/site", testing::ChainRel(3000), "big", std::string(64 << 20, 'b'))) fail(5, "big");
    auto refused = appCopyModeFor(mnt + "/site", mnt + "/points");
    if (refused) fail(6, "a tree of 64 MiB was weighed at less");
    auto* f = base::As<opreg::Failure>(refused.error());
    const std::string want = "a restore point of this site needs about 64.0 MiB and " + mnt + "/points has ";
    if (!f || f->Code != "insufficient_space" || !f->Message.starts_with(want)) fail(7, refused.error().Message());
  });
  inChild("size=600m,nr_inodes=50000", [&] {
    auto many = [&](const std::string& dir, int n) {
      ::mkdir(dir.c_str(), 0755);
      for (int i = 0; i < n; i++) {
        const int fd = ::open((dir + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) fail(4, "create");
        ::close(fd);
      }
    };
    many(mnt + "/few", 10);
    auto ok = appCopyModeFor(mnt + "/few", mnt + "/points");
    if (!ok) fail(5, ok.error().Message());
    many(mnt + "/many", 20000);
    auto refused = appCopyModeFor(mnt + "/many", mnt + "/points");
    if (refused) fail(6, "20,000 files were let in beside the headroom");
    auto* f = base::As<opreg::Failure>(refused.error());
    const std::string want = "a restore point of this site makes 20001 files and directories and " + mnt +
                             "/points has inodes for ";
    if (!f || f->Code != "insufficient_space" || !f->Message.starts_with(want) ||
        !f->Message.ends_with(" more (keeping 32768 of headroom)"))
      fail(7, refused.error().Message());
  });
}

}  // namespace
}  // namespace kelvra::appengine

namespace kelvra::appengine {
namespace {

TEST(AppChownTree, GivesTheTreeAwayWithoutFollowingALink) {
  kelvra::testing::TempDir dir;
  const std::string tree = dir.path() + "/tree", outside = dir.path() + "/outside";
  kelvra::testing::WriteFile(tree + "/a/b/file.php", "x");
  kelvra::testing::WriteFile(outside + "/keep.txt", "x");
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/keep.txt").c_str(), (tree + "/filelink").c_str()), 0);
  AppFd fd(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  EXPECT_FALSE(appChownTreeAt(fd.get(), 4321, 4322));
  auto owner = [](const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return base::Sprintf("%d:%d", st.st_uid, st.st_gid);
  };
  for (const char* p : {"", "/a", "/a/b", "/a/b/file.php", "/a/link", "/filelink"})
    EXPECT_EQ(owner(tree + p), "4321:4322") << p;
  EXPECT_EQ(owner(outside), "0:0");
  EXPECT_EQ(owner(outside + "/keep.txt"), "0:0");
}

}  // namespace
}  // namespace kelvra::appengine
