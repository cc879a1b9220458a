#include <gtest/gtest.h>

#include <filesystem>

#include "base/paths.hpp"
#include "state/node.hpp"
#include "testsupport/testsupport.hpp"
#include "yaml/yaml.hpp"

namespace kelvra::state {
namespace {

namespace fs = std::filesystem;

std::string FullGolden() {
  return testing::ReadFile(((fs::path(KELVRA_SOURCE_DIR) / "src" / "state") / "testdata" / "node_full.yaml").string());
}

// A node record with every section filled loads and saves back to the same
// bytes.
TEST(NodeSections, EverySectionRoundTripsByteForByte) {
  testing::ScopedRoot root;
  std::string text = FullGolden();
  ASSERT_FALSE(text.empty());
  std::string path = paths::Etc() + "/node.yaml";
  testing::WriteFile(path, text);
  auto node = LoadNode();
  ASSERT_TRUE(node) << node.error().Message();
  ASSERT_TRUE(node->Save());
  EXPECT_EQ(testing::ReadFile(path), text);

  // Spot checks that the values landed in their members.
  EXPECT_EQ(node->LiteSpeed.QUIC, std::optional<bool>(false));
  ASSERT_EQ(node->IPs.size(), 3u);
  EXPECT_EQ(node->IPs[0].PTR, "web1.host.test");
  EXPECT_EQ(node->IPOverlaps.at(0).Migration, "m-1");
  EXPECT_EQ(node->Maintenance.Autoremove, std::optional<bool>(false));
  EXPECT_EQ(node->Updates.Repo.Suites.size(), 2u);
  EXPECT_EQ(node->Backup.Retention.KeepLast, 3);
  EXPECT_EQ(node->Backup.Accounts, std::optional<bool>(false));
  EXPECT_EQ(node->Database.Peers.at(0).Addresses.at(0), "198.51.100.20");
  EXPECT_EQ(node->Addons.at(0).Ports.at(0).AllowFrom.at(0), "203.0.113.0/24");
  EXPECT_EQ(node->Addons.at(0).Setting("mode"), "strict");
  EXPECT_EQ(node->WAF.RemovedRules, (std::vector<int64_t>{920350, 942100}));
  EXPECT_EQ(node->Firewall.Protections.ConnLimit, -1);
  ASSERT_TRUE(node->Firewall.Handover);
  EXPECT_EQ(node->Firewall.Handover->Failure, "cpguard did not start");
  ASSERT_TRUE(node->SSHD.Change);
  EXPECT_EQ(node->SSHD.Change->Actor, "admin");
  EXPECT_EQ(node->Platform.FSTrim, "daily");
  EXPECT_EQ(node->WordPress.Plugins.at(0), "wordfence");
}

// Sections holding only empty values disappear; a present false where absent
// means on is kept.
TEST(NodeSections, EmptySectionsAreLeftOutAndPresentFalseIsKept) {
  NodeState node;
  node.Hostname = "h.test";
  node.Maintenance.Window = "";
  node.Backup.Retention.KeepDaily = 0;
  node.Firewall.Watch.Disabled = {};
  auto text = yaml::ToYAML(node);
  ASSERT_TRUE(text);
  for (const char* key : {"litespeed:", "ips:", "maintenance:", "backup:", "database:", "store:", "addons:", "webapps:",
                          "waf:", "wordpress:", "firewall:", "sshd:", "platform:", "updates:", "apps:"})
    EXPECT_EQ(text->find(std::string("\n") + key), std::string::npos) << key;

  node.Backup.Accounts = false;
  text = yaml::ToYAML(node);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nbackup:\n    accounts: false\n"), std::string::npos) << *text;

  NodeState back;
  ASSERT_TRUE(yaml::Unmarshal(*text, back));
  EXPECT_EQ(back.Backup.Accounts, std::optional<bool>(false));
  EXPECT_FALSE(back.Backup.RestoreTest.has_value());
}

}  // namespace
}  // namespace kelvra::state
