/*
 * Packs small archives, most of them in memory and some full of names and links that try to climb
 * out, writes them through a Stage into a temporary directory and checks with lstat what landed on
 * disk. Members go through tarOf, at times compress, then stageTar, which opens the stream, walks
 * the tar and hands each member to writeStagedMember. The Staging fixture keeps a sentinel
 * directory beside the stage and checks after each of its tests that it is still empty. The last
 * tests cover path joining and link checks as plain functions, free space, and the guard's stop
 * inside a small tmpfs.
 */
#include "foreign/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "archive/safepath.hpp"
#include "foreign/fixture_testing.hpp"
#include "opreg/failure.hpp"
#include "sys/run.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::foreign {
namespace {

using testing::compress;
using testing::StringReader;
using testing::dir;
using testing::file;
using testing::hardlink;
using testing::Member;
using testing::symlink;
using testing::tarOf;


// Writes every member of the (possibly compressed) tar into the stage under
// its own name, as a reader does; the first error.
base::Error stageTar(Stage& stage, std::string data) {
  // The fixture passes no closers, as the bytes live in memory. The reader picks the decompressor
  // from the bytes, so one helper serves plain, gzip and zstd archives. The tar reader below
  // borrows **s, so s has to outlive it.
  auto s = openBackupReader(std::make_unique<StringReader>(std::move(data)), "fixture", {});
  if (!s) return s.error();
  auto tar = TarReader::open(**s);
  if (!tar) return tar.error();
  TarHeader h;
  for (;;) {
    // Next has three outcomes: an error, false at the end of the archive, or true with h filled in
    // and the tar reader standing at that member's body. The body is therefore passed on as **tar.
    auto more = (*tar)->Next(h);
    if (!more) return more.error();
    if (!*more) break;
    auto wrote = writeStagedMember(stage, h.name, h, **tar);
    if (!wrote) return wrote.error();
  }
  // Close is part of the result: with zstd input it reports how the child process ended, which
  // reading alone does not show. The early returns above leave closing to the stream's destructor.
  return (*s)->Close();
}

// The names come in readdir order, which is not sorted, so compare them as a set or test only for
// emptiness. A directory that cannot be opened gives an empty list too.
std::vector<std::string> entries(const std::string& path) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

// Looks at the name itself and does not follow a link there. A mode of 0 stands for "nothing at
// this path": whatever does exist has file type bits set, so the two cannot be confused.
struct stat lstatOf(const std::string& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

// A staging directory with a sentinel directory beside it that nothing
// written to the stage may reach.
class Staging : public ::testing::Test {
 protected:
  // limits_ is read here, before the test body runs. A test that changes it afterwards has to open
  // a second Stage, as SettingsAreBounded does.
  void SetUp() override {
    stagePath_ = tmp_.path() + "/stage";
    sentinel_ = tmp_.path() + "/outside";
    ASSERT_EQ(::mkdir(stagePath_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(sentinel_.c_str(), 0700), 0);
    auto s = Stage::open(stagePath_, limits_);
    ASSERT_TRUE(s) << s.error().Message();
    stage_ = std::move(*s);
  }
  // Runs while the members are still alive, so the sentinel is checked before tmp_ is destroyed.
  void TearDown() override { EXPECT_TRUE(entries(sentinel_).empty()) << "something reached the sentinel"; }
  std::string at(const std::string& rel) const { return stagePath_ + "/" + rel; }

  // Members are destroyed in reverse order: stage_ is declared last so that it lets go of its
  // descriptors before tmp_ goes.
  kelvra::testing::TempDir tmp_;
  GuardLimits limits_;
  std::string stagePath_, sentinel_;
  std::unique_ptr<Stage> stage_;
};

// Each case is one archive staged from scratch. In the chain case, a/x names "up/../../outside",
// which read as text from a/ is "outside" at the top of the stage. On disk a/up already leads to
// the stage root, so following the link would climb above it. Both links are accepted, and the
// refusal comes when a/x/pwned is written through one.
TEST_F(Staging, HostileMembers) {
  const struct {
    const char* what;
    std::vector<Member> members;
    const char* error;        // substring of the error that ends the stage; "" for none
    const char* file;         // a regular file that must exist afterwards, relative; "" for none
    const char* absent;       // a name that must not exist afterwards; "" for none
  } cases[] = {
      {"climbing name stays inside", {file("../outside/evil", "x")}, "", "outside/evil", ""},
      {"absolute name stays inside", {file("/abs/evil", "x")}, "", "abs/evil", ""},
      {"link to /etc is dropped and a member through it lands in a real directory",
       {symlink("etc", "/etc"), file("etc/kelvra-test", "x")}, "", "etc/kelvra-test", ""},
      {"climbing and empty link texts are dropped",
       {symlink("up", "../outside"), symlink("none", ""), file("after", "x")}, "", "after", "up"},
      {"member through an accepted link is refused",
       {dir("d"), symlink("l", "d"), file("l/x", "x")}, "would be written through the symlink", "", "d/x"},
      {"chain of accepted links that leaves the tree",
       {symlink("a/up", ".."), symlink("a/x", "up/../../outside"), file("a/x/pwned", "x")},
       "would be written through the symlink", "", ""},
      {"link then file of one name ends as the file",
       {dir("d"), symlink("same", "d"), file("same", "mine")}, "", "same", "d/same"},
      {"a link over an emptied cached directory is not written through",
       {dir("d"), dir("a/b"), file("a/f", "x"), symlink("a/b", "../d"), file("a/b/x", "x")},
       "would be written through the symlink", "a/f", "d/x"},
      {"hard links, devices and FIFOs give nothing",
       {file("real", "x"), hardlink("hard", "real"), {.name = "fifo", .type = Member::Type::Fifo},
        {.name = "null", .type = Member::Type::CharDev}},
       "", "real", "hard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kelvra::testing::TempDir dirs;
    // The sentinel is called "outside" on purpose: a member "../outside/evil" joined without
    // clamping would land right in it. With clamping it becomes outside/evil inside the stage,
    // which is the file the first case expects.
    const std::string stagePath = dirs.path() + "/stage", sentinel = dirs.path() + "/outside";
    ASSERT_EQ(::mkdir(stagePath.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(sentinel.c_str(), 0700), 0);
    auto stage = Stage::open(stagePath);
    ASSERT_TRUE(stage);
    const base::Error err = stageTar(**stage, tarOf(c.members));
    // The strings are never null, so testing the first character tells an expected value from "".
    // An error is matched by substring, since the full text holds the temporary path.
    if (*c.error) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    if (*c.file) {
      EXPECT_TRUE(S_ISREG(lstatOf(stagePath + "/" + c.file).st_mode)) << c.file;
    }
    // Checked even when the stage ended in an error: a refused write must not have created the
    // file at the link's destination, such as d/x.
    if (*c.absent) {
      EXPECT_EQ(lstatOf(stagePath + "/" + c.absent).st_mode, 0u) << c.absent;
    }
    EXPECT_TRUE(entries(sentinel).empty());
    // These two names occur only in the last case. For the others the check holds trivially, which
    // saves a column in the table.
    for (const char* name : {"fifo", "null"}) EXPECT_EQ(lstatOf(stagePath + "/" + name).st_mode, 0u);
  }
  // Two cases aim a link at a real place or a climbing one; this checks the real /etc after the
  // whole table has run.
  EXPECT_EQ(lstatOf("/etc/kelvra-test").st_mode, 0u);
}

// What the stage leaves out is said, member by member.
TEST_F(Staging, SaysWhichMembersWereLeftOut) {
  // Of the six members, "real" and the link "in" are staged and the other four are left out.
  // Leaving a member out is no error, so the walk reaches the end and stageTar returns nil.
  ASSERT_FALSE(stageTar(*stage_, tarOf({file("real", "x"), hardlink("hard", "real"),
                                        {.name = "fifo", .type = Member::Type::Fifo},
                                        {.name = "null", .type = Member::Type::CharDev}, symlink("up", "../outside"),
                                        symlink("in", "real")})));
  // The names are listed in archive order, each with its own reason, and the whole text is
  // compared, so a change of wording in the warning has to be made here as well.
  EXPECT_EQ(stage_->leftOut().warnings(),
            (std::vector<std::string>{"4 member(s) of the archive were left out: hard (a hard link), fifo (a FIFO), "
                                      "null (a device node), up (a symbolic link leading out of the tree it arrived "
                                      "in)"}));
  EXPECT_TRUE(S_ISLNK(lstatOf(at("in")).st_mode));
}

// A sparse member is staged as it came: its holes stay holes and its size
// stays its size, a member of holes only included. GNU tar writes the
// archive (pax sparse headers), as panels' own tar does.
TEST_F(Staging, SparseMembersKeepHolesAndSize) {
  const std::string src = tmp_.path() + "/src";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  constexpr int64_t kGiB = int64_t{1} << 30;
  const std::string data(4096, 'd');
  int fd = ::open((src + "/data").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Writing 4096 bytes at 512 MiB leaves a hole in front of them, and the ftruncate to 1 GiB adds
  // one behind. The file thus tests a hole on both sides of the data.
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), kGiB / 2), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(::ftruncate(fd, kGiB), 0);
  ::close(fd);
  fd = ::open((src + "/holes").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // A file that is nothing but a hole has no data stretch at all, so its size can come only from
  // the header.
  ASSERT_EQ(::ftruncate(fd, kGiB), 0);
  ::close(fd);
  const std::string tarPath = tmp_.path() + "/sparse.tar";
  sys::Captured made =
      sys::Output("tar", {"--sparse", "--format=pax", "-C", src, "-cf", tarPath, "data", "holes"});
  ASSERT_FALSE(made.err) << made.err.Message() << made.text;
  struct stat tst {};
  ASSERT_EQ(::stat(tarPath.c_str(), &tst), 0);
  // Two files of 1 GiB in an archive below 1 MiB prove that tar stored the holes as holes. Without
  // this the test could pass or fail for the wrong reason, and ReadFile below would load
  // gigabytes.
  ASSERT_LT(tst.st_size, 1 << 20) << "the fixture's archive is small";

  ASSERT_FALSE(stageTar(*stage_, kelvra::testing::ReadFile(tarPath)));
  for (const char* name : {"data", "holes"}) {
    SCOPED_TRACE(name);
    const struct stat st = lstatOf(at(name));
    ASSERT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, kGiB);
    // st_blocks counts units of 512 bytes. The 4096 data bytes need 8 of them, while a fully
    // written 1 GiB would need 2097152; the limit of 1 MiB is 2048, which leaves room for the file
    // system's own rounding.
    EXPECT_LT(int64_t{st.st_blocks} * 512, int64_t{1} << 20) << "the holes were written as bytes";
  }
  fd = ::open(at("data").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string back(data.size() + 1, '\0');
  // Reads 4097 bytes from one byte before the data. The first has to be the zero of the hole, so
  // data staged one byte too early would show as well as data staged too late.
  ASSERT_EQ(::pread(fd, back.data(), back.size(), kGiB / 2 - 1), static_cast<ssize_t>(back.size()));
  ::close(fd);
  EXPECT_EQ(back, std::string(1, '\0') + data);
}

TEST_F(Staging, ThroughLinkNamesMemberAndLink) {
  const base::Error err = stageTar(*stage_, tarOf({dir("d"), symlink("l", "d"), file("l/x", "x")}));
  ASSERT_TRUE(err);
  // The member is named as in the archive, but the link by its full path on disk.
  EXPECT_EQ(err.Message(), "archive entry \"l/x\" would be written through the symlink \"" + at("l") + "\"");
}

TEST_F(Staging, ModesTimesAndContent) {
  // The setuid bit has to be dropped while the other mode bits stay, so 04755 ends as 0755. A
  // header mode of 0 would leave a file its owner cannot read and is expected to end as 0644.
  Member setuid = file("bin/tool", "#!/bin/sh\n", 04755);
  Member zero = file("zero", "z", 0);
  zero.mtime = 1600000000;
  ASSERT_FALSE(stageTar(*stage_, tarOf({setuid, zero, symlink("bin/rel", "tool"), dir("deep/er")})));
  EXPECT_EQ(lstatOf(at("bin/tool")).st_mode & 07777, 0755u);
  EXPECT_EQ(lstatOf(at("zero")).st_mode & 07777, 0644u);
  EXPECT_EQ(lstatOf(at("zero")).st_mtime, 1600000000);
  EXPECT_EQ(lstatOf(at("deep/er")).st_mode & 07777, 0755u);
  // readlink adds no terminator; the zeroed buffer and the size less one leave a zero byte at the
  // end for the string comparison.
  char link[64] = {};
  ASSERT_GT(::readlink(at("bin/rel").c_str(), link, sizeof link - 1), 0);
  EXPECT_STREQ(link, "tool");
  EXPECT_EQ(kelvra::testing::ReadFile(at("bin/tool")), "#!/bin/sh\n");
}

TEST_F(Staging, TreeHelpersRefuseLinks) {
  ASSERT_EQ(::symlink(sentinel_.c_str(), at("l").c_str()), 0);  // as an accepted chain would leave it
  // Mind the two opposite senses below: a base::Error is true when there is a failure, so
  // EXPECT_TRUE(writeFile(...)) expects a refusal, while the Result of readFile is true on
  // success, so there EXPECT_FALSE expects one.
  ASSERT_FALSE(stage_->writeFile("cron/crontab", "* * * * * true\n", 0600));
  EXPECT_EQ(stage_->readFile("cron/crontab", 1 << 20).value_or("?"), "* * * * * true\n");
  EXPECT_EQ(lstatOf(at("cron/crontab")).st_mode & 07777, 0600u);
  EXPECT_TRUE(stage_->writeFile("l/x", "x"));
  EXPECT_FALSE(stage_->readFile("l", 100));
  EXPECT_FALSE(stage_->readFile("l/x", 100));
  // The refused rename must leave its source in place, because the rename to moved/crontab just
  // below uses the same file. That second one also has to make the directory "moved".
  EXPECT_TRUE(stage_->rename("cron/crontab", "l/crontab"));
  EXPECT_TRUE(stage_->remove("l/x"));
  ASSERT_FALSE(stage_->rename("cron/crontab", "moved/crontab"));
  EXPECT_TRUE(stage_->exists("moved/crontab"));
  EXPECT_FALSE(stage_->exists("cron/crontab"));
  ASSERT_FALSE(stage_->remove("l"));  // the link itself goes, not what it names
  EXPECT_FALSE(stage_->exists("l"));
  ASSERT_FALSE(stage_->remove("moved"));
  EXPECT_FALSE(stage_->exists("moved"));
  EXPECT_FALSE(stage_->remove("never/there"));
  // No file "big" was written in this test, so the error has to be about the missing file and not
  // about the limit of one byte.
  EXPECT_TRUE(stage_->readFile("big", 1).error().Message().find("no such file") != std::string::npos);
}

TEST_F(Staging, SettingsAreBounded) {
  limits_.settingsMember = 1000;
  limits_.settingsTotal = 1500;
  // A second stage on the same directory takes the lowered limits, since stage_ was opened with
  // the defaults. The first 800 bytes fit both limits, 5000 exceed the 1000 for one member, and a
  // further 800 would make 1600 against a total of 1500.
  auto stage = Stage::open(stagePath_, limits_);
  ASSERT_TRUE(stage);
  StringReader small(std::string(800, 'a'));
  EXPECT_TRUE(readSettingsMember(**stage, "user.conf", small));
  StringReader huge(std::string(5000, 'a'));
  auto tooBig = readSettingsMember(**stage, "backup/user.conf", huge);
  ASSERT_FALSE(tooBig);
  const auto* f = base::As<opreg::Failure>(tooBig.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "invalid_archive");
  EXPECT_EQ(f->Field, "file");
  // Start and end are compared apart because the size in the middle is left open.
  EXPECT_TRUE(f->Message.starts_with("backup/user.conf is "));
  EXPECT_TRUE(f->Message.ends_with(", far larger than any settings file a panel writes; refusing to read it"));
  StringReader more(std::string(800, 'b'));  // fine alone, over the backup's allowance together
  EXPECT_FALSE(readSettingsMember(**stage, "domain.conf", more));
  // Written through stage_ and read through the other stage, which works because both stand on one
  // directory. Here the limit is the argument of readFile, not one of the guard's.
  ASSERT_FALSE(stage_->writeFile("big", std::string(5000, 'x')));
  EXPECT_FALSE((*stage)->readFile("big", 1000));
}

TEST_F(Staging, NestedHomeIsExpandedAndRemoved) {
  const std::string inner = compress(tarOf({dir("./"), file("./domains/ex.com/public_html/index.html", "hi"),
                                            file("../../etc/x", "y")}),
                                     "zstd");
  StringReader body(inner);  // whatever its name says, the bytes decide
  auto nested = NestedArchive::copy(*stage_, body);
  ASSERT_TRUE(nested) << nested.error().Message();
  EXPECT_TRUE(stage_->exists(".nested-home.tar"));
  std::vector<std::string> log;
  opreg::Ctx ctx;
  ctx.Log = [&](const std::string& line) { log.push_back(line); };
  // Ownership of the nested archive moves into the call, so its temporary file is gone once the
  // call returns, whether it succeeded or not. Both outcomes are checked below.
  auto got = expandNestedHome(&ctx, std::move(*nested));
  ASSERT_TRUE(got) << got.error().Message();
  // Only regular files are counted: the "./" entry adds nothing, and "hi" and "y" make 2 files and
  // 3 bytes.
  EXPECT_EQ(got->files, 2);
  EXPECT_EQ(got->bytes, 3);
  EXPECT_EQ(kelvra::testing::ReadFile(at("home/domains/ex.com/public_html/index.html")), "hi");
  // The climb in "../../etc/x" is cut off at home/, not at the stage root, so the file must not
  // appear as etc/x beside home.
  EXPECT_EQ(kelvra::testing::ReadFile(at("home/etc/x")), "y");
  EXPECT_FALSE(stage_->exists(".nested-home.tar"));
  EXPECT_EQ(log, std::vector<std::string>{"expanded the nested home archive: 2 file(s)"});

  // The explicit length is needed because the bytes contain zeros, at which a plain C string would
  // end. Ten bytes form a gzip header and the seven after it are no valid compressed data, so the
  // failure comes only once the content is read.
  StringReader broken(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03garbage", 17));
  auto bad = NestedArchive::copy(*stage_, broken);
  ASSERT_TRUE(bad);
  auto failed = expandNestedHome(&ctx, std::move(*bad));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("nested home archive: ")) << failed.error().Message();
  EXPECT_FALSE(stage_->exists(".nested-home.tar"));
}

TEST_F(Staging, PanelLayoutsStage) {
  const std::vector<Member> plesk = testing::pleskLayout(
      "<migration-dump/>", {{"clients/u/domains/ex.com/backup_user-data_2601010000.tzst", {file("httpdocs/i.php", "x")}}});
  // Three layouts times two compressors give six runs, each in a directory of its own.
  for (const auto& members : {testing::daLayout("bob", "ex.com"), testing::cpLayout("bob", "ex.com"), plesk}) {
    for (const char* program : {"gzip", "zstd"}) {
      kelvra::testing::TempDir dirs;
      auto stage = Stage::open(dirs.path());
      ASSERT_TRUE(stage);
      EXPECT_FALSE(stageTar(**stage, compress(tarOf(members), program))) << members.front().name;
      // Looking at the last member is enough, since stageTar stops at the first error and so must
      // have passed the others to get here.
      EXPECT_TRUE((*stage)->exists(members.back().name)) << members.back().name;
    }
  }
}

TEST(SafePath, JoinAndLinkTargets) {
  // "?" stands in for a failed join; as no expected path equals it, an error shows up as a
  // mismatch.
  EXPECT_EQ(archive::safeJoin("/st", "../../x").value_or("?"), "/st/x");
  EXPECT_EQ(archive::safeJoin("/st/", "/a/./b").value_or("?"), "/st/a/b");
  EXPECT_EQ(archive::safeJoin("/st", "").value_or("?"), "/st");
  // A target is judged from the directory that holds the link. "../b" from a/l gives b, which is
  // inside, while "../x" from l at the top climbs out. The check works on text alone and needs
  // nothing on disk.
  const struct {
    const char* name;
    const char* target;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"a/l", "../b", nullptr},
      {"a/up", "..", nullptr},
      {"a/x", "up/../../etc", nullptr},  // lexically inside: why staged links are never followed
      {"l", "", "archive entry \"l\" is a symlink with no target"},
      {"l", "/etc", "archive entry \"l\" points outside the archive (/etc)"},
      {"l", "../x", "archive entry \"l\" points outside the archive (../x)"},
      {"../l", "x", "archive entry \"../l\" points outside the archive"},
  };
  for (const auto& c : cases) {
    const base::Error err = archive::checkLinkTarget("/st", c.name, c.target);
    if (c.error) {
      EXPECT_EQ(err.Message(), c.error);
    } else {
      EXPECT_FALSE(err) << c.name << " -> " << c.target << ": " << err.Message();
    }
  }
}

TEST(FreeBytes, KnownOnlyForAPathThatExists) {
  kelvra::testing::TempDir tmp;
  EXPECT_TRUE(freeBytes(tmp.path()).known);
  // When the path cannot be measured, bytes stays 0. A caller therefore has to look at known
  // first, or it would take an unmeasured file system for a full one.
  const FreeBytes none = freeBytes(tmp.path() + "/missing/dir");
  EXPECT_FALSE(none.known);
  EXPECT_EQ(none.bytes, 0u);
}

TEST(StageGuard, GzipBombStopsBeforeTheFileSystemFills) {
  const std::string bomb = compress(tarOf({{.name = "home/zeros", .zeros = int64_t{100} << 20}}), "gzip");
  // The archive itself is tiny, so what could fill the 64 MiB tmpfs is the 100 MiB it unpacks to.
  // The guard has to count bytes written, not bytes read.
  ASSERT_LT(bomb.size(), 1u << 20);
  // The callback returns an empty string for success and otherwise the reason, which is why the
  // result is compared with "".
  EXPECT_EQ(testing::inSmallTmpfs("size=64m", [&](const std::string& root) {
              auto stage = testing::smallStage(root);
              if (!stage) return stage.error().Message();
              return testing::expectGuardStop(stageTar(**stage, bomb), "the staging filesystem has ");
            }),
            "");
}

TEST(StageGuard, ManyEmptyFilesStopAtTheInodeFloor) {
  std::vector<Member> members;
  members.reserve(100000);
  // Spreads the files over 100 directories of 1000 each: number 12345 becomes home/d12/f12345.
  for (int i = 0; i < 100000; ++i) members.push_back(file("home/d" + std::to_string(i / 1000) + "/f" + std::to_string(i), ""));
  const std::string tar = compress(tarOf(members), "zstd");
  // Empty files add no bytes, so only the file count, 10000 by default, can trigger a measurement.
  // The tmpfs has 60000 inodes for 100000 files, so the walk cannot finish.
  EXPECT_EQ(testing::inSmallTmpfs("size=64m,nr_inodes=60000", [&](const std::string& root) {
              const std::string stagePath = root + "/stage";
              ::mkdir(stagePath.c_str(), 0700);
              auto stage = Stage::open(stagePath);  // the node's own floors
              if (!stage) return stage.error().Message();
              std::string why = testing::expectGuardStop(stageTar(**stage, tar), "the staging filesystem has ");
              // Asked only if the stop was the expected one. A count of 60000 would mean that the
              // guard let the inodes run out before it spoke.
              if (why.empty() && (*stage)->guard().files() >= 60000) why = "stopped too late";
              return why;
            }),
            "");
}

}  // namespace
}  // namespace kelvra::foreign
