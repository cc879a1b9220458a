// cPGuard's scans, detections, actions and log monitor in a rooted tree:
// the scanner's databases are real SQLite files made with the sqlite3 shell,
// and cPGuard's tool, which cannot be installed here, is a contract fake at
// the rooted /usr/bin/cpgcli. It logs every call, acts on the rooted files
// of the detections it is given (quarantine moves them away, restore brings
// them back three seconds later, disable sets mode 000, delete removes
// them), and its mode file makes it do nothing or abort instead.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "addons/cpgcli.hpp"
#include "addons/cpguard_act.hpp"
#include "addons/cpguard_lfd.hpp"
#include "addons/cpguard_views.hpp"
#include "addons/register.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "firewall/cpguard.hpp"
#include "firewall/watch.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::addons {
namespace {

using testing::ReadFile;
using testing::ScopedRoot;
using testing::WriteFile;

// Both ids are INTEGER PRIMARY KEY, so SQLite numbers rows inserted without one upwards from 1.
// Tests count on that: the row inserted last has the highest id and comes first in the views.
constexpr const char* kSchema =
    "CREATE TABLE manual_scans(id INTEGER PRIMARY KEY, type TEXT, target TEXT, user TEXT, start_time TEXT,"
    " end_time TEXT, status INTEGER, total_files INTEGER, progress TEXT);\n"
    "CREATE TABLE scanner_logs(id INTEGER PRIMARY KEY, scan_id INTEGER, path TEXT, reason TEXT, definition TEXT,"
    " time TEXT, user TEXT, file_size INTEGER, file_status INTEGER, cleanup_status INTEGER);\n";

// The body of the fake tool; SetUp puts the line that sets R, the tree's root, in front of it. For
// "log-action --delete --log-id 5,6" the action is argument 2 and the ids are argument 4. It wants
// "y" on its input and exits 3 without it, so a caller that does not confirm fails. The restore
// runs in the background with its streams redirected, so the tool reports done and returns about
// three seconds before the file is back. The abort and noop modes exit 0 without touching a file.
constexpr const char* kFake = R"FAKE(
DB="$R/opt/cpguard/app/data/scanner.db"
echo "$*" >> "$R/cpgcli.log"
mode=$(cat "$R/fake-mode" 2>/dev/null)
case "$1" in
  scan) printf '\033[32mscan queued\033[0m\n' ;;
  log-action)
    read answer
    [ "$answer" = y ] || { echo 'no confirmation'; exit 3; }
    # What an account does to her files while the tool runs.
    [ -f "$R/meanwhile" ] && bash "$R/meanwhile"
    [ "$mode" = abort ] && { echo 'Action aborted by the user'; exit 0; }
    [ "$mode" = noop ] && { echo 'done'; exit 0; }
    action=${2#--}
    for id in $(echo "$4" | tr ',' ' '); do
      p=$(sqlite3 "$DB" "SELECT path FROM scanner_logs WHERE id = $id")
      mkdir -p "$R/quarantine"
      case "$action" in
        quarantine) mv "$R$p" "$R/quarantine/$id" 2>/dev/null ;;
        restore) ( sleep 3; mv "$R/quarantine/$id" "$R$p" ) >/dev/null 2>&1 </dev/null & ;;
        disable) chmod 000 "$R$p" ;;
        delete) rm -f "$R$p" ;;
      esac
    done
    echo "$action: done" ;;
  lfd)
    case "$2" in
      --status) [ -f "$R/lfd-status" ] || exit 1; cat "$R/lfd-status" ;;
      --list-jails) [ -f "$R/lfd-jails" ] || exit 1; cat "$R/lfd-jails" ;;
      --enable|--disable) echo "switched" ;;
    esac ;;
  *) echo "unknown command: $*"; exit 2 ;;
esac
)FAKE";

// The error as the failure the operations raise, so that a test can read its Code, Field and
// Message.
const opreg::Failure* failed(const base::Error& err) { return base::As<opreg::Failure>(err); }

// Gives each test its own rooted tree with the fake tool and five accounts, but no scanner
// database: that appears with the first call of sql or rows, and a test that makes none sees a
// node without the scanner. Messages of the node's context and of those made by as() all land in
// log, in the order they were sent.
class CPGuardOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is written into the script itself, so the fake finds the tree whatever environment
    // the caller starts it with.
    WriteFile(cli(), "#!/bin/bash\nR='" + root.path() + "'\n" + kFake);
    ::chmod(cli().c_str(), 0755);
    // alicexyz is there because its home begins with the same letters as alice's, which a plain
    // prefix comparison of paths would mix up.
    for (const char* name : {"alice", "alicexyz", "bob", "carol"}) account(name);
    account("rita", "reseller");
    // Saves carol a second time, now owned by the reseller rita, so that rita has one account in
    // her reach and the others stay outside it.
    state::Account carol{.Username = "carol", .Type = "user", .Owner = "rita"};
    ASSERT_TRUE(carol.Save());
  }
  std::string cli() const { return paths::At("/usr/bin/cpgcli"); }
  std::string db() const { return paths::At("/opt/cpguard/app/data/scanner.db"); }
  // Every call of the fake since the log was last removed, one line of arguments each. It is empty
  // when the tool was not run, which is how tests prove that a refusal came before the tool.
  std::string calls() const { return ReadFile(root.path() + "/cpgcli.log"); }
  void account(const std::string& name, const std::string& type = "user") {
    state::Account a{.Username = name, .Type = type};
    ASSERT_TRUE(a.Save());
  }
  void site(const std::string& name, const std::string& user, const std::string& docroot) {
    state::Domain d{.Name = name, .Account = user, .DocrootPath = docroot};
    ASSERT_TRUE(d.Save());
  }
  // Runs SQL on a database of the rooted tree, made with the scanner's
  // tables on first use.
  void sql(const std::string& text, const std::string& file = "") {
    // The scanner's tables are made only for the default database and only while its file is
    // missing. Another file gets just the given SQL, and sql("") is enough to make the scanner
    // look installed with empty tables.
    const std::string path = file.empty() ? db() : file;
    const bool fresh = !std::filesystem::exists(path);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string script = root.path() + "/script.sql";
    // The SQL goes through a file, so its quotes do not meet the shell's, and in one transaction,
    // which keeps inserts of many thousand rows quick. A failed assertion here leaves this helper
    // only; the test that called it runs on.
    WriteFile(script, "BEGIN;\n" + std::string(fresh && file.empty() ? kSchema : "") + text + "\nCOMMIT;\n");
    ASSERT_EQ(std::system(("sqlite3 '" + path + "' < '" + script + "'").c_str()), 0) << text.substr(0, 200);
  }
  // `n` rows made by a recursive query: `values` sees the row number as x.
  void rows(const std::string& table, const std::string& columns, const std::string& values, int n) {
    // The query counts x from 1 to n. On an empty table the ids equal x; a second call continues
    // after the highest id, so its rows are the newer ones.
    sql("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(n) +
        ") INSERT INTO " + table + "(" + columns + ") SELECT " + values + " FROM c;");
  }
  // "user:alice" acts as the hosting account alice, "user:rita" as the reseller, and an empty
  // actor as the node itself.
  opreg::Ctx as(const std::string& actor) {
    return opreg::Ctx{.Actor = actor, .Log = [this](const std::string& l) { log.push_back(l); }};
  }

  ScopedRoot root;
  opreg::Ctx admin{.Log = [this](const std::string& l) { log.push_back(l); }};
  std::vector<std::string> log;
};

