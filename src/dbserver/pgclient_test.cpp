#include "dbserver/pgclient.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "dbserver/nodestore.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::dbserver {
namespace {

// Lays out <root>/usr/lib/postgresql/<version>/bin/<program> for each
// "version/program" (mode 0755, or 0644 when it ends in "-"); `script` is
// the programs' text.
void lay(const std::vector<std::string>& entries, const std::string& script = "#!/bin/sh\nexit 0\n") {
  for (std::string e : entries) {
    mode_t mode = 0755;
    if (e.back() == '-') {
      mode = 0644;
      e.pop_back();
    }
    size_t slash = e.find('/');
    std::string path = paths::At("/usr/lib/postgresql/" + e.substr(0, slash) + "/bin/" + e.substr(slash + 1));
    testing::WriteFile(path, script);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
}

TEST(PgClient, NewestVersionThatHasTheProgram) {
  struct Case {
    std::vector<std::string> layout;
    std::string program, want;
  } cases[] = {
      {{"15/psql", "17/psql"}, "psql", "17"},
      {{"9.6/psql", "15/psql"}, "psql", "15"},  // numbers, not text: 9.6 < 15
      {{"9.6/psql", "10/psql"}, "psql", "10"},
      {{"15/pg_dump", "17/psql"}, "pg_dump", "15"},  // 17 has no pg_dump
      {{"15/psql", "17/psql-"}, "psql", "15"},       // not executable
      {{"15/psql", "9/psql", "17x/psql", "1.2.3/psql", ".5/psql"}, "psql", "15"},  // names pg_wrapper skips
      {{"17/pg_isready"}, "psql", ""},
      {{}, "psql", ""},
  };
  for (const Case& c : cases) {
    testing::ScopedRoot root;
    lay(c.layout);
    EXPECT_EQ(pgNewestClientVersion(paths::At("/usr/lib/postgresql"), c.program), c.want)
        << c.program << " among " << ::testing::PrintToString(c.layout);
  }
  EXPECT_EQ(pgNewestClientVersion("/nonexistent/usr/lib/postgresql", "psql"), "");
}

TEST(PgClient, VersionedProgramElseTheWrappersName) {
  testing::ScopedRoot root;
  EXPECT_EQ(pgClient("psql"), "psql") << "no /usr/lib/postgresql";
  lay({"15/pg_dump-"});
  EXPECT_EQ(pgClient("pg_dump"), "pg_dump") << "none executable";
  lay({"15/psql", "15/pg_dump"});
  EXPECT_EQ(pgClient("psql"), paths::At("/usr/lib/postgresql/15/bin/psql"));
  EXPECT_EQ(pgClient("pg_dump"), paths::At("/usr/lib/postgresql/15/bin/pg_dump"));
  // A newer major installed later (the directory changes) is taken up.
  lay({"17/psql"});
  struct timespec later[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {.tv_sec = 2000000000, .tv_nsec = 0}};
  std::string lib = paths::At("/usr/lib/postgresql");
  ASSERT_EQ(::utimensat(AT_FDCWD, lib.c_str(), later, 0), 0);
  EXPECT_EQ(pgClient("psql"), paths::At("/usr/lib/postgresql/17/bin/psql"));
  EXPECT_EQ(pgClient("pg_dump"), paths::At("/usr/lib/postgresql/15/bin/pg_dump"));
}

// The versioned pg_isready runs in place of the wrapper on PATH, and a
// failure still reads with the wrapper's name.
TEST(PgClient, PingRunsTheVersionedProgramUnderTheWrappersName) {
  testing::ScopedRoot root;
  sys::StandIns bin;
  bin.Add("pg_isready", "echo wrapper >> \"$LOG\"; exit 0");
  lay({"15/pg_isready"}, "#!/bin/sh\necho \"versioned $*\"\nexit 2\n");
  base::Error err = storePing();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "pg_isready -q -h /var/run/postgresql: exit status 2\nversioned -q -h /var/run/postgresql\n");
  EXPECT_EQ(bin.Calls(), "");
}

}  // namespace
}  // namespace kelvra::dbserver
