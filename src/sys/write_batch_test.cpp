#include "sys/write_batch.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>

#include "sys/digest.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::sys {
namespace {

namespace fs = std::filesystem;

struct stat statOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

// Puts the file's modification and access times back to what they were.
void setTimes(const std::string& p, const struct stat& was) {
  const timespec times[2] = {was.st_atim, was.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The names in `dir` that start with a dot (a temporary left behind).
std::vector<std::string> hiddenIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename());
  return out;
}

class WriteBatchTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::string record = tmp.path() + "/state/files.record";
  std::string file(const std::string& name) { return tmp.path() + "/conf/" + name; }

  // One pass over `files` (name, bytes); the names it reported changed.
  std::vector<std::string> pass(const std::vector<std::pair<std::string, std::string>>& files) {
    WriteBatch batch(record);
    std::vector<std::string> changed;
    for (const auto& [name, bytes] : files) {
      ChangeResult r = batch.WriteIfChanged(file(name), bytes, 0640);
      EXPECT_FALSE(r.err) << r.err.Message();
      if (r.changed) changed.push_back(name);
    }
    base::Error err = batch.Finish();
    EXPECT_FALSE(err) << err.Message();
    return changed;
  }
};

TEST_F(WriteBatchTest, EveryFileIsInPlaceAfterFinishAndNothingIsLeftBeside) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 600; i++) files.push_back({std::to_string(i) + ".conf", "n=" + std::to_string(i) + "\n"});
  EXPECT_EQ(pass(files).size(), 600u);
  for (const auto& [name, bytes] : files) {
    EXPECT_EQ(testing::ReadFile(file(name)), bytes);
    EXPECT_EQ(statOf(file(name)).st_mode & 07777, 0640u);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path() + "/conf"), {}), 600);
  EXPECT_EQ(statOf(record).st_mode & 07777, 0600u);
  // Unchanged, nothing is written: the files and the record keep their inodes.
  const struct stat before = statOf(file("7.conf")), recordBefore = statOf(record);
  EXPECT_TRUE(pass(files).empty());
  EXPECT_EQ(statOf(file("7.conf")).st_ino, before.st_ino);
  EXPECT_EQ(statOf(file("7.conf")).st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_EQ(statOf(record).st_ino, recordBefore.st_ino);
}

// The record, not the file, answers for a file untouched since: a record
// claiming other bytes for it is believed (so the file was not read).
TEST_F(WriteBatchTest, AFileTheRecordVouchesForIsNotRead) {
  ASSERT_EQ(pass({{"a.conf", "old\n"}}), std::vector<std::string>{"a.conf"});
  testing::WriteFile(tmp.path() + "/new", "new\n");
  auto oldSum = fileSHA256(file("a.conf")), newSum = fileSHA256(tmp.path() + "/new");
  ASSERT_TRUE(oldSum && newSum);
  std::string text = testing::ReadFile(record);
  ASSERT_NE(text.find(*oldSum), std::string::npos) << text;
  text.replace(text.find(*oldSum), oldSum->size(), *newSum);
  testing::WriteFile(record, text);
  EXPECT_TRUE(pass({{"a.conf", "new\n"}}).empty());
  EXPECT_EQ(testing::ReadFile(file("a.conf")), "old\n");
}

// Whatever was done to the file by hand, even with its times set back and
// its size kept, is seen and the bytes are put back.
TEST_F(WriteBatchTest, AFileChangedByHandIsPutBack) {
  const std::string bytes = "listen 80;\n";
  struct edit {
    const char* what;
    std::function<void(const std::string&)> apply;
  };
  const std::vector<edit> edits = {
      {"edited in place", [](const std::string& p) {
         struct stat was = statOf(p);
         FILE* f = std::fopen(p.c_str(), "r+");
         std::fputs("listen 81;\n", f);
         std::fclose(f);
         setTimes(p, was);
       }},
      {"replaced by another file", [](const std::string& p) {
         struct stat was = statOf(p);
         testing::WriteFile(p + ".new", "listen 82;\n");
         setTimes(p + ".new", was);
         fs::rename(p + ".new", p);
       }},
      {"removed", [](const std::string& p) { fs::remove(p); }},
  };
  for (const edit& e : edits) {
    SCOPED_TRACE(e.what);
    pass({{"site.conf", bytes}});
    EXPECT_TRUE(pass({{"site.conf", bytes}}).empty());
    e.apply(file("site.conf"));
    EXPECT_EQ(pass({{"site.conf", bytes}}), std::vector<std::string>{"site.conf"});
    EXPECT_EQ(testing::ReadFile(file("site.conf")), bytes);
  }
}

