// The Drupal recipe's own functions in a temporary root: detection, the
// installer's locale and database URL escaping, the maintenance state's
// reading, the JSON tail both recipes read drush's and occ's answers from,
// and the settings edits as root: the trusted-host line appended to a
// read-only settings.php that gets its mode back, a linked settings.php left
// alone, and sites/default reached without following a link anywhere on the
// way. drush itself runs only in the recipes' bed suite.
#include "recipes/drupal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "appengine/copy.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "recipes/jsontail.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::recipes {
namespace {

namespace fs = std::filesystem;
using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;

// The plain path handed to the functions under test. Those functions map it into the temporary
// root themselves, so it must not go through at() first.
constexpr std::string_view kSite = "/home/bob/domains/blog.test/public_html";

// Where a file of the site really lies during a test. Fixtures are written, changed and read back
// through this, never through the bare kSite path, which would name a place on the real machine.
std::string at(std::string_view rel) { return paths::At(std::string(kSite) + std::string(rel)); }

// The second half of the pair says whether core/lib/Drupal.php is there, the first what version it
// declares. The three steps show that they are independent: a file without the constant still
// counts as Drupal, with an empty version. The doubled blank after const in the fixture keeps the
// match from depending on exact spacing.
TEST(Drupal, DetectReadsTheVersionConstantAndTheFileAlone) {
  kelvra::testing::ScopedRoot root;
  const std::string dir(kSite);
  EXPECT_EQ(drupalDetect(dir), std::make_pair(std::string(), false)) << "no core/lib/Drupal.php";
  WriteFile(at("/core/lib/Drupal.php"), "<?php\nclass Drupal {\n  const  VERSION = '10.3.1';\n}\n");
  EXPECT_EQ(drupalDetect(dir), std::make_pair(std::string("10.3.1"), true));
  WriteFile(at("/core/lib/Drupal.php"), "<?php\nclass Drupal {}\n");
  EXPECT_EQ(drupalDetect(dir), std::make_pair(std::string(), true)) << "Drupal, its version unknown";
}

TEST(Drupal, Locales) {
  // The input is trimmed, cut at the first underscore or hyphen and lowercased, and blank input
  // becomes en. A separator in first place does not cut, since nothing would be left: "-FR" gives
  // "-fr", while " fr_CA " gives "fr".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "en"},       {"  ", "en"},    {"en_US", "en"}, {"pt-BR", "pt"}, {"DE", "de"},
      {"_de", "_de"},   {"-FR", "-fr"},  {" fr_CA ", "fr"}, {"nl", "nl"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(drupalLocale(in), want) << '"' << in << '"';
}

TEST(Drupal, URLEscapingLeavesOnlyTheUnreservedCharacters) {
  // Escaping works on bytes, not characters: é is two bytes in UTF-8 and so becomes two escapes,
  // %C3%A9. The percent sign is escaped as well, otherwise "100%" could not be told from the start
  // of an escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a:b", "a%3Ab"},       {"a@b", "a%40b"},   {"a/b", "a%2Fb"}, {"100%", "100%25"},
      {"two words", "two%20words"}, {"~-._", "~-._"}, {"Az09", "Az09"}, {"é", "%C3%A9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(urlEscape(in), want) << in;
}

TEST(Drupal, HostPatternEscapesEveryMetacharacter) {
  EXPECT_EQ(drupalHostPattern("www.blog.test"), "^www\\.blog\\.test$");
  // The doubled backslashes are C++ spelling. After the a, the expected pattern holds three
  // backslashes and a plus: two for the escaped backslash, one that escapes the plus.
  EXPECT_EQ(drupalHostPattern("a\\+*?()|[]{}^$/b"), "^a\\\\\\+\\*\\?\\(\\)\\|\\[\\]\\{\\}\\^\\$\\/b$");
}

TEST(Drupal, MaintenanceStateValues) {
  // Strings and numbers are judged differently. The string "00" is on although it looks like zero,
  // the string " 0 " is off because blanks around it are ignored, and the number 0.0 is off by its
  // value. The words false and null are off even when quoted, and an array or object is off
  // whatever it holds.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1", true},       {"\"1\"", true},  {"true", true},   {"\"on\"", true},  {"\"00\"", true},
      {"2.5", true},     {"0", false},     {"\"0\"", false}, {"\" 0 \"", false}, {"false", false},
      {"\"false\"", false}, {"null", false}, {"\"\"", false}, {"\"null\"", false}, {"0.0", false},
      {"[1]", false},    {"{\"a\":1}", false},
  };
  for (const auto& [json, want] : cases) {
    // A parse failure has to stop the test here, because the next line dereferences the node.
    auto node = base::ParseJSON(json);
    ASSERT_TRUE(node) << json;
    EXPECT_EQ(drupalMaintenanceOn(*node), want) << json;
  }
}

TEST(Drupal, JSONTailSkipsWhatPHPPrintsBeforeTheDocument) {
  // The document starts at the first line whose first character other than a blank is { or [, and
  // that line keeps its indent. A brace further along a line does not count, so "Deprecated: {x}
  // in the middle" is skipped. Text after the document is kept, and when no line qualifies the
  // whole text comes back trimmed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"  {\"a\":1}\n", "  {\"a\":1}\n"},
      {"PHP Deprecated: x in y on line 3\nPHP Warning: z\n{\n \"a\": 1\n}\ntrailer", "{\n \"a\": 1\n}\ntrailer"},
      {"Notice: x\n  [1, 2]", "  [1, 2]"},
      {"\n no json here \n", "no json here"},
      {"Deprecated: {x} in the middle\n{}", "{}"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(appJSONTail(in), want) << in;
}

TEST(Drupal, DescriptionAndFixedAnswers) {
  drupalRecipe r;
  const apps::AppRecipeMeta m = r.meta();
  EXPECT_EQ(m.Slug, "drupal");
  EXPECT_EQ(m.Name, "Drupal");
  EXPECT_TRUE(m.NeedsDB);
  EXPECT_EQ(m.DBStem, "") << "the engine names the database after the slug";
  EXPECT_EQ(m.CardDepth, "full");
  EXPECT_EQ(m.MinPHP, "83");
  EXPECT_EQ(m.MaxPHP, "");
  EXPECT_EQ(m.Extensions, (std::vector<std::string>{"pdo_mysql", "gd", "curl", "mbstring", "openssl", "xml",
                                                     "simplexml", "dom", "tokenizer", "session", "json", "zlib"}));
  EXPECT_EQ(m.InstallDepth, "full");
  EXPECT_EQ(m.Upgrade, "platform");
  EXPECT_TRUE(m.Maintenance.Supported);
  EXPECT_FALSE(m.Maintenance.Title);
  EXPECT_FALSE(m.Maintenance.Message) << "Drupal shows its own maintenance page";
  EXPECT_EQ(m.Components.Kind, "module");
  EXPECT_TRUE(m.Components.Reads);
  EXPECT_EQ(m.Components.MovedBy, "owner");
  EXPECT_EQ(r.entryPoint(), "index.php");
  EXPECT_EQ(r.domMarkers(), (std::vector<std::string>{"the website encountered an unexpected error",
                                                       "additional uncaught exception", "drupalkernel"}));
  const apps::AppSnapshotSpec spec = r.snapshotSpec({});
  EXPECT_EQ(spec.Paths, std::vector<std::string>{"."});
  EXPECT_EQ(spec.Excluded, (std::vector<std::string>{"sites/default/files/php", "sites/default/files/css",
                                                      "sites/default/files/js"}));
  EXPECT_TRUE(spec.Database);
  // The URL ends in a slash and the expected probe has a single one before user/login, so joining
  // must not double it. The instance only points at rec, which therefore has to outlive it.
  apps::AppRecord rec{.URL = "https://blog.test/cms/"};
  apps::appInstance inst{.rec = &rec};
  opreg::Ctx ctx;
  EXPECT_EQ(r.probes(ctx, inst), std::vector<std::string>{"https://blog.test/cms/user/login"});
}

// Each test starts with the site's own settings.php and a second one outside the site. The outer
// tree has a default directory too, so a link standing in for either sites or sites/default would
// lead to a real settings.php if it were followed. As a member, root_ exists before SetUp runs, so
// both files land in the temporary root.
class DrupalSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(at("/sites/default/settings.php"), "<?php\n$databases = [];\n");
    WriteFile(paths::At("/srv/elsewhere/default/settings.php"), "<?php // not the site's\n");
  }
  // On success the result is a raw descriptor that the caller must own; the tests wrap it in
  // AppFd.
  base::Result<int> openSite() const { return drupalOpenSiteDir(std::string(kSite)); }
  kelvra::testing::ScopedRoot root_;
};

TEST_F(DrupalSettings, AReadOnlySettingsFileGetsTheLineAndItsModeBack) {
  ASSERT_EQ(::chmod(at("/sites/default/settings.php").c_str(), 0444), 0);
  auto fd = openSite();
  ASSERT_TRUE(fd) << fd.error().Message();
  appengine::AppFd site(*fd);
  EXPECT_TRUE(drupalSettingsLocked(site.get()));
  // The returned error is true on failure, so a false value here means the line was written.
  ASSERT_FALSE(drupalTrustHost(site.get(), "blog.test"));
  EXPECT_EQ(ReadFile(at("/sites/default/settings.php")),
            "<?php\n$databases = [];\n\n// Added by Kelvra: the host name this website is served under.\n"
            "$settings['trusted_host_patterns'] = ['^blog\\.test$'];\n");
  struct stat st {};
  ASSERT_EQ(::stat(at("/sites/default/settings.php").c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so a stray special bit
  // would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  ASSERT_EQ(::chmod(at("/sites/default/settings.php").c_str(), 0640), 0);
  EXPECT_FALSE(drupalSettingsLocked(site.get())) << "the owner may write it";
}

// One directory descriptor serves all the stages, while the entry called settings.php is in turn
// missing, a symbolic link, a hard link and a directory.
TEST_F(DrupalSettings, ALinkedOrMissingSettingsFileIsNotTouched) {
  fs::remove(at("/sites/default/settings.php"));
  auto fd = openSite();
  ASSERT_TRUE(fd);
  appengine::AppFd site(*fd);
  EXPECT_TRUE(drupalTrustHost(site.get(), "blog.test")) << "nothing is created";
  EXPECT_FALSE(fs::exists(at("/sites/default/settings.php")));
  EXPECT_FALSE(drupalSettingsLocked(site.get())) << "a missing file is not locked";

  fs::create_symlink(paths::At("/srv/elsewhere/default/settings.php"), at("/sites/default/settings.php"));
  // The target is made read-only so that following the link would give the wrong answer, locked.
  // It then becomes 0600, a mode that must still be there after the refused edit.
  ASSERT_EQ(::chmod(paths::At("/srv/elsewhere/default/settings.php").c_str(), 0444), 0);
  EXPECT_FALSE(drupalSettingsLocked(site.get())) << "a link's target tells nothing of the site's own file";
  ASSERT_EQ(::chmod(paths::At("/srv/elsewhere/default/settings.php").c_str(), 0600), 0);
  EXPECT_TRUE(drupalTrustHost(site.get(), "blog.test"));
  EXPECT_EQ(ReadFile(paths::At("/srv/elsewhere/default/settings.php")), "<?php // not the site's\n");
  struct stat st {};
  ASSERT_EQ(::stat(paths::At("/srv/elsewhere/default/settings.php").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  fs::remove(at("/sites/default/settings.php"));
  // A hard link is an ordinary file to open, so refusing symbolic links does not catch it. The
  // link count does: the file now has two names, and writing through one would change the other.
  fs::create_hard_link(paths::At("/srv/elsewhere/default/settings.php"), at("/sites/default/settings.php"));
  base::Error linked = drupalTrustHost(site.get(), "blog.test");
  ASSERT_TRUE(linked) << "a second name of a file from elsewhere";
  EXPECT_EQ(linked.Message(),
            "sites/default/settings.php has 2 names; a file linked in from elsewhere is not changed");
  EXPECT_EQ(ReadFile(paths::At("/srv/elsewhere/default/settings.php")), "<?php // not the site's\n");
  ASSERT_EQ(::stat(paths::At("/srv/elsewhere/default/settings.php").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  fs::remove(at("/sites/default/settings.php"));
  fs::create_directory(at("/sites/default/settings.php"));
  EXPECT_TRUE(drupalTrustHost(site.get(), "blog.test")) << "a directory is no settings file";
  ASSERT_EQ(::chmod(at("/sites/default/settings.php").c_str(), 0555), 0);
  EXPECT_FALSE(drupalSettingsLocked(site.get())) << "nor a locked one";
}

TEST_F(DrupalSettings, ALinkAtAnyStepToTheSiteDirectoryIsRefused) {
  // The string type matters: each literal becomes a std::string, so the comparison in the loop is
  // by content and not by pointer.
  for (const std::string linked : {"/sites", "/sites/default"}) {
    SCOPED_TRACE(linked);
    // Removing a tree deletes a symbolic link itself and not what it points to. The second pass
    // can therefore clear the first pass's link without losing the outer files.
    fs::remove_all(at("/sites"));
    if (linked == "/sites") {
      fs::create_directory_symlink(paths::At("/srv/elsewhere"), at("/sites"));
    } else {
      fs::create_directories(at("/sites"));
      fs::create_directory_symlink(paths::At("/srv/elsewhere/default"), at("/sites/default"));
    }
    auto fd = openSite();
    ASSERT_FALSE(fd);
    EXPECT_NE(fd.error().Message().find(std::string(kSite) + linked + ": is a symbolic link"), std::string::npos)
        << fd.error().Message();
  }
  fs::remove_all(at("/sites"));
  EXPECT_FALSE(openSite()) << "no sites directory";
  // Read last, this shows that neither the refused opens nor the removals reached through a link.
  EXPECT_EQ(ReadFile(paths::At("/srv/elsewhere/default/settings.php")), "<?php // not the site's\n");
}

}  // namespace
}  // namespace kelvra::recipes
