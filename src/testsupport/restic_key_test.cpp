/*
 * Runs the real restic program against repositories whose key files were rewritten or added with
 * cheap scrypt parameters, to see that restic still accepts them. The fixture makes a repository
 * per test, wraps the restic command line and reads keys/ back as names and contents. The tests
 * note the keys before, change them through RekeyResticRepository or AddResticKey, compare what
 * ResticKeys and the files say now, and then let restic itself open the repository.
 */
#include "testsupport/restic_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>
#include <vector>

#include "base/files.hpp"
#include "sys/process.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::testing {
namespace {

// A restic repository made by `restic init` in a directory of its own.
class ResticKey : public ::testing::Test {
 protected:
  // googletest builds a new fixture, and so a new TempDir, for each test: init never meets a
  // repository an earlier test left.
  void SetUp() override { ASSERT_EQ(restic({"init"}), ""); }

  // restic's standard error when it fails, "" when it succeeds.
  std::string restic(std::vector<std::string> args, const std::string& pw = "correct horse") {
    // The cache lies in the test's own directory too, so no test reads what restic cached for
    // another repository.
    sys::Command c{.program = "restic", .args = std::move(args),
                   .env = sys::MergeEnv(sys::Environ(), {"RESTIC_REPOSITORY=" + repo(),
                                                         "RESTIC_PASSWORD=" + pw,
                                                         "RESTIC_CACHE_DIR=" + dir.path() + "/cache"})};
    c.out = sys::Stream::Capture;
    c.err = sys::Stream::Capture;
    sys::Completed done = sys::Execute(c);
    // Set by failed runs as well, and overwritten by the next call: a test that compares `last`
    // must do so before it runs restic again.
    last = done.out;
    return done.err ? done.err.Message() + ": " + done.errout : "";
  }
  std::string repo() const { return dir.path() + "/repo"; }
  // keys/ as name -> content.
  std::vector<std::pair<std::string, std::string>> keyFiles() const {
    std::vector<std::pair<std::string, std::string>> out;
    auto entries = base::ReadDir(repo() + "/keys");
    for (const base::DirEntry& e : entries.value())
      out.emplace_back(e.name, ReadFile(repo() + "/keys/" + e.name));
    return out;
  }
  static std::string sha256(const std::string& path) {
    sys::Command c{.program = "sha256sum", .args = {path}};
    c.out = sys::Stream::Capture;
    // sha256sum prints 64 hex digits and then the path; only the digits can equal a key file's
    // name.
    return sys::Execute(c).out.substr(0, 64);
  }

  TempDir dir;
  std::string last;
};

TEST_F(ResticKey, AWrongPasswordChangesNothingAndTheRightOneGivesKeysResticOpens) {
  const auto files = keyFiles();
  base::Error wrong = RekeyResticRepository(repo(), "wrong horse");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong.Message(), "the password opens none of the 1 key files in " + repo() + "/keys");
  // The list keeps the order ReadDir gave, which cannot matter here with a single key file.
  EXPECT_EQ(keyFiles(), files);

  auto before = ResticKeys(repo());
  ASSERT_TRUE(before) << before.error().Message();
  ASSERT_EQ(before->size(), 1u);
  EXPECT_GT(before->front().kdf.N, 1024) << "restic init calibrates far above the test parameters";
  const std::string config = ReadFile(repo() + "/config");
  // The owner and mode are kept: a repository a server writes as its own
  // user (the bed's sftp account) must stay readable to that user.
  const std::string oldKey = repo() + "/keys/" + before->front().name;
  // Giving a file to another user takes root, so without it the test ends here. The stat comes
  // after the chown because a chown may itself clear mode bits.
  ASSERT_EQ(::chown(oldKey.c_str(), 65534, 65534), 0) << std::strerror(errno);
  struct stat was{};
  ASSERT_EQ(::stat(oldKey.c_str(), &was), 0);

  ASSERT_FALSE(RekeyResticRepository(repo(), "correct horse"));

