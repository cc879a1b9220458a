// The restore points' database dump and import against the real MariaDB of
// the daemon test bed (mariadb-dump and mysql over the server's socket as
// root), through the test-bed binary inside the bed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/bed.hpp"

namespace kelvra::apps {
namespace {

using testing::Bed;
using testing::BedResult;

class AppsBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    BedResult up = b.Exec({"systemctl", "start", "mariadb.service"});
    ASSERT_EQ(up.status, 0) << up.err << b.Diagnose("mariadb.service");
    BedResult made = b.Exec({"mysql", "--protocol=socket"},
                            "CREATE DATABASE shop_app CHARACTER SET utf8mb4;"
                            "CREATE TABLE shop_app.posts (id INT PRIMARY KEY, title VARCHAR(100));"
                            "INSERT INTO shop_app.posts VALUES (1, 'first \xe2\x80\x94 post'), (2, 'second');");
    ASSERT_EQ(made.status, 0) << made.err;
  }
  static BedResult db(const std::string& action, const std::string& database, const std::string& file) {
    Bed& b = Bed::Shared();
    return b.Exec({"env", "KELVCTL_TESTBED_CLI=1", b.TestbedBinary(), "testbed", "app-db", action, "--database",
                   database, "--file", file});
  }
  static std::string sql(const std::string& q) {
    return Bed::Shared().Exec({"mysql", "--protocol=socket", "-N", "-B", "-e", q}).out;
  }
};

TEST_F(AppsBed, DumpAndImportThroughTheServersTools) {
  BedResult dumped = db("dump", "shop_app", "/root/point/database.sql.gz");
  ASSERT_NE(dumped.status, 0) << "the directory does not exist yet";
  Bed::Shared().Exec({"mkdir", "-p", "/root/point"});
  dumped = db("dump", "shop_app", "/root/point/database.sql.gz");
  ASSERT_EQ(dumped.status, 0) << dumped.out << dumped.err;
  EXPECT_EQ(Bed::Shared().Exec({"stat", "-c", "%a", "/root/point/database.sql.gz"}).out, "600\n");
  BedResult text = Bed::Shared().Sh("gzip -dc /root/point/database.sql.gz");
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("INSERT INTO `posts` VALUES\n(1,'first \xe2\x80\x94 post'),\n(2,'second');"), std::string::npos)
      << text.out.substr(text.out.find("Dumping data") == std::string::npos ? 0 : text.out.find("Dumping data"), 800);

  // The rows change; the import puts them back over the existing database.
  ASSERT_EQ(sql("DELETE FROM shop_app.posts WHERE id = 2; UPDATE shop_app.posts SET title = 'changed';"), "");
  BedResult imported = db("import", "shop_app", "/root/point/database.sql.gz");
  ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
  EXPECT_EQ(sql("SELECT id, title FROM shop_app.posts ORDER BY id"), "1\tfirst \xe2\x80\x94 post\n2\tsecond\n");
}

TEST_F(AppsBed, FailuresNameTheToolsError) {
  BedResult missing = db("dump", "no_such_db", "/root/missing.sql.gz");
  ASSERT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("exporting no_such_db failed: exit status 2\n"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("Unknown database"), std::string::npos) << missing.err;
  EXPECT_NE(Bed::Shared().Exec({"test", "-e", "/root/missing.sql.gz"}).status, 0) << "a failed dump leaves no file";

  Bed::Shared().Sh("printf 'SELECT nonsense FROM;\\n' | gzip > /root/bad.sql.gz");
  BedResult bad = db("import", "shop_app", "/root/bad.sql.gz");
  ASSERT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("importing into shop_app failed: exit status 1\n"), std::string::npos) << bad.err;
  BedResult name = db("dump", "-x", "/root/x.sql.gz");
  EXPECT_NE(name.err.find("\"-x\" is not a database name"), std::string::npos) << name.err;
}

}  // namespace
}  // namespace kelvra::apps
