// The webmail's SQLite store: the script and the legacy reader against a
// stand-in mysql; the move and the restore for real in a private mount
// namespace (the real useradd, chown, sqlite3 and libsqlite3), with a small
// schema standing in for Roundcube's SQL/sqlite.initial.sql.
#include "webapps/roundcube_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "dbserver/sqlite.hpp"
#include "sys/run.hpp"
#include "sys/standin_testing.hpp"
#include "webapps/configure.hpp"
#include "webapps/converge.hpp"
#include "webapps/tree.hpp"
#include "webapps/webapps_testing.hpp"

namespace kelvra::webapps {
namespace {

namespace fs = std::filesystem;

using Rows = std::vector<RoundcubeRow>;

// What sqlite3 prints for the SQL on the file.
std::string sqliteOut(const std::string& file, const std::string& sql) {
  auto out = sys::RunInput(sql, "sqlite3", {file});
  return out ? *out : "error: " + out.error().Message();
}

// Stands in for Roundcube's schema: one column on this side only, and a
// table that is never carried.
constexpr const char* kSchema =
    "CREATE TABLE users (user_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, username TEXT NOT NULL,\n"
    "  mail_host TEXT NOT NULL, preferences TEXT, created TEXT NOT NULL DEFAULT '', only_here TEXT);\n"
    "CREATE TABLE identities (identity_id INTEGER PRIMARY KEY NOT NULL, user_id INTEGER NOT NULL,\n"
    "  name TEXT NOT NULL, signature TEXT);\n"
    "CREATE TABLE contacts (contact_id INTEGER PRIMARY KEY NOT NULL, name TEXT NOT NULL);\n"
    "CREATE TABLE session (sess_id TEXT PRIMARY KEY, vars TEXT);\n";

// The customer engine as the mysql client answers for kelvra_roundcube:
// users has a column the store lacks (only_there), contacts no rows.
constexpr const char* kMySQL = R"SH(
case "$*" in
  *information_schema.tables*) cat "$(dirname "$LOG")/tables" ;;
  *"table_name='users'"*) printf 'user_id\nUSERNAME\nmail_host\npreferences\ncreated\nonly_there\n' ;;
  *"table_name='identities'"*) printf 'identity_id\nuser_id\nname\nsignature\n' ;;
  *"table_name='contacts'"*) printf 'contact_id\nname\n' ;;
  *information_schema.columns*) ;;
  *kelvra_roundcube*)
    q=$(cat); echo "$q" >> "$LOG"
    case "$q" in
      *'FROM `users`'*) cat "$(dirname "$LOG")/users" ;;
      *'FROM `identities`'*) printf '7\t0\t1\t0\tAnn\t0\t\t1\n' ;;
    esac ;;
esac
)SH";

TEST(RoundcubeStore, IdentsAndScript) {
  EXPECT_EQ(sqliteIdents({"user_id", "we\"ird"}), (std::vector<std::string>{"\"user_id\"", "\"we\"\"ird\""}));
  Rows rows = {{{"1", false}, {"it's", false}}, {{"", true}, {"", false}}};
  EXPECT_EQ(roundcubeInsertScript("users", {"user_id", "name"}, rows),
            "PRAGMA foreign_keys=OFF;\nBEGIN;\n"
            "INSERT OR REPLACE INTO users (\"user_id\", \"name\") VALUES ('1','it''s');\n"
            "INSERT OR REPLACE INTO users (\"user_id\", \"name\") VALUES (NULL,'');\n"
            "COMMIT;\n");
  EXPECT_TRUE(roundcubeNeverCarried("session"));
  EXPECT_TRUE(roundcubeNeverCarried("sqlite_sequence"));
  EXPECT_FALSE(roundcubeNeverCarried("users"));
}

