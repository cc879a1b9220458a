/*
 * Checks the node record's YAML sections from three sides: a full record must survive load and
 * save unchanged, empty sections must leave no key behind, and the readers of the updates settings
 * must give the right defaults and cleaned values. The first test goes through LoadNode and Save
 * in a temporary root, while the others work on values in memory.
 */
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
  // Must be set up before paths::Etc() is asked, so that the record is written and loaded under
  // the temporary root.
  testing::ScopedRoot root;
  std::string text = FullGolden();
  ASSERT_FALSE(text.empty());
  std::string path = paths::Etc() + "/node.yaml";
  testing::WriteFile(path, text);
  auto node = LoadNode();
  ASSERT_TRUE(node) << node.error().Message();
  ASSERT_TRUE(node->Save());
  // Comparing bytes also catches a changed key order, indentation or quoting, and a key that
  // loading dropped.
  EXPECT_EQ(testing::ReadFile(path), text);

  // Spot checks that the values landed in their members.
  EXPECT_EQ(node->LiteSpeed.QUIC, std::optional<bool>(false));
  // Ends the test on a wrong size, because IPs[0] below is not bounds-checked.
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
  // Handover is dereferenced next, so its absence has to stop the test here.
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
  // Assigning an empty string, a zero or an empty value must give the same text as never touching
  // the member.
  NodeState node;
  node.Hostname = "h.test";
  node.Maintenance.Window = "";
  node.Backup.Retention.KeepDaily = 0;
  node.Firewall.Watch.Disabled = {};
  auto text = yaml::ToYAML(node);
  ASSERT_TRUE(text);
  // The newline in front ties each key to the start of a line, so an indented key of the same name
  // does not count.
  for (const char* key : {"litespeed:", "ips:", "maintenance:", "backup:", "database:", "store:", "addons:", "webapps:",
                          "waf:", "wordpress:", "firewall:", "sshd:", "platform:", "updates:", "apps:"})
    EXPECT_EQ(text->find(std::string("\n") + key), std::string::npos) << key;

  // A false held in an optional is a value, unlike the zero and the empty string above, and this
  // one is enough to bring the backup section back.
  node.Backup.Accounts = false;
  text = yaml::ToYAML(node);
  ASSERT_TRUE(text);
  // accounts follows backup directly, so the zero KeepDaily still writes nothing ahead of it.
  EXPECT_NE(text->find("\nbackup:\n    accounts: false\n"), std::string::npos) << *text;

  NodeState back;
  ASSERT_TRUE(yaml::Unmarshal(*text, back));
  EXPECT_EQ(back.Backup.Accounts, std::optional<bool>(false));
  // A key that is not in the text stays unset after reading, which keeps "not set" apart from
  // "false".
  EXPECT_FALSE(back.Backup.RestoreTest.has_value());
}

// The readers of the updates section: exact channel names, the window's
// fallbacks, the URL and keyring trimmed, and which suites are allowed.
TEST(NodeSections, UpdatesReaders) {
  // Both start as default values, so the first checks pin the built-in fallbacks.
  UpdatesConfig u;
  MaintenanceConfig m;
  EXPECT_EQ(u.ChannelName(), "stable");
  EXPECT_EQ(u.WindowSpec(m), "03:00-05:00");
  EXPECT_EQ(u.RepoURL(), "");
  EXPECT_FALSE(u.SourceConfigured());
  EXPECT_EQ(u.RepoKeyring(), "/usr/share/keyrings/kelvra-archive-keyring.gpg");
  for (const char* c : {"steady", "stable", "beta", "edge"}) {
    u.Channel = c;
    EXPECT_EQ(u.ChannelName(), c);
  }
  // Neither case nor surrounding space is forgiven in a channel name; anything unknown falls back
  // to "stable".
  for (const char* c : {"Beta", " beta", "nightly"}) {
    u.Channel = c;
    EXPECT_EQ(u.ChannelName(), "stable") << c;
  }

  // The updates section's own window wins over the maintenance window, which wins over the
  // built-in one. Setting them in this order shows each step.
  m.Window = "01:00-02:00";
  EXPECT_EQ(u.WindowSpec(m), "01:00-02:00");
  u.Window = " 22:00-23:00";  // as stored
  EXPECT_EQ(u.WindowSpec(m), " 22:00-23:00");

  // Surrounding blanks go, and then every trailing slash, not just one.
  u.Repo.URL = "  https://pkg.example.net/kelvra/// \t";
  EXPECT_EQ(u.RepoURL(), "https://pkg.example.net/kelvra");
  EXPECT_TRUE(u.SourceConfigured());
  // Nothing is left of " / " after trimming, so it counts as no source at all.
  u.Repo.URL = " / ";
  EXPECT_FALSE(u.SourceConfigured());
  u.Repo.Keyring = "   ";
  EXPECT_EQ(u.RepoKeyring(), "/usr/share/keyrings/kelvra-archive-keyring.gpg");
  u.Repo.Keyring = " /etc/apt/keyrings/k.gpg\n";
  EXPECT_EQ(u.RepoKeyring(), "/etc/apt/keyrings/k.gpg");

  EXPECT_TRUE(u.SuiteAllowed("stable"));
  EXPECT_FALSE(u.SuiteAllowed("bookworm"));
  EXPECT_TRUE(u.ReleaseChannelSuite("edge"));
  // A list replaces the default: "stable" was allowed while no suites were given and is refused
  // once the list lacks it. Entries are trimmed, so "  beta " allows "beta".
  u.Repo.Suites = {"  beta ", "bookworm"};
  EXPECT_TRUE(u.SuiteAllowed("beta"));
  EXPECT_FALSE(u.SuiteAllowed("stable"));
  EXPECT_TRUE(u.SuiteAllowed("bookworm"));
  EXPECT_TRUE(u.ReleaseChannelSuite("beta"));
  EXPECT_FALSE(u.ReleaseChannelSuite("bookworm"));  // listed, but no channel
  EXPECT_FALSE(u.ReleaseChannelSuite("stable"));
}

}  // namespace
}  // namespace kelvra::state