// The recorded files are looked at by several threads at once when a batch is
// made: among thousands, each answers for itself, and only the ones changed
// by hand are put back.
TEST_F(WriteBatchTest, AmongManyFilesOnlyThoseChangedByHandArePutBack) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 3000; i++) files.push_back({std::to_string(i) + ".conf", "n=" + std::to_string(i) + "\n"});
  pass(files);
  ASSERT_TRUE(pass(files).empty());
  for (const char* name : {"0.conf", "1777.conf", "2999.conf"}) {
    struct stat was = statOf(file(name));
    testing::WriteFile(file(name) + ".new", "n=x\n");
    setTimes(file(name) + ".new", was);
    fs::rename(file(name) + ".new", file(name));
  }
  EXPECT_EQ(pass(files), (std::vector<std::string>{"0.conf", "1777.conf", "2999.conf"}));
  EXPECT_EQ(testing::ReadFile(file("1777.conf")), "n=1777\n");
  EXPECT_TRUE(pass(files).empty());
}

TEST_F(WriteBatchTest, NewBytesAreWrittenAndTheRecordForgetsFilesNotNamed) {
  pass({{"a.conf", "a=1\n"}, {"b.conf", "b=1\n"}});
  EXPECT_EQ(pass({{"a.conf", "a=2\n"}}), std::vector<std::string>{"a.conf"});
  EXPECT_EQ(testing::ReadFile(file("a.conf")), "a=2\n");
  const std::string text = testing::ReadFile(record);
  EXPECT_NE(text.find(file("a.conf")), std::string::npos) << text;
  EXPECT_EQ(text.find(file("b.conf")), std::string::npos) << text;
  EXPECT_TRUE(pass({{"a.conf", "a=2\n"}}).empty());
  EXPECT_EQ(testing::ReadFile(record), text);
}

TEST_F(WriteBatchTest, TheFirstFailureInTheOrderGivenIsTheError) {
  testing::WriteFile(tmp.path() + "/plain", "");
  WriteBatch batch(record);
  EXPECT_TRUE(batch.WriteIfChanged(file("a.conf"), "a\n", 0644).changed);
  EXPECT_TRUE(batch.WriteIfChanged(tmp.path() + "/plain/x.conf", "x\n", 0644).changed);
  EXPECT_TRUE(batch.WriteIfChanged(tmp.path() + "/plain/y.conf", "y\n", 0644).changed);
  EXPECT_TRUE(batch.WriteIfChanged(file("b.conf"), "b\n", 0644).changed);
  base::Error err = batch.Finish();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mkdir " + tmp.path() + "/plain: not a directory");
  EXPECT_EQ(testing::ReadFile(file("a.conf")), "a\n");
  EXPECT_EQ(testing::ReadFile(file("b.conf")), "b\n");
}

// A flush of few files replaces each on its own, a larger one all together
// (the queue of large files also fills up and is flushed before Finish);
// either way every file holds its bytes, keeps the owner of the file it
// replaced, has the mode asked for, and no temporary is left.
TEST_F(WriteBatchTest, FewAndManyFilesAreReplacedWithTheirModeAndOwner) {
  struct batch {
    int count;
    size_t size;
  };
  for (batch b : {batch{5, 0}, batch{100, 0}, batch{34, 1 << 20}}) {
    SCOPED_TRACE(b.count);
    const std::string dir = tmp.path() + "/set" + std::to_string(b.count);
    auto bytes = [&](int i) {
      std::string s = "n=" + std::to_string(i) + "\n";
      return s + std::string(b.size, '#');
    };
    fs::create_directories(dir);
    WriteBatch batch(record);
    for (int i = 0; i < b.count; i++) {
      const std::string p = dir + "/" + std::to_string(i) + ".conf";
      if (i % 2 == 0) {
        testing::WriteFile(p, "old\n");
        ASSERT_EQ(::chown(p.c_str(), 4321, 4322), 0);
      }
      EXPECT_TRUE(batch.WriteIfChanged(p, bytes(i), 0640).changed);
    }
    base::Error err = batch.Finish();
    EXPECT_FALSE(err) << err.Message();
    for (int i = 0; i < b.count; i++) {
      const std::string p = dir + "/" + std::to_string(i) + ".conf";
      EXPECT_EQ(testing::ReadFile(p), bytes(i));
      const struct stat st = statOf(p);
      EXPECT_EQ(st.st_mode & 07777, 0640u) << p;
      EXPECT_EQ(st.st_uid, i % 2 == 0 ? 4321u : 0u) << p;
      EXPECT_EQ(st.st_gid, i % 2 == 0 ? 4322u : 0u) << p;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), b.count);
    EXPECT_EQ(hiddenIn(dir), std::vector<std::string>{});
  }
}

