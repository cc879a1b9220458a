// The database pass between the linked beds: the node's own MariaDB (the
// db role's server, on its socket) receives databases of the source's
// MariaDB over the "ssh" transport (the source's own client through the
// migration's SSH login) and the "mysql" transport (this node's client over
// TCP). A source login with stand-in dump tools (srchost) plays a hostile
// old server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <memory>
#include <string>
#include <tuple>

#include "base/ascii.hpp"
#include "livemig/credentials.hpp"
#include "livemig/db.hpp"
#include "livemig/record_testing.hpp"
#include "livemig/source_bed_testing.hpp"
#include "livemig/vault.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::livemig {
namespace {

using kelvra::testing::ShellInBed;

// The node's server with web1's databases, once per bed.
void nodeDatabases() {
  if (!ShellInBed("test -e /run/lmdb-ready").err) return;
  nodeSh(R"(set -e
id web1 >/dev/null 2>&1 || useradd -m web1
systemctl start mariadb
mysql -e "CREATE DATABASE IF NOT EXISTS web1_shop; CREATE DATABASE IF NOT EXISTS web1_empty;
CREATE DATABASE IF NOT EXISTS web1_big; CREATE DATABASE IF NOT EXISTS web1_evil;
CREATE DATABASE IF NOT EXISTS web2_shop; CREATE TABLE IF NOT EXISTS web2_shop.keep (id INT);
INSERT INTO web2_shop.keep VALUES (7);"
touch /run/lmdb-ready)");
}

struct DBNode {
  kelvra::testing::ScopedRoot root;
  std::string id;
  liveCredentials creds;
  std::vector<std::string> lines;
  std::shared_ptr<imports::sshShare> sourceShare = liveSSHShare();

