// The probes' readings of what the source answered: the SSH command's
// output and SHOW DATABASES.
#include "livemig/probe.hpp"

#include <gtest/gtest.h>

namespace kelvra::livemig {
namespace {

// The output is read as parts divided by "---" lines: the login name, the system, then the tools.
// The rows pin the edges: a system text broken over two lines is joined with a space, missing
// parts leave gaps in the sentence, and a stray "---" among the tools is skipped. An empty tool
// list is what turns OK into WARN.
TEST(SSHProbeVerdict, Table) {
  const std::string warn =
      " — neither rsync nor mysqldump is on the source; the FTP and MySQL-TCP paths are the way in";
  struct Case {
    std::string out, status, detail;
    std::vector<std::string> found;
  } cases[] = {
      {"web1\n---\nLinux 6.1.0 x86_64\n---\nrsync\nmysqldump\n", "OK", "logged in as web1 on Linux 6.1.0 x86_64",
       {"rsync", "mysqldump"}},
      {"web1\n---\nLinux 6.1.0\nx86_64\n---\n", "WARN", "logged in as web1 on Linux 6.1.0 x86_64" + warn, {}},
      {"", "WARN", "logged in as " + warn, {}},
      {"web1\n", "WARN", "logged in as web1" + warn, {}},
      {"web1\n---\nLinux\n", "WARN", "logged in as web1 on Linux" + warn, {}},
      {"u\n---\nL\n---\nrsync\n---\nmysqldump\n", "OK", "logged in as u on L", {"rsync", "mysqldump"}},
  };
  for (const Case& c : cases) {
    liveProbe p{.Kind = "ssh"};
    sshProbeVerdict(c.out, p);
    EXPECT_EQ(p.Status, c.status) << c.out;
    EXPECT_EQ(p.Detail, c.detail) << c.out;
    EXPECT_EQ(p.Found, c.found) << c.out;
  }
}

// Names are compared whole, so MySQL_Data stays although it begins like a system schema, with its
// own spelling kept.
TEST(UserDatabases, SystemSchemasDroppedInAnyCase) {
  EXPECT_EQ(userDatabases("information_schema\nMySQL_Data\nmysql\nPerformance_Schema\nSYS\nshop_wp\n"),
            (std::vector<std::string>{"MySQL_Data", "shop_wp"}));
  EXPECT_EQ(userDatabases("Information_Schema\nmysql\n"), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelvra::livemig
