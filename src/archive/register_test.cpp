// The node backup operation table with the account backups: every row in
// its order with its record, and the one alias.
#include "archive/register.hpp"

#include <gtest/gtest.h>

#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "opreg/validator.hpp"

namespace kelvra::archive {
namespace {

TEST(BackupRegistration, TheTableInOrderWithItsRecords) {
  opreg::ResetRegistryForTesting();
  opreg::registerValidators();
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
      {"backup.account", "POST", "/v1/backup/accounts/{account}", "backup account", true, false, false},
      {"backup.accounts", "POST", "/v1/backup/accounts", "backup accounts", true, false, false},
      {"backup.list", "GET", "/v1/backup/snapshots", "backup list", false, false, false},
      {"backup.prune", "POST", "/v1/backup/prune", "backup prune", true, true, true},
      {"backup.unlock", "POST", "/v1/backup/unlock", "backup unlock", true, false, true},
      {"backup.restore.account", "POST", "/v1/backup/accounts/{account}/restore", "backup restore account", true,
       false, true},
      {"backup.restore.node", "POST", "/v1/backup/restore", "backup restore node", true, false, true},
      {"backup.restore.preflight", "GET", "/v1/backup/restore/preflight", "backup restore preflight", false, false,
       false},
      {"backup.restore.verify", "GET", "/v1/backup/restore/verify", "backup restore verify", false, false, false},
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
    // The node and account backups and the restore of an account read and
    // place the homes at length beside the node write lock, and take it
    // only for the steps that store an archive, record a run or change the
    // node's records; the node restore loads an account's databases beside
    // it and takes it for its files and the node's own databases.
    EXPECT_EQ(op.Unlocked, op.Name == "backup.node" || op.Name == "backup.account" || op.Name == "backup.accounts" ||
                               op.Name == "backup.restore.account" || op.Name == "backup.restore.node")
        << w.name;
    EXPECT_TRUE(op.Roles.empty() && !op.Deprecated && !op.Batch && !op.Billable && !op.ReturnsSecret &&
                op.MaxRuntime.ns == 0)
        << w.name;
    EXPECT_EQ(op.Aliases, op.Name == "backup.status" ? std::vector<std::string>{"backup show"}
                                                     : std::vector<std::string>{})
        << w.name;
    EXPECT_TRUE(op.Fields()) << w.name;
  }
  EXPECT_EQ(opreg::Lookup("backup.restoretest")->Summary,
            "Restore a sample out of the newest snapshot and check it came back");
  EXPECT_EQ(opreg::LookupCommand("backup show"), opreg::Lookup("backup.status"));
  EXPECT_EQ(opreg::Lookup("backup.account")->Summary, "Back up one account in the Kelvra account format");
  EXPECT_EQ(opreg::Lookup("backup.accounts")->Summary, "Back up every account");
  EXPECT_EQ(opreg::Lookup("backup.restore.verify")->Summary,
            "Check a restored account against what its backup says it holds");
  base::Error invalid = opreg::Validate();
  EXPECT_FALSE(invalid) << invalid.Message();
  opreg::ResetRegistryForTesting();
}

}  // namespace
}  // namespace kelvra::archive
