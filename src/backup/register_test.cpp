// The node backup operation table: every row in its order with its record,
// and the one alias.
#include "backup/register.hpp"

#include <gtest/gtest.h>

#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"

namespace kelvra::backup {
namespace {

TEST(BackupRegistration, TheTableInOrderWithItsRecords) {
  opreg::ResetRegistryForTesting();
  registerBackup();
  struct Row {
    const char *name, *method, *path, *cli;
    bool mutates, destructive, aiHidden;
  };
  const Row want[] = {
      {"backup.status", "GET", "/v1/backup", "backup status", false, false, false},
      {"backup.configure", "PUT", "/v1/backup", "backup configure", true, false, true},
      {"backup.credential", "PUT", "/v1/backup/credential", "backup credential set", true, false, true},
      {"backup.init", "POST", "/v1/backup/init", "backup init", true, false, true},
      {"backup.node", "POST", "/v1/backup/node", "backup node", true, false, true},
      {"backup.list", "GET", "/v1/backup/snapshots", "backup list", false, false, false},
      {"backup.prune", "POST", "/v1/backup/prune", "backup prune", true, true, true},
      {"backup.unlock", "POST", "/v1/backup/unlock", "backup unlock", true, false, true},
      {"backup.restore.node", "POST", "/v1/backup/restore", "backup restore node", true, false, true},
      {"backup.restoretest", "POST", "/v1/backup/restoretest", "backup restoretest", true, false, true},
  };
  const std::vector<const opreg::Op*> ops = opreg::Registered();
  ASSERT_EQ(ops.size(), std::size(want));
  for (size_t i = 0; i < ops.size(); ++i) {
    const opreg::Op& op = *ops[i];
    const Row& w = want[i];
    EXPECT_EQ(op.Name, w.name);
    EXPECT_EQ(op.Method, w.method) << w.name;
    EXPECT_EQ(op.Path, w.path) << w.name;
    EXPECT_EQ(op.CLI, w.cli) << w.name;
    EXPECT_EQ(op.Mutates, w.mutates) << w.name;
    EXPECT_EQ(op.Destructive, w.destructive) << w.name;
    EXPECT_EQ(op.AIHidden, w.aiHidden) << w.name;
    EXPECT_TRUE(op.Roles.empty() && !op.Deprecated && !op.Unlocked && !op.Batch && !op.Billable &&
                !op.ReturnsSecret && op.MaxRuntime.ns == 0)
        << w.name;
    EXPECT_EQ(op.Aliases, op.Name == "backup.status" ? std::vector<std::string>{"backup show"}
                                                     : std::vector<std::string>{})
        << w.name;
    EXPECT_TRUE(op.Fields()) << w.name;
  }
  EXPECT_EQ(opreg::Lookup("backup.restoretest")->Summary,
            "Restore a sample out of the newest snapshot and check it came back");
  EXPECT_EQ(opreg::LookupCommand("backup show"), opreg::Lookup("backup.status"));
  EXPECT_FALSE(opreg::Validate());
  opreg::ResetRegistryForTesting();
}

TEST(BackupRegistration, TheDestinationCheckStandsAlone) {
  opreg::ResetRegistryForTesting();
  registerBackupDestCheck();
  const std::vector<const opreg::Op*> ops = opreg::Registered();
  ASSERT_EQ(ops.size(), 1u);
  const opreg::Op& op = *ops[0];
  EXPECT_EQ(op.Name, "backup.destination.check");
  EXPECT_EQ(op.Summary, "Try a backup destination from this machine: reach it, and write to it");
  EXPECT_EQ(op.Method, "POST");
  EXPECT_EQ(op.Path, "/v1/backup/destination/check");
  EXPECT_EQ(op.CLI, "backup destination check");
  EXPECT_TRUE(op.Mutates && op.AIHidden);
  EXPECT_TRUE(op.Roles.empty() && op.Aliases.empty() && !op.Destructive && !op.Unlocked && !op.ReturnsSecret);
  auto fields = op.Fields();
  ASSERT_TRUE(fields);
  std::vector<std::string> names;
  for (const opreg::Field& f : *fields) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"target", "endpoint", "repo", "access_key", "secret_key",
                                             "secret_key_stdin", "rest_user", "rest_password",
                                             "rest_password_stdin", "ca_cert", "init", "no_write"}));
  EXPECT_FALSE(opreg::Validate());
  opreg::ResetRegistryForTesting();
}

}  // namespace
}  // namespace kelvra::backup
