/*
 * Drives requireBackup through the node record it loads: first with none saved, then with one
 * saved per case, comparing the refusal's code and message or the settings handed back.
 */
#include "backup/repository.hpp"

#include <gtest/gtest.h>

#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::backup {
namespace {

// "code: message" of a refusal, "plain: message" of another error.
std::string codeAndMessage(const base::Error& err) {
  // As yields null for an error that is no Failure, so the "plain: " prefix tells a load error
  // from a coded refusal.
  auto f = base::As<opreg::Failure>(err);
  return f ? f->Code + ": " + f->Message : "plain: " + err.Message();
}

TEST(RequireBackup, TheRoleAndATarget) {
  kelvra::testing::ScopedRoot root;
  auto gate = requireBackup();
  ASSERT_FALSE(gate);
  EXPECT_NE(codeAndMessage(gate.error()).find("plain: node not set up"), std::string::npos)
      << codeAndMessage(gate.error());

  // The first case has target and repo but not the role, so only the role can refuse it. The next
  // two drop repo, then target, and get the same message. The last lists the role second, so its
  // position must not matter.
  struct {
    std::vector<std::string> roles;
    state::BackupConfig backup;
    std::string want;  // empty: passes
  } cases[] = {
      {{"web"}, {.Target = "sftp", .Repo = "/srv/r"},
       "role_required: this node does not have the backup role (kelvctl role add backup --target sftp --endpoint "
       "<user@host> --repo <path>)"},
      {{"backup"}, {.Target = "sftp"},
       "not_configured: the backup role has no target yet (kelvctl backup configure --target sftp --endpoint "
       "<user@host> --repo <path>)"},
      {{"backup"}, {.Repo = "/srv/r"}, "not_configured: the backup role has no target yet (kelvctl backup configure "
                                       "--target sftp --endpoint <user@host> --repo <path>)"},
      {{"web", "backup"}, {.Target = "sftp", .Endpoint = "u@h", .Repo = "/srv/r"}, ""},
  };
  for (auto& c : cases) {
    state::NodeState n{.Roles = c.roles};
    n.Backup = c.backup;
    // A failed save ends the test here, since requireBackup would otherwise judge the previous
    // case's record.
    ASSERT_TRUE(n.Save());
    gate = requireBackup();
    if (c.want.empty()) {
      ASSERT_TRUE(gate) << codeAndMessage(gate.error());
      EXPECT_EQ(gate->Backup.Endpoint, "u@h");
      EXPECT_EQ(gate->Node.Roles, c.roles);
    } else {
      // The wanted text is printed because a gate that passed holds no error to show.
      ASSERT_FALSE(gate) << c.want;
      EXPECT_EQ(codeAndMessage(gate.error()), c.want);
    }
  }
}

}  // namespace
}  // namespace kelvra::backup
