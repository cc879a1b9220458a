// The migration's own key pair, made with the real ssh-keygen.
#include "livemig/conn.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.hpp"
#include "livemig/vault.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::livemig {
namespace {

namespace fs = std::filesystem;

TEST(LiveKeypair, MadeOnceKeptThenRemadeWhenHalfIsGone) {
  testing::ScopedRoot root;
  LiveMigration m{.ID = "lm-1772366400-0a1b2c", .Account = "web1"};
  auto keys = liveKeypair(m);
  ASSERT_TRUE(keys) << keys.error().Message();
  EXPECT_EQ(keys->privatePath, liveKeyFile(m.ID));
  EXPECT_TRUE(keys->publicLine.starts_with("ssh-ed25519 ")) << keys->publicLine;
  EXPECT_TRUE(keys->publicLine.ends_with(" kelvra-migration lm-1772366400-0a1b2c")) << keys->publicLine;
  struct stat st;
  ASSERT_EQ(::stat(keys->privatePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  ASSERT_EQ(::stat(LiveMigrationDir(m.ID).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string fp = keyFingerprint(keys->privatePath + ".pub");
  EXPECT_TRUE(fp.starts_with("SHA256:")) << fp;

  auto again = liveKeypair(m);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->publicLine, keys->publicLine);

  fs::remove(keys->privatePath);
  auto remade = liveKeypair(m);
  ASSERT_TRUE(remade) << remade.error().Message();
  EXPECT_NE(remade->publicLine, keys->publicLine);
  EXPECT_NE(keyFingerprint(remade->privatePath + ".pub"), fp);

  EXPECT_EQ(keyFingerprint(root.path() + "/missing.pub"), "");
  EXPECT_FALSE(liveKeypair(LiveMigration{.ID = "../x"}));
}

}  // namespace
}  // namespace kelvra::livemig
