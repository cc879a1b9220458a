// The databases a Plesk mapping writes, against the bed's real MariaDB
// 10.11: the statements go to the server in the batch the restore sends for
// each user (drop at that host, create, grants, flush); the user then logs
// in with the password the backup held readably and reaches its database
// and no other. The node's own check for an existing login answers from the
// same server, and no once the server is stopped. The test runs itself
// inside the bed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "db/client.hpp"
#include "foreign/fixture_testing.hpp"
#include "foreign/plesk_map.hpp"
#include "mailbox/maildb.hpp"
#include "sys/process.hpp"
#include "testsupport/inbed.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::foreign {
namespace {

using kelvra::testing::InBed;
using kelvra::testing::ShellInBed;

using testing::mysqlAs;

struct Mapped {
  kelvra::testing::TempDir tmp;
  std::unique_ptr<Stage> stage;
  importMapping m;
  archive::AccountMeta meta;
  base::Result<pleskRenames> renames = base::Fail(base::New("not mapped"));

  // The subscription of "plbed" with its database "shop" and the user "wpu",
  // whose password the backup holds readably.
  Mapped() {
    auto s = Stage::open(tmp.path());
    if (!s) throw std::runtime_error(s.error().Message());
    stage = std::move(*s);
    pleskArchive a;
    pleskCid cid{.Type = "sqldump", .Path = "databases/shop"};
    cid.File.Name = "backup_sqldump_2601010000.tgz";
    a.Spooled[cid.key()] = tmp.path() + "/plesk-src/shop";
    std::filesystem::create_directories(tmp.path() + "/plesk-src/shop");
    kelvra::testing::WriteFile(tmp.path() + "/plesk-src/shop/shop", "CREATE TABLE t (id INT);\n");
    pleskDomain sub;
    pleskDatabase d{.Name = "shop", .Type = "mysql"};
    d.Content.push_back(cid);
    d.Users.push_back({.Name = "wpu", .Password = {"plain", "pl-bed-secret"}});
    sub.Databases.push_back(d);
    meta.Account.Username = "plbed";
    renames = pleskDatabases2Meta(a, sub, meta, m, *stage);
  }
};

TEST(PleskContentBed, DatabaseUsersLogInWithTheBackupsPasswordAndReachOnlyTheirDatabase) {
  if (!InBed()) return;
  sys::Completed up = ShellInBed(testing::mariadbUpThen(
      "DROP DATABASE IF EXISTS plbed_shop; DROP DATABASE IF EXISTS plbedxshop; CREATE DATABASE plbed_shop; "
      "CREATE DATABASE plbedxshop; DROP USER IF EXISTS 'plbed_wpu'@'localhost';"));
  ASSERT_FALSE(up.err) << up.out << up.errout;
  EXPECT_FALSE(pleskDBUserExists("plbed_wpu"));
  EXPECT_TRUE(pleskDBUserExists("root"));

  Mapped first;
  ASSERT_TRUE(first.renames) << first.renames.error().Message();
  ASSERT_EQ(first.meta.Databases.size(), 1u);
  const archive::AccountMetaDatabase& db = first.meta.Databases[0];
  EXPECT_EQ(db.Name, "plbed_shop");
  ASSERT_EQ(db.Users.size(), 1u);
  for (const archive::AccountMetaDBUser& u : db.Users) {
    std::string batch = "DROP USER IF EXISTS " + mailbox::sqlStr(u.User) + "@" + mailbox::sqlStr(u.Host) + ";\n" +
                        u.CreateUser + ";\n";
    for (const std::string& g : u.Grants) batch += g + ";\n";
    base::Error err = db::mysqlExecInput(batch + "FLUSH PRIVILEGES;\n");
    ASSERT_FALSE(err) << err.Message();
  }
  sys::Completed seen = mysqlAs("plbed_wpu", "pl-bed-secret", "SHOW DATABASES;");
  ASSERT_FALSE(seen.err) << seen.errout;
  EXPECT_EQ(seen.out, "information_schema\nplbed_shop\n");
  EXPECT_FALSE(mysqlAs("plbed_wpu", "pl-bed-secret", "CREATE TABLE plbed_shop.t (id INT); SELECT 1;").err);
  // The "_" of the name is no wildcard in the grant.
  EXPECT_TRUE(mysqlAs("plbed_wpu", "pl-bed-secret", "CREATE TABLE plbedxshop.t (id INT);").err);
  EXPECT_TRUE(mysqlAs("plbed_wpu", "wrong", "SELECT 1;").err);

  // Now that the login exists, a second import leaves it alone.
  EXPECT_TRUE(pleskDBUserExists("plbed_wpu"));
  Mapped again;
  ASSERT_TRUE(again.renames);
  ASSERT_EQ(again.meta.Databases.size(), 1u);
  EXPECT_TRUE(again.meta.Databases[0].Users.empty());
  EXPECT_NE(std::find(again.m.Warnings.begin(), again.m.Warnings.end(),
                      "the database user plbed_wpu already exists on this node for another database and is left "
                      "alone; give plbed_shop its own user with `kelvctl db user add`"),
            again.m.Warnings.end())
      << ::testing::PrintToString(again.m.Warnings);

  // With the server stopped the client fails: no such login.
  sys::Completed down = ShellInBed("systemctl stop mariadb.service");
  ASSERT_FALSE(down.err) << down.errout;
  EXPECT_FALSE(pleskDBUserExists("plbed_wpu"));
  EXPECT_FALSE(pleskDBUserExists("root"));
  sys::Completed back = ShellInBed("systemctl start mariadb.service");
  EXPECT_FALSE(back.err) << back.errout;
}

}  // namespace
}  // namespace kelvra::foreign
