#include "advisor/doctor.hpp"

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::advisor {
namespace {

TEST(Doctor, HealthIsEveryRowPassingAndTheWorstSeverity) {
  struct Case {
    std::string name;
    std::vector<NodeCheck> rows;
    bool healthy;
    std::string severity, rowSeverities;
  } cases[] = {
      {"no rows", {}, true, "ok", ""},
      {"passing", {{.Name = "a", .OK = true}, {.Name = "b", .OK = true}}, true, "ok", "ok ok "},
      {"a warning", {{.Name = "a", .OK = true, .Warn = true}, {.Name = "b", .OK = true}}, true, "warn", "warn ok "},
      {"failed beats warned", {{.Name = "a", .OK = true, .Warn = true}, {.Name = "b", .OK = false, .Warn = true}},
       false, "crit", "warn crit "},
      {"a row's own severity stays", {{.Name = "a", .Severity = "warn", .OK = false}}, false, "warn", "warn "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeHealth h = healthOf(c.rows);
    EXPECT_EQ(h.Healthy, c.healthy);
    EXPECT_EQ(h.Severity, c.severity);
    std::string got;
    for (const NodeCheck& row : h.Checks) got += row.Severity + " ";
    EXPECT_EQ(got, c.rowSeverities);
  }
}

TEST(Doctor, TheCacheRowAlwaysRunsAndTheProfileRowOnceTheNodeLoads) {
  testing::ScopedRoot root;
  DoctorHooks saved = doctorHooks();
  doctorHooks().cacheMigration = [](const state::NodeState& node) {
    return NodeCheck{.Name = "object-cache", .OK = node.Hostname.empty(), .Detail = "cache of " + node.Hostname};
  };
  doctorHooks().profile = [](const state::NodeState& node) {
    return NodeCheck{.Name = "profile", .OK = true, .Detail = node.Profile, .Warn = true};
  };
  opreg::Ctx ctx;
  auto h = nodeDoctor(ctx, {});
  ASSERT_TRUE(h);
  ASSERT_EQ(h->Checks.size(), 1u);
  EXPECT_EQ(h->Checks[0].Detail, "cache of ");
  EXPECT_TRUE(h->Healthy);

  testing::WriteFile(paths::Etc() + "/node.yaml", "hostname: n1.example\nprofile: shared\n");
  h = nodeDoctor(ctx, {});
  ASSERT_TRUE(h);
  ASSERT_EQ(h->Checks.size(), 2u);
  EXPECT_EQ(h->Checks[0].Detail, "cache of n1.example");
  EXPECT_EQ(h->Checks[1].Detail, "shared");
  EXPECT_FALSE(h->Healthy);
  EXPECT_EQ(h->Severity, "crit");
  doctorHooks() = saved;
}

TEST(Doctor, CustomerBackupsRowComesFirstWithItsCatalogueEntry) {
  testing::ScopedRoot root;
  DoctorHooks saved = doctorHooks();
  doctorHooks().userBackups = [](const state::NodeState&) {
    return NodeCheck{.Name = "userbackups", .OK = true, .Detail = "fine"};
  };
  doctorHooks().cacheMigration = [](const state::NodeState&) { return NodeCheck{.Name = "object-cache", .OK = true}; };
  opreg::Ctx ctx;
  auto h = nodeDoctor(ctx, {});
  ASSERT_TRUE(h);
  ASSERT_EQ(h->Checks.size(), 1u);  // not without the node record
  testing::WriteFile(paths::Etc() + "/node.yaml", "hostname: n1.example\n");
  h = nodeDoctor(ctx, {});
  ASSERT_TRUE(h);
  ASSERT_EQ(h->Checks.size(), 2u);
  const NodeCheck& row = h->Checks[0];
  EXPECT_EQ(row.Name, "userbackups");
  EXPECT_EQ(row.ID, "node.config.user-backups");
  EXPECT_EQ(row.Category, "config");
  EXPECT_EQ(row.Advice, "Customers take their own backups through a system unit. Re-render it with kelvctl reconcile.");
  EXPECT_EQ(row.ActionLink, "/nodes/n1.example/config");
  EXPECT_EQ(h->Checks[1].Name, "object-cache");
  doctorHooks() = saved;
}

TEST(Doctor, BackupAndRestoreTestRowsComeBeforeCustomerBackups) {
  testing::ScopedRoot root;
  DoctorHooks saved = doctorHooks();
  doctorHooks() = {};
  doctorHooks().backup = [](const state::NodeState&) {
    return NodeCheck{.Name = "backup", .OK = false, .Detail = "repo unreachable"};
  };
  doctorHooks().restoreTest = [](const state::NodeState&) {
    return NodeCheck{.Name = "restore test", .OK = true, .Detail = "last restore test"};
  };
  doctorHooks().userBackups = [](const state::NodeState&) { return NodeCheck{.Name = "userbackups", .OK = true}; };
  opreg::Ctx ctx;
  auto h = nodeDoctor(ctx, {});
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Checks.empty()) << "only once the node record has loaded";
  testing::WriteFile(paths::Etc() + "/node.yaml", "hostname: n1.example\n");
  h = nodeDoctor(ctx, {});
  ASSERT_TRUE(h);
  ASSERT_EQ(h->Checks.size(), 3u);
  EXPECT_EQ(h->Checks[0].Name, "backup");
  EXPECT_EQ(h->Checks[0].ID, "node.config.backup");
  EXPECT_EQ(h->Checks[0].Severity, "crit");
  EXPECT_EQ(h->Checks[0].ActionLink, "/nodes/n1.example/config");
  EXPECT_EQ(h->Checks[1].Name, "restore test");
  EXPECT_EQ(h->Checks[1].ID, "node.config.restore-test");
  EXPECT_EQ(h->Checks[1].ActionLink, "/nodes/n1.example/backups");
  EXPECT_EQ(h->Checks[2].Name, "userbackups");
  EXPECT_FALSE(h->Healthy);
  doctorHooks() = saved;
}

}  // namespace
}  // namespace kelvra::advisor
