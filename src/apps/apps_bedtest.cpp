// The restore points' database dump and import against the real MariaDB of
// the daemon test bed (mariadb-dump and mysql over the server's socket as
// root), through the test-bed binary inside the bed; then restore points of
// an installation of the test-only fixture recipe whose record names that
// database: taken with the database alone, pruned, and put back by
// app.restore with and without it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/records.hpp"
#include "base/json.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::apps {
namespace {

using kelvra::testing::Bed;
using kelvra::testing::BedResult;

class AppsBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool ready = false;  // once per bed, for this suite and the ones built on it
    if (ready) return;
    ready = true;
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

struct PointAnswer {
  std::vector<AppSnapshot> Points;
  std::string Text;
};
KV_RECORD(PointAnswer, KV_FIELD(Points, R"(json:"points")"), KV_FIELD(Text, R"(json:"text")"));

class AppPointsBed : public AppsBed {
 protected:
  static void SetUpTestSuite() {
    AppsBed::SetUpTestSuite();
    Bed& b = Bed::Shared();
    BedResult user = b.Sh("id bob >/dev/null 2>&1 || useradd -m -s /bin/sh bob");
    ASSERT_EQ(user.status, 0) << user.err;
    BedResult made = b.Exec({"mysql", "--protocol=socket"},
                            "CREATE DATABASE IF NOT EXISTS forum_db;"
                            "CREATE TABLE IF NOT EXISTS forum_db.topics (id INT PRIMARY KEY, title VARCHAR(100));"
                            "REPLACE INTO forum_db.topics VALUES (1, 'welcome');");
    ASSERT_EQ(made.status, 0) << made.err;
    BedResult set = point({"setup", "--database", "forum_db"});
    ASSERT_EQ(set.status, 0) << set.out << set.err;
  }
  // Each test counts the restore points it takes.
  void SetUp() override { Bed::Shared().Sh("rm -rf /var/lib/kelvra/apps/snapshots"); }
  static BedResult point(std::vector<std::string> args) {
    Bed& b = Bed::Shared();
    std::vector<std::string> argv = {"env", "KELVCTL_TESTBED_CLI=1", b.TestbedBinary(), "testbed", "app-point", "--json"};
    argv.insert(argv.end(), args.begin(), args.end());
    return b.Exec(argv);
  }
  static PointAnswer answer(const BedResult& r) {
    PointAnswer a;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (auto d = base::UnmarshalJSON(r.out, a); !d) ADD_FAILURE() << "not JSON: " << r.out << r.err;
    return a;
  }
  static std::string forum() { return "/home/bob/domains/shop.test/public_html/forum"; }
};

TEST_F(AppPointsBed, DatabaseOnlyTakeAndRestoreWithAndWithoutIt) {
  PointAnswer took = answer(point({"take", "--instance", "phpbb:shop.test/forum", "--database", "on"}));
  ASSERT_EQ(took.Points.size(), 1u);
  const AppSnapshot& s = took.Points[0];
  EXPECT_EQ(s.Database, "database.sql.gz");
  EXPECT_EQ(s.CopyMode, "");  // no paths: nothing copied, no copy mode
  EXPECT_TRUE(s.Paths.empty());
  EXPECT_EQ(s.Files, 0);
  EXPECT_NE(took.Text.find("exporting forum_db into restore point " + s.ID), std::string::npos) << took.Text;
  EXPECT_EQ(Bed::Shared().Exec({"stat", "-c", "%a", s.Root + "/database.sql.gz"}).out, "600\n");
  EXPECT_NE(Bed::Shared().Exec({"test", "-e", s.Root + "/files"}).status, 0);

  // With the database off the rows stay as they are now.
  ASSERT_EQ(sql("UPDATE forum_db.topics SET title = 'changed'; INSERT INTO forum_db.topics VALUES (2, 'new');"), "");
  PointAnswer off = answer(point({"restore", "--instance", "phpbb:shop.test/forum", "--snapshot", s.ID, "--database", "off"}));
  EXPECT_TRUE(off.Text.ends_with("[kelvra] phpbb:shop.test/forum: restored files from " + s.ID)) << off.Text;
  EXPECT_EQ(sql("SELECT id, title FROM forum_db.topics ORDER BY id"), "1\tchanged\n2\tnew\n");
  // With it on (and the id typed in capitals), the dump comes back.
  PointAnswer on = answer(point({"restore", "--instance", "PHPBB:SHOP.TEST/FORUM", "--snapshot", s.ID, "--database", "on"}));
  EXPECT_NE(on.Text.find("importing forum_db from " + s.ID), std::string::npos) << on.Text;
  EXPECT_TRUE(on.Text.ends_with("restored files and database from " + s.ID)) << on.Text;
  EXPECT_EQ(sql("SELECT id, title FROM forum_db.topics ORDER BY id"), "1\twelcome\n");

  // Another installation's restore point, and one that does not exist.
  BedResult other = point({"restore", "--instance", "phpbb:shop.test", "--snapshot", s.ID});
  EXPECT_NE(other.status, 0);
  EXPECT_NE(other.err.find("restore point " + s.ID + " does not belong to phpbb:shop.test"), std::string::npos) << other.err;
  EXPECT_EQ(sql("SELECT id, title FROM forum_db.topics ORDER BY id"), "1\twelcome\n");
  BedResult missing = point({"restore", "--instance", "phpbb:shop.test/forum", "--snapshot", "phpbb_shop.test_forum-x"});
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("phpbb_shop.test_forum-x is not a restore point on this node"), std::string::npos) << missing.err;
}

