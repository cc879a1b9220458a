/*
 * Checks the allowance resolver against a table of layer combinations, then its helper functions,
 * then the run ledger on disk. A table row holds the input of the node, package and account layers
 * beside the effective values and origins they must give. The ledger test works on real files
 * below a ScopedRoot, which is made before the first path is used.
 */
#include "userbackup/policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::userbackup {
namespace {

using state::UserBackupPolicy;

TEST(UserBackupPolicy, ResolvesTheLayers) {
  // The fields up to account are input, those from enabled on are what the resolver must return.
  // Rows are filled by position, so a new field has to go in the same place in each row. An empty
  // package or account is an absent layer; the node layer is a plain value, so {} there is a node
  // that sets nothing.
  struct Case {
    const char* name;
    std::string type;
    UserBackupPolicy node;
    std::optional<UserBackupPolicy> package, account;
    bool enabled;
    int64_t perDay, keep, dests;
    std::vector<std::string> types;
    UserBackupOrigin origin;
  };
  const std::vector<std::string> all = knownDestTypes();
  const UserBackupOrigin builtin{"builtin", "builtin", "builtin", "builtin", "builtin"};
  // The two keep rows fix the order of the cut: a node value of 30 becomes 14 and keeps the origin
  // "node", while a package value of 30 is laid on after the cut and stands.
  const Case cases[] = {
      {"admin floor", "admin", {}, {}, {}, true, 0, 0, 0, all, builtin},
      {"reseller floor", "reseller", {}, {}, {}, true, 2, 7, 6, all, builtin},
      {"ordinary floor", "", {}, {}, {}, true, 1, 3, 4, all, builtin},
      {"node keep capped at 14", "", {.MaxKeep = 30}, {}, {}, true, 1, 14, 4, all,
       {"builtin", "builtin", "node", "builtin", "builtin"}},
      {"package keep above 14 stands", "", {.MaxKeep = 30}, UserBackupPolicy{.MaxKeep = 30}, {}, true, 1, 30, 4, all,
       {"builtin", "builtin", "package", "builtin", "builtin"}},
      {"account switches off", "", {}, UserBackupPolicy{.Enabled = true}, UserBackupPolicy{.Enabled = false}, false, 1,
       3, 4, all, {"account", "builtin", "builtin", "builtin", "builtin"}},
      {"zero and negative leave the lower value", "", {.MaxPerDay = 5}, UserBackupPolicy{.MaxPerDay = -1},
       UserBackupPolicy{.MaxPerDay = 0}, true, 5, 3, 4, all, {"builtin", "node", "builtin", "builtin", "builtin"}},
      {"lists replace, never unite", "", {}, UserBackupPolicy{.Dests = {"local", "s3"}},
       UserBackupPolicy{.Dests = {"sftp"}}, true, 1, 3, 4, {"sftp"},
       {"builtin", "builtin", "builtin", "builtin", "account"}},
  };
  for (const Case& c : cases) {
    state::NodeState node;
    node.UserBackups = c.node;
    state::Account acct{.Username = "ann", .Type = c.type};
    acct.BackupPackage = c.package;
    acct.BackupPolicy = c.account;
    ResolvedPolicy r = ResolveUserBackupPolicy(&node, &acct);
    EXPECT_EQ(IsEnabled(r.Policy), c.enabled) << c.name;
    // IsEnabled also answers true for an absent Enabled, so the check above cannot tell the two
    // apart; this one proves the floor sets the field.
    ASSERT_TRUE(r.Policy.Enabled.has_value()) << c.name;
    EXPECT_EQ(r.Policy.MaxPerDay, c.perDay) << c.name;
    EXPECT_EQ(r.Policy.MaxKeep, c.keep) << c.name;
    EXPECT_EQ(r.Policy.MaxDests, c.dests) << c.name;
    EXPECT_EQ(r.Policy.Dests, c.types) << c.name;
    EXPECT_EQ(base::ToJSON(r.Origin), base::ToJSON(c.origin)) << c.name;
  }
  // No records at all: the ordinary floor.
  ResolvedPolicy none = ResolveUserBackupPolicy(nullptr, nullptr);
  // Four destinations is the ordinary floor; the admin floor would give 0 and the reseller floor
  // 6.
  EXPECT_EQ(none.Policy.MaxDests, 4);
  EXPECT_EQ(base::ToJSON(none.Origin),
            R"({"enabled":"builtin","max_per_day":"builtin","max_keep":"builtin","max_dests":"builtin","dests":"builtin"})");
}

TEST(UserBackupPolicy, AllowsDestAndMerge) {
  EXPECT_TRUE(AllowsDest({}, "gdrive"));
  EXPECT_FALSE(AllowsDest({}, "webdav"));
  EXPECT_FALSE(AllowsDest({.Dests = {"local"}}, "s3"));
  EXPECT_FALSE(AllowsDest({.Dests = {"local"}}, "Local"));
  EXPECT_TRUE(IsEnabled({}));
  // A false Enabled is a set value and replaces true, while a limit of 0 is unset and leaves 2 in
  // place.
  UserBackupPolicy m = Merge({.Enabled = true, .MaxPerDay = 2, .Dests = {"s3"}}, {.Enabled = false, .MaxPerDay = 0});
  EXPECT_EQ(m.Enabled, std::optional<bool>(false));
  EXPECT_EQ(m.MaxPerDay, 2);
  EXPECT_EQ(m.Dests, std::vector<std::string>{"s3"});
}

TEST(UserBackupLedger, MissingIsEmptyAndSaveKeepsTheNewest50) {
  kelvra::testing::ScopedRoot root;
  auto empty = LoadUserBackupState("ann");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->Runs.empty());
  UserBackupState st;
  // One run more than the ledger keeps: ann-0 to ann-50 go in, ann-0 is dropped, and ann-1 becomes
  // the oldest.
  for (int i = 0; i < 51; i++) st.Runs.push_back({.ID = "ann-" + std::to_string(i), .Dest = "local", .At = "t"});
  auto saved = st.Save("ann");
  ASSERT_TRUE(saved) << saved.error().Message();
  struct stat sb{};
  ASSERT_EQ(::stat((paths::VarLib() + "/userbackup").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((paths::VarLib() + "/userbackup/ann.yaml").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  auto back = LoadUserBackupState("ann");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Runs.size(), 50u);
  EXPECT_EQ(back->Runs.front().ID, "ann-1");
  EXPECT_EQ(back->Runs.back().ID, "ann-50");
  // A damaged ledger must fail to load: read as empty, it would be overwritten by the next save
  // and its history lost.
  kelvra::testing::WriteFile(paths::VarLib() + "/userbackup/bob.yaml", "runs: [unclosed\n");
  EXPECT_FALSE(LoadUserBackupState("bob"));
  // A missing file loads as an empty ledger, so an error here shows that the name itself was
  // refused.
  EXPECT_FALSE(LoadUserBackupState("../x"));
}

}  // namespace
}  // namespace kelvra::userbackup
