// The Nextcloud recipe's own functions: detection by the version string
// alone, the data directory's name, and the reading of occ's integrity
// answer. occ itself runs only in the recipes' bed suite.
#include "recipes/nextcloud.hpp"

#include <gtest/gtest.h>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::recipes {
namespace {

using kelvra::testing::WriteFile;

// Walks one directory through three states: no version.php, one with only the number array, and
// one that also has the version string. Only the last counts as an installation; a file without
// the string must give an empty version along with false.
TEST(Nextcloud, DetectNeedsTheVersionString) {
  kelvra::testing::ScopedRoot root;
  // The detector takes the site path as it is, while the test writes its files through paths::At,
  // so both have to end up at the same place.
  const std::string dir = "/home/bob/domains/cloud.test/public_html";
  EXPECT_FALSE(nextcloudDetect(dir).second) << "no version.php";
  WriteFile(paths::At(dir + "/version.php"), "<?php\n$OC_Version = array(29,0,4,1);\n");
  EXPECT_EQ(nextcloudDetect(dir), std::make_pair(std::string(), false)) << "no version string, no Nextcloud";
  WriteFile(paths::At(dir + "/version.php"), "<?php\n$OC_Version = array(29,0,4,1);\n$OC_VersionString =  '29.0.4';\n");
  EXPECT_EQ(nextcloudDetect(dir), std::make_pair(std::string("29.0.4"), true));
}

TEST(Nextcloud, DataDirectoryNames) {
  // Slashes at either end of the path are dropped and those inside become hyphens, so /team/files/
  // and team/files share one name. A path with nothing left, empty or a lone slash, gives the bare
  // domain without a trailing hyphen.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "cloud.test"},
      {"/", "cloud.test"},
      {"files", "cloud.test-files"},
      {"files/", "cloud.test-files"},
      {"/team/files/", "cloud.test-team-files"},
      {"team/files", "cloud.test-team-files"},
  };
  for (const auto& [path, name] : cases)
    EXPECT_EQ(nextcloudDataDir("bob", "cloud.test", path), "/home/bob/nextcloud-data/" + name) << path;
}

TEST(Nextcloud, IntegrityAnswers) {
  struct Case {
    std::string json, verdict;
    std::vector<std::string> entries;
  };
  // Blank output and empty containers are ok. An entry is built from the two keys, class and file
  // name, so a null, an empty object and a filled one under the file name all list it. Valid JSON
  // of another shape, such as a non-empty array, is unknown rather than ok and lists nothing.
  const std::vector<Case> cases = {
      {"", "ok", {}},
      {"  \n", "ok", {}},
      {"[]", "ok", {}},
      {" {} ", "ok", {}},
      {"{\"core\":{}}", "ok", {}},
      {"{\"core\":{\"EXTRA_FILE\":{\"x.php\":{\"expected\":\"\",\"current\":\"ab\"}}}}", "modified",
       {"EXTRA_FILE: x.php"}},
      {"{\"core\":{\"INVALID_HASH\":{\"a.php\":null,\"b.php\":{}}}}", "modified", {"INVALID_HASH: a.php", "INVALID_HASH: b.php"}},
      {"not json", "unknown", {}},
      {"[1,2]", "unknown", {}},
      {"{\"core\":[1]}", "unknown", {}},
      {"{\"core\":{\"EXTRA_FILE\":\"x\"}}", "unknown", {}},
  };
  for (const Case& c : cases) {
    nextcloudIntegrityVerdict v = nextcloudIntegrity(c.json);
    EXPECT_EQ(v.Verdict, c.verdict) << c.json;
    EXPECT_EQ(v.Entries, c.entries) << c.json;
  }
}

TEST(Nextcloud, IntegrityListsAtMostFiftyEntries) {
  std::string json = "{\"core\":{\"INVALID_HASH\":{";
  // The comma goes before each entry but the first, which keeps the JSON valid. Zero-padded
  // numbers make document order and sorted order the same, so f000.php leads in either.
  for (int i = 0; i < 120; i++) json += base::Sprintf("%s\"f%03d.php\":{}", i ? "," : "", i);
  json += "}}}";
  nextcloudIntegrityVerdict v = nextcloudIntegrity(json);
  EXPECT_EQ(v.Verdict, "modified");
  // A wrong size ends the test here, so front() below is not called on an empty list.
  ASSERT_EQ(v.Entries.size(), 50u);
  EXPECT_EQ(v.Entries.front(), "INVALID_HASH: f000.php");
}

TEST(Nextcloud, DescriptionAndFixedAnswers) {
  nextcloudRecipe r;
  const apps::AppRecipeMeta m = r.meta();
  EXPECT_EQ(m.Slug, "nextcloud");
  EXPECT_EQ(m.Name, "Nextcloud");
  EXPECT_TRUE(m.NeedsDB);
  EXPECT_EQ(m.DBStem, "nc");
  EXPECT_EQ(m.CardDepth, "full");
  EXPECT_EQ(m.MinPHP, "82");
  EXPECT_EQ(m.MaxPHP, "85");
  EXPECT_EQ(m.Extensions, (std::vector<std::string>{"zip", "dom", "xmlwriter", "xmlreader", "libxml", "mbstring",
                                                     "ctype", "json", "gd", "zlib", "simplexml", "hash", "curl",
                                                     "openssl", "pdo_mysql"}));
  EXPECT_EQ(m.InstallDepth, "full");
  EXPECT_EQ(m.Upgrade, "platform");
  EXPECT_TRUE(m.Maintenance.Supported);
  EXPECT_FALSE(m.Maintenance.Title);
  EXPECT_FALSE(m.Maintenance.Message);
  EXPECT_EQ(m.Components.Kind, "app");
  EXPECT_TRUE(m.Components.Reads);
  EXPECT_EQ(m.Components.MovedBy, "nobody");
  EXPECT_EQ(r.entryPoint(), "index.php");
  EXPECT_EQ(r.domMarkers(), (std::vector<std::string>{"internal server error", "your data directory is invalid",
                                                       "this version of nextcloud is not compatible"}));
  const apps::AppSnapshotSpec spec = r.snapshotSpec({});
  EXPECT_EQ(spec.Paths, std::vector<std::string>{"."});
  EXPECT_EQ(spec.Excluded, std::vector<std::string>{"data"}) << "the data of an instance that keeps it in the tree";
  EXPECT_TRUE(spec.Database);
  // The instance keeps a pointer to rec, so rec must outlive it. The URL ends in a slash, which
  // must not show up twice in the probe addresses.
  apps::AppRecord rec{.URL = "https://cloud.test/"};
  apps::appInstance inst{.rec = &rec};
  opreg::Ctx ctx;
  EXPECT_EQ(r.probes(ctx, inst), (std::vector<std::string>{"https://cloud.test/status.php", "https://cloud.test/login"}));
}

}  // namespace
}  // namespace kelvra::recipes