// Failures amid the others, few or many: the first in the order given is the
// error, even when it came last (a rename after all temporaries were
// written), and every other file is still replaced.
TEST_F(WriteBatchTest, AFailureAmidTheOthersIsReportedInOrderAndTheRestReplaced) {
  testing::WriteFile(tmp.path() + "/plain", "");
  for (int count : {8, 100}) {
    SCOPED_TRACE(count);
    const std::string dir = tmp.path() + "/set" + std::to_string(count);
    const int asDir = count / 3, underFile = 2 * count / 3;
    fs::create_directories(dir + "/" + std::to_string(asDir) + ".conf");
    WriteBatch batch(record);
    for (int i = 0; i < count; i++) {
      const std::string p = i == underFile ? tmp.path() + "/plain/x.conf" : dir + "/" + std::to_string(i) + ".conf";
      EXPECT_TRUE(batch.WriteIfChanged(p, "n=" + std::to_string(i) + "\n", 0644).changed);
    }
    base::Error err = batch.Finish();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "rename " + dir + "/" + std::to_string(asDir) + ".conf: is a directory");
    for (int i = 0; i < count; i++) {
      if (i == asDir || i == underFile) continue;
      EXPECT_EQ(testing::ReadFile(dir + "/" + std::to_string(i) + ".conf"), "n=" + std::to_string(i) + "\n");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), count - 1);
    EXPECT_EQ(hiddenIn(dir), std::vector<std::string>{});
  }
  WriteBatch batch;
  EXPECT_TRUE(batch.WriteIfChanged(tmp.path() + "/plain/x.conf", "x\n", 0644).changed);
  for (int i = 0; i < 40; i++) batch.WriteIfChanged(file(std::to_string(i) + ".conf"), "x\n", 0644);
  EXPECT_EQ(batch.Finish().Message(), "mkdir " + tmp.path() + "/plain: not a directory");
  EXPECT_EQ(testing::ReadFile(file("39.conf")), "x\n");
}

// One batch over two file systems (a tmpfs mounted in a mount namespace of a
// child of its own), a link from one into the other among the files: each
// file is in place and nothing is left beside.
TEST_F(WriteBatchTest, FilesOnTwoFileSystemsAreEachReplaced) {
  const std::string here = tmp.path() + "/here", there = tmp.path() + "/there";
  fs::create_directories(here);
  fs::create_directories(there);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", there.c_str(), "tmpfs", 0, "size=4m") != 0)
      _exit(2);
    if (statOf(here).st_dev == statOf(there).st_dev) _exit(3);
    testing::WriteFile(there + "/linked.conf", "old\n");
    if (::symlink((there + "/linked.conf").c_str(), (here + "/link.conf").c_str()) != 0) _exit(2);
    WriteBatch batch(record);
    for (int i = 0; i < 100; i++)
      batch.WriteIfChanged((i % 2 ? here : there) + "/" + std::to_string(i) + ".conf", std::to_string(i), 0600);
    batch.WriteIfChanged(here + "/link.conf", "new\n", 0600);
    if (batch.Finish()) _exit(4);
    for (int i = 0; i < 100; i++) {
      const std::string p = (i % 2 ? here : there) + "/" + std::to_string(i) + ".conf";
      if (testing::ReadFile(p) != std::to_string(i) || (statOf(p).st_mode & 07777) != 0600) _exit(5);
    }
    if (testing::ReadFile(there + "/linked.conf") != "new\n" || !S_ISLNK(statOf(here + "/link.conf").st_mode))
      _exit(6);
    if (!hiddenIn(here).empty() || !hiddenIn(there).empty()) _exit(7);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2) << "the tmpfs could not be mounted";
  ASSERT_NE(WEXITSTATUS(status), 3) << "the tmpfs is on the same device";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "4 Finish failed, 5 a file not in place, 6 the link, 7 a temporary left";
}

// Without a record every file is compared with its bytes, as
// WriteFileIfChanged compares it.
TEST_F(WriteBatchTest, WithoutARecordEveryFileIsCompared) {
  testing::WriteFile(file("a.conf"), "a\n");
  WriteBatch batch;
  EXPECT_FALSE(batch.WriteIfChanged(file("a.conf"), "a\n", 0644).changed);
  EXPECT_TRUE(batch.WriteIfChanged(file("b.conf"), "b\n", 0644).changed);
  EXPECT_FALSE(batch.Finish());
  EXPECT_EQ(testing::ReadFile(file("b.conf")), "b\n");
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace kelvra::sys