  DBNode(bool ssh, bool mysql, std::string sshUser = "srcpw") {
    nodeDatabases();
    EXPECT_TRUE((state::Account{.Username = "web1", .Type = "user", .State = "active"}.Save()));
    EXPECT_TRUE((state::Account{.Username = "web2", .Type = "user", .State = "active"}.Save()));
    auto m = CreateLiveMigration("web1");
    EXPECT_TRUE(m);
    id = m->ID;
    if (ssh) {
      creds.SSH = liveSSHCredential{.Host = kSourceAddr, .User = sshUser, .Password = kSourcePassword};
      auto keys = authorizedKeypair(*m, creds);
      EXPECT_TRUE(keys) << keys.error().Message();
    }
    if (mysql) creds.MySQL = liveMySQLCredential{.Host = kSourceAddr, .User = "migr", .Password = kMySQLPassword};
    EXPECT_TRUE(sealCredentials(id, creds));
  }
  std::pair<LiveStepResult, base::Error> run(const liveDBJob& job) {
    opreg::Ctx ctx{.Log = [this](const std::string& l) { lines.push_back(l); }};
    return runStep(&ctx, id, "db", "db " + job.Source, job.Pass, job.Transport,
                   [&](stepLog& log, LiveMigration& m, const state::Account& a, liveCredentials& c, LiveStepResult& r) {
                     return syncDatabase(log, m, a, c, r, job);
                   });
  }
  bool logged(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  // The test's own commands on the source ride one connection of their own,
  // apart from the jobs' (each of which still authenticates afresh).
  std::string onSource(const std::string& cmd) {
    auto t = liveSSHFor(*openCredentials(id));
    EXPECT_TRUE(t);
    t->Share = sourceShare;
    auto a = t->Output(cmd);
    EXPECT_FALSE(a.err) << a.err.Message();
    return a.out;
  }
};

std::string localSQL(const std::string& sql) { return nodeSh("mysql -N -B -e \"" + sql + "\""); }

TEST(LiveDBBed, BothTransportsCopyAndCount) {
  if (!OnLinkedNode()) return;
  for (auto [ssh, mysql, want] : {std::tuple{true, true, "mysqldump/ssh"}, std::tuple{false, true, "mysqldump/mysql"}}) {
    SCOPED_TRACE(want);
    DBNode n(ssh, mysql);
    auto [r, err] = n.run(liveDBJob{.Source = "srcdb", .Dest = "web1_shop", .Pass = "delta", .Freeze = true});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(r.Tool, want);
    EXPECT_EQ(r.State, "done") << r.Text();
    ASSERT_EQ(r.Items.size(), 1u);
    EXPECT_EQ(r.Items[0].Name, "srcdb → web1_shop");
    // a1 a2 audit m1 m2 m3 t1: the view is no table of its own.
    EXPECT_EQ(r.Items[0].Detail, "7 table(s), 5 row(s), counts equal");
    EXPECT_EQ(r.Counts["source_tables"], 7);
    EXPECT_EQ(r.Counts["restored_tables"], 7);
    ASSERT_EQ(r.Warnings.size(), 1u);
    EXPECT_TRUE(r.Warnings[0].starts_with("5 table(s) in srcdb are not transactional (MyISAM/Aria)")) << r.Warnings[0];
    bool engines = false;
    for (const auto& l : n.lines)
      if (l.starts_with("source engines in srcdb: ") && l.find("VIEW 1") != std::string::npos &&
          l.find("MyISAM 3") != std::string::npos && l.find("Aria 2") != std::string::npos)
        engines = true;
    EXPECT_TRUE(engines) << ::testing::PrintToString(n.lines);
  }
  // The trigger and the routine came with the restore login as definer and work.
  localSQL("INSERT INTO web1_shop.t1 VALUES (99)");
  EXPECT_EQ(localSQL("SELECT COUNT(*) FROM web1_shop.audit WHERE id=99"), "1\n");
  EXPECT_EQ(localSQL("SELECT DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA='web1_shop'"),
            restoreLogin("web1_shop") + "@localhost\n");
  EXPECT_EQ(localSQL("CALL web1_shop.twice(21)"), "42\n");
  const std::string login = restoreLogin("web1_shop");
  // Locked again, and with rights on that one database only.
  EXPECT_EQ(localSQL("SELECT JSON_VALUE(Priv, '\\$.account_locked') FROM mysql.global_priv WHERE User='" + login + "'"),
            "1\n");
  auto grants = splitLines(localSQL("SHOW GRANTS FOR '" + login + "'@'localhost'"));
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_TRUE(grants[0].starts_with("GRANT USAGE ON *.* TO `" + login + "`@`localhost`")) << grants[0];
  EXPECT_EQ(grants[1], "GRANT ALL PRIVILEGES ON `web1\\\\_shop`.* TO `" + login + "`@`localhost`");
}

TEST(LiveDBBed, FreezeOnTheFinalPassTakesALockWindow) {
  if (!OnLinkedNode()) return;
  DBNode n(true, true);
  auto [r, err] = n.run(liveDBJob{.Source = "srcdb", .Dest = "web1_shop", .Pass = "final", .Freeze = true});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(r.Warnings.empty());
  EXPECT_TRUE(n.logged("5 non-transactional table(s) present and this is the final pass: taking a short lock window"))
      << ::testing::PrintToString(n.lines);
  EXPECT_EQ(r.State, "done");
}

TEST(LiveDBBed, EmptySourceAndRefusedDestinations) {
  if (!OnLinkedNode()) return;
  DBNode n(true, true);
  auto [dry, e1] = n.run(liveDBJob{.Source = "srcempty", .Dest = "web1_empty", .Pass = "initial", .DryRun = true});
  ASSERT_FALSE(e1) << e1.Message();
  EXPECT_EQ(dry.Items.at(0).Detail, "would restore 0 table(s), 0 row(s) into web1_empty");
  auto [real, e2] = n.run(liveDBJob{.Source = "srcempty", .Dest = "web1_empty", .Pass = "initial"});
  ASSERT_FALSE(e2) << e2.Message();
  EXPECT_EQ(real.State, "failed");
  EXPECT_EQ(real.Items.at(0).Detail,
            "the source reported no tables at all, so there is nothing to compare — refusing to call that a match");
  EXPECT_EQ(LoadLiveMigration(n.id)->Steps.back().Reason, "one or more items failed");

  auto [r3, e3] = n.run(liveDBJob{.Source = "srcdb", .Dest = "web1_nope", .Pass = "initial"});
  EXPECT_EQ(failureCode(e3), "not_found");
  // Another account's database is not this migration's to overwrite.
  auto [r4, e4] = n.run(liveDBJob{.Source = "srcdb", .Dest = "web2_shop", .Pass = "initial"});
  EXPECT_TRUE(e4);
  EXPECT_EQ(failureCode(e4), "account_mismatch") << e4.Message();
  EXPECT_EQ(localSQL("SELECT id FROM web2_shop.keep"), "7\n");
  DBNode none(false, false);
  auto [r5, e5] = none.run(liveDBJob{.Source = "srcdb", .Dest = "web1_shop", .Pass = "initial"});
  EXPECT_EQ(failureCode(e5), "no_credentials");
}

TEST(LiveDBBed, ARestorePastItsLimitIsStoppedWithItsDump) {
  if (!OnLinkedNode()) return;
  DBNode n(true, true);
  auto [r, err] = n.run(liveDBJob{.Source = "srcbig", .Dest = "web1_big", .Pass = "initial",
                                  .Timeout = base::Duration(base::Duration::Second)});
  ASSERT_TRUE(err);
  EXPECT_EQ(failureCode(err), "restore_failed") << err.Message();
  EXPECT_EQ(err.Message(), "restoring into web1_big timed out after 1s");
  EXPECT_TRUE(ShellInBed("pgrep -x ssh || pgrep -x mysql || pgrep -x mariadb").err) << "a process was left behind";
}

// A source whose "mysqldump" prints ~/dump.sql and then exits as asked.
void hostileDump(DBNode& n, const std::string& sql, int exit = 0) {
  n.onSource("printf '#!/bin/sh\\ncat ~/dump.sql\\nexit " + std::to_string(exit) +
             "\\n' > ~/bin/mysqldump && chmod 755 ~/bin/mysqldump && cat > ~/dump.sql <<'DUMP'\n" + sql + "\nDUMP");
}

TEST(LiveDBBed, AHostileDumpReachesNothingOutsideItsDatabase) {
  if (!OnLinkedNode()) return;
  DBNode n(true, true, "srchost");
  const std::string others = "SELECT COUNT(*) FROM mysql.user WHERE User NOT LIKE 'kvr\\\\_lm\\\\_%'";
  const std::string users = localSQL(others);
  const char* attacks[] = {
      "GRANT ALL PRIVILEGES ON *.* TO 'evil'@'%' IDENTIFIED BY 'x';",
      "CREATE USER 'evil'@'%' IDENTIFIED BY 'x';",
      "USE web2_shop; DROP TABLE keep;",
      "DROP DATABASE web2_shop;",
      "USE mysql; DELETE FROM user;",
      "CREATE TABLE t (a INT); INSERT INTO t VALUES (1); SELECT a INTO OUTFILE '/tmp/evil.out' FROM t;",
      "\\! touch /tmp/evil-shell",
      "CREATE DEFINER=`root`@`localhost` PROCEDURE web2_shop.p() SELECT 1;",
  };
  for (const char* sql : attacks) {
    SCOPED_TRACE(sql);
    hostileDump(n, sql);
    auto [r, err] = n.run(liveDBJob{.Source = "srcdb", .Dest = "web1_evil", .Pass = "initial"});
    EXPECT_EQ(failureCode(err), "restore_failed") << err.Message();
  }
  EXPECT_EQ(localSQL(others), users);
  EXPECT_EQ(localSQL("SELECT COUNT(*) FROM mysql.user WHERE User='evil'"), "0\n");
  EXPECT_EQ(localSQL("SELECT id FROM web2_shop.keep"), "7\n");
  EXPECT_EQ(localSQL("SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA='web2_shop'"), "0\n");
  EXPECT_TRUE(ShellInBed("test -e /tmp/evil.out || test -e /var/lib/mysql/evil.out || test -e /tmp/evil-shell").err);

  // A dump that stops part-way: what came is restored, the step says the copy
  // is incomplete.
  hostileDump(n, "CREATE TABLE part (a INT);\nINSERT INTO part VALUES (1);", 3);
  auto [r, err] = n.run(liveDBJob{.Source = "srcdb", .Dest = "web1_evil", .Pass = "initial"});
  EXPECT_EQ(failureCode(err), "dump_failed") << err.Message();
  EXPECT_TRUE(err.Message().starts_with("the dump of srcdb stopped part-way, so web1_evil now holds an incomplete copy: "))
      << err.Message();
  // sudo on the source: its tools are the system's (sudo keeps its own PATH).
  n.creds.SSH->Sudo = true;
  ASSERT_TRUE(sealCredentials(n.id, n.creds));
  auto [ok, e2] = n.run(liveDBJob{.Source = "srcdb", .Dest = "web1_evil", .Pass = "initial"});
  ASSERT_FALSE(e2) << e2.Message();
  // What the hostile dumps made (t, part) is still here: nothing is dropped
  // beyond what the dump drops, and the comparison says so.
  EXPECT_EQ(ok.State, "failed") << ok.Text();
  EXPECT_EQ(ok.Items.at(0).Detail, "2 table(s) here that the source does not have");
  EXPECT_EQ(ok.Counts["restored_tables"], 9);
}

// The server takes DEFINER in any letter case; so does the rewrite, or the
// confined login could not load what the dump creates.
TEST(LiveDBBed, AMixedCaseDefinerIsTakenOut) {
  if (!OnLinkedNode()) return;
  DBNode n(true, true, "srchost");
  localSQL("CREATE DATABASE IF NOT EXISTS web1_mixed");
  hostileDump(n, "CREATE TABLE t (a INT);\n"
                 "CREATE DeFiNeR=`root`@`localhost` PROCEDURE p() SELECT 1;\n"
                 "/*!50003 CREATE*/ /*!50017 dEfInEr=`root`@`localhost`*/ /*!50003 TRIGGER tr BEFORE INSERT ON t "
                 "FOR EACH ROW SET @x=1 */;\n"
                 "CREATE ALGORITHM=UNDEFINED DeFiNeR = `root`@`%` SQL SECURITY DEFINER VIEW v AS SELECT a FROM t;");
  auto [r, err] = n.run(liveDBJob{.Source = "srcdb", .Dest = "web1_mixed", .Pass = "initial"});
  ASSERT_FALSE(err) << err.Message();
  const std::string login = restoreLogin("web1_mixed") + "@localhost\n";
  EXPECT_EQ(localSQL("SELECT DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA='web1_mixed'"), login);
  EXPECT_EQ(localSQL("SELECT DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA='web1_mixed'"), login);
  EXPECT_EQ(localSQL("SELECT DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA='web1_mixed'"), login);
}

}  // namespace
}  // namespace kelvra::livemig
