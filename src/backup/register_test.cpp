// The destination check, registered apart from the node backup table.
#include "backup/register.hpp"

#include <gtest/gtest.h>

#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"

namespace kelvra::backup {
namespace {

TEST(BackupRegistration, TheDestinationCheckStandsAlone) {
  // The registry is shared by the whole process, so it is emptied first; otherwise operations
  // registered by another test would spoil the count below.
  opreg::ResetRegistryForTesting();
  registerBackupDestCheck();
  const std::vector<const opreg::Op*> ops = opreg::Registered();
  // Fatal, because the next line takes the first element.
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
  // Compared in order, so a parameter added, renamed or moved has to be changed here too.
  EXPECT_EQ(names, (std::vector<std::string>{"target", "endpoint", "repo", "access_key", "secret_key",
                                             "secret_key_stdin", "rest_user", "rest_password",
                                             "rest_password_stdin", "ca_cert", "init", "no_write"}));
  // Validate returns an error, true when set, so false means the registry holds together with this
  // operation alone.
  EXPECT_FALSE(opreg::Validate());
  // Leaves nothing registered for the tests that run after this one.
  opreg::ResetRegistryForTesting();
}

}  // namespace
}  // namespace kelvra::backup
