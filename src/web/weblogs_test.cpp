#include "web/weblogs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/paths.hpp"
#include "sys/account.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::web {
namespace {

// Which site a log file of the directory is: the whole name before the
// server and kind, so a site whose name starts like another's or holds the
// server's words is never taken for the other.
TEST(WebLogs, EveryLogNamesItsSite) {
  std::vector<state::Domain> sites(4);
  sites[0].Name = "bob.test";
  sites[1].Name = "shop.bob.test";
  sites[2].Name = "bob.test.example";
  sites[3].Name = "nginx.access.log.test";
  struct Case {
    std::string entry, site;
  } cases[] = {
      {"bob.test.nginx.access.log", "bob.test"},
      {"bob.test.apache.error.log.1", "bob.test"},
      {"bob.test.nginx.access.log.3.gz", "bob.test"},
      {"shop.bob.test.litespeed.access.log", "shop.bob.test"},
      {"bob.test.example.nginx.error.log", "bob.test.example"},
      {"nginx.access.log.test.nginx.access.log", "nginx.access.log.test"},
      {"gone.test.nginx.access.log", ""},        // a site the node no longer has
      {"bob.test.nginx.access.log.old", ""},     // not a name the servers or logrotate give
      {"bob.test.nginx.debug.log", ""},
      {".nginx.access.log", ""},
      {"bob.test", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(siteOfLog(c.entry, sites), c.site) << c.entry;
}

struct stat statOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Every log of a site whose account is a unix user ends with the account's
// group and mode 0640, whatever was done to it between passes; a site whose
// account is no user gets none, a gone site's log goes to root's group, and
// a link is left alone.
TEST(WebLogs, EachLogIsPutToItsSitesAccountEveryPass) {
  testing::ScopedRoot root;
  const gid_t group = static_cast<gid_t>(sys::userIDs("nobody").value().gid);
  ASSERT_NE(group, 0u);
  state::NodeState node;
  node.Webserver = "nginx";
  std::vector<state::Domain> sites(2);
  sites[0].Name = "a.test";
  sites[0].Account = "nobody";
  sites[1].Name = "b.test";
  sites[1].Account = "kelvra-no-such-user";
  const std::string dir = paths::At(kSiteLogDir);
  std::filesystem::create_directories(dir);
  testing::WriteFile(dir + "/a.test.nginx.access.log.1", "rotated\n");
  ::chmod((dir + "/a.test.nginx.access.log.1").c_str(), 0644);
  testing::WriteFile(dir + "/gone.test.nginx.access.log", "old\n");
  ASSERT_EQ(::chown((dir + "/gone.test.nginx.access.log").c_str(), 0, group), 0);
  ASSERT_EQ(::symlink("/etc/shadow", (dir + "/a.test.nginx.error.log").c_str()), 0);

  auto expectSettled = [&](const std::string& what) {
    for (const char* name : {"a.test.nginx.access.log", "a.test.nginx.access.log.1"}) {
      struct stat st = statOf(dir + "/" + name);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << what << ": " << name;
      EXPECT_EQ(st.st_gid, group) << what << ": " << name;
      EXPECT_EQ(st.st_mode & 07777, 0640u) << what << ": " << name;
    }
    EXPECT_TRUE(S_ISLNK(statOf(dir + "/a.test.nginx.error.log").st_mode)) << what;
    EXPECT_EQ(statOf(dir + "/gone.test.nginx.access.log").st_gid, 0u) << what;
    EXPECT_FALSE(std::filesystem::exists(dir + "/b.test.nginx.access.log")) << what;
  };
  ASSERT_FALSE(reconcileWebLogs(node, sites));
  expectSettled("first pass");

  struct Change {
    const char* what;
    const char* name;
    unsigned mode;
    gid_t gid;
  } changes[] = {
      {"current log to root's group", "a.test.nginx.access.log", 0640, 0},
      {"current log readable by all", "a.test.nginx.access.log", 0644, group},
      {"rotated log to root's group and readable by all", "a.test.nginx.access.log.1", 0644, 0},
      {"gone site's log given back to the group", "gone.test.nginx.access.log", 0640, group},
  };
  for (const Change& c : changes) {
    const std::string path = dir + "/" + c.name;
    ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), c.gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    ASSERT_FALSE(reconcileWebLogs(node, sites)) << c.what;
    expectSettled(c.what);
  }
  // A pass with everything in place changes nothing.
  const struct stat before = statOf(dir + "/a.test.nginx.access.log");
  ASSERT_FALSE(reconcileWebLogs(node, sites));
  const struct stat after = statOf(dir + "/a.test.nginx.access.log");
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);
  EXPECT_EQ(before.st_ctim.tv_sec, after.st_ctim.tv_sec);
}

}  // namespace
}  // namespace kelvra::web
