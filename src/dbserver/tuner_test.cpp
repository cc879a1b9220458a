// The tuner's readings, texts and the paths of apply and rollback that need
// no server: stand-ins for the agent, the server program and systemctl.
#include "dbserver/tuner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "dbserver/sinks_testing.hpp"
#include "opreg/failure.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/failure_text.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::dbserver {
namespace {

using kelvra::testing::failureCodeField;

TEST(Tuner, OptionFiles) {
  // Covers each skipped kind of line, both quote styles, a bare switch, a repeated key where 16
  // replaces 8, and a value cut at its #.
  settingsMap got = parseMyCnfSettings(
      "[mysqld]\n"
      "# a comment\n"
      "; another\n"
      "!includedir /x\n"
      "innodb_buffer_pool_size = \"2G\"  # was 1G\n"
      "  max_connections='150'\n"
      "skip-name-resolve\n"
      "thread_cache_size = 8\n"
      "thread_cache_size = 16\n"
      "sort = a#b\n"
      "\n");
  EXPECT_EQ(got, (settingsMap{{"innodb_buffer_pool_size", "2G"},
                              {"max_connections", "150"},
                              {"skip-name-resolve", "on"},
                              {"sort", "a"},
                              {"thread_cache_size", "16"}}));
  // A bare switch reads the same as "on".
  EXPECT_EQ(parseMyCnfSettings("skip-name-resolve\n"), parseMyCnfSettings("skip-name-resolve = on\n"));
  // An unreadable file gives an empty map and no error.
  EXPECT_TRUE(readMyCnfSettings("/nonexistent/file").empty());
}

class TunerOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // Apply and rollback begin with RequireRoot, so without root they would fail before reaching
    // what is tested here.
    if (::geteuid() != 0) GTEST_SKIP() << "the tuner's mutations require root";
    // is-active exits 3 before the echo, so the agent reads as not running and status calls leave
    // no trace in the log. Other systemctl calls are logged and succeed.
    bin.Add("systemctl", "[ \"$1\" = is-active ] && exit 3; echo \"systemctl $*\" >> \"$LOG\"");
    bin.Add("mysql", "exit 0");
    // The operations load this record themselves; it already lists the addon, so apply gets past
    // its first check.
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"),
                       "hostname: db1.example\nroles: [db]\naddons:\n  - name: releem\n");
    agent = paths::At("/opt/releem/releem-agent");
    testing::WriteFile(agent, "#!/bin/sh\necho \"agent $*\" >> '" + bin.Log() + "'\n");
    ::chmod(agent.c_str(), 0755);
  }
  void recommend(const std::string& text) { testing::WriteFile(paths::At("/opt/releem/conf/z_aiops_mysql.cnf"), text); }
  void apply(const std::string& text) { testing::WriteFile(paths::At("/etc/mysql/releem.conf.d/z_aiops_mysql.cnf"), text); }
  std::string applied() { return testing::ReadFile(paths::At("/etc/mysql/releem.conf.d/z_aiops_mysql.cnf")); }

  testing::ScopedRoot root;
  sys::StandIns bin;
  std::string agent;
  Sinks s;
};

