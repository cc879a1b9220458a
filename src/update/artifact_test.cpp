#include "update/artifact.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::update {
namespace {

// SHA-512 of "kelvra-agent 1.1\n" (sha512sum).
constexpr const char* kBody = "kelvra-agent 1.1\n";
constexpr const char* kDigest =
    "81ece63bc34a72797b01cf73b159475729459258ad6e5c4ba09e8589ed565ae31c9b9c6518be06965c0f78747044a6f4ebc84a4c5e4923a43bef9a2eff446c3d";

TEST(Artifact, CacheFilename) {
  EXPECT_EQ(cacheFilename("kelvra-agent", "1:2.0-1", ""), "kelvra-agent_1%3a2.0-1_amd64.deb");
  EXPECT_EQ(cacheFilename("rspamd", "3.8.4-1~kv1", "arm64"), "rspamd_3.8.4-1~kv1_arm64.deb");
}

TEST(Artifact, VerifyFile) {
  kelvra::testing::ScopedRoot root;
  const std::string path = paths::At("/var/cache/apt/archives/kelvra-agent_1.1_amd64.deb");
  kelvra::testing::WriteFile(path, kBody);
  const std::string digest = kDigest;
  std::string upper = digest;
  for (char& c : upper)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  std::string wrong = digest;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  const int64_t n = 17;
  struct {
    const char* name;
    manifestArtifact art;
    std::string error;  // empty: accepted
  } cases[] = {
      {"matches", {"f.deb", "amd64", digest, n}, ""},
      {"upper-case digest", {"f.deb", "amd64", upper, n}, ""},
      {"one byte longer than signed", {"f.deb", "amd64", digest, n - 1},
       "kelvra-agent_1.1_amd64.deb is 17 bytes, the signed manifest says 16"},
      {"file shorter than signed", {"f.deb", "amd64", digest, n + 1},
       "kelvra-agent_1.1_amd64.deb is 17 bytes, the signed manifest says 18"},
      {"wrong digest", {"f.deb", "amd64", wrong, n},
       "kelvra-agent_1.1_amd64.deb does not match its signed SHA-512 (signed " + wrong.substr(0, 16) +
           "\xE2\x80\xA6, downloaded " + digest.substr(0, 16) +
           "\xE2\x80\xA6) \xE2\x80\x94 the file apt fetched is not the file we published"},
  };
  for (const auto& c : cases) {
    auto r = verifyArtifactFile(path, c.art);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
  }
  auto missing = verifyArtifactFile(path + ".gone", {"f.deb", "amd64", digest, n});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "kelvra-agent_1.1_amd64.deb.gone: open " + path +
                                           ".gone: no such file or directory");
}

TEST(Artifact, TheArtifactOfThisArchitecture) {
  const std::vector<manifestArtifact> arts = {
      {"a_arm64.deb", "arm64", "", 1}, {"a_amd64.deb", "", "", 2}, {"a_all.deb", "all", "", 3},
      {"b_arm64.deb", "arm64", "", 4}};
  struct {
    std::vector<manifestArtifact> artifacts;
    std::string arch;
    int64_t want;  // the chosen artifact's length; 0 for none
  } cases[] = {
      {arts, "arm64", 1},  // the first of two for the architecture
      {arts, "amd64", 2},  // empty counts as amd64
      {arts, "riscv64", 3},
      {{arts[0], arts[3]}, "amd64", 0},
      {{arts[2], {"c_amd64.deb", "amd64", "", 5}}, "amd64", 5},  // the machine's own before "all"
      {{}, "amd64", 0},
  };
  for (const auto& c : cases) {
    const manifestArtifact* got = artifactFor(c.artifacts, c.arch);
    EXPECT_EQ(got ? got->Length : 0, c.want) << c.arch << " of " << c.artifacts.size();
  }
}

TEST(Artifact, CopyChecksWhatItCopies) {
  kelvra::testing::ScopedRoot root;
  const std::string from = paths::At("/var/cache/apt/archives/kelvra-agent_1.1_amd64.deb");
  const std::string to = paths::At("/var/lib/kelvra/copy.deb");
  kelvra::testing::WriteFile(from, kBody);
  kelvra::testing::WriteFile(paths::At("/var/lib/kelvra/.keep"), "");
  const manifestArtifact good{"f.deb", "amd64", kDigest, 17};
  ASSERT_TRUE(copyVerifiedArtifact(from, to, good));
  EXPECT_EQ(kelvra::testing::ReadFile(to), kBody);
  struct stat st{};
  ASSERT_EQ(::stat(to.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The copy is checked as the cached file is, with the same texts, and
  // nothing of it is left when it does not match.
  const std::string other = paths::At("/var/lib/kelvra/other.deb");
  kelvra::testing::WriteFile(from, "kelvra-agent 6.6\n");
  auto swapped = copyVerifiedArtifact(from, other, good);
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().Message().starts_with("kelvra-agent_1.1_amd64.deb does not match its signed SHA-512 "
                                                    "(signed 81ece63bc34a7279\xE2\x80\xA6, downloaded "))
      << swapped.error().Message();
  EXPECT_NE(::access(other.c_str(), F_OK), 0);
  kelvra::testing::WriteFile(from, std::string(kBody) + "x");
  auto longer = copyVerifiedArtifact(from, other, good);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().Message(), "kelvra-agent_1.1_amd64.deb is 18 bytes, the signed manifest says 17");
  EXPECT_NE(::access(other.c_str(), F_OK), 0);

  // A name already there, a link included, is never written through.
  kelvra::testing::WriteFile(from, kBody);
  const std::string target = paths::At("/etc/target");
  kelvra::testing::WriteFile(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), other.c_str()), 0);
  auto linked = copyVerifiedArtifact(from, other, good);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "open " + other + ": file exists");
  EXPECT_EQ(kelvra::testing::ReadFile(target), "keep");
}

TEST(Artifact, CachedArtifactLooksUpPlainNames) {
  kelvra::testing::ScopedRoot root;
  const std::string dir = paths::At("/var/cache/apt/archives");
  kelvra::testing::WriteFile(dir + "/published.deb", "x");
  plannedDownload planned{"kelvra-agent", "1:2.0-1", "kelvra-agent_1%3a2.0-1_amd64.deb", 1};
  auto r = cachedArtifact(planned, {"published.deb", "", "", 1});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, dir + "/published.deb");
  kelvra::testing::WriteFile(dir + "/" + planned.Filename, "x");
  EXPECT_EQ(cachedArtifact(planned, {"published.deb", "", "", 1}).value_or(""), dir + "/" + planned.Filename);

  // A published name that climbs out of the cache is never looked at.
  kelvra::testing::WriteFile(paths::At("/etc/outside.deb"), "x");
  plannedDownload other{"rspamd", "3.8", "", 1};
  auto climb = cachedArtifact(other, {"../../../../etc/outside.deb", "", "", 1});
  ASSERT_FALSE(climb);
  EXPECT_EQ(climb.error().Message(), "apt downloaded no file for rspamd 3.8 (looked for  and "
                                     "../../../../etc/outside.deb in " + dir + ")");
}

}  // namespace
}  // namespace kelvra::update
