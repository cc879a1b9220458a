// The database part of a fault snapshot against the real MariaDB server of
// the daemon test bed: the process list the shipped program reads (the same
// mysql arguments, run inside the bed as root over the local socket), the
// account's logins picked out of it and their statements masked.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "telemetry/faults_capture.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::telemetry {
namespace {

TEST(FaultsBed, RunningQueriesOfTheAccountMasked) {
  testing::Bed& bed = testing::Bed::Shared();
  testing::BedResult up = bed.Exec({"systemctl", "start", "mariadb.service"});
  ASSERT_EQ(up.status, 0) << up.err << bed.Diagnose("mariadb.service");
  testing::BedResult users = bed.Sh(
      "mysql -e \"CREATE USER IF NOT EXISTS alice_wp@localhost IDENTIFIED BY 'pw1';"
      "CREATE USER IF NOT EXISTS alice2@localhost IDENTIFIED BY 'pw2';\"");
  ASSERT_EQ(users.status, 0) << users.err;
  // Two long statements, one of the account's login and one of another
  // account whose name begins the same.
  bed.WriteFile("/root/q1.sh",
                "MYSQL_PWD=pw1 exec mysql -ualice_wp -e \"SELECT SLEEP(20), 'card 4111-1111', \\`x\\` FROM (SELECT 1 AS x) t "
                "WHERE 42 = 42\"\n");
  bed.WriteFile("/root/q2.sh", "MYSQL_PWD=pw2 exec mysql -ualice2 -e 'SELECT SLEEP(20)'\n");
  testing::BedResult started =
      bed.Sh("setsid sh /root/q1.sh >/dev/null 2>&1 < /dev/null & setsid sh /root/q2.sh >/dev/null 2>&1 < /dev/null &");
  ASSERT_EQ(started.status, 0) << started.err;
  FaultSources saved = faultSources();
  faultSources().processList = [&bed]() -> base::Result<std::string> {
    testing::BedResult r = bed.Exec({"mysql", "--protocol=socket", "-N", "-B", "-e", "SHOW FULL PROCESSLIST"});
    if (r.status != 0) return base::Fail(base::New(r.err));
    return std::string(base::ascii::TrimSpace(r.out));
  };
  std::vector<FaultQuery> queries;
  for (int i = 0; i < 50 && queries.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto [q, note] = accountQueries("alice");
    ASSERT_FALSE(note) << "the process list did not read";
    queries = q;
  }
  faultSources() = saved;
  (void)bed.Sh(
      "for id in $(mysql -N -e \"SELECT id FROM information_schema.processlist WHERE info LIKE 'SELECT SLEEP%'\"); do "
      "mysql -e \"KILL $id\"; done; true");
  ASSERT_EQ(queries.size(), 1u) << base::ToJSON(queries);
  EXPECT_EQ(queries[0].User, "alice_wp");
  EXPECT_EQ(queries[0].Command, "Query");
  EXPECT_EQ(queries[0].DB, "");
  EXPECT_EQ(queries[0].Statement, "SELECT SLEEP(N), ?, ? FROM (SELECT N AS x) t WHERE N = N");
  EXPECT_GE(queries[0].Seconds, 0);
}

}  // namespace
}  // namespace kelvra::telemetry
