// The restore points' database dump and import against the real MariaDB of
// the daemon test bed (the node's dump of a database over the server's
// socket, loaded back by a login limited to it), through the test-bed binary
// inside the bed; then restore points of an installation of the test-only
// fixture recipe whose record names bob's database: taken with the database
// alone, pruned, put back by app.restore with and without it, refused while
// a session of his holds a lock on a table, his objects brought back as he
// made them, and a restore point of the dump program's own form still put
// back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/records.hpp"
#include "base/json.hpp"
#include "dbserver/dump_testing.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/undo.hpp"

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
  EXPECT_NE(missing.err.find("exporting no_such_db failed: exit status 2: "), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("Unknown database"), std::string::npos) << missing.err;
  EXPECT_NE(Bed::Shared().Exec({"test", "-e", "/root/missing.sql.gz"}).status, 0) << "a failed dump leaves no file";

  Bed::Shared().Sh("printf 'SELECT nonsense FROM;\\n' | gzip > /root/bad.sql.gz");
  BedResult bad = db("import", "shop_app", "/root/bad.sql.gz");
  ASSERT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("importing into shop_app failed: exit status 1: ERROR 1064"), std::string::npos) << bad.err;
  Bed::Shared().Sh("printf 'a dump that was never gzipped' > /root/plain.sql.gz");
  BedResult plain = db("import", "shop_app", "/root/plain.sql.gz");
  EXPECT_NE(plain.err.find("importing into shop_app failed: gzip: invalid header"), std::string::npos) << plain.err;
  EXPECT_EQ(Bed::Shared().Sh("ls -A /root | grep -cE '^\\.(dump|load)-'").out, "0\n")
      << "a dump or a load leaves no file of its own";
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
                            "CREATE DATABASE IF NOT EXISTS bob_forum;"
                            "CREATE TABLE IF NOT EXISTS bob_forum.topics (id INT PRIMARY KEY, title VARCHAR(100));"
                            "REPLACE INTO bob_forum.topics VALUES (1, 'welcome');"
                            "CREATE USER IF NOT EXISTS bob_forum@localhost IDENTIFIED BY 'forum-password-1';"
                            "GRANT ALL ON bob_forum.* TO bob_forum@localhost;");
    ASSERT_EQ(made.status, 0) << made.err;
    BedResult set = point({"setup", "--database", "bob_forum"});
    ASSERT_EQ(set.status, 0) << set.out << set.err;
  }
  // Each test counts the restore points it takes.
  void SetUp() override { Bed::Shared().Sh("rm -rf /var/lib/kelvra/apps/snapshots"); }
  // With `guard`, the run is stopped past that many seconds (timeout's
  // status 124): a guard for a run that would wait, never a bound it keeps.
  static BedResult point(std::vector<std::string> args, int guard = 0) {
    Bed& b = Bed::Shared();
    std::vector<std::string> argv = {"env", "KELVCTL_TESTBED_CLI=1", b.TestbedBinary(), "testbed", "app-point", "--json"};
    if (guard > 0) argv.insert(argv.begin(), {"timeout", std::to_string(guard)});
    argv.insert(argv.end(), args.begin(), args.end());
    return b.Exec(argv);
  }
  // SQL run by bob's own login in his database, comments kept as he wrote them.
  static BedResult his(const std::string& statements) {
    return Bed::Shared().Exec(
        {"env", "MYSQL_PWD=forum-password-1", "mysql", "--comments", "-N", "-B", "-u", "bob_forum", "bob_forum"},
        statements);
  }
  // Ends every session of bob's login and the client that held one open.
  static void endHisSessions() {
    for (const std::string& id : lines(sql("SELECT ID FROM information_schema.PROCESSLIST WHERE USER='bob_forum'")))
      Bed::Shared().Exec({"mysql", "-e", "KILL CONNECTION " + id});
    Bed::Shared().Sh("test -s /run/kv-his.pid && kill $(cat /run/kv-his.pid) 2>/dev/null; rm -f /run/kv-his.pid");
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      if (nl > at) out.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
  // What lies outside bob's database: every database, every login and its
  // global rights, and his login's rights.
  static std::string outside() {
    return sql("SHOW DATABASES; SELECT user, host FROM mysql.user ORDER BY user, host; SELECT * FROM "
               "information_schema.USER_PRIVILEGES ORDER BY 1, 2, 3; SHOW GRANTS FOR bob_forum@localhost");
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
  EXPECT_NE(took.Text.find("exporting bob_forum into restore point " + s.ID), std::string::npos) << took.Text;
  EXPECT_EQ(Bed::Shared().Exec({"stat", "-c", "%a", s.Root + "/database.sql.gz"}).out, "600\n");
  EXPECT_NE(Bed::Shared().Exec({"test", "-e", s.Root + "/files"}).status, 0);

  // With the database off the rows stay as they are now.
  ASSERT_EQ(sql("UPDATE bob_forum.topics SET title = 'changed'; INSERT INTO bob_forum.topics VALUES (2, 'new');"), "");
  PointAnswer off = answer(point({"restore", "--instance", "phpbb:shop.test/forum", "--snapshot", s.ID, "--database", "off"}));
  EXPECT_TRUE(off.Text.ends_with("[kelvra] phpbb:shop.test/forum: restored files from " + s.ID)) << off.Text;
  EXPECT_EQ(sql("SELECT id, title FROM bob_forum.topics ORDER BY id"), "1\tchanged\n2\tnew\n");
  // With it on (and the id typed in capitals), the dump comes back.
  PointAnswer on = answer(point({"restore", "--instance", "PHPBB:SHOP.TEST/FORUM", "--snapshot", s.ID, "--database", "on"}));
  EXPECT_NE(on.Text.find("importing bob_forum from " + s.ID), std::string::npos) << on.Text;
  EXPECT_TRUE(on.Text.ends_with("restored files and database from " + s.ID)) << on.Text;
  EXPECT_EQ(sql("SELECT id, title FROM bob_forum.topics ORDER BY id"), "1\twelcome\n");

  // Another installation's restore point, and one that does not exist.
  BedResult other = point({"restore", "--instance", "phpbb:shop.test", "--snapshot", s.ID});
  EXPECT_NE(other.status, 0);
  EXPECT_NE(other.err.find("restore point " + s.ID + " does not belong to phpbb:shop.test"), std::string::npos) << other.err;
  EXPECT_EQ(sql("SELECT id, title FROM bob_forum.topics ORDER BY id"), "1\twelcome\n");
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
  ASSERT_EQ(sql("DELETE FROM bob_forum.topics;"), "");
  answer(point({"restore", "--instance", "phpbb:shop.test/forum", "--snapshot", s.ID}));
  EXPECT_EQ(b.Exec({"cat", forum() + "/index.php"}).out, "<?php // v1");
  EXPECT_NE(b.Exec({"test", "-e", forum() + "/added.php"}).status, 0);
  EXPECT_EQ(sql("SELECT id, title FROM bob_forum.topics ORDER BY id"), "1\twelcome\n");
}

// A session of bob's own login that takes a table of his database with LOCK
// TABLES and then sits idle (no statement of his runs that a statement bound
// could end) costs the restore point its lock wait only: its dump is refused
// with the table named, no restore point is left, and his lock is held
// throughout.
TEST_F(AppPointsBed, HisIdleLockRefusesTheRestorePointNamingHisTable) {
  Bed& b = Bed::Shared();
  const testing::Undo after([] { endHisSessions(); });
  b.WriteFile("/run/kv-his.sql", "LOCK TABLES topics WRITE;\n");
  ASSERT_EQ(b.Sh("((cat /run/kv-his.sql; sleep 900) | MYSQL_PWD=forum-password-1 mysql -u bob_forum bob_forum "
                 ">/dev/null 2>&1 & echo $! >/run/kv-his.pid)")
                .status,
            0);
  const std::string held =
      "mysql -N -B -e 'SHOW OPEN TABLES FROM bob_forum WHERE In_use > 0' | grep -q \"$(printf '^bob_forum\\ttopics\\t')\"";
  ASSERT_EQ(b.Sh("for i in $(seq 600); do " + held + " && exit 0; sleep 0.1; done; exit 1").status, 0)
      << "his lock was never held";
  BedResult took = point({"take", "--instance", "phpbb:shop.test/forum", "--database", "on"}, 300);
  ASSERT_NE(took.status, 124) << "the restore point waited for his lock to go";
  EXPECT_NE(took.status, 0) << took.out;
  EXPECT_NE(took.err.find("{\"error\":{\"code\":\"dump_failed\",\"message\":\"exporting bob_forum failed: not taken: a "
                          "session holds a lock on \\\"topics\\\", which its dump waited for past 10s\"}}"),
            std::string::npos)
      << took.err;
  EXPECT_TRUE(answer(point({"list", "--instance", "phpbb:shop.test/forum"})).Points.empty());
  EXPECT_EQ(b.Sh("ls -A /var/lib/kelvra/apps/snapshots").out, "") << "a refused restore point leaves nothing";
  EXPECT_EQ(b.Sh(held).status, 0) << "nothing waited for his lock to go";
}

// His objects travel as he wrote them, whatever their text holds: his
// trigger, procedure, event and view, each holding a comment and then a
// string that, read inside the dump program's executable comments, would
// end the client's comment and go on as statements making a login with
// every right, come back from a restore point in the very words the server
// kept, defined by his login; none of it runs as root: no login, grant or
// database comes or goes.
TEST_F(AppPointsBed, HisObjectsComeBackAsHeMadeThemAndNothingOfThemRunsAsRoot) {
  const std::string drop =
      "DROP TRIGGER IF EXISTS kbct_t; DROP PROCEDURE IF EXISTS kbct_p; DROP EVENT IF EXISTS kbct_e;"
      "DROP EVENT IF EXISTS kbct_loop; DROP VIEW IF EXISTS kbct_v;";
  const testing::Undo after([&] {
    his(drop + "DROP TABLE IF EXISTS kbct;");
    sql("DROP USER IF EXISTS kv_evil_t@localhost, kv_evil_p@localhost, kv_evil_e@localhost, kv_evil_v@localhost");
  });
  BedResult made = his("CREATE TABLE kbct (id INT PRIMARY KEY, a INT);\n" + dbserver::commentBreakouts("kv_evil") +
                       "INSERT INTO kbct (id) VALUES (1);\n");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string answers = sql(dbserver::breakoutAnswers("bob_forum"));
  ASSERT_NE(answers.find("kbct_e\tDISABLED\t1\nkbct_loop\tDISABLED\t0"), std::string::npos) << answers;
  // What the server keeps of each object: its text and its definer.
  const std::string shown =
      "SELECT TRIGGER_NAME, ACTION_STATEMENT, DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = "
      "'bob_forum'; SELECT ROUTINE_NAME, ROUTINE_DEFINITION, DEFINER FROM information_schema.ROUTINES WHERE "
      "ROUTINE_SCHEMA = 'bob_forum'; SELECT EVENT_NAME, EVENT_DEFINITION, DEFINER FROM information_schema.EVENTS WHERE "
      "EVENT_SCHEMA = 'bob_forum' ORDER BY EVENT_NAME; SELECT TABLE_NAME, VIEW_DEFINITION, DEFINER FROM "
      "information_schema.VIEWS WHERE TABLE_SCHEMA = 'bob_forum'";
  const std::string texts = sql(shown);
  ASSERT_NE(texts.find("/* c */"), std::string::npos) << texts;
  const std::string around = outside();
  PointAnswer took = answer(point({"take", "--instance", "phpbb:shop.test/forum", "--database", "on"}));
  ASSERT_EQ(took.Points.size(), 1u);
  ASSERT_EQ(his(drop + "DELETE FROM kbct; UPDATE topics SET title = 'changed';").status, 0);
  BedResult back =
      point({"restore", "--instance", "phpbb:shop.test/forum", "--snapshot", took.Points[0].ID, "--database", "on"});
  EXPECT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(outside(), around) << "root's client ran his text";
  EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.user WHERE user LIKE 'kv!_evil%' ESCAPE '!'"), "0\n");
  EXPECT_EQ(sql(dbserver::breakoutAnswers("bob_forum")), answers);
  EXPECT_EQ(sql(shown), texts);
  EXPECT_EQ(sql("SELECT id, title FROM bob_forum.topics ORDER BY id"), "1\twelcome\n");
}

// A restore point taken before the node wrote its dumps itself holds the
// dump program's own form (its objects in executable comments, each with its
// definer, no CREATE DATABASE): it is still put back, his trigger and
// routine in his words, defined by his login again. One whose trigger holds
// a comment and then a string that ends the client's reading of the
// executable comment early cannot be read as the server reads it: its load
// fails, and none of what the rest says runs as root.
TEST_F(AppPointsBed, ARestorePointOfTheDumpProgramsFormIsStillPutBack) {
  Bed& b = Bed::Shared();
  const testing::Undo after([] {
    his("DROP TRIGGER IF EXISTS topics_bu; DROP TRIGGER IF EXISTS topics_bi; DROP PROCEDURE IF EXISTS topic_count;");
    sql("DROP USER IF EXISTS kv_evil_t@localhost");
  });
  // Takes a restore point and puts the dump program's own dump of the
  // database in its place, as a restore point of before held it.
  auto oldForm = [&]() -> std::string {
    PointAnswer took = answer(point({"take", "--instance", "phpbb:shop.test/forum", "--database", "on"}));
    if (took.Points.size() != 1) return "";
    const std::string file = took.Points[0].Root + "/database.sql.gz";
    BedResult old = b.Sh("mariadb-dump --protocol=socket --single-transaction --skip-lock-tables --quick --routines "
                         "--triggers --events --no-tablespaces --default-character-set=utf8mb4 bob_forum | gzip >" +
                         file);
    EXPECT_EQ(old.status, 0) << old.err;
    const std::string text = b.Sh("gzip -dc " + file).out;
    EXPECT_NE(text.find("/*!50017 DEFINER=`bob_forum`@`localhost`*/ /*!50003 TRIGGER"), std::string::npos) << text;
    EXPECT_EQ(text.find("CREATE DATABASE"), std::string::npos) << text;
    return took.Points[0].ID;
  };
  ASSERT_EQ(his("CREATE TRIGGER topics_bu BEFORE UPDATE ON topics FOR EACH ROW SET NEW.title = "
                "CONCAT(LOWER(NEW.title), '*/ ;; */');"
                "CREATE PROCEDURE topic_count() SELECT COUNT(*) FROM topics;")
                .status,
            0);
  const std::string shown =
      "SELECT TRIGGER_NAME, ACTION_STATEMENT, DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = "
      "'bob_forum'; SELECT ROUTINE_NAME, ROUTINE_DEFINITION, DEFINER FROM information_schema.ROUTINES WHERE "
      "ROUTINE_SCHEMA = 'bob_forum'";
  const std::string texts = sql(shown);
  const std::string id = oldForm();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(his("DROP TRIGGER topics_bu; DROP PROCEDURE topic_count; DELETE FROM topics;").status, 0);
  answer(point({"restore", "--instance", "phpbb:shop.test/forum", "--snapshot", id, "--database", "on"}));
  EXPECT_EQ(sql("SELECT id, title FROM bob_forum.topics ORDER BY id"), "1\twelcome\n");
  EXPECT_EQ(sql(shown), texts);
  EXPECT_EQ(sql("SELECT DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = 'bob_forum' UNION "
                "SELECT DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = 'bob_forum'"),
            "bob_forum@localhost\n");

  ASSERT_EQ(his("CREATE TRIGGER topics_bi BEFORE INSERT ON topics FOR EACH ROW SET NEW.title = CONCAT(NEW.title, 1 "
                "/* c */ + LENGTH('*/ */ ;; CREATE USER kv_evil_t@localhost IDENTIFIED BY \"x\" ;; GRANT ALL ON *.* TO "
                "kv_evil_t@localhost WITH GRANT OPTION ;; SELECT 2 /*'));")
                .status,
            0);
  const std::string around = outside();
  const std::string broken = oldForm();
  ASSERT_FALSE(broken.empty());
  BedResult refused = point({"restore", "--instance", "phpbb:shop.test/forum", "--snapshot", broken, "--database", "on"});
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_NE(refused.err.find("\"code\":\"import_failed\",\"message\":\"importing into bob_forum failed: exit status 1: "),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(outside(), around) << "his text ran as root";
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
