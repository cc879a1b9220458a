#include "archive/tar.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_testing.hpp"
#include "archive/extract.hpp"
#include "archive/writer.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::archive {
namespace {

using kelvra::testing::ReadFile;
using kelvra::testing::TempDir;
using kelvra::testing::WriteFile;

constexpr time_t kMtime = 1700000000;

void touch(const std::string& path, time_t at = kMtime) {
  struct timespec ts[2] = {{at, 0}, {at, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// One line per entry as Python's tarfile reads it: name, type, mode, ids,
// names, time, size and link target.
std::string pythonListing(const std::string& tar) {
  return run({"python3", "-c",
              "import sys, tarfile\n"
              "for m in tarfile.open(sys.argv[1]):\n"
              "  t = {tarfile.DIRTYPE: 'dir', tarfile.REGTYPE: 'file', tarfile.SYMTYPE: 'sym', "
              "tarfile.LNKTYPE: 'hard'}.get(m.type, repr(m.type))\n"
              "  print(m.name, t, oct(m.mode), m.uid, m.gid, bool(m.uname), m.mtime, m.size, m.linkname)\n",
              tar});
}

// A home as an account leaves it, with every kind of entry the format
// speaks of (and some it leaves out).
struct fixtureHome {
  TempDir tmp;
  std::string home = tmp.path() + "/home/alice";
  std::string outside = tmp.path() + "/elsewhere";
  fixtureHome() {
    WriteFile(outside + "/secret", "not the account's");
    WriteFile(home + "/a-first", "12345");
    ::link((home + "/a-first").c_str(), (home + "/b-second").c_str());
    WriteFile(home + "/empty", "");
    WriteFile(home + "/setuid", "x");
    ::chmod((home + "/setuid").c_str(), 04755);
    ::symlink(outside.c_str(), (home + "/to-outside").c_str());
    ::mkfifo((home + "/fifo").c_str(), 0600);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string sock = home + "/sock";
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
    if (sock.size() < sizeof sa.sun_path) ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::close(s);
    WriteFile(home + "/imap/a.example/me/cur/1", "mail");
    WriteFile(home + "/imapx/kept", "k");
    WriteFile(home + "/deep/imap/kept", "k");
    WriteFile(home + "/" + std::string(120, 'n'), "long");
    for (const char* p : {"/a-first", "/empty", "/setuid", "/imapx/kept", "/deep/imap/kept", "/imapx", "/deep/imap",
                          "/deep", "/imap/a.example/me/cur/1", "/imap/a.example/me/cur", "/imap/a.example/me",
                          "/imap/a.example", "/imap", "/to-outside"})
      touch(home + p);
    touch(home + "/" + std::string(120, 'n'));
    touch(home);
  }
};

TEST(TarBuilder, WritesTheHomeAndMailTreesAsStandardReadersSeeThem) {
  fixtureHome f;
  const std::string tar = f.tmp.path() + "/out.tar";
  const int fd = ::open(tar.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto t = tarBuilder::Open(fd);
  ASSERT_TRUE(t) << t.error().Message();
  auto home = (*t)->addTree("home", f.home, skipImap);
  ASSERT_TRUE(home) << home.error().Message();
  auto mail = (*t)->addTree("mail", f.home + "/imap");
  ASSERT_TRUE(mail) << mail.error().Message();
  ASSERT_FALSE((*t)->addBytes("meta.json", 0644, "{}\n"));
  ASSERT_FALSE((*t)->Close());
  ::close(fd);

  EXPECT_EQ(home->Files, 5);  // a-first, deep/imap/kept, imapx/kept, the long name, setuid; the link not again
  EXPECT_EQ(home->Bytes, 5 + 1 + 1 + 4 + 1);
  EXPECT_EQ(mail->Files, 1);
  EXPECT_EQ(mail->Bytes, 4);

  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  auto line = [&](const std::string& name, const std::string& type, const std::string& mode, int64_t size,
                  const std::string& link = "", time_t mtime = kMtime, bool generated = false) {
    return name + " " + type + " " + mode + " " + std::to_string(generated ? 0 : uid) + " " +
           std::to_string(generated ? 0 : gid) + " " + (generated ? "False" : "True") + " " +
           std::to_string(mtime) + " " + std::to_string(size) + " " + link + "\n";
  };
  const std::string longName = "home/" + std::string(120, 'n');
  std::string listing = pythonListing(tar);
  // meta.json's time is the time of writing; check it apart.
  const size_t meta = listing.find("meta.json file");
  ASSERT_NE(meta, std::string::npos) << listing;
  const std::string metaLine = listing.substr(meta);
  listing.erase(meta);
  EXPECT_TRUE(metaLine.starts_with("meta.json file 0o644 0 0 False ")) << metaLine;
  EXPECT_EQ(listing, line("home", "dir", "0o755", 0) +  // tarfile drops the trailing slash
                         line("home/a-first", "file", "0o644", 5) +
                         line("home/b-second", "hard", "0o644", 0, "home/a-first") +
                         line("home/deep", "dir", "0o755", 0) + line("home/deep/imap", "dir", "0o755", 0) +
                         line("home/deep/imap/kept", "file", "0o644", 1) + line("home/empty", "file", "0o644", 0) +
                         line("home/imapx", "dir", "0o755", 0) + line("home/imapx/kept", "file", "0o644", 1) +
                         line(longName, "file", "0o644", 4) + line("home/setuid", "file", "0o4755", 1) +
                         line("home/to-outside", "sym", "0o777", 0, f.outside) + line("mail", "dir", "0o755", 0) +
                         line("mail/a.example", "dir", "0o755", 0) + line("mail/a.example/me", "dir", "0o755", 0) +
                         line("mail/a.example/me/cur", "dir", "0o755", 0) +
                         line("mail/a.example/me/cur/1", "file", "0o644", 4));

  // GNU tar and bsdtar read the same entries; the archive ends cleanly.
  const std::string names = run({"tar", "-tf", tar});
  EXPECT_EQ(names.substr(0, 6), "home/\n");
  EXPECT_NE(names.find("home/b-second\n"), std::string::npos);
  EXPECT_NE(names.find(longName + "\n"), std::string::npos);
  EXPECT_EQ(run({"bsdtar", "-tf", tar}), names);
  const std::string verbose = run({"tar", "-tvf", tar});
  EXPECT_NE(verbose.find("home/b-second link to home/a-first"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("-rwsr-xr-x"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("secret"), std::string::npos) << "the link's directory is not read";
  EXPECT_EQ(verbose.find("fifo"), std::string::npos);
  EXPECT_EQ(verbose.find("sock"), std::string::npos);

  // The counting walk agrees with what was written.
  auto counted = countTree(f.home, skipImap);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->Files, home->Files);
  EXPECT_EQ(counted->Bytes, home->Bytes);
}

// A sparse file takes the blocks it holds, not its size: written as a pax
// sparse entry, weighed by its blocks, read back by GNU tar and by our own
// extraction with its data where it was and its holes still holes.
TEST(TarBuilder, ASparseFileTakesOnlyTheDataItHolds) {
  TempDir d;
  const std::string file = d.path() + "/home/x";
  WriteFile(file, "");
  const int64_t size = int64_t(100) << 30;
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ASSERT_EQ(::pwrite(fd, "middle", 6, size / 2), 6);
    ::close(fd);
  }
  WriteFile(d.path() + "/home/hole-only", "");
  ASSERT_EQ(::truncate((d.path() + "/home/hole-only").c_str(), size), 0);
  WriteFile(d.path() + "/home/plain", "plain");
  auto counted = countTree(d.path() + "/home");
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->Bytes, 2 * size + 5) << "the manifest's figure stays the apparent size";
  EXPECT_LT(counted->Weight, 64 << 10) << "weighed by the blocks held";

  const std::string tar = d.path() + "/out.tar";
  const int fd = ::open(tar.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto t = tarBuilder::Open(fd);
  ASSERT_TRUE(t);
  const auto start = std::chrono::steady_clock::now();
  auto got = (*t)->addTree("home", d.path() + "/home");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_FALSE((*t)->Close());
  ::close(fd);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  struct stat st{};
  ASSERT_EQ(::stat(tar.c_str(), &st), 0);
  EXPECT_LT(st.st_size, 64 << 10);
  EXPECT_LE(st.st_size, counted->Weight + kTarRecord) << "the weight covers what was written";

  for (const bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "our extraction" : "GNU tar");
    const std::string out = d.path() + (ours ? "/ours" : "/gnu");
    if (ours) {
      ASSERT_FALSE(extractSelected(tar, out));
    } else {
      std::filesystem::create_directories(out);
      run({"tar", "-xSf", tar, "-C", out});
    }
    for (const char* name : {"/home/x", "/home/hole-only"}) {
      ASSERT_EQ(::stat((out + name).c_str(), &st), 0);
      EXPECT_EQ(st.st_size, size) << name;
      EXPECT_LT(st.st_blocks * 512, 1 << 20) << name << " unpacks with its holes";
    }
    const int in = ::open((out + "/home/x").c_str(), O_RDONLY | O_CLOEXEC);
    char buf[8] = {};
    EXPECT_EQ(::pread(in, buf, 8, size / 2 - 1), 8);
    ::close(in);
    EXPECT_EQ(std::string(buf, 8), std::string("\0middle\0", 8));
    EXPECT_EQ(ReadFile(out + "/home/plain"), "plain");
  }
}

// A chain deeper than an archive can name is archived down to the bound and
// noted as left out below it: no error, no descriptor per level, and
// headers in proportion to the entries written, not to depth squared.
TEST(TarBuilder, ADeepChainIsArchivedToTheBoundAndSaysWhatItLeftOut) {
  TempDir d;
  const std::string root = d.path() + "/home";
  std::filesystem::create_directories(root);
  const int depth = 2000;
  {
    int cur = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth; i++) {
      ASSERT_EQ(::mkdirat(cur, "d", 0755), 0);
      const int next = ::openat(cur, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(cur);
      cur = next;
    }
    ::close(cur);
  }
  const std::string tar = d.path() + "/out.tar";
  const int fd = ::open(tar.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto t = tarBuilder::Open(fd);
  ASSERT_TRUE(t);
  auto got = (*t)->addTree("home", root);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_FALSE((*t)->Close());
  ::close(fd);
  EXPECT_EQ(got->LeftOutCount, 1) << "one subtree, below the bound";
  ASSERT_EQ(got->LeftOut.size(), 1u);
  EXPECT_NE(got->LeftOut[0].find("its path is longer than 3072 bytes"), std::string::npos) << got->LeftOut[0];
  const std::vector<std::string> notes = got->partialNotes("/home/alice");
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0], "the archive of /home/alice is partial: 1 entry left out");
  const std::string names = run({"tar", "-tf", tar});
  const int64_t entries = std::count(names.begin(), names.end(), '\n');
  EXPECT_EQ(entries, 1 + int64_t(kMaxTreePath / 2)) << "home/, then every level whose path (d/d/...) fits";
  struct stat st{};
  ASSERT_EQ(::stat(tar.c_str(), &st), 0);
  EXPECT_LT(st.st_size, entries * 6 * 1024) << "at most a few blocks an entry";
  auto counted = countTree(root);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->LeftOutCount, 1);
  EXPECT_GE(counted->Weight + kTarRecord, st.st_size);
}

// A file that shrinks between its header and its copy is padded with zeros;
// one that grows is cut at the header's size; the archive stays readable.
TEST(TarBuilder, CopiesExactlyTheHeadersSize) {
  TempDir d;
  WriteFile(d.path() + "/t/grows", "0123456789");
  WriteFile(d.path() + "/t/shrinks", "0123456789");
  const std::string tar = d.path() + "/out.tar";
  const int fd = ::open(tar.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto t = tarBuilder::Open(fd);
  ASSERT_TRUE(t);
  (*t)->afterHeader = [&](const std::string& entry) {
    if (entry == "x/grows") WriteFile(d.path() + "/t/grows", "0123456789 and then some");
    if (entry == "x/shrinks") ::truncate((d.path() + "/t/shrinks").c_str(), 3);
  };
  auto got = (*t)->addTree("x", d.path() + "/t");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_FALSE((*t)->Close());
  ::close(fd);
  EXPECT_EQ(got->Bytes, 20);
  run({"tar", "-xf", tar, "-C", d.path()});
  EXPECT_EQ(ReadFile(d.path() + "/x/grows"), "0123456789");
  EXPECT_EQ(ReadFile(d.path() + "/x/shrinks"), std::string("012") + std::string(7, '\0'));
}

// A root that is a link is that one link; a missing root is nothing; a
// link planted on the way to a root below a trusted directory is refused,
// not followed.
TEST(TarBuilder, RootsThatAreLinksOrMissingOrBehindALink) {
  TempDir d;
  WriteFile(d.path() + "/other/public_html/secret", "bob's");
  WriteFile(d.path() + "/alice/real/public_html/index", "alice's");
  ::symlink((d.path() + "/other").c_str(), (d.path() + "/alice/domains").c_str());
  const std::string tar = d.path() + "/out.tar";
  const int fd = ::open(tar.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto t = tarBuilder::Open(fd);
  ASSERT_TRUE(t);
  auto viaLink = (*t)->addTree("mail", d.path() + "/alice/domains");
  ASSERT_TRUE(viaLink);
  EXPECT_EQ(viaLink->Files, 0);
  auto missing = (*t)->addTree("none", d.path() + "/alice/none");
  ASSERT_TRUE(missing);
  auto planted = (*t)->addTree("home/domains/x/public_html", d.path() + "/alice/domains/public_html", nullptr,
                               d.path() + "/alice");
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().Message(),
            d.path() + "/alice/domains: is a symbolic link; refusing to follow it out of the home directory");
  auto fine = (*t)->addTree("home/real/public_html", d.path() + "/alice/real/public_html", nullptr,
                            d.path() + "/alice");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->Files, 1);
  ASSERT_FALSE((*t)->Close());
  ::close(fd);
  EXPECT_EQ(run({"tar", "-tf", tar}), "mail\nhome/real/public_html/\nhome/real/public_html/index\n");
  EXPECT_EQ(ReadFile(tar).find("bob's"), std::string::npos);
}

// A directory swapped for a link while the walk is inside the tree is left
// out: root never reads through it.
TEST(TarBuilder, ADirectorySwappedForALinkMidWalkIsLeftOut) {
  TempDir d;
  WriteFile(d.path() + "/victim/private", "bob's key");
  WriteFile(d.path() + "/home/a/1", "one");
  WriteFile(d.path() + "/home/b/2", "two");
  const std::string tar = d.path() + "/out.tar";
  const int fd = ::open(tar.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto t = tarBuilder::Open(fd);
  ASSERT_TRUE(t);
  // After "a/1" is written, "b" is swapped for a link to the victim; the
  // walk has not examined it yet, so it meets a link and archives it as one.
  // Swapping after it was examined (before it is opened) is the race that
  // openat with O_NOFOLLOW closes; the unit below that is walkTree itself.
  (*t)->afterHeader = [&](const std::string& entry) {
    if (entry != "home/a/1") return;
    std::filesystem::remove_all(d.path() + "/home/b");
    ::symlink((d.path() + "/victim").c_str(), (d.path() + "/home/b").c_str());
  };
  auto got = (*t)->addTree("home", d.path() + "/home");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_FALSE((*t)->Close());
  ::close(fd);
  EXPECT_EQ(ReadFile(tar).find("bob's key"), std::string::npos);
  EXPECT_EQ(run({"tar", "-tf", tar}), "home/\nhome/a/\nhome/a/1\nhome/b\n");

  // Examined as a directory, then swapped before it is opened: gone.
  WriteFile(d.path() + "/race/c/3", "three");
  std::vector<std::string> seen;
  base::Error err = walkTree(d.path() + "/race", "", nullptr, [&](const treeNode& n) -> base::Result<bool> {
    seen.push_back(n.rel);
    return true;
  });
  ASSERT_FALSE(err);
  EXPECT_EQ(seen, (std::vector<std::string>{"", "c", "c/3"}));
  struct stat st{};
  ASSERT_EQ(::lstat((d.path() + "/race/c").c_str(), &st), 0);
  std::filesystem::remove_all(d.path() + "/race/c");
  ::symlink((d.path() + "/victim").c_str(), (d.path() + "/race/c").c_str());
  const int dir = ::open((d.path() + "/race").c_str(), O_RDONLY | O_DIRECTORY);
  treeNode stale{.rel = "c", .st = st, .dirfd = dir, .name = "c"};
  auto opened = openExamined(stale);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, -1) << "a link where a file was examined is not opened";
  ::close(dir);
}

}  // namespace
}  // namespace kelvra::archive
