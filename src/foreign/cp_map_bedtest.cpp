// The database users a cPanel mapping writes, against the bed's real
// MariaDB 10.11: the statements go to the server in the batch the restore
// sends for each user (drop at that host, create, grants, flush), and the
// user then logs in with the password whose native hash the archive held.
// The test runs itself inside the bed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "db/client.hpp"
#include "foreign/cp_map.hpp"
#include "foreign/fixture_testing.hpp"
#include "mailbox/maildb.hpp"
#include "opreg/validator.hpp"
#include "sys/process.hpp"
#include "testsupport/inbed.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::foreign {
namespace {

using kelvra::testing::InBed;
using kelvra::testing::ShellInBed;

using testing::mysqlAs;

TEST(CPMapBed, UsersLogInWithTheArchivesHashAndReachOnlyTheirDatabase) {
  if (!InBed()) return;
  opreg::registerValidators();
  sys::Completed up = ShellInBed(testing::mariadbUpThen(
      "DROP DATABASE IF EXISTS cpbed_wp; DROP DATABASE IF EXISTS cpbedxwp; DROP DATABASE IF EXISTS cpbed_shop; "
      "CREATE DATABASE cpbed_wp; CREATE DATABASE cpbedxwp; CREATE DATABASE cpbed_shop; "
      "DROP USER IF EXISTS 'cpbed_u'@'localhost';"));
  ASSERT_FALSE(up.err) << up.out << up.errout;
  auto hash = db::mysqlQuery("SELECT PASSWORD('cp-bed-secret');");
  ASSERT_TRUE(hash) << hash.error().Message();
  ASSERT_EQ(hash->size(), 41u) << *hash;
  auto rootHost = db::mysqlQuery("SELECT COUNT(*) FROM mysql.user WHERE user='root';");
  ASSERT_TRUE(rootHost);

  kelvra::testing::TempDir tmp;
  auto stage = Stage::open(tmp.path());
  ASSERT_TRUE(stage);
  cpArchive a;
  a.Name = "cpbed";
  a.DBNames = {"cpbed_wp"};
  ASSERT_FALSE((*stage)->writeFile("db/cpbed_wp.sql", "SELECT 1;\n"));
  // A grant for the server's root login rides along: it is never replayed.
  a.DBGrants = "GRANT USAGE ON *.* TO 'cpbed_u'@'localhost' IDENTIFIED BY PASSWORD '" + *hash +
               "';\nGRANT ALL PRIVILEGES ON `cpbed\\_wp`.* TO 'cpbed_u'@'localhost';\n"
               "GRANT ALL PRIVILEGES ON `cpbed_wp`.* TO 'root'@'localhost' IDENTIFIED BY PASSWORD '" + *hash + "';\n";
  archive::AccountMeta meta;
  meta.Account.Username = "cpbed";
  importMapping m;
  ASSERT_FALSE(cpDatabases2Meta(a, meta, m, **stage));
  ASSERT_EQ(meta.Databases.size(), 1u);
  ASSERT_EQ(meta.Databases[0].Users.size(), 1u);
  for (const archive::AccountMetaDBUser& u : meta.Databases[0].Users) {
    std::string batch = "DROP USER IF EXISTS " + mailbox::sqlStr(u.User) + "@" + mailbox::sqlStr(u.Host) + ";\n" +
                        u.CreateUser + ";\n";
    for (const std::string& g : u.Grants) batch += g + ";\n";
    base::Error err = db::mysqlExecInput(batch + "FLUSH PRIVILEGES;\n");
    ASSERT_FALSE(err) << err.Message() << "\n" << batch;
  }

  sys::Completed seen = mysqlAs("cpbed_u", "cp-bed-secret", "SHOW DATABASES;");
  ASSERT_FALSE(seen.err) << seen.errout;
  EXPECT_EQ(seen.out, "cpbed_wp\ninformation_schema\n");
  EXPECT_FALSE(mysqlAs("cpbed_u", "cp-bed-secret", "CREATE TABLE cpbed_wp.t (id INT); SELECT 1;").err);
  EXPECT_TRUE(mysqlAs("cpbed_u", "cp-bed-secret", "CREATE TABLE cpbedxwp.t (id INT);").err);
  EXPECT_TRUE(mysqlAs("cpbed_u", "wrong", "SELECT 1;").err);
  // The root login is as it was: reached over the socket, one row.
  auto after = db::mysqlQuery("SELECT COUNT(*) FROM mysql.user WHERE user='root';");
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(*after, *rootHost);
}

}  // namespace
}  // namespace kelvra::foreign