// The fake tool is in place here, so it is the missing database alone that makes the views answer
// "not installed". That answer is a success with an empty list, written as null in JSON. The
// account is still checked first: an unknown one is refused even though there is nothing to read.
TEST_F(CPGuardOps, WithoutTheScannerDatabaseTheViewsSayNotInstalled) {
  auto scans = cpguardScanList(admin, "", 0);
  ASSERT_TRUE(scans);
  EXPECT_FALSE(scans->Installed);
  EXPECT_EQ(scans->Text(), "cPGuard is not installed on this node");
  EXPECT_EQ(base::ToJSON(*scans).find("\"scans\":null") != std::string::npos, true);
  auto found = cpguardDetectionList(admin, {.Account = "alice"});
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->Installed);
  EXPECT_EQ(found->Scope, "alice");
  EXPECT_EQ(found->Text(), "cPGuard is not installed on this node");

  auto unknown = cpguardScanList(admin, "nobody", 0);
  ASSERT_FALSE(unknown);
  ASSERT_TRUE(failed(unknown.error()));
  EXPECT_EQ(failed(unknown.error())->Code, "not_found");
  EXPECT_EQ(failed(unknown.error())->Message, "no account \"nobody\" on this node");
}

TEST_F(CPGuardOps, LimitsPerView) {
  rows("manual_scans", "type, target, status", "'manual', '/home/alice/public_html', 1", 600);
  rows("scanner_logs", "scan_id, path, reason, file_status", "1, '/home/alice/f' || x, 'malware', 0", 2500);
  // A limit of 0 takes each view's own default (50, 200 and 100), a negative one is raised to 1,
  // and 9999 is cut to the view's maximum of 500 or 2000. The 600 scans and 2500 detections lie
  // above these maxima, so the sizes seen come from the limit and not from running out of rows.
  struct Case {
    int64_t limit, scans, shown, listed;
  } cases[] = {{0, 50, 200, 100}, {-5, 1, 1, 1}, {9999, 500, 2000, 2000}};
  for (const Case& c : cases) {
    auto s = cpguardScanList(admin, "", c.limit);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->Scans->size(), size_t(c.scans)) << c.limit;
    // The blanks around the id show that it is trimmed before it is read as a number.
    auto show = cpguardScanShow(admin, {.Scan = " 1 ", .Limit = c.limit});
    ASSERT_TRUE(show) << show.error().Message();
    EXPECT_EQ(show->Detections->size(), size_t(c.shown)) << c.limit;
    auto list = cpguardDetectionList(admin, {.Status = "any", .Limit = c.limit});
    ASSERT_TRUE(list) << list.error().Message();
    EXPECT_EQ(list->Detections->size(), size_t(c.listed)) << c.limit;
    // Newest first: with every limit the list begins at the last row inserted.
    EXPECT_EQ(list->Detections->front().ID, 2500);
  }
}

TEST_F(CPGuardOps, AnAccountScopeFiltersEightTimesTheLimit) {
  // Alice's 50 scans are the oldest; the 400 newest rows are bob's.
  rows("manual_scans", "type, target, status", "'manual', '/home/alice/public_html', 1", 50);
  // With limit 50 the view reads 8 * 50 = 400 rows before it filters by account. These are all
  // bob's, so alice's list is empty although she has scans. With limit 100 it reads up to 800,
  // which covers all 450 rows, and her 50 appear.
  rows("manual_scans", "type, target, status", "'manual', '/home/bob/public_html', 1", 400);
  auto capped = cpguardScanList(admin, "alice", 50);
  ASSERT_TRUE(capped);
  EXPECT_FALSE(capped->Scans.has_value());
  EXPECT_EQ(capped->Text(), "no scans recorded for alice");
  auto wider = cpguardScanList(admin, "alice", 100);
  ASSERT_TRUE(wider);
  ASSERT_TRUE(wider->Scans);
  EXPECT_EQ(wider->Scans->size(), 50u);
}

TEST_F(CPGuardOps, ScanStatusProgressAndText) {
  // One scan for each reading of the status: NULL is queued, 0 running, 1 completed and 3 stopped.
  // Their progress texts cover a missing value, a finished scan, a plain fraction, a total of zero
  // and something that is not JSON.
  sql("INSERT INTO manual_scans(id, type, target, user, status, total_files, progress) VALUES"
      " (1, 'manual', '/home/alice', 'root', NULL, 0, NULL),"
      " (2, 'manual', '/home/alice', 'root', 1, 9, '{\"completed\":1,\"total\":8}'),"
      " (3, 'manual', '/home/bob/x', 'root', 0, 8, '{\"completed\":3,\"total\":8}'),"
      " (4, 'cron', '/srv/other', 'root', 0, 8, '{\"completed\":3,\"total\":0}'),"
      " (5, 'manual', '/var', 'root', 3, 8, 'garbage');"
      "INSERT INTO scanner_logs(scan_id, path) VALUES (2, '/home/alice/a'), (2, '/home/alice/b');");
  auto v = cpguardScanList(admin, "", 0);
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_EQ(v->Scans->size(), 5u);
  struct Want {
    int64_t id;
    std::string status, account;
    // A completed scan shows 100 although its progress text says 1 of 8. For scan 3, 3 of 8 is
    // 37.5 percent, cut to 37. A total of zero and an unreadable text give 0 and not an error. The
    // infected count is the number of detection rows with the scan's id, two for scan 2.
    int64_t progress, infected;
  } want[] = {{5, "stopped", "root", 0, 0},
              {4, "running", "root", 0, 0},
              {3, "running", "bob", 37, 0},
              {2, "completed", "alice", 100, 2},
              {1, "queued", "alice", 0, 0}};
  for (size_t i = 0; i < 5; i++) {
    const CPGuardScan& s = (*v->Scans)[i];
    EXPECT_EQ(s.ID, want[i].id);
    EXPECT_EQ(s.Status, want[i].status) << s.ID;
    // The account comes from the home the target lies in, so a scan of /home/bob/x run by root is
    // bob's. Outside every home the row's user column is taken, here root.
    EXPECT_EQ(s.Account, want[i].account) << s.ID;
    EXPECT_EQ(s.Progress, want[i].progress) << s.ID;
    EXPECT_EQ(s.Infected, want[i].infected) << s.ID;
  }
  EXPECT_EQ(v->Text().substr(0, v->Text().find('\n')), "ID     STATUS     ACCOUNT      INFECTED  FILES    TARGET");
  EXPECT_NE(v->Text().find("\n2      completed  alice        2         9        /home/alice\n"), std::string::npos);
}

