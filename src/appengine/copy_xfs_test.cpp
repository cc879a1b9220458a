// The tree copy's block cloning (FICLONE) on a filesystem that shares
// extents: an XFS image made with mkfs.xfs and loop-mounted in a mount
// namespace of a child of its own (the loop device goes with the namespace).
// A cloned file has an inode of its own and the source's extents, marked
// shared by FIEMAP; a plain copy shares none; writing to the source leaves
// the clone as it was. Without root, loop devices or mkfs.xfs the case says
// which is missing and is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "appengine/copy.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::appengine {
namespace {

// The physical start of each extent of the file, and whether all are
// marked shared; empty when FIEMAP fails.
struct Extents {
  std::vector<uint64_t> physical;
  bool shared = true;
};
Extents extentsOf(const std::string& path) {
  Extents out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  constexpr unsigned kMax = 64;
  std::vector<char> buf(sizeof(fiemap) + kMax * sizeof(fiemap_extent));
  auto* fm = reinterpret_cast<fiemap*>(buf.data());
  fm->fm_length = FIEMAP_MAX_OFFSET;
  fm->fm_flags = FIEMAP_FLAG_SYNC;
  fm->fm_extent_count = kMax;
  if (::ioctl(fd, FS_IOC_FIEMAP, fm) == 0)
    for (unsigned i = 0; i < fm->fm_mapped_extents; i++) {
      out.physical.push_back(fm->fm_extents[i].fe_physical);
      out.shared = out.shared && (fm->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED);
    }
  ::close(fd);
  return out;
}

std::string missingForXFS() {
  if (::geteuid() != 0) return "this needs root to mount an image";
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "this machine gives no loop devices (/dev/loop-control)";
  if (std::system("command -v mkfs.xfs >/dev/null 2>&1") != 0) return "mkfs.xfs is not installed (xfsprogs)";
  return "";
}

TEST(AppCopyTreeDeathTest, ClonesOnXFSShareExtentsAndNoInode) {
  if (const std::string why = missingForXFS(); !why.empty())
    GTEST_SKIP() << "the block-cloning path is NOT tested here: " << why;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir tmp;
  const std::string img = tmp.path() + "/xfs.img", mnt = tmp.path() + "/mnt";
  EXPECT_EXIT(
      {
        auto fail = [](int code, const std::string& why) {
          std::fprintf(stderr, "%s\n", why.c_str());
          std::_Exit(code);
        };
        std::filesystem::create_directories(mnt);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
          fail(3, "no private mount namespace here");
        if (std::system(("truncate -s 320M " + img + " && mkfs.xfs -q -m reflink=1 " + img).c_str()) != 0)
          fail(4, "mkfs.xfs failed");
        if (std::system(("mount -o loop " + img + " " + mnt).c_str()) != 0) fail(5, "the image could not be mounted");
        std::string data(3 << 20, '\0');
        for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 2654435761u) >> 13);
        testing::WriteFile(mnt + "/site/wp-includes/big.php", data);
        testing::WriteFile(mnt + "/site/index.php", "<?php // index\n");
        if (!appCanClone(mnt)) fail(6, "the XFS image does not clone");
        auto mode = appCopyModeFor(mnt + "/site", mnt + "/points");
        if (!mode || !mode->clone) fail(7, "a restore point on XFS would not clone");
        const CopyResult cloned = appCopyTree(mnt + "/site", mnt + "/points/cloned", {}, mnt + "/site", true);
        const CopyResult copied = appCopyTree(mnt + "/site", mnt + "/points/copied", {}, mnt + "/site", false);
        if (cloned.err || copied.err || cloned.files != 2 || copied.files != 2) fail(8, "the copies failed");
        const std::string src = mnt + "/site/wp-includes/big.php";
        struct stat a{};
        struct stat b{};
        ::stat(src.c_str(), &a);
        ::stat((mnt + "/points/cloned/wp-includes/big.php").c_str(), &b);
        if (a.st_ino == b.st_ino || b.st_nlink != 1) fail(9, "the clone shares an inode with its source");
        const Extents from = extentsOf(src);
        const Extents clone = extentsOf(mnt + "/points/cloned/wp-includes/big.php");
        const Extents plain = extentsOf(mnt + "/points/copied/wp-includes/big.php");
        if (from.physical.empty() || clone.physical != from.physical || !clone.shared)
          fail(10, "the clone does not share the source's extents");
        if (plain.physical.empty() || plain.physical == from.physical || plain.shared)
          fail(11, "the plain copy shares extents, so the check above proves nothing");
        testing::WriteFile(src, std::string(data.size(), 'z'));
        std::string back(data.size(), '\0');
        const int fd = ::open((mnt + "/points/cloned/wp-includes/big.php").c_str(), O_RDONLY);
        if (fd < 0 || ::read(fd, back.data(), back.size()) != static_cast<ssize_t>(back.size()) || back != data)
          fail(12, "writing the source changed its clone");
        ::close(fd);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvra::appengine