  auto after = ResticKeys(repo());
  ASSERT_TRUE(after) << after.error().Message();
  ASSERT_EQ(after->size(), 1u);
  // The new salt and IV change the content, and with it the hash that names the file.
  EXPECT_NE(after->front().name, before->front().name);
  EXPECT_EQ(after->front().name, sha256(repo() + "/keys/" + after->front().name)) << "named by its content";
  EXPECT_EQ(after->front().kdf.N, 1024);
  EXPECT_EQ(after->front().kdf.r, 8);
  EXPECT_EQ(after->front().kdf.p, 1);
  struct stat is{};
  ASSERT_EQ(::stat((repo() + "/keys/" + after->front().name).c_str(), &is), 0);
  EXPECT_EQ(is.st_uid, 65534u);
  EXPECT_EQ(is.st_gid, 65534u);
  EXPECT_EQ(is.st_mode, was.st_mode);
  EXPECT_EQ(keyFiles().size(), 1u) << "no temporary file and no old key left";
  EXPECT_EQ(ReadFile(repo() + "/config"), config) << "the master key and the repository stay the same";

  EXPECT_EQ(restic({"snapshots", "--json"}), "");
  EXPECT_EQ(last, "[]\n");
  WriteFile(dir.path() + "/data/a.txt", "some data\n");
  EXPECT_EQ(restic({"backup", "--tag", "t", dir.path() + "/data"}), "");
  EXPECT_EQ(restic({"check", "--read-data"}), "");
  EXPECT_EQ(restic({"dump", "latest", dir.path() + "/data/a.txt"}), "");
  EXPECT_EQ(last, "some data\n");
  EXPECT_NE(restic({"snapshots"}, "wrong horse"), "") << "the rekeyed key still refuses another password";
}

// Only the keys the password opens are rewritten; another password's key
// keeps its parameters and still opens the repository.
TEST_F(ResticKey, AnotherPasswordsKeyIsLeftAsItIs) {
  // The file ends in a newline that restic does not count as part of the password: "battery
  // staple" without it opens the repository below.
  WriteFile(dir.path() + "/other", "battery staple\n");
  ASSERT_EQ(restic({"key", "add", "--new-password-file", dir.path() + "/other"}), "");
  auto keys = ResticKeys(repo());
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);

  // None of the three is a default, so a value left at 1024, 8 or 1 would show. scrypt takes only
  // powers of two for N.
  ASSERT_FALSE(RekeyResticRepository(repo(), "correct horse", {.N = 2048, .r = 4, .p = 2}));

  auto after = ResticKeys(repo());
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 2u);
  int rekeyed = 0, kept = 0;
  for (const ResticKeyFile& k : *after) {
    // A name is the hash of the content, so a name known from before marks a file that was not
    // rewritten. Of the two keys one must count as kept and one as rekeyed.
    const bool old = k.name == keys->at(0).name || k.name == keys->at(1).name;
    (old ? kept : rekeyed)++;
    if (!old) {
      EXPECT_EQ(k.kdf.N, 2048);
      EXPECT_EQ(k.kdf.r, 4);
      EXPECT_EQ(k.kdf.p, 2);
    }
  }
  EXPECT_EQ(rekeyed, 1);
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(restic({"snapshots"}), "");
  EXPECT_EQ(restic({"snapshots"}, "battery staple"), "");
}

// An added key opens the same repository beside the first one, at the
// test parameters; a wrong password adds nothing.
TEST_F(ResticKey, AnAddedKeyOpensTheRepositoryBesideTheFirst) {
  const auto files = keyFiles();
  ASSERT_TRUE(AddResticKey(repo(), "wrong horse", "battery staple"));
  EXPECT_EQ(keyFiles(), files);

  ASSERT_FALSE(AddResticKey(repo(), "correct horse", "battery staple"));
  auto keys = ResticKeys(repo());
  ASSERT_TRUE(keys) << keys.error().Message();
  ASSERT_EQ(keys->size(), 2u);
  int added = 0;
  // The added key is told from the first by name, not by its place in the list, so the listing
  // order does not matter.
  for (const ResticKeyFile& k : *keys)
    if (k.name != files.front().first) {
      added++;
      EXPECT_EQ(k.kdf.N, 1024);
      EXPECT_EQ(k.name, sha256(repo() + "/keys/" + k.name)) << "named by its content";
    }
  EXPECT_EQ(added, 1);
  EXPECT_EQ(ReadFile(repo() + "/keys/" + files.front().first), files.front().second) << "the first key stays";
  EXPECT_EQ(restic({"snapshots"}), "");
  EXPECT_EQ(restic({"snapshots"}, "battery staple"), "");
  EXPECT_NE(restic({"snapshots"}, "wrong horse"), "");
}

}  // namespace
}  // namespace kelvra::testing