TEST_F(CPGuardOps, DetectionsAreAttributedByHomeAndLongestDocumentRoot) {
  site("a.test", "alice", "/home/alice/public_html");
  // This document root lies inside the other one, so a file below it matches both sites and the
  // longer root has to win.
  site("shop.a.test", "alice", "/home/alice/public_html/shop");
  // Row 2 has a doubled slash and a "." in its path, which must not hide the shop site. Row 5 lies
  // in "shopping", which begins with "shop" but is another directory, so it belongs to a.test. Row
  // 3 is in the home of alicexyz and not of alice, and row 4, outside every home, takes its
  // account from the user column.
  sql("INSERT INTO scanner_logs(id, scan_id, path, reason, definition, time, user, file_size, file_status) VALUES"
      " (1, 3, '/home/alice/public_html/x.php', 'malware', 'php.shell', '2026-12-01 10:00:00', 'root', 120, 0),"
      " (2, 3, '/home/alice//public_html/shop/./y.php', 'suspicious', NULL, '2026-12-02 10:00:00', 'root', 0, 1),"
      " (3, 3, '/home/alicexyz/z.php', 'malware', NULL, NULL, 'root', 0, 7),"
      " (4, NULL, '/var/tmp/w.php', 'malware', NULL, NULL, 'www-data', NULL, NULL),"
      " (5, 3, '/home/alice/public_html/shopping/v.php', 'malware', NULL, NULL, 'root', 0, 5);");
  auto v = cpguardDetectionList(admin, {.Status = "any"});
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_EQ(v->Detections->size(), 5u);
  // A file_status of NULL or 0 is "found", 1 "quarantined" and 5 "cleaned"; a number without a
  // word, such as 7, is shown as "status 7" and not dropped.
  struct Want {
    int64_t id;
    std::string account, domain, status;
    bool quarantined;
  } want[] = {{5, "alice", "a.test", "cleaned", false},
              {4, "www-data", "", "found", false},
              {3, "alicexyz", "", "status 7", false},
              {2, "alice", "shop.a.test", "quarantined", true},
              {1, "alice", "a.test", "found", false}};
  for (size_t i = 0; i < 5; i++) {
    const CPGuardDetection& d = (*v->Detections)[i];
    EXPECT_EQ(d.ID, want[i].id);
    EXPECT_EQ(d.Account, want[i].account) << d.ID;
    EXPECT_EQ(d.Domain, want[i].domain) << d.ID;
    EXPECT_EQ(d.Status, want[i].status) << d.ID;
    EXPECT_EQ(d.Quarantined, want[i].quarantined) << d.ID;
  }
  // Index 4 is the oldest row, id 1. The whole text is compared, so renaming a field, changing the
  // order or leaving out a false value shows up here.
  const std::string json = base::ToJSON((*v->Detections)[4]);
  EXPECT_EQ(json,
            R"({"id":1,"scan_id":3,"path":"/home/alice/public_html/x.php","account":"alice","domain":"a.test",)"
            R"("reason":"malware","signature":"php.shell","at":"2026-12-01 10:00:00","status":"found",)"
            R"("size_bytes":120,"quarantined":false})");
  // The account and status filters apply together: of alice's three rows only row 2 is in
  // quarantine.
  auto alice = cpguardDetectionList(admin, {.Account = "alice", .Status = "quarantined"});
  ASSERT_TRUE(alice);
  ASSERT_EQ(alice->Detections->size(), 1u);
  EXPECT_EQ(alice->Detections->front().ID, 2);
}

