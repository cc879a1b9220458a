/*
 * Checks the tool table from both ends: how written entries and versions are read, and which paths
 * and role defaults come out. The last part covers the tool list of a NodeState, which stores such
 * entries as plain strings.
 */
#include "profile/tools_catalog.hpp"

#include <gtest/gtest.h>

#include "state/node.hpp"

namespace kelvra::profile {
namespace {

using Names = std::vector<std::string>;

TEST(ToolCatalog, EntriesParse) {
  struct Case {
    const char* entry;
    const char* tool;  // "" when refused
    const char* series;
    const char* error;
  } cases[] = {
      {"Node@v22", "node", "22", ""},
      {"node", "node", "24", ""},
      {"node@v", "node", "24", ""},
      {"python:3.12", "python", "312", ""},
      {"python:3.13.x", "python", "313", ""},
      {"git@", "git", "", ""},
      {"GIT", "git", "", ""},
      {"node@20", "", "", "node 20 is not an active series — this node offers 22, 24 (two LTS lines"},
      {"python:3.11", "", "", "python 311 is not an active series — this node offers 312, 313 (two LTS lines"},
      {"git:2.40", "", "", "tool git has no versions; drop the @240"},
      {" Foo ", "", "", "unknown tool \" Foo \" — `kelvctl tool list` names the catalogue"},
      {"node@24:x", "", "", "node 24:x is not an active series"},
  };
  // An empty tool marks a refusal. The error is compared as a prefix, so a case can stop before
  // the rest of a long message.
  for (const auto& c : cases) {
    auto got = ParseToolName(c.entry);
    if (*c.tool) {
      ASSERT_TRUE(got) << c.entry << ": " << got.error().Message();
      EXPECT_EQ(got->first.Name, c.tool) << c.entry;
      EXPECT_EQ(got->second, c.series) << c.entry;
    } else {
      ASSERT_FALSE(got) << c.entry;
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
    }
  }
  // Covers the normalizer alone, including "v", which leaves nothing and so counts as no series in
  // an entry.
  for (auto [in, out] : std::vector<std::pair<const char*, const char*>>{
           {"v22", "22"}, {"22.x", "22"}, {"3.13", "313"}, {"V3.12.X", "312"}, {"v", ""}, {" 24 ", "24"}})
    EXPECT_EQ(NormalizeToolSeries(in), out) << in;
}

TEST(ToolCatalog, BinariesRolesAndTheNodeList) {
  const auto& cat = ToolCatalog();
  // A tool added to or taken from the table must change this count.
  ASSERT_EQ(cat.size(), 8u);
  EXPECT_EQ(ToolBinaries(cat.at("node"), "22"), (Names{"/opt/kelvra/node/22/bin/node", "/opt/kelvra/node/22/bin/npm"}));
  EXPECT_EQ(ToolBinaries(cat.at("python"), "313"), (Names{"/opt/kelvra/python/313/bin/python3"}));
  EXPECT_EQ(ToolBinaries(cat.at("docker"), ""), (Names{"/usr/bin/docker"}));
  EXPECT_TRUE(cat.at("docker").SingleTenant);
  EXPECT_TRUE(cat.at("wp-cli").Phar);
  EXPECT_EQ(DefaultToolsForRole("web"), (Names{"composer", "git", "valkey", "wp-cli"}));
  EXPECT_EQ(DefaultToolsForRole("mail"), (Names{"imapsync"}));
  for (const char* r : {"db", "dns", "backup", "ftp"}) EXPECT_TRUE(DefaultToolsForRole(r).empty()) << r;

  state::NodeState node;
  // The list starts out of order on purpose: AddTool has to leave it sorted as well as extended.
  node.Tools = {"node@24", "git"};
  EXPECT_TRUE(node.AddTool("wp-cli"));
  EXPECT_EQ(node.Tools, (Names{"git", "node@24", "wp-cli"}));
  EXPECT_FALSE(node.AddTool("git"));
  // Entries match as whole strings, series and letter case included, so node@22 does not remove
  // node@24.
  EXPECT_FALSE(node.RemoveTool("node@22"));
  EXPECT_TRUE(node.HasTool("node@24"));
  EXPECT_FALSE(node.HasTool("Node@24"));
  // One RemoveTool call must drop both copies of a duplicated entry.
  node.Tools = {"b", "a", "b"};
  EXPECT_TRUE(node.RemoveTool("b"));
  EXPECT_EQ(node.Tools, (Names{"a"}));
}

}  // namespace
}  // namespace kelvra::profile