TEST_F(TunerOps, StatusAndNothingToApply) {
  // This node is built by hand for dbTunerStatusOf. Changing it has no effect on dbTunerApply,
  // which reads node.yaml.
  state::NodeState node;
  node.Hostname = "db1.example";
  DBTunerStatus st = dbTunerStatusOf(node);
  EXPECT_FALSE(st.Installed);
  EXPECT_EQ(st.Detail, "this node does not carry the db role, so there is nothing to tune");
  // With the db role but no addon, the Detail is empty and the text offers the install command
  // instead.
  node.Roles = {"db"};
  EXPECT_EQ(dbTunerStatusOf(node).Detail, "");
  EXPECT_EQ(dbTunerStatusOf(node).Text(),
            "node        db1.example\nagent       releem - (not running)\n\n"
            "not installed on this node — kelvctl addon install releem");

  // No recommendation yet: the applied settings show as changed, nothing pending.
  apply("max_connections = 150\n");
  node.Addons.push_back(state::Addon{.Name = "releem"});
  st = dbTunerStatusOf(node);
  EXPECT_TRUE(st.Installed);
  ASSERT_EQ(st.Recommended.size(), 1u);
  EXPECT_TRUE(st.Recommended[0].Changed);
  // The one row is marked as changed, yet Pending is cleared because there is no recommendation at
  // all.
  EXPECT_FALSE(st.Pending);
  EXPECT_NE(st.Detail.find("the agent has not written a recommendation yet"), std::string::npos);
  auto r = dbTunerApply(s.ctx, {"off", false});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Reason, "the agent has no recommendation on this node yet");
  EXPECT_EQ(bin.Calls(), "");  // --refresh off: the agent was not run

  // A setting only the applied file has: pending, yet nothing to apply.
  recommend("[mysqld]\nskip-name-resolve\n");
  apply("skip-name-resolve = on\nmax_connections = 150\n");
  st = dbTunerStatusOf(node);
  // The switch and its "= on" form compare equal, so max_connections, which only the applied file
  // has, is what makes this pending.
  EXPECT_TRUE(st.Pending);
  r = dbTunerApply(s.ctx, {"on", false});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Reason, "what is applied is already what is recommended");
  // The log builds up over the whole test, so this single line also shows that no restart
  // followed.
  EXPECT_EQ(bin.Calls(), "agent -c\n");

  // A dry run lists the change and touches nothing.
  recommend("[mysqld]\nskip-name-resolve\nmax_connections = 300\n");
  r = dbTunerApply(s.ctx, {"off", true});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Reason, "--dry-run: 1 setting(s) would change");
  ASSERT_EQ(r->Changes.size(), 1u);
  EXPECT_EQ(r->Text(), "nothing to apply — --dry-run: 1 setting(s) would change\n"
                       "  max_connections                        150 → 300");
  EXPECT_EQ(applied(), "skip-name-resolve = on\nmax_connections = 150\n");
  // A dry run returns before the previous files are kept, so the directory is never made.
  EXPECT_FALSE(std::filesystem::exists(paths::At("/opt/releem/kelvra-previous")));
}

TEST_F(TunerOps, RefusedConfigurationChangesNothing) {
  // Stands in for the server program: it logs its arguments, prints an error and exits with 7, so
  // both the status and the output should appear in the failure.
  testing::WriteFile(paths::At("/usr/sbin/mariadbd"),
                     "#!/bin/sh\necho \"mariadbd $*\" >> '" + bin.Log() + "'\n"
                     "echo '[ERROR] unknown variable max_connectionz=300'; exit 7\n");
  ::chmod(paths::At("/usr/sbin/mariadbd").c_str(), 0755);
  recommend("max_connectionz = 300\n");
  apply("max_connections = 150\n");
  auto r = dbTunerApply(s.ctx, {"off", false});
  ASSERT_FALSE(r);
  EXPECT_EQ(failureCodeField(r.error()), "invalid_value/recommendation");
  // The outer text comes from dbTunerApply; from "mariadbd --help" on it is the message of
  // dbEngineConfigTest, which is also the result's Reason below.
  EXPECT_EQ(r.error().Message(),
            "MariaDB 11.8 LTS (Ubuntu) refuses the recommended configuration, so nothing was changed: mariadbd --help "
            "--verbose: exit status 7\n[ERROR] unknown variable max_connectionz=300");
  // Beside the failure, the result: put back, and why.
  const DBTunerApplyResult* res = dbTunerResultOf(r.error());
  ASSERT_NE(res, nullptr);
  EXPECT_TRUE(res->RolledBack);
  EXPECT_FALSE(res->Applied);
  EXPECT_EQ(res->Reason, "mariadbd --help --verbose: exit status 7\n[ERROR] unknown variable max_connectionz=300");
  // The refused file had already been written over this one, so the old content shows that the
  // restore ran.
  EXPECT_EQ(applied(), "max_connections = 150\n");
  EXPECT_EQ(bin.Calls(), "mariadbd --help --verbose\n");  // no restart

  // The rollback puts the kept files back, as often as asked.
  apply("whatever = 1\n");
  // The kept copy dates from the refused apply above, which saved the files before writing. The
  // second pass shows that a rollback does not use the copy up.
  for (int i = 0; i < 2; i++) {
    auto back = dbTunerRollback(s.ctx, {});
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(back->RolledBack);
    EXPECT_EQ(applied(), "max_connections = 150\n");
  }
}

TEST_F(TunerOps, RollbackWithoutACopy) {
  auto r = dbTunerRollback(s.ctx, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(failureCodeField(r.error()), "not_found/rollback");
  // Rewrites the record without the addon, so apply is refused before it runs the agent or looks
  // at a recommendation.
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: db1.example\nroles: [db]\n");
  auto a = dbTunerApply(s.ctx, {"on", false});
  ASSERT_FALSE(a);
  EXPECT_EQ(failureCodeField(a.error()), "addon_unavailable/releem");
  EXPECT_EQ(dbTunerResultOf(a.error()), nullptr);  // refused before anything changed
}

}  // namespace
}  // namespace kelvra::dbserver