TEST_F(CPGuardOps, SinceAndStatusFilters) {
  const std::string today = base::Time::Now().UTC().Format("2006-01-02");
  // The three rows are open, quarantined and cleaned, in order of age. The last one carries
  // today's date, so that it falls inside a span counted back from now.
  sql("INSERT INTO scanner_logs(id, path, time, file_status, cleanup_status) VALUES"
      " (1, '/home/alice/a', '2020-01-01 00:00:00', 0, 0),"
      " (2, '/home/alice/b', '2026-12-10 00:00:00', 1, 0),"
      " (3, '/home/alice/c', '" + today + " 00:00:00', 4, 1);");
  struct Case {
    // An empty status filters nothing here, just like "any". The moment may be a plain date, a
    // full RFC3339 time or a span back from now, and blanks around it are ignored.
    std::string since, status;
    std::vector<int64_t> ids;
  } cases[] = {{"", "any", {3, 2, 1}},         {"2026-12-10", "", {3, 2}},   {" -7d ", "any", {3}},
               {"2026-12-09T23:00:00Z", "quarantined", {2}}, {"", "open", {1}}, {"", "cleaned", {3}}};
  for (const Case& c : cases) {
    auto v = cpguardDetectionList(admin, {.Status = c.status, .Since = c.since});
    ASSERT_TRUE(v) << c.since << ": " << v.error().Message();
    std::vector<int64_t> ids;
    for (const auto& d : v->Detections.value_or(std::vector<CPGuardDetection>{})) ids.push_back(d.ID);
    EXPECT_EQ(ids, c.ids) << c.since << " " << c.status;
  }
  // Text that is no moment is an error on the field "since"; it is not taken as no filter, which
  // would quietly widen the answer.
  auto bad = cpguardDetectionList(admin, {.Since = "last tuesday"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(failed(bad.error())->Field, "since");
  EXPECT_EQ(failed(bad.error())->Message, "\"last tuesday\" is not a moment (RFC3339, or -7d)");
  auto scan = cpguardScanShow(admin, {.Scan = "x1"});
  ASSERT_FALSE(scan);
  EXPECT_EQ(failed(scan.error())->Code, "invalid_parameter");
  EXPECT_EQ(failed(scan.error())->Message, "\"x1\" is not a scan id");
}

TEST_F(CPGuardOps, TotalCountsTheScopeBeyondTheLimit) {
  // The 80 newest rows: 35 of them alice's, the rest bob's.
  rows("scanner_logs", "path", "CASE WHEN x % 16 < 7 THEN '/home/alice/f' ELSE '/home/bob/f' END || x", 80);
  auto v = cpguardDetectionList(admin, {.Account = "alice", .Limit = 10});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Detections->size(), 10u);
  EXPECT_EQ(v->Total, 35);
  EXPECT_TRUE(v->Text().ends_with("\n\n10 of 35")) << v->Text();
}

TEST_F(CPGuardOps, QueryFailures) {
  // Long rows past a MiB of JSON are read whole: the node-wide view's 2,000,
  // and the query's own cap of 20,000 rows (about 15 MiB).
  rows("scanner_logs", "path", "'/home/alice/' || printf('%0700d', x)", 20001);
  // Each path carries its row number padded to 700 digits, which makes the answer large and shows
  // whether a row was cut or lost on the way.
  auto view = cpguardDetectionList(admin, {.Limit = 2000});
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(view->Detections->size(), 2000u);
  // There is one row more than the cap of 20000. Read from the newest, the answer runs from row
  // 20001 down to row 2, and row 1 is the one left out. Row 20001 has five digits after 695 zeros,
  // row 2 one digit after 699.
  auto big = cpguardDetections(0, "", "", std::nullopt, 20000, {});
  ASSERT_TRUE(big) << big.error().Message();
  ASSERT_EQ(big->Detections->size(), 20000u);
  EXPECT_EQ(big->Total, 20000);
  EXPECT_EQ(big->Detections->front().Path, "/home/alice/" + std::string(695, '0') + "20001");
  EXPECT_EQ(big->Detections->back().Path, "/home/alice/" + std::string(699, '0') + "2");
  // What is not JSON, or not rows, says so.
  for (std::string_view answer : {"[{\"id\": 1}", "{\"id\": 1}", "[1]"}) {
    auto bad = cpguardDecode("scanner.db", answer);
    ASSERT_FALSE(bad) << answer;
    EXPECT_EQ(failed(bad.error())->Code, "addon_command_failed");
    EXPECT_TRUE(failed(bad.error())->Message.starts_with("scanner.db answered something that is not JSON: "))
        << failed(bad.error())->Message;
  }

  // A copy, since the pointer from getenv need not survive the setenv below. With PATH set to the
  // tree's root the sqlite3 shell is not found. PATH is put back before the assertions, because
  // one that fails would leave the test with the wrong PATH still set.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", root.path().c_str(), 1);
  auto none = cpguardScanList(admin, "", 0);
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(failed(none.error())->Code, "addon_command_failed");
  EXPECT_EQ(failed(none.error())->Field, "cpguard");
  EXPECT_TRUE(failed(none.error())->Message.starts_with("reading scanner.db: ")) << failed(none.error())->Message;
}

TEST_F(CPGuardOps, HostingAccountCallersStayInTheirScope) {
  // Three scans, one each in the homes of alice, bob and carol, so a caller who sees a single row
  // has been held to one account.
  rows("manual_scans", "type, target, status", "'manual', CASE x WHEN 1 THEN '/home/alice' WHEN 2 THEN '/home/bob' ELSE '/home/carol' END, 1", 3);
  auto own = as("user:alice");
  auto mine = cpguardScanList(own, "", 0);
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_EQ(mine->Scope, "alice");
  ASSERT_EQ(mine->Scans->size(), 1u);
  EXPECT_EQ(mine->Scans->front().Target, "/home/alice");
  // The three operations refuse with the same words. For the action there is no detection with id
  // 1 at all, so the answer shows that the account is checked before the ids are looked up.
  for (const auto& err : {cpguardScanList(own, "bob", 0).error(),
                          cpguardDetectionList(own, {.Account = "bob"}).error(),
                          cpguardAct(own, {.Action = "delete", .IDs = "1", .Account = "bob"}).error()}) {
    ASSERT_TRUE(failed(err));
    EXPECT_EQ(failed(err)->Code, "forbidden");
    EXPECT_EQ(failed(err)->Message, "account \"bob\" is not yours");
  }
  // The reseller may name carol, whom she owns, but not alice, whom she does not.
  auto reseller = as("user:rita");
  auto owned = cpguardScanList(reseller, "carol", 0);
  ASSERT_TRUE(owned) << owned.error().Message();
  EXPECT_EQ(owned->Scans->front().Target, "/home/carol");
  EXPECT_FALSE(cpguardScanList(reseller, "alice", 0));
}

TEST_F(CPGuardOps, ValueReaders) {
  // Column by column: a number is cut towards zero (12.5 to 12, -7.9 to -7). A string holding a
  // number is read with its blanks ignored, while the text reader keeps them. 1e21 does not fit 64
  // bits, so it reads as 0, yet its text is written out in full. Null, true and a missing column
  // give 0 and an empty text, so a caller cannot tell these from a real 0.
  auto row = base::ParseJSON(R"({"a":3,"b":12.5,"c":" 42 ","d":"x","e":null,"f":-7.9,"g":1e21,"h":true})");
  ASSERT_TRUE(row);
  struct Case {
    std::string column;
    int64_t n;
    std::string text;
  } cases[] = {{"a", 3, "3"},   {"b", 12, "12.5"}, {"c", 42, " 42 "}, {"d", 0, "x"},
               {"e", 0, ""},    {"f", -7, "-7.9"}, {"g", 0, "1000000000000000000000"},
               {"h", 0, ""},    {"missing", 0, ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(jsonInt(*row, c.column), c.n) << c.column;
    EXPECT_EQ(jsonStr(*row, c.column), c.text) << c.column;
  }
}

TEST_F(CPGuardOps, ActionIdsAreCheckedBeforeTheToolRuns) {
  sql("INSERT INTO scanner_logs(id, path) VALUES (5, '/home/alice/a.php'), (6, '/home/alice/b.php'),"
      " (9, '/home/bob/c.php');");
  struct Case {
    // An item that is no number, or below 1, is named alone in the message. A list with nothing
    // but commas and blanks counts as no id at all. In the last case 9 is bob's and 11 does not
    // exist; both are reported in the same words, so the caller does not learn which ids exist for
    // others, and the valid 5 is not acted on either.
    std::string ids, code, message;
  } cases[] = {{"0", "invalid_parameter", "\"0\" is not a detection id"},
               {"5,x", "invalid_parameter", "\"x\" is not a detection id"},
               {"", "parameter_required", "name at least one detection: --id 1234"},
               {" , ,", "parameter_required", "name at least one detection: --id 1234"},
               {"5,9,11", "not_found", "detection 9, 11 is not alice's"}};
  for (const Case& c : cases) {
    auto r = cpguardAct(admin, {.Action = "quarantine", .IDs = c.ids, .Account = "alice"});
    ASSERT_FALSE(r) << c.ids;
    EXPECT_EQ(failed(r.error())->Code, c.code) << c.ids;
    EXPECT_EQ(failed(r.error())->Message, c.message) << c.ids;
  }
  // Without a named account, a hosting account is held to its own detections just the same.
  auto theirs = as("user:alice");
  auto r = cpguardAct(theirs, {.Action = "delete", .IDs = "9"});
  ASSERT_FALSE(r);
  EXPECT_EQ(failed(r.error())->Message, "detection 9 is not alice's");
  // Covers every refusal above: the tool was not started once.
  EXPECT_EQ(calls(), "");
  ASSERT_EQ(parseIntList("5,,6 ").value(), (std::vector<int64_t>{5, 6}));
}

// A detection is the account's by the file itself. Alice's links into
// bob's home (to his directory and to his file), a second name of bob's
// file in her home and a file of bob's placed there are not hers: she can
// act on none of them (the tool never runs, bob's file keeps its mode), and
// for the node they are nobody's. Her own file, and one already gone from
// her home, stay hers.
TEST_F(CPGuardOps, AFileReachedIntoAnotherHomeIsNotTheAccounts) {
  // The numbers only have to differ from each other and from the user running the test. Giving
  // files away with chown needs root.
  constexpr int kAliceUid = 4301, kBobUid = 4302;
  const std::string alice = paths::At("/home/alice"), bob = paths::At("/home/bob");
  WriteFile(bob + "/c.php", "<?php bob();");
  WriteFile(alice + "/a.php", "<?php evil();");
  WriteFile(alice + "/given.php", "<?php bob();");
  // bob's home gets his uid as well, because whether a file is the account's is judged against the
  // owner of the home. given.php lies in alice's home under her name but belongs to bob.
  for (const std::string& p : {bob, bob + "/c.php", alice + "/given.php"})
    ASSERT_EQ(::chown(p.c_str(), kBobUid, kBobUid), 0);
  for (const std::string& p : {alice, alice + "/a.php"}) ASSERT_EQ(::chown(p.c_str(), kAliceUid, kAliceUid), 0);
  ASSERT_EQ(::symlink(bob.c_str(), (alice + "/dir").c_str()), 0);
  ASSERT_EQ(::symlink((bob + "/c.php").c_str(), (alice + "/c.php").c_str()), 0);
  // A hard link is the same inode as bob's file, so it is no link to the eye and only its owner
  // gives it away.
  ASSERT_EQ(::link((bob + "/c.php").c_str(), (alice + "/hard.php").c_str()), 0);
  // Every row names alice as the user and has a path below her home, so nothing in the database
  // speaks against her; only the files on disk do.
  sql("INSERT INTO scanner_logs(id, path, user) VALUES (5, '/home/alice/a.php', 'alice'),"
      " (6, '/home/alice/dir/c.php', 'alice'), (7, '/home/alice/c.php', 'alice'), (8, '/home/alice/hard.php', 'alice'),"
      " (9, '/home/alice/given.php', 'alice'), (10, '/home/alice/gone.php', 'alice');");
  auto theirs = as("user:alice");
  for (const char* id : {"6", "7", "8", "9"}) {
    auto r = cpguardAct(theirs, {.Action = "disable", .IDs = id});
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(failed(r.error())->Message, std::string("detection ") + id + " is not alice's");
  }
  EXPECT_EQ(calls(), "");
  struct stat st {};
  // bob's file is looked at directly: disabling it by any of the paths would have set its mode to
  // 000.
  ASSERT_EQ(::stat((bob + "/c.php").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto node = cpguardDetectionList(admin, {.Status = "any"});
  ASSERT_TRUE(node) << node.error().Message();
  std::vector<std::string> owners;
  for (const CPGuardDetection& d : node->Detections.value()) owners.push_back(std::to_string(d.ID) + ":" + d.Account);
  // The four paths that lead to bob's files have an empty account and are not moved to bob's name,
  // which his own empty list below confirms. The file that is gone stays alice's, since nothing at
  // its path says otherwise.
  EXPECT_EQ(owners, (std::vector<std::string>{"10:alice", "9:", "8:", "7:", "6:", "5:alice"}));
  auto bobs = cpguardDetectionList(admin, {.Account = "bob", .Status = "any"});
  ASSERT_TRUE(bobs);
  EXPECT_FALSE(bobs->Detections);

  // A file no longer there is refused: a link could stand there when the
  // tool runs.
  auto gone = cpguardAct(theirs, {.Action = "disable", .IDs = "5,10"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(failed(gone.error())->Message,
            "detection 10 (/home/alice/gone.php) is not there without a link; nothing was done");
  EXPECT_EQ(calls(), "");
  auto mine = cpguardAct(theirs, {.Action = "disable", .IDs = "5"});
  ASSERT_TRUE(mine) << mine.error().Message();
  // A single line, so none of the refused requests before it reached the tool.
  EXPECT_EQ(calls(), "log-action --disable --log-id 5\n");
}

// The tool acts by path: what stands there is checked again last, and a
// file swapped for a link (or another file) between two checks is told apart.
TEST_F(CPGuardOps, AFileSwappedAfterItsCheckIsNotActedOn) {
  constexpr int kAliceUid = 4301, kBobUid = 4302;
  const std::string alice = paths::At("/home/alice"), bob = paths::At("/home/bob");
  WriteFile(bob + "/c.php", "<?php bob();");
  WriteFile(alice + "/w/a.php", "<?php evil();");
  for (const std::string& p : {bob, bob + "/c.php"}) ASSERT_EQ(::chown(p.c_str(), kBobUid, kBobUid), 0);
  for (const std::string& p : {alice, alice + "/w", alice + "/w/a.php"})
    ASSERT_EQ(::chown(p.c_str(), kAliceUid, kAliceUid), 0);
  // The detection is built by hand, so marking is tested without the database or the tool.
  const std::vector<CPGuardDetection> found = {{.ID = 5, .Path = "/home/alice/w/a.php", .Account = "alice"}};
  auto before = cpguardMarkFiles("quarantine", found);
  ASSERT_TRUE(before) << before.error().Message();

  struct Swap {
    // The expected message depends on where the link stands. In the file's own place it is "a
    // link"; in the directory above, the file cannot be reached without one. For a restore the
    // directory is what gets marked, so the message speaks of where the file goes back to.
    std::string name, action, script, err;  // err: empty when the file is marked again
  } swaps[] = {
      {"a link to another home's file", "quarantine", "mv w/a.php w/old.php && ln -s " + bob + "/c.php w/a.php",
       "detection 5 (/home/alice/w/a.php) is a link; nothing was done"},
      {"the directory for a link", "delete", "mv w w.old && ln -s " + bob + " w",
       "detection 5 (/home/alice/w/a.php) is not there without a link; nothing was done"},
      {"a restore into a linked directory", "restore", "mv w w.old && ln -s " + bob + " w",
       "detection 5 (/home/alice/w/a.php) goes back into a link; nothing was done"},
      {"another file of hers", "quarantine", "mv w/a.php w/old.php && echo x > w/a.php", ""},
      {"nothing there", "disable", "rm w/a.php", "detection 5 (/home/alice/w/a.php) is not there without a link; "
                                                 "nothing was done"},
  };
  for (const Swap& s : swaps) {
    SCOPED_TRACE(s.name);
    // Each case starts from a fresh directory and file, because the one before may have left a
    // link in place of w. rm -rf removes such a link itself and does not follow it into bob's
    // home.
    ASSERT_EQ(std::system(("cd '" + alice + "' && rm -rf w w.old && mkdir w && echo '<?php evil();' > w/a.php && "
                           "chown -R " + std::to_string(kAliceUid) + " w")
                              .c_str()),
              0);
    auto first = cpguardMarkFiles(s.action, found);
    ASSERT_TRUE(first) << first.error().Message();
    ASSERT_EQ(std::system(("cd '" + alice + "' && " + s.script).c_str()), 0);
    auto again = cpguardMarkFiles(s.action, found);
    if (!s.err.empty()) {
      ASSERT_FALSE(again);
      EXPECT_EQ(failed(again.error())->Message, s.err);
      continue;
    }
    ASSERT_TRUE(again) << again.error().Message();
    // The path is the same and the file passes the check, so only the mark can tell the two apart.
    // The first file was renamed, not removed, so its inode stays in use and the new file must get
    // another one.
    EXPECT_NE(*again, *first) << "a new file is not the one checked";
  }
  // Through the operation: the link is refused before the tool runs, and
  // the other home's file is untouched.
  sql("INSERT INTO scanner_logs(id, path, user) VALUES (5, '/home/alice/w/a.php', 'alice');");
  // The link is in place before the operation begins, so the refusal comes from cpguardAct's own
  // check.
  ASSERT_EQ(std::system(("cd '" + alice + "' && rm -rf w w.old && mkdir w && ln -s " + bob + "/c.php w/a.php").c_str()),
            0);
  auto r = cpguardAct(admin, {.Action = "delete", .IDs = "5"});
  ASSERT_FALSE(r);
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(ReadFile(bob + "/c.php"), "<?php bob();");
}

// A file or its directory swapped for a link while the tool runs: the tool
// acts on what stands at the path then (the fake follows the link into
// bob's home, as a tool acting by path may), and the result says that the
// detection was not the file checked, leaves it out of what was applied and
// does not verify it; her other detection is applied.
TEST_F(CPGuardOps, AFileSwappedWhileTheToolRunsIsSaidAndNotApplied) {
  constexpr int kAliceUid = 4301, kBobUid = 4302;
  const std::string alice = paths::At("/home/alice"), bob = paths::At("/home/bob");
  sql("INSERT INTO scanner_logs(id, path, user) VALUES (5, '/home/alice/w/a.php', 'alice'),"
      " (6, '/home/alice/b.php', 'alice');");
  struct Swap {
    // A disabled file is still there afterwards, so the file itself is compared. After a delete or
    // a quarantine nothing is left to compare, and for a restore the directory was marked to begin
    // with, so for these three it is the directory that gives the swap away.
    std::string action, script, why;
  } swaps[] = {
      {"disable", "mv w/a.php w/old.php && ln -s " + bob + "/a.php w/a.php", "the file there is not the one checked"},
      {"delete", "mv w w.old && ln -s " + bob + " w", "its directory is not the one checked"},
      {"quarantine", "mv w w.old && ln -s " + bob + " w", "its directory is not the one checked"},
      {"restore", "mv w w.old && ln -s " + bob + " w", "its directory is not the one checked"},
  };
  for (const Swap& s : swaps) {
    SCOPED_TRACE(s.action);
    // Rebuilds both homes for each case. bob's a.php has to be made anew with mode 0644, because
    // the fake really does act on it through the link: it loses its mode, is removed or is moved
    // away.
    ASSERT_EQ(std::system(("mkdir -p '" + alice + "' && cd '" + alice + "' && rm -rf w w.old && mkdir w && echo '<?php evil();' > w/a.php && "
                           "echo '<?php evil();' > b.php && mkdir -p '" + bob + "' && echo '<?php bob();' > '" + bob +
                           "/a.php' && chown -R " + std::to_string(kBobUid) + " '" + bob + "' && chown -R " +
                           std::to_string(kAliceUid) + " . && chmod 0644 '" + bob + "/a.php'")
                              .c_str()),
              0);
    // A restore starts without the files in alice's home. Detection 6 needs a copy in the fake's
    // quarantine, or it would not come back and the wait for it would fail the whole action.
    if (s.action == "restore") {
      ASSERT_EQ(std::system(("rm -f '" + alice + "/w/a.php' '" + alice + "/b.php'").c_str()), 0);
      WriteFile(root.path() + "/quarantine/6", "<?php evil();");
    }
    // The fake runs this script after it has been confirmed and before it touches a file, so the
    // swap falls after the marks were taken and before the tool acts.
    WriteFile(root.path() + "/meanwhile", "cd '" + alice + "' && " + s.script + "\n");
    opreg::Ctx theirs = as("user:alice");
    theirs.Warn = [this](const std::string& w) { log.push_back(w); };
    auto r = cpguardAct(theirs, {.Action = s.action, .IDs = "5,6"});
    ::unlink((root.path() + "/meanwhile").c_str());
    // A swap found afterwards does not fail the operation: the tool has run, and detection 6 was
    // really acted on. The swapped one is reported in the result, in its text and as a warning.
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Applied, std::vector<int64_t>{6});
    const std::string changed = "detection 5 (/home/alice/w/a.php) was swapped while cpgcli ran: " + s.why;
    EXPECT_EQ(r->Changed, std::vector<std::string>{changed});
    EXPECT_NE(r->Text().find("applied to 1 detection(s)\n"), std::string::npos) << r->Text();
    EXPECT_TRUE(r->Text().ends_with("\nnot applied: " + changed)) << r->Text();
    EXPECT_NE(std::find(log.begin(), log.end(), "warning: " + changed), log.end());
  }
}

TEST_F(CPGuardOps, ActionsAreProvenOnDisk) {
  // No owner is changed in this test: the home and the files in it are made by the same user, so
  // they count as alice's.
  sql("INSERT INTO scanner_logs(id, path) VALUES (5, '/home/alice/a.php'), (6, '/home/alice/b.php'),"
      " (7, '/home/alice/link.php');");
  WriteFile(paths::At("/home/alice/a.php"), "<?php evil();");
  WriteFile(paths::At("/home/alice/b.php"), "<?php evil();");
  // A dangling link is there by itself.
  ASSERT_EQ(::symlink("/nowhere", paths::At("/home/alice/link.php").c_str()), 0);
  auto alice = as("user:alice");

  // An id given twice is passed on twice and counted twice. The fake's second move finds nothing
  // and stays quiet, and the check on disk asks only that the file is gone.
  auto q = cpguardAct(alice, {.Action = "quarantine", .IDs = "5,5"});
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(q->Applied, (std::vector<int64_t>{5, 5}));
  EXPECT_EQ(q->Account, "alice");
  EXPECT_EQ(calls(), "log-action --quarantine --log-id 5,5\n");
  EXPECT_FALSE(std::filesystem::exists(paths::At("/home/alice/a.php")));
  EXPECT_EQ(q->Text(), "quarantine applied to 2 detection(s)\nquarantine: done");

  // The fake reports the restore as done at once but moves the file three seconds later. An answer
  // in less time would mean that the tool's word was taken and the disk was not looked at.
  const auto start = std::chrono::steady_clock::now();
  auto back = cpguardAct(alice, {.Action = "restore", .IDs = "5"});
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(std::filesystem::exists(paths::At("/home/alice/a.php")));
  EXPECT_EQ(back->Text(), "restore from quarantine applied to 1 detection(s)\nrestore: done");

  auto off = cpguardAct(alice, {.Action = "disable", .IDs = "6"});
  ASSERT_TRUE(off) << off.error().Message();
  struct stat st{};
  ASSERT_EQ(::stat(paths::At("/home/alice/b.php").c_str(), &st), 0);
  // Disabling is not verified by the operation, so the test reads the mode itself.
  EXPECT_EQ(st.st_mode & 0777, 0u);

  WriteFile(root.path() + "/fake-mode", "abort");
  // The tool exits 0 here, so the failure has to be recognised from its text.
  auto aborted = cpguardAct(admin, {.Action = "delete", .IDs = "6"});
  ASSERT_FALSE(aborted);
  EXPECT_EQ(failed(aborted.error())->Code, "addon_command_failed");
  EXPECT_EQ(failed(aborted.error())->Message, "cpgcli aborted the delete without doing it:\nAction aborted by the user");

  WriteFile(root.path() + "/fake-mode", "noop");
  // The tool says "done" and the file stays, so the check waits its full 20 seconds before it
  // gives up; most of this test's time goes here. The tool's own output follows the message, so
  // that the reader sees both.
  auto nothing = cpguardAct(admin, {.Action = "quarantine", .IDs = "6"});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(failed(nothing.error())->Code, "addon_command_did_nothing");
  EXPECT_EQ(failed(nothing.error())->Message,
            "cpgcli reported the quarantine but /home/alice/b.php is still there after 20s\ndone");
  // The tool is never pointed at a link in a home, even by the node.
  auto link = cpguardAct(admin, {.Action = "quarantine", .IDs = "7"});
  ASSERT_FALSE(link);
  EXPECT_EQ(failed(link.error())->Message, "detection 7 (/home/alice/link.php) is a link; nothing was done");
}

TEST_F(CPGuardOps, VerificationOfLinksAndEmptyPaths) {
  ASSERT_EQ(::symlink("/nowhere", paths::At("/dangling").c_str()), 0);
  // A detection without a path is passed over by every action. The dangling link counts as
  // present, which satisfies a restore and fails a delete.
  const std::vector<CPGuardDetection> link{{.ID = 1, .Path = ""}, {.ID = 2, .Path = "/dangling"}};
  EXPECT_EQ(cpguardVerifyAct("restore", link, base::Duration::Seconds(0.1)), "");
  // The step is given because the default of half a second is five times this wait.
  EXPECT_EQ(cpguardVerifyAct("delete", link, base::Duration::Seconds(0.1), base::Duration::Seconds(0.05)),
            "/dangling is still there after 100ms");
  EXPECT_EQ(cpguardVerifyAct("disable", link, base::Duration::Seconds(0.1)), "");
}

TEST_F(CPGuardOps, ScanTargets) {
  // Makes the scanner's database with empty tables, so that there is an installed scanner to list
  // scans from after the start.
  sql("");
  site("a.test", "alice", "/home/alice/public_html");
  site("b.test", "bob", "/home/bob/public_html");
  struct Case {
    std::string actor;
    CPGuardScanStartParams p;
    std::string args, code;
  } cases[] = {
      {"", {.Domain = "a.test", .All = true}, "scan --no-wait --path /home/alice/public_html", ""},
      {"", {.Account = "alice", .All = true}, "scan --no-wait --path /home/alice", ""},
      {"", {.Account = "alice", .Domain = "a.test", .All = true}, "scan --no-wait --path /home/alice/public_html", ""},
      {"", {.Domain = "b.test"}, "scan --no-wait --path /home/bob/public_html", ""},
      {"", {.All = true}, "scan --no-wait --all", ""},
      {"", {}, "", "parameter_required"},
      {"", {.Account = "alice", .Domain = "b.test"}, "", "forbidden"},
      {"", {.Domain = "none.test"}, "", "not_found"},
      {"user:alice", {}, "scan --no-wait --path /home/alice", ""},
      {"user:alice", {.All = true}, "scan --no-wait --path /home/alice", ""},
      {"user:alice", {.Domain = "b.test"}, "", "forbidden"},
  };
  for (const Case& c : cases) {
    ::unlink((root.path() + "/cpgcli.log").c_str());
    auto ctx = as(c.actor);
    auto r = cpguardScanStart(ctx, c.p);
    if (c.code.empty()) {
      ASSERT_TRUE(r) << c.args << ": " << r.error().Message();
      EXPECT_EQ(calls(), c.args + "\n");
      // The scans listed in the answer are narrowed by the named account and not by the domain: a
      // node request for a.test alone answers with scope "node". A hosting account gets its own
      // scope whatever it asked for.
      EXPECT_EQ(r->Scope, c.actor.empty() ? (c.p.Account.empty() ? "node" : c.p.Account) : "alice");
    } else {
      ASSERT_FALSE(r) << c.code;
      EXPECT_EQ(failed(r.error())->Code, c.code);
      EXPECT_EQ(calls(), "");
    }
  }
  // The fake prints this in green; the colour codes are gone from the logged line.
  EXPECT_EQ(log.back(), "scan queued");
}

TEST_F(CPGuardOps, LogMonitorStatus) {
  struct Case {
    std::string status;
    bool running, enabled;
  } cases[] = {{"\x1b[32mlfd\x1b[0m service is   Running\n(pid 42)", true, true},
               {"monitor enabled, waiting", false, true},
               {"monitor stopped", false, false}};
  // The heading and the blank line are no jails. The dash may have blanks on either side, and
  // "panel" counts although it has neither a dash nor the ".yaml" ending.
  WriteFile(root.path() + "/lfd-jails", "Available jails:\n - sshd.yaml\n-  dovecot.yaml\n\npanel\n");
  for (const Case& c : cases) {
    WriteFile(root.path() + "/lfd-status", c.status);
    CPGuardLFD v = cpguardLFDStatus(nullptr);
    EXPECT_TRUE(v.Installed);
    EXPECT_EQ(v.Running, c.running) << c.status;
    EXPECT_EQ(v.Enabled, c.enabled) << c.status;
    // There is no database of login failures yet; the count is then 0 and the rest of the status
    // is unaffected.
    EXPECT_EQ(v.Events, 0);
    EXPECT_EQ(v.Jails, (std::vector<std::string>{"sshd", "dovecot", "panel"}));
  }
  EXPECT_EQ(cpguardLFDStatus(nullptr).Text(),
            "lfd        stopped\nenabled    no\nevents     0\njails      sshd, dovecot, panel\n\nmonitor stopped");

  WriteFile(paths::At("/opt/cpguard/logs/cpglfd.log"), "");
  // Naming a file keeps the scanner's tables out of it, so this database holds just the table that
  // is counted.
  sql("CREATE TABLE bruteforce_logs(id INTEGER PRIMARY KEY, ip TEXT); INSERT INTO bruteforce_logs(ip) VALUES ('a'), ('b');",
      paths::At("/opt/cpguard/app/data/bruteforce.db"));
  ::unlink((root.path() + "/lfd-jails").c_str());
  CPGuardLFD v = cpguardLFDStatus(nullptr);
  // The jail listing now fails in the fake. The count and the log path still come through, and the
  // empty jail list is left out of the JSON altogether.
  EXPECT_EQ(v.Events, 2);
  EXPECT_EQ(v.LogPath, "/opt/cpguard/logs/cpglfd.log");
  EXPECT_EQ(base::ToJSON(v).find("jails"), std::string::npos);

  auto set = cpguardLFDSet(admin, {.State = "off"});
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_NE(calls().find("lfd --disable\n"), std::string::npos);
  EXPECT_EQ(log.back(), "cPGuard log monitor off; its events appear in `kelvctl logs tail security`");

  ::unlink(cli().c_str());
  // The database and the log are still there, so it is the tool's presence that decides whether
  // the monitor counts as installed. The scan views above go by the database instead.
  EXPECT_FALSE(cpguardLFDStatus(nullptr).Installed);
  EXPECT_EQ(cpguardLFDStatus(nullptr).Text(), "cPGuard is not installed on this node");
  auto missing = cpguardLFDSet(admin, {.State = "on"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(failed(missing.error())->Code, "addon_unavailable");
}

TEST_F(CPGuardOps, TheFirewallWatchViewShowsTheMonitorsJails) {
  registerCPGuardHooks();
  WriteFile(root.path() + "/lfd-status", "running");
  WriteFile(root.path() + "/lfd-jails", "- sshd.yaml\n- exim.yaml\n");
  // An empty log is enough: the view names the path because the file exists, not for what is in
  // it.
  WriteFile(paths::At("/opt/cpguard/logs/cpglfd.log"), "");
  state::NodeState node{.Hostname = "n.test"};
  auto provider = firewall::newCPGuardProvider(node);
  auto v = firewall::backendWatchView(node, *provider);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(v->Running);
  // The jails keep the order of the listing and have lost their ".yaml" ending, as in the
  // monitor's own status.
  ASSERT_EQ(v->Jails.size(), 2u);
  EXPECT_EQ(v->Jails[1].Name, "exim");
  EXPECT_EQ(v->Jails[1].Watching, "/opt/cpguard/logs/cpglfd.log");
  EXPECT_EQ(v->Jails[1].Why, "watched by cpglfd, this node's firewall provider");
  EXPECT_EQ(v->BanTime, 3600);
}

// The log has times without a zone, so the zone is fixed here: Amsterdam is one hour ahead of UTC
// in December, and 11:00:00 becomes 10:00:00Z. tzset makes the C library take up the new value.
TEST(CPGuardLFDLog, Lines) {
  ::setenv("TZ", "Europe/Amsterdam", 1);
  ::tzset();
  struct Case {
    std::string line, level, text, at;
  } cases[] = {
      {"2026/12/16 11:00:00 WARNING: too many failures from 192.0.2.1", "warning",
       "cpguard-lfd: WARNING: too many failures from 192.0.2.1", "2026-12-16T10:00:00Z"},
      {"2026/12/16 11:00:01 Blocked 192.0.2.1 for 3600 seconds", "warning",
       "cpguard-lfd: Blocked 192.0.2.1 for 3600 seconds", "2026-12-16T10:00:01Z"},
      {"2026/12/16 11:00:02 DEBUG: jail sshd triggered", "warning", "cpguard-lfd: jail sshd triggered",
       "2026-12-16T10:00:02Z"},
      {"2026/12/16 11:00:02 jail sshd loaded", "info", "cpguard-lfd: jail sshd loaded", "2026-12-16T10:00:02Z"},
      {"  ERROR: ban list unreadable  ", "error", "cpguard-lfd: ERROR: ban list unreadable", "0001-01-01T00:00:00Z"},
      {"2026/12/16 11:00:03 DEBUG: reading config", "debug", "cpguard-lfd: reading config", "2026-12-16T10:00:03Z"},
      {"2026-12-16 11:00:04 WARN: odd", "info", "cpguard-lfd: 2026-12-16 11:00:04 WARN: odd", "0001-01-01T00:00:00Z"},
      {"started", "info", "cpguard-lfd: started", "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    auto [e, ok] = parseCPGuardLFDLine("/opt/cpguard/logs/cpglfd.log", c.line);
    ASSERT_TRUE(ok) << c.line;
    EXPECT_EQ(e.Level, c.level) << c.line;
    EXPECT_EQ(e.Text, c.text);
    EXPECT_EQ(e.At.RFC3339(), c.at) << c.line;
    EXPECT_EQ(e.Fields.at("source"), "cpguard-lfd");
  }
  // Blanks and a tab alone make no entry, and the empty path shows that the path plays no part.
  EXPECT_FALSE(parseCPGuardLFDLine("", "   \t").second);
}

}  // namespace
}  // namespace kelvra::addons