// Each column read as its value and its NULL test; the client's escapes
// undone; a row of another width named with both numbers.
TEST(RoundcubeStore, ReadLegacy) {
  sys::StandIns bin;
  bin.Add("mysql", "echo \"mysql $*\" >> \"$LOG\"; cat >> \"$LOG\"; cat \"$(dirname \"$LOG\")/rows\"");
  testing::WriteFile(bin.dir() + "/rows", "a\\tb\\nc\t0\t\t1\nx\\\\y\\q\t0\tz\\0\t0\n\n");
  auto r = roundcubeReadLegacy("users", {"username", "preferences"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (Rows{{{"a\tb\nc", false}, {"", true}}, {{"x\\y\\q", false}, {"z", false}}}));
  EXPECT_EQ(bin.Calls(), "mysql --protocol=socket kelvra_roundcube -N -B\n"
                         "SELECT IFNULL(`username`, ''), (`username` IS NULL), IFNULL(`preferences`, ''), "
                         "(`preferences` IS NULL) FROM `users`;\n");

  testing::WriteFile(bin.dir() + "/rows", "a\t0\tb\n");
  r = roundcubeReadLegacy("users", {"username", "preferences"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "kelvra_roundcube.users: a row has 3 field(s) where 4 were selected");

  bin.Add("mysql", "echo 'Unknown database' >&2; exit 1");
  r = roundcubeReadLegacy("users", {"username"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("reading kelvra_roundcube.users: ")) << r.error().Message();
}

// The move: values with tabs, line feeds and backslashes arrive unchanged,
// a NULL stays NULL and an empty text stays one; columns on one side only
// are not carried; a table without rows writes and logs nothing; a row that
// breaks a constraint leaves its table as it was.
TEST(RoundcubeStore, MigrateCarriesTheSharedColumns) {
  inNamespace([](const std::string&) {
    ASSERT_EQ(ensureWebappsUser(), nullptr);
    sys::StandIns bin;
    bin.Add("mysql", kMySQL);
    const std::string here = fs::path(bin.Log()).parent_path();
    testing::WriteFile(here + "/tables", "0\n");
    testing::WriteFile(here + "/users",
                       "1\t0\tann\t0\tmx\t0\ttab\\there\\nline\\\\back\\\\q\t0\t\t0\n"
                       "2\t0\tbob\t0\tmx\t0\t\t1\t2026\t0\n");
    const std::string rc = "/srv/kelvra/webapps/roundcube-test";
    fs::create_directories(rc + "/SQL");
    std::ofstream(rc + "/SQL/sqlite.initial.sql") << kSchema;
    const std::string db(kRoundcubeSQLite);
    opreg::Ctx ctx;
    std::vector<std::string> logs;
    ctx.Log = [&](const std::string& l) { logs.push_back(l); };

    // No table of kelvra_roundcube: nothing moves, no store is made.
    auto n = roundcubeStoreMigrate(ctx, rc);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 0);
    EXPECT_FALSE(fs::exists(db));

    testing::WriteFile(here + "/tables", "5\n");
    n = roundcubeStoreMigrate(ctx, rc);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 3);
    EXPECT_EQ(logs, (std::vector<std::string>{"webmail: carried 2 row(s) of users",
                                              "webmail: carried 1 row(s) of identities"}));
    EXPECT_EQ(sqliteOut(db, "SELECT user_id, username, quote(preferences), quote(created), quote(only_here) FROM users;"),
              "1|ann|'tab\there\nline\\back\\q'|''|NULL\n2|bob|NULL|'2026'|NULL\n");
    EXPECT_EQ(sqliteOut(db, "SELECT identity_id, quote(signature) FROM identities; SELECT count(*) FROM contacts;"),
              "7|NULL\n0\n");
    EXPECT_EQ(sqliteOut(db, "PRAGMA journal_mode;"), "wal\n");
    EXPECT_EQ(modeOwner(db), "600 webapps");
    EXPECT_NE(bin.Calls().find("FROM `contacts`"), std::string::npos) << bin.Calls();

    // Carried again, the rows replace their earlier selves.
    n = roundcubeStoreMigrate(ctx, rc);
    ASSERT_TRUE(n);
    EXPECT_EQ(sqliteOut(db, "SELECT count(*) FROM users;"), "2\n");

    // A NULL in a NOT NULL column: the table stays whole as it was.
    testing::WriteFile(here + "/users", "3\t0\tcid\t0\tmx\t0\t\t1\t\t0\n4\t0\t\t1\tmx\t0\t\t1\t\t0\n");
    n = roundcubeStoreMigrate(ctx, rc);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Message().starts_with("copying roundcube.users: ")) << n.error().Message();
    EXPECT_EQ(sqliteOut(db, "SELECT group_concat(user_id) FROM users;"), "1,2\n");
  });
}

