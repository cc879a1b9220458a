// Limits, detail and table maintenance: their texts, rules and cache, and
// the limit operations on a node whose engine is not asked.
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "db/client.hpp"
#include "db/detail.hpp"
#include "db/limits.hpp"
#include "db/maint.hpp"
#include "db/standin_testing.hpp"
#include "state/account.hpp"
#include "state/errors.hpp"
#include "lifecycle/reconcile_testing.hpp"

namespace kelvra::db {
namespace {
using namespace testing;

base::Time fixedNow() { return base::Time::Unix(1'800'000'000); }

// Puts detailClock on fixedNow for one test. saved_ is initialised before the constructor's body
// runs, so it holds the clock in use until then, and the destructor puts that back.
class Clock {
 public:
  Clock() { detailClock = fixedNow; }
  ~Clock() { detailClock = saved_; }

 private:
  base::Time (*saved_)() = detailClock;
};

TEST(Detail, Numbers) {
  EXPECT_EQ(parseInt64(" 42\n"), 42);
  EXPECT_EQ(parseInt64("9223372036854775807"), INT64_MAX);
  // Text that is not a whole number in range reads as 0: one past INT64_MAX gives 0, not the
  // maximum, and a fraction is not cut down to 1.
  for (const char* bad : {"", "NULL", "1.5", "9223372036854775808", "1_000"}) EXPECT_EQ(parseInt64(bad), 0) << bad;
  constexpr int64_t MiB = 1048576;
  struct Case {
    // The whole is size plus free: 8 and 2 MiB make 10, a fifth of which is 2, while 9 and 2 make
    // 11, whose fifth is 2.2, more than is free.
    int64_t size, free;
    bool want;
  } cases[] = {
      {8 * MiB, 2 * MiB, true},   // free is exactly a fifth of the whole
      {9 * MiB, 2 * MiB, false},
      {0, MiB - 1, false},        // under 1 MiB never counts
      {0, MiB, true},
      {INT64_MAX, INT64_MAX, true},  // no overflow
      {INT64_MAX, MiB, false},
  };
  for (const Case& c : cases) EXPECT_EQ(fragmented(c.size, c.free), c.want) << c.size << " " << c.free;
}

TEST(Detail, Cache) {
  Clock clock;
  ScopedRoot root;
  DBDetailView v{.Name = "abc_x", .Account = "abc", .Tables = 2};
  // An age of 600 seconds is the last one accepted; one second more and the cached detail is not
  // returned.
  for (int64_t age : {600, 601}) {
    v.MeasuredAt = fixedNow().Add(base::Duration(-age * base::Duration::Second)).RFC3339();
    writeDBDetailCache(v);
    auto got = readDBDetailCache("abc_x");
    EXPECT_EQ(got.has_value(), age == 600) << age;
    if (got) {
      EXPECT_TRUE(got->Cached);
      EXPECT_EQ(got->Tables, 2);
    }
  }
  // A fresh time again, so that the refusals below cannot come from the age.
  v.MeasuredAt = fixedNow().RFC3339();
  writeDBDetailCache(v);
  EXPECT_FALSE(readDBDetailCache("abc_y"));  // another name
  std::string path = *dbDetailPath("abc_x");
  std::string whole = ReadFile(path);
  WriteFile(path, whole.substr(0, whole.size() / 2));  // torn by a crash mid-write
  EXPECT_FALSE(readDBDetailCache("abc_x"));
  // Whole and fresh JSON this time, so the name inside it, not damage or age, causes the refusal.
  WriteFile(path, R"({"name":"abc_y","measured_at":")" + fixedNow().RFC3339() + "\"}");
  EXPECT_FALSE(readDBDetailCache("abc_x"));  // the file names another database

  // A name holding "/" never reaches the file system.
  v.Name = "../../../etc/x";
  writeDBDetailCache(v);
  EXPECT_FALSE(readDBDetailCache(v.Name));
  // Up three directories from db-detail is /var, so the second path is /var/etc/x.json; the first
  // is where the name would lead from the root. Neither may have received the detail.
  EXPECT_EQ(ReadFile(paths::At("/etc/x.json")), "");
  EXPECT_EQ(ReadFile(paths::At("/var/cache/kelvra/db-detail/../../../etc/x.json")), "");
}

TEST(Detail, Text) {
  Clock clock;
  DBDetailView v{.Name = "abc_x", .Account = "abc", .Collation = "utf8mb4_unicode_ci", .SizeBytes = 3 * 1048576,
                 .FreeBytes = 2048, .Tables = 2, .Views = 1, .Engines = {"Aria", "InnoDB"}, .RepairSupported = true,
                 .FragmentedTables = 1, .NoPrimaryKeyTables = {"logs"}, .LegacyEngineTables = 1};
  v.TableList = {{"logs", "table", "Aria", 12, 3 * 1048576}, {"recent", "view"}};
  v.Cached = true;
  // 252 seconds are the 4m12s of the text; the smaller part on top does not show. RFC3339Nano
  // keeps that part in the stamp, so the text has a fraction to drop.
  v.MeasuredAt = fixedNow().Add(base::Duration(-252 * base::Duration::Second - 400'000'000)).RFC3339Nano();
  EXPECT_EQ(v.Text(), "DATABASE abc_x\n  account    abc\n  collation  utf8mb4_unicode_ci\n"
                      "  size       3.0 MiB (measured 4m12s ago)\n  free       2.0 KiB (reclaimable with optimize)\n"
                      "  contents   2 table(s), 1 view(s), 0 routine(s), 0 trigger(s), 0 event(s)\n"
                      "  engines    Aria, InnoDB\n  repair     yes\n"
                      "  health     1 table(s) with space an optimize would reclaim\n"
                      "  health     1 table(s) without a primary key: logs\n"
                      "  health     1 table(s) still on MyISAM/Aria (InnoDB is the modern choice)\n\n" +
                          base::Sprintf("  %-40s %-10s %10s %10s\n", "TABLE", "ENGINE", "ROWS", "SIZE") +
                          base::Sprintf("  %-40s %-10s %10d %10s\n", "logs", "Aria", 12, "3.0 MiB") +
                          base::Sprintf("  %-40s %-10s %10d %10s", "recent", "view", 0, "0 B"));
  // Empty fields leave out the account, free, engines and health lines, while the collation line
  // stays. A time that cannot be parsed reads as "just now", even with Cached set.
  DBDetailView empty{.Name = "abc_e", .MeasuredAt = "garbage", .Cached = true};
  EXPECT_EQ(empty.Text(), "DATABASE abc_e\n  collation  \n  size       0 B (just now)\n"
                          "  contents   0 table(s), 0 view(s), 0 routine(s), 0 trigger(s), 0 event(s)\n"
                          "  repair     no (no table on an engine that supports REPAIR TABLE)");
  EXPECT_NE(base::ToJSON(empty).find(R"("table_list":[])"), std::string::npos) << base::ToJSON(empty);
}

TEST(Maint, FoldRows) {
  using R = std::vector<std::vector<std::string>>;
  struct Case {
    // Each full row is table, operation, type and text. The last status row decides, and notes
    // before it follow in parentheses; with no status the notes are joined by "; ". An error row
    // outweighs an OK after it, and a row with too few columns is passed over.
    R rows;
    std::string status, message;
    bool ok;
  } cases[] = {
      {{{"d.t", "check", "status", "OK"}}, "status", "OK", true},
      {{{"d.t", "optimize", "note", "Table does not support optimize, doing recreate + analyze instead"},
        {"d.t", "optimize", "status", " ok "}},
       "status", " ok  (Table does not support optimize, doing recreate + analyze instead)", true},
      {{{"d.t", "check", "note", "a"}, {"d.t", "check", "info", "b"}}, "note", "a; b", true},
      {{}, "note", "nothing to do", true},
      {{{"short", "row"}}, "note", "nothing to do", true},
      {{{"d.t", "check", "warning", "w"}, {"d.t", "check", "Error", "Table 'd.t' is marked as crashed"},
        {"d.t", "check", "status", "OK"}},
       "error", "Table 'd.t' is marked as crashed", false},
      {{{"d.t", "check", "status", "Operation failed"}}, "status", "Operation failed", false},
      {{{"d.t", "check", "status", "OK"}, {"d.t", "check", "status", "Table is already up to date"}}, "status",
       "Table is already up to date", false},
  };
  for (const Case& c : cases) {
    DBMaintTableResult r = foldMaintRows(c.rows);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(r.OK, c.ok) << c.message;
  }
}

TEST(Maint, SelectSkipAndFreed) {
  std::vector<DBTableView> list = {{"a", "table", "InnoDB"}, {"B", "table", "MyISAM"}, {"v", "view"}};
  list[1].Repairable = true;
  // Blanks and commas alone name no table, which selects all of them; names stays empty, unlike
  // with a list that spells them out.
  auto all = dbMaintSelect(list, " , ", "abc_x");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->tables.size(), 3u);
  EXPECT_TRUE(all->names.empty());
  auto some = dbMaintSelect(list, " v, a ,,a, ", "abc_x");
  ASSERT_TRUE(some);
  EXPECT_EQ(some->names, (std::vector<std::string>{"v", "a"}));
  ASSERT_EQ(some->tables.size(), 2u);
  EXPECT_EQ(some->tables[0].Name, "a");  // table-list order
  // Names are matched by case, and the list has only "B". One unknown name refuses the whole
  // selection, though "a" exists.
  auto wrongCase = dbMaintSelect(list, "a,b", "abc_x");
  ASSERT_FALSE(wrongCase);
  EXPECT_EQ(code(wrongCase.error()), "no_such_table/tables");
  EXPECT_EQ(wrongCase.error().Message(), "abc_x has no table called \"b\"");

  EXPECT_EQ(dbMaintSkipReason("optimize", list[2]), "a view has no storage to optimize");
  EXPECT_EQ(dbMaintSkipReason("repair", list[2]), "a view has no storage to repair");
  EXPECT_EQ(dbMaintSkipReason("check", list[2]), "");
  EXPECT_EQ(dbMaintSkipReason("repair", list[0]), "InnoDB repairs itself; REPAIR TABLE does not apply");
  EXPECT_EQ(dbMaintSkipReason("repair", DBTableView{"x"}), "this engine repairs itself; REPAIR TABLE does not apply");
  EXPECT_EQ(dbMaintSkipReason("repair", list[1]), "");
  // The flag says that nothing is left to run, and the text gives the reason. An empty selection
  // counts as all skipped; with a and B able to run, the flag is false.
  EXPECT_EQ(dbMaintAllSkipped("optimize", {list[2]}), (std::pair<bool, std::string>{true, "v: a view has no storage to optimize"}));
  EXPECT_EQ(dbMaintAllSkipped("optimize", {}), (std::pair<bool, std::string>{true, "the selection is empty"}));
  EXPECT_EQ(dbMaintAllSkipped("optimize", list).first, false);

  DBDetailView before, after;
  before.TableList = {{"a", "table", "", 0, 100}, {"b", "table", "", 0, 50}, {"c", "table", "", 0, 10}};
  after.TableList = {{"a", "table", "", 0, 40}, {"b", "table", "", 0, 80}};
  EXPECT_EQ(dbMaintFreed({"a"}, before, after), 60);
  // Growth is set against savings before the floor at 0: a saves 60 and b grows by 30, which
  // leaves 30. Flooring each table by itself would give 60.
  EXPECT_EQ(dbMaintFreed({"a", "b"}, before, after), 30);
  EXPECT_EQ(dbMaintFreed({"b"}, before, after), 0);     // grew: never below 0
  EXPECT_EQ(dbMaintFreed({"c"}, before, after), 10);    // gone afterwards counts 0
  EXPECT_EQ(dbMaintFreed({}, before, after), 0);
}

TEST(Maint, Text) {
  // The counts are printed from these fields, not worked out from Tables: clearing the rows below
  // changes no count. 0.25 is exactly half way and prints as 0.2, and 1536 bytes are 1.5 KiB.
  DBMaintView v{.Database = "abc_x", .Operation = "optimize", .Ran = 1, .Failed = 1, .Skipped = 1, .FreedBytes = 1536,
                .Duration = 0.25};
  v.Tables = {{"a", "optimize", "status", "OK", "InnoDB", true},
              {"b", "optimize", "error", "broken", "InnoDB", false},
              {"v", "optimize", "skipped", "a view has no storage to optimize", "", true}};
  EXPECT_EQ(v.Text(), "OPTIMIZE abc_x\n" + base::Sprintf("  %-4s %-40s %s\n", "ok", "a", "OK") +
                          base::Sprintf("  %-4s %-40s %s\n", "FAIL", "b", "broken") +
                          base::Sprintf("  %-4s %-40s %s\n", "--", "v", "a view has no storage to optimize") +
                          "  1 table(s) run, 1 failed, 1 skipped, 0.2s, 1.5 KiB reclaimed");
  // Only the operation and the rows change. FreedBytes is still 1536, yet a check prints nothing
  // about reclaimed space.
  v.Operation = "check";
  v.Tables.clear();
  EXPECT_EQ(v.Text(), "CHECK abc_x\n  1 table(s) run, 1 failed, 1 skipped, 0.2s");
}

TEST(Limits, TextAndRefusals) {
  DBLimitsView v{"mariadb", {20, 0}, std::vector<DBLimitsAccount>{}};
  // 0 means no limit and prints as unlimited. The last flag of each user chooses between
  // "enforced" and the hint to reconcile.
  v.Accounts->push_back({"abc", "account", 5, 0, {{"abc_x", 5, 0, true}, {"abc_x", 0, 0, false}}});
  v.Accounts->push_back({"xyz", "node", 20, 0, {}});
  EXPECT_EQ(v.Text(),
            "DATABASE LIMITS (mariadb)\nnode default   max-conn 20   max-qph unlimited\n\n" +
                base::Sprintf("%-16s max-conn %-11s max-qph %-11s (from the %s)\n", "abc", "5", "unlimited", "account") +
                base::Sprintf("  %-24s max-conn %-11s max-qph %-11s %s\n", "abc_x", "5", "unlimited", "enforced") +
                base::Sprintf("  %-24s max-conn %-11s max-qph %-11s %s\n\n", "abc_x", "unlimited", "unlimited",
                              "NOT enforced yet — kelvctl reconcile") +
                base::Sprintf("%-16s max-conn %-11s max-qph %-11s (from the %s)\n", "xyz", "20", "unlimited", "node") +
                "  (no database users)");
  DBLimitsView none{"mysql", {}, std::nullopt};
  EXPECT_EQ(base::ToJSON(none),
            R"({"engine":"mysql","node_defaults":{"max_user_connections":0,"max_queries_per_hour":0},"accounts":null})");

  Node node;
  opreg::Ctx ctx;
  // -1 leaves a limit as it is, so two of them ask for nothing and are refused; -2 is out of
  // range, whatever the other limit is.
  EXPECT_EQ(code(dbLimitsSet(ctx, {"abc", -1, -1}).error()), "parameter_required/max_conn");
  EXPECT_EQ(code(dbLimitsSet(ctx, {"abc", 5, -2}).error()), "invalid_parameter/max_conn");
  EXPECT_EQ(code(dbLimitsDefault(ctx, {-2, 5}).error()), "invalid_parameter/max_conn");
  EXPECT_EQ(dbLimitsDefault(ctx, {-1, -1}).error().Message(), "give at least one of --max-conn or --max-qph");
  EXPECT_TRUE(base::Is(dbLimitsSet(ctx, {"nobody", 5, -1}).error(), state::ErrNotFound));
  EXPECT_TRUE(base::Is(dbLimitsShow(ctx, "nobody").error(), state::ErrNotFound));
}

// Without the db role the engine is never asked: the limits are stored and
// shown from the records alone.
TEST(Limits, SetAndShowWithoutTheEngine) {
  ScopedRoot root;
  FillReconcileSteps();
  WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: n1\nroles: [web]\ndatabase:\n  limits:\n    max_user_connections: 20\n");
  // abc has a limit of its own only for queries, and xyz has none; the connection limit of 20
  // comes from the node.
  WriteFile(paths::At("/etc/kelvra/accounts/abc.yaml"), "username: abc\nlimits:\n  db_max_queries_per_hour: 500\n");
  WriteFile(paths::At("/etc/kelvra/accounts/xyz.yaml"), "username: xyz\n");
  Client mysql;
  std::vector<std::string> logs;
  opreg::Ctx ctx{.Log = [&](const std::string& l) { logs.push_back(l); }};
  auto set = dbLimitsSet(ctx, {"abc", 0, -1});  // 0: back to the node default
  ASSERT_TRUE(set) << set.error().Message();
  ASSERT_TRUE(set->Accounts);
  ASSERT_EQ(set->Accounts->size(), 1u);
  EXPECT_EQ((*set->Accounts)[0].MaxUserConnections, 20);
  EXPECT_EQ((*set->Accounts)[0].MaxQueriesPerHour, 500);  // untouched
  // The source stays "account" while one limit is still the account's own, although the 20
  // connections come from the node.
  EXPECT_EQ((*set->Accounts)[0].Source, "account");
  EXPECT_EQ(logs.back(), "abc: max-conn 20, max-qph 500");
  auto set2 = dbLimitsSet(ctx, {"abc", -1, 0});
  ASSERT_TRUE(set2);
  // 0 cleared the last limit of its own, so the account now follows the node in both.
  EXPECT_EQ((*set2->Accounts)[0].Source, "node");
  // Loaded again from its record, which shows the change was stored and not only put in the
  // answer.
  auto acct = state::LoadAccount("abc");
  ASSERT_TRUE(acct);
  EXPECT_EQ(acct->Limits.DBMaxQueriesPerHour, 0);

  auto def = dbLimitsDefault(ctx, {-1, 100});
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_EQ(def->NodeDefaults.MaxUserConnections, 20);
  EXPECT_EQ(def->NodeDefaults.MaxQueriesPerHour, 100);
  EXPECT_EQ(def->Accounts->size(), 2u);
  EXPECT_EQ(logs.back(), "node default: max-conn 20, max-qph 100");
  EXPECT_NE(def->Text().find("  (no database users)"), std::string::npos);
  EXPECT_EQ(mysql.Calls(), "");
}

// The logins of a name the node keeps are the node's own: an account of
// that name left from before puts no limit on them.
TEST(Limits, NoneOnTheNodesOwnLogins) {
  Client mysql;
  // Kept names answer with no rows, and the check after the loop shows that they do so without a
  // query.
  for (const char* kept : {"kelvra", "kvr", "mysql"}) {
    auto rows = dbUserLimits(kept);
    ASSERT_TRUE(rows) << kept;
    EXPECT_TRUE(rows->empty()) << kept;
  }
  EXPECT_EQ(mysql.Calls(), "");
  ASSERT_TRUE(dbUserLimits("abc"));
  // In LIKE a bare _ matches any one character; escaped with ! it stands for itself, so abc_x
  // matches and abcdx does not.
  EXPECT_NE(mysql.Calls().find("WHERE user LIKE 'abc!_%' ESCAPE '!'"), std::string::npos) << mysql.Calls();
}

}  // namespace
}  // namespace kelvra::db
