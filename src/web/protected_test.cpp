// Password files of protected folders in a temporary root, as root: bcrypt
// hashes in the "$2y$" form, the file's content, owner, group and modes, an
// unchanged file left alone, and links planted on the way refused without
// touching what they point at.
#include "web/protected.hpp"

#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/paths.hpp"
#include "state/protected.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::web {
namespace {

TEST(ProtectHash, BcryptCostTenInTheTwoYForm) {
  auto h = protectHash("correct horse battery");
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_TRUE(h->starts_with("$2y$10$")) << *h;
  struct crypt_data data {};
  EXPECT_EQ(std::string(::crypt_r("correct horse battery", h->c_str(), &data)), *h);
  EXPECT_EQ(protectHash(std::string(73, 'x')).error().Message(), "bcrypt: password length exceeds 72 bytes");
  EXPECT_TRUE(protectHash(std::string(72, 'x')));
}

class Htpasswd : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: h\nwebserver: nginx\n");
    testing::WriteFile(paths::At("/home/bob/.keep"), "");
    site_ = {.Name = "shop.example", .Account = "bob"};
    folder_ = {.Path = "/admin", .Users = {"zed", "amy", "nohash"}};
  }
  std::string file() { return paths::At(site_.HtpasswdPath(folder_)); }
  testing::ScopedRoot root_;
  state::Domain site_;
  state::ProtectedFolder folder_;
};

TEST_F(Htpasswd, WrittenWithItsOwnerGroupAndModes) {
  ASSERT_FALSE(writeHtpasswd(site_, {{"zed", "$2y$10$z"}, {"amy", "$2y$10$a"}, {"other", "$2y$10$o"}}, folder_));
  EXPECT_EQ(testing::ReadFile(file()),
            "# Kelvra — generated from /etc/kelvra/domains/shop.example.yaml. Do not edit.\n"
            "amy:$2y$10$a\nzed:$2y$10$z\n");
  auto gid = protectWebServerGIDFor("nginx");
  ASSERT_TRUE(gid);
  EXPECT_EQ(*protectWebServerGIDFor("litespeed"), 65534u);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, *gid);
  for (const char* dir : {"/home/bob/.kelvra", "/home/bob/.kelvra/protected", "/home/bob/.kelvra/protected/shop.example"}) {
    ASSERT_EQ(::stat(paths::At(dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << dir;
    EXPECT_EQ(st.st_gid, *gid) << dir;
  }
  EXPECT_EQ(state::htpasswdUsers(site_.HtpasswdPath(folder_)).size(), 2u);

  // The same content again: the file stays the very same one.
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  const ino_t ino = st.st_ino;
  ASSERT_FALSE(writeHtpasswd(site_, {{"zed", "$2y$10$z"}, {"amy", "$2y$10$a"}}, folder_));
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, ino);
  ASSERT_FALSE(writeHtpasswd(site_, {{"amy", "$2y$10$b"}}, folder_));
  EXPECT_NE(testing::ReadFile(file()).find("amy:$2y$10$b\n"), std::string::npos);
}

TEST_F(Htpasswd, ALinkOnTheWayFailsAndTouchesNothing) {
  struct Case {
    std::string link;  // below /home/bob
    std::string prepare;
  } cases[] = {{"/.kelvra", ""}, {"/.kelvra/protected", "/.kelvra"}, {"/.kelvra/protected/shop.example", "/.kelvra/protected"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    testing::ScopedRoot root;
    SetUp();
    if (!c.prepare.empty()) { ASSERT_EQ(::system(("mkdir -p " + paths::At("/home/bob" + c.prepare)).c_str()), 0); }
    testing::WriteFile(paths::At("/elsewhere/.keep"), "");
    ASSERT_EQ(::symlink(paths::At("/elsewhere").c_str(), paths::At("/home/bob" + c.link).c_str()), 0);
    base::Error err = writeHtpasswd(site_, {{"amy", "$2y$10$a"}}, folder_);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("/home/bob" + c.link), std::string::npos) << err.Message();
    EXPECT_EQ(::system(("test \"$(ls -A " + paths::At("/elsewhere") + ")\" = .keep").c_str()), 0);
  }
  // A link in the password file's own place.
  testing::ScopedRoot root;
  SetUp();
  ASSERT_FALSE(writeHtpasswd(site_, {}, folder_));
  ASSERT_EQ(::unlink(file().c_str()), 0);
  testing::WriteFile(paths::At("/elsewhere/target"), "keep");
  ASSERT_EQ(::symlink(paths::At("/elsewhere/target").c_str(), file().c_str()), 0);
  EXPECT_TRUE(writeHtpasswd(site_, {{"amy", "$2y$10$a"}}, folder_));
  EXPECT_EQ(testing::ReadFile(paths::At("/elsewhere/target")), "keep");
}

}  // namespace
}  // namespace kelvra::web
