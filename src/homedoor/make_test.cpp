#include "homedoor/make.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/oserror.hpp"
#include "testsupport/dir_entries.hpp"
#include "testsupport/entry_exists.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::homedoor {
namespace {

constexpr int kHomeOwner = 4242;

// What MakeDirs leaves beneath alice's home: each directory it made is
// hers with the mode asked, one that was there keeps its owner and mode, and
// a link, a file or a climb on the way is refused with nothing made beyond.
TEST(MakeDirs, MadeDirectoriesAreTheAccountsAndNothingLeadsOut) {
  testing::ScopedRoot root;
  const std::string home = root.path() + "/home/alice", elsewhere = root.path() + "/elsewhere";
  for (const std::string& d : {root.path() + "/home", home, elsewhere}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
  ASSERT_EQ(::chown(home.c_str(), kHomeOwner, kHomeOwner), 0);
  ASSERT_EQ(::mkdir((home + "/kept").c_str(), 0750), 0);  // root's, made before
  ASSERT_EQ(::symlink(elsewhere.c_str(), (home + "/link").c_str()), 0);
  testing::WriteFile(home + "/file", "x");
  auto door = Door::Open(home, kHomeOwner);
  ASSERT_TRUE(door) << door.error().Message();

  struct Case {
    std::string rel;
    const base::Error* refused;  // nullptr: made
  } cases[] = {
      {"domains/new.test/public_html", nullptr},
      {"kept/site", nullptr},
      {".", nullptr},
      {"link/site", &ErrLink()},
      {"file/site", &ErrNotDir()},
      {"a/../../bob", &ErrOutside()},
      {"/etc/x", &ErrOutside()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto fd = MakeDirs(*door, c.rel, kHomeOwner, kHomeOwner, 0755);
    if (c.refused) {
      ASSERT_FALSE(fd);
      EXPECT_TRUE(base::Is(fd.error(), *c.refused)) << fd.error().Message();
      continue;
    }
    ASSERT_TRUE(fd) << fd.error().Message();
    struct stat st {};
    ASSERT_EQ(::fstat(fd->get(), &st), 0);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(kHomeOwner));
  }
  for (const char* made : {"/domains", "/domains/new.test", "/domains/new.test/public_html", "/kept/site"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((home + made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(kHomeOwner)) << made;
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(kHomeOwner)) << made;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << made;
  }
  struct stat kept {};
  ASSERT_EQ(::lstat((home + "/kept").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_uid, 0u);
  EXPECT_EQ(kept.st_mode & 07777, 0750u);
  EXPECT_TRUE(testing::Entries(elsewhere).empty());
  EXPECT_FALSE(testing::EntryExists(root.path() + "/home/bob"));
}

}  // namespace
}  // namespace kelvra::homedoor