// The copy for the node backup, taken online as kelvra-webapps: it holds
// what a writer still keeps in the write-ahead log, lands as root's file
// with mode 0600, and leaves nothing staged beside the store. A store that
// is not SQLite's fails with sqlite3's reason.
TEST(RoundcubeStore, CopiesTheLiveStoreOnline) {
  inNamespace([](const std::string& scratch) {
    ASSERT_EQ(ensureWebappsUser(), nullptr);
    const std::string db(kRoundcubeSQLite), dir = "/var/lib/kelvra/webapps";
    fs::remove_all(dir);
    auto ids = webappsIDs();
    ASSERT_TRUE(ids) << ids.error().Message();
    ASSERT_TRUE(webappsDir(dir, 0750, false, &*ids));
    auto made = sqliteRun(db, "PRAGMA journal_mode=WAL;\nCREATE TABLE users (user_id INTEGER PRIMARY KEY, username TEXT);\n");
    ASSERT_TRUE(made) << made.error().Message();
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "PRAGMA wal_autocheckpoint=0; INSERT INTO users VALUES (1, 'tab\there');", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    ASSERT_GT(fs::file_size(db + "-wal"), 0u) << "the row waits in the write-ahead log";

    const std::string to = scratch + "/roundcube.db";
    testing::WriteFile(to, "an earlier copy");
    base::Error err = roundcubeStoreCopy(to);
    sqlite3_close(writer);
    ASSERT_EQ(err, nullptr) << err.Message();
    EXPECT_EQ(modeOwner(to), "600 root");
    EXPECT_EQ(sqliteOut(to, "SELECT * FROM users;"), "1|tab\there\n");
    EXPECT_EQ(sqliteOut(db, "SELECT count(*) FROM users;"), "1\n");
    EXPECT_FALSE(fs::exists(dir + "/.roundcube.db.copy"));

    testing::WriteFile(db, std::string(512, 'x'));
    err = roundcubeStoreCopy(to);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err.Message().find("file is not a database"), std::string::npos) << err.Message();
    EXPECT_FALSE(fs::exists(dir + "/.roundcube.db.copy"));
  });
}

// The restore: with no live store the copy is written in place, owned by
// kelvra-webapps with mode 0600, in WAL mode; over a live store the copy's
// content replaces it whole. The copy's path holds a quote and a line feed
// and is never read as a command.
TEST(RoundcubeStore, Restore) {
  inNamespace([](const std::string&) {
    ASSERT_EQ(ensureWebappsUser(), nullptr);
    const std::string from = "/srv/dumps/x'\n.shell touch /tmp/ran\n'";
    fs::create_directories(from);
    const std::string copy = from + "/roundcube.db";
    ASSERT_EQ(dbserver::sqliteExec(copy, "CREATE TABLE users (user_id INTEGER PRIMARY KEY, username TEXT);"
                                         "INSERT INTO users VALUES (1, 'ann');"),
              nullptr);
    const std::string db(kRoundcubeSQLite);
    fs::remove_all("/var/lib/kelvra/webapps");
    opreg::Ctx ctx;
    std::vector<std::string> logs;
    ctx.Log = [&](const std::string& l) { logs.push_back(l); };

    ASSERT_EQ(roundcubeStoreRestore(ctx, copy), nullptr);
    EXPECT_EQ(sqliteOut(db, "SELECT * FROM users; PRAGMA journal_mode;"), "1|ann\nwal\n");
    EXPECT_EQ(modeOwner(db), "600 webapps");
    EXPECT_EQ(modeOwner("/var/lib/kelvra/webapps"), "750 webapps");
    EXPECT_EQ(logs, (std::vector<std::string>{"restored the webmail database from " + copy}));

    ASSERT_EQ(dbserver::sqliteExec(db, "INSERT INTO users VALUES (2, 'later'); CREATE TABLE extra (n);"), nullptr);
    ASSERT_EQ(roundcubeStoreRestore(ctx, copy), nullptr);
    EXPECT_EQ(sqliteOut(db, "SELECT * FROM users; SELECT count(*) FROM sqlite_master WHERE name = 'extra';"),
              "1|ann\n0\n");
    EXPECT_EQ(modeOwner(db), "600 webapps");
    EXPECT_FALSE(fs::exists("/tmp/ran"));

    base::Error err = roundcubeStoreRestore(ctx, from + "/none.db");
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(err.Message().starts_with("restoring the webmail database: ")) << err.Message();
    EXPECT_EQ(sqliteOut(db, "SELECT count(*) FROM users;"), "1\n") << "a failed restore leaves the live store";
  });
}

}  // namespace
}  // namespace kelvra::webapps