TEST_F(AppPointsBed, FilesAndDatabaseComeBackTogether) {
  Bed& b = Bed::Shared();
  b.WriteFile(forum() + "/index.php", "<?php // v1");
  PointAnswer took = answer(point({"take", "--instance", "phpbb:shop.test/forum", "--database", "on", "--paths", "."}));
  ASSERT_EQ(took.Points.size(), 1u);
  const AppSnapshot& s = took.Points[0];
  EXPECT_EQ(s.CopyMode, "copy");
  EXPECT_EQ(s.Database, "database.sql.gz");
  b.WriteFile(forum() + "/index.php", "<?php // broken");
  b.WriteFile(forum() + "/added.php", "new");
  ASSERT_EQ(sql("DELETE FROM forum_db.topics;"), "");
  answer(point({"restore", "--instance", "phpbb:shop.test/forum", "--snapshot", s.ID}));
  EXPECT_EQ(b.Exec({"cat", forum() + "/index.php"}).out, "<?php // v1");
  EXPECT_NE(b.Exec({"test", "-e", forum() + "/added.php"}).status, 0);
  EXPECT_EQ(sql("SELECT id, title FROM forum_db.topics ORDER BY id"), "1\twelcome\n");
}

TEST_F(AppPointsBed, ASixthTakePrunesOnlyThatInstallationsOldest) {
  PointAnswer root = answer(point({"take", "--instance", "phpbb:shop.test", "--paths", "."}));
  ASSERT_EQ(root.Points.size(), 1u);
  std::vector<AppSnapshot> taken;
  for (int i = 0; i < 6; i++) {
    PointAnswer t = answer(point({"take", "--instance", "phpbb:shop.test/forum", "--database", "on"}));
    ASSERT_EQ(t.Points.size(), 1u);
    taken.push_back(t.Points[0]);
    if (i == 5) { EXPECT_NE(t.Text.find("pruned restore point " + taken[0].ID), std::string::npos) << t.Text; }
  }
  std::vector<AppSnapshot> kept = answer(point({"list", "--instance", "phpbb:shop.test/forum"})).Points;
  ASSERT_EQ(kept.size(), 5u);
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(kept[i].ID, taken[5 - i].ID) << i;  // newest first
  EXPECT_NE(Bed::Shared().Exec({"test", "-e", taken[0].Root}).status, 0) << "the oldest is gone";
  std::vector<AppSnapshot> other = answer(point({"list", "--instance", "phpbb:shop.test"})).Points;
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].ID, root.Points[0].ID);
  EXPECT_EQ(Bed::Shared().Exec({"test", "-d", root.Points[0].Root}).status, 0);
}

}  // namespace
}  // namespace kelvra::apps
