// The MediaWiki recipe's readings and file work in a temporary root: the
// version, the login, the script path, the installer's arguments, the lock
// on LocalSettings.php (a link in its place or on the way to it, or a file
// that is not regular, leaves everything as it was) and the two checks. The
// real installer and updater runs are in mediawiki_bedtest.cpp.
#include "recipes/mediawiki.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "apps/fixture_testing.hpp"
#include "base/paths.hpp"
#include "sys/account.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::recipes {
namespace {

namespace fs = std::filesystem;
using apps::testing::FailureText;
using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;

// The version counts only in single quotes and under the exact name MW_VERSION; the last two cases
// miss one or the other and give an empty version with true, because the file was still read. With
// two definitions in the first case, 1.39.17 wins as the earlier one.
TEST(MediawikiRecipe, DetectReadsTheDefinesFile) {
  kelvra::testing::ScopedRoot root;
  const std::pair<std::string, std::string> cases[] = {
      {"<?php\ndefine( 'MW_VERSION', '1.39.17' );\ndefine( 'MW_VERSION', '1.40.0' );", "1.39.17"},
      {"define('MW_VERSION','1.42.0-wmf.3')", "1.42.0-wmf.3"},
      {"define( 'MW_VERSION', \"1.39.0\" );", ""},
      {"<?php\ndefine( 'MW_STABLE_VERSION', '1.39' );", ""},
  };
  for (const auto& [file, version] : cases) {
    WriteFile(paths::At("/srv/wiki/includes/Defines.php"), file);
    EXPECT_EQ(mediawikiDetect("/srv/wiki"), std::make_pair(version, true)) << file;
  }
  // No file exists here, and the false flag sets this apart from a file without a recognisable
  // version.
  EXPECT_EQ(mediawikiDetect("/srv/none"), std::make_pair(std::string(), false));
}

// Only the first letter changes, and only from a to z: "wiki admin" keeps its second word in lower
// case, a leading digit stays, and so does the accented letter of "élodie", which is no ASCII
// character.
TEST(MediawikiRecipe, LoginFromTheAdministratorName) {
  const std::pair<std::string, std::string> made[] = {
      {"admin", "Admin"}, {"  bob  ", "Bob"}, {"Alice", "Alice"}, {"9lives", "9lives"}, {"élodie", "élodie"},
      {"wiki admin", "Wiki admin"},
  };
  for (const auto& [name, login] : made) {
    auto got = mediawikiLogin(name);
    ASSERT_TRUE(got) << name << ": " << FailureText(got.error());
    EXPECT_EQ(*got, login);
  }
  // Blanks and a tab are trimmed away and give the same message as an empty name. The message for
  // the last case quotes the name without its outer blanks, which shows that trimming comes before
  // the search for forbidden characters.
  const std::pair<std::string, std::string> refused[] = {
      {"", "invalid_parameter/admin_user: a MediaWiki installation needs an administrator name"},
      {" \t ", "invalid_parameter/admin_user: a MediaWiki installation needs an administrator name"},
      {" bob@wiki.test ",
       "invalid_parameter/admin_user: MediaWiki cannot create a user called \"bob@wiki.test\": a wiki user name may "
       "not carry any of # < > [ ] | { } / @ :"},
  };
  for (const auto& [name, message] : refused) {
    auto got = mediawikiLogin(name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(FailureText(got.error()), message);
  }
  // One name for each forbidden character except @, which the case above covers, so dropping any
  // of them from the set makes a test fail.
  for (const char* name : {"a/b", "a:b", "a#b", "a<b", "a>b", "a[b", "a]b", "a|b", "a{b", "a}b"})
    EXPECT_FALSE(mediawikiLogin(name)) << name;
}

// The top of the site gives an empty path with or without a trailing slash. Repeated slashes at
// either end shrink to one in front and none behind, and an address without a scheme still loses
// its domain.
TEST(MediawikiRecipe, ScriptPathOfTheWiki) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://wiki.test", ""},      {"https://wiki.test/", ""},        {"https://wiki.test/w", "/w"},
      {"https://wiki.test//w//", "/w"}, {"https://wiki.test/docs/wiki/", "/docs/wiki"}, {"wiki.test/w", "/w"},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(mediawikiScriptPath(url, "wiki.test"), path) << url;
}

TEST(MediawikiRecipe, InstallerArgumentsInTheirOrder) {
  apps::AppInstallRequest req;
  req.Domain.Name = "wiki.test";
  // Set against the expected result on purpose, like the German locale below: neither value may
  // show up in the arguments.
  req.Domain.SSL = false;
  req.Title = "Club wiki";
  req.AdminPassword = "admin secret";
  req.DB = {.Database = "bob_wiki", .User = "bob_wiki", .Password = "db secret"};
  req.Locale = "de_DE";
  // The login is passed in ready-made, and the empty script path must appear as an empty element
  // between "--scriptpath" and "--lang".
  EXPECT_EQ(mediawikiInstallArgs(req, "Bob", ""),
            (std::vector<std::string>{"Club wiki", "Bob", "--pass", "admin secret", "--dbtype", "mysql", "--dbserver",
                                      "localhost", "--dbname", "bob_wiki", "--dbuser", "bob_wiki", "--dbpass",
                                      "db secret", "--server", "https://wiki.test", "--scriptpath", "", "--lang",
                                      "en"}))
      << "https:// even without a certificate, and English whatever the locale";
}

TEST(MediawikiRecipe, AnEmptyOrForbiddenNameEndsTheInstallBeforeAnythingRuns) {
  kelvra::testing::ScopedRoot root;
  apps::AppInstallRequest req;
  req.AdminUser = "bob@example.test";
  req.Dir = "/home/nobody/wiki";  // no runner could be made here
  opreg::Ctx ctx;
  auto out = mediawikiRecipe().install(ctx, req);
  ASSERT_FALSE(out);
  // The name's own error proves the order in mediawikiInstall: had the runner been tried first,
  // its failure would be reported here instead.
  EXPECT_TRUE(FailureText(out.error()).starts_with("invalid_parameter/admin_user: MediaWiki cannot create a user"));
}

// LocalSettings.php of a wiki in nobody's home, and a file of another
// account's that a link could lead to.
class MediawikiSettings : public ::testing::Test {
 protected:
  // The numeric IDs are looked up, as the IDs of nobody differ between systems. A fatal failure in
  // here keeps the test body from running.
  void SetUp() override {
    auto ids = sys::userIDs("nobody");
    ASSERT_TRUE(ids);
    ids_ = *ids;
    WriteFile(outside() + "/w/LocalSettings.php", "<?php $wgDBpassword = 'the other wiki';");
    // Changing the owner takes root. The value 2001 is not root's ID, and 0644 below is not the
    // mode the recipe sets, so a change made through a link would show in either.
    ASSERT_EQ(::chown((outside() + "/w/LocalSettings.php").c_str(), 2001, 2001), 0);
    ASSERT_EQ(::chmod((outside() + "/w/LocalSettings.php").c_str(), 0644), 0);
    req_.Account.Username = "nobody";
    req_.Dir = "/home/nobody/domains/wiki.test/public_html/w";
  }
  std::string site() const { return paths::At(req_.Dir); }
  std::string outside() const { return paths::At("/home/eve/domains/eve.test/public_html"); }
  // The fatal assertion leaves only this helper and not the calling test; it keeps the two
  // expectations from reading an unfilled stat.
  void expectOutsideIntact() const {
    struct stat st {};
    ASSERT_EQ(::stat((outside() + "/w/LocalSettings.php").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 2001u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  // Members are constructed before SetUp runs, so the temporary root is already in force when the
  // first path is built.
  kelvra::testing::ScopedRoot root_;
  sys::UnixIDs ids_;
  apps::AppInstallRequest req_;
};

TEST_F(MediawikiSettings, TheFileBecomesTheAccountsWithMode0600) {
  WriteFile(site() + "/LocalSettings.php", "<?php");
  // Starts from a mode open to others, so the 0600 expected below can only come from the call.
  ASSERT_EQ(::chmod((site() + "/LocalSettings.php").c_str(), 0644), 0);
  // An error converts to true, so false is success here.
  ASSERT_FALSE(mediawikiOwnSettings(req_));
  struct stat st {};
  ASSERT_EQ(::lstat((site() + "/LocalSettings.php").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(static_cast<int>(st.st_uid), ids_.uid);
  EXPECT_EQ(static_cast<int>(st.st_gid), ids_.gid);
  // Only mode and owner may change; the content must come through as it was written.
  EXPECT_EQ(ReadFile(site() + "/LocalSettings.php"), "<?php");
}

// All four cases end in install_incomplete with the cause inside the brackets. The links lead to a
// settings file that really exists in the other account's home, so following one would succeed and
// change that file instead of failing by itself.
TEST_F(MediawikiSettings, NoFileALinkOrALinkOnTheWayIsAnIncompleteInstallAndTouchesNothing) {
  struct Case {
    const char* name;
    void (*plant)(const std::string& site, const std::string& outside);
    const char* cause;
  };
  const Case cases[] = {
      {"no file", [](const std::string& s, const std::string&) { fs::create_directories(s); },
       "LocalSettings.php: no such file or directory"},
      {"the file a link",
       [](const std::string& s, const std::string& o) {
         fs::create_directories(s);
         // O_NOFOLLOW makes the open fail with ELOOP, whose system text is the "too many levels of
         // symbolic links" expected as the cause.
         fs::create_symlink(o + "/w/LocalSettings.php", s + "/LocalSettings.php");
       },
       "LocalSettings.php: too many levels of symbolic links"},
      {"the installation directory a link",
       [](const std::string& s, const std::string& o) {
         // Only the parent is created, because the last part of the path, w, has to be the link
         // itself.
         fs::create_directories(fs::path(s).parent_path());
         fs::create_symlink(o + "/w", s);
       },
       "is a symbolic link; refusing to follow it out of the home directory"},
      {"a directory further up a link",
       [](const std::string& s, const std::string& o) {
         // Three steps up from .../domains/wiki.test/public_html/w: public_html, then wiki.test,
         // then domains.
         const fs::path domains = fs::path(s).parent_path().parent_path().parent_path();
         fs::create_directories(domains);
         // With wiki.test leading to eve.test, the rest of the path, public_html/w, exists on the
         // other side. The refusal has to come from the link on the way, as the last directory is
         // a real one.
         fs::create_symlink(fs::path(o).parent_path(), domains / "wiki.test");
         fs::create_directories(o + "/w");
       },
       "is a symbolic link; refusing to follow it out of the home directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole home goes, since the last two cases put links in place of directories. remove_all
    // deletes a link without following it, so the other account's file survives the clean-up.
    fs::remove_all(paths::At("/home/nobody"));
    c.plant(site(), outside());
    base::Error err = mediawikiOwnSettings(req_);
    const std::string text = FailureText(err);
    EXPECT_TRUE(text.starts_with("install_incomplete/app: the MediaWiki installer reported success but left no "
                                 "readable LocalSettings.php behind ("))
        << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("); the wiki would serve its own installer to whoever opens it")) << text;
    // Checked after each case, so the trace names the case that touched the other account's file.
    expectOutsideIntact();
  }
}

// Both kinds can be opened for reading, so it is the test for a regular file that refuses them and
// not the open. The FIFO has no writer: without O_NONBLOCK the open would wait and this test would
// hang.
TEST_F(MediawikiSettings, AFileThatIsNotRegularIsRefusedUnchanged) {
  struct Case {
    const char* name;
    void (*plant)(const std::string& path);
  };
  const Case cases[] = {
      {"a directory", [](const std::string& p) { fs::create_directories(p); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(site());
    fs::create_directories(site());
    const std::string path = site() + "/LocalSettings.php";
    c.plant(path);
    // Set explicitly because the umask shapes the mode that mkdir and mkfifo give; 0755 also
    // differs from the 0600 that a wrong step would leave.
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    EXPECT_EQ(FailureText(mediawikiOwnSettings(req_)),
              "unsafe_path/app: LocalSettings.php is not a regular file; nothing was changed about its permissions");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The test creates the entry as root, so an owner of 0 means that no chown reached it.
    EXPECT_EQ(st.st_uid, 0u);
  }
}

TEST_F(MediawikiSettings, AnAccountWithoutAUnixUserIsThatError) {
  // The file is there and could be locked, which leaves the missing user as the only reason to
  // fail.
  WriteFile(site() + "/LocalSettings.php", "<?php");
  req_.Account.Username = "nosuchkelvrauser";
  // The lookup's own message comes through at the very start, not wrapped as an incomplete
  // install.
  EXPECT_TRUE(mediawikiOwnSettings(req_).Message().starts_with("unix user nosuchkelvrauser not found"));
}

TEST(MediawikiRecipe, ChecksOfTheInstallerAndTheSettingsFile) {
  kelvra::testing::ScopedRoot root;
  const std::string dir = paths::At("/home/bob/wiki");
  fs::create_directories(dir);
  apps::AppRecord rec;
  // The instance holds the path without the temporary root; the recipe adds that itself, while the
  // test's own file calls use dir.
  apps::appInstance inst{.rec = &rec, .dir = "/home/bob/wiki"};
  opreg::Ctx ctx;
  const std::string pass = "LocalSettings.php is present and readable only by this account";
  const std::string warn =
      "LocalSettings.php is readable by other accounts on this node, and it holds the wiki's database password and "
      "the key that signs its sessions";
  // 0640 opens the file to the group and 0604 to others, and either bit is enough for the warning.
  // 0600 and 0400 give neither any access; what the owner may do plays no part.
  const std::pair<mode_t, std::pair<std::string, std::string>> modes[] = {
      {0640, {"warn", warn}}, {0604, {"warn", warn}}, {0600, {"pass", pass}}, {0400, {"pass", pass}},
  };
  WriteFile(dir + "/LocalSettings.php", "<?php");
  for (const auto& [mode, want] : modes) {
    ASSERT_EQ(::chmod((dir + "/LocalSettings.php").c_str(), mode), 0);
    auto got = mediawikiRecipe().checks(ctx, inst);
    // The size is asserted first because the lines below index both entries.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Name, "installer-removed");
    EXPECT_EQ(got[0].Status, "pass");
    EXPECT_EQ(got[0].Detail, "mw-config/ is not in the document root");
    EXPECT_EQ(got[1].Name, "settings-present");
    EXPECT_EQ(std::make_pair(got[1].Status, got[1].Detail), want) << std::oct << mode;
  }
  // Turns both findings round at once: the settings file goes and the installer directory appears.
  // The directory is left empty, as its presence alone is the failure.
  fs::remove(dir + "/LocalSettings.php");
  fs::create_directories(dir + "/mw-config");
  auto got = mediawikiRecipe().checks(ctx, inst);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Status, "fail");
  EXPECT_EQ(got[0].Detail,
            "MediaWiki's web installer (mw-config/) is in the document root; its own INSTALL file says to remove it "
            "once the wiki is set up");
  EXPECT_EQ(got[1].Status, "fail");
  EXPECT_EQ(got[1].Detail, "there is no LocalSettings.php; MediaWiki will offer its own installer to whoever opens the site");
}

TEST(MediawikiRecipe, DescriptionAndFixedAnswers) {
  mediawikiRecipe r;
  const apps::AppRecipeMeta m = r.meta();
  EXPECT_EQ(m.Slug, "mediawiki");
  EXPECT_EQ(m.DBStem, "wiki");
  EXPECT_EQ(m.MinPHP, "82");
  EXPECT_EQ(m.Extensions, (std::vector<std::string>{"ctype", "dom", "fileinfo", "iconv", "intl", "json", "libxml",
                                                     "mbstring", "mysqli", "openssl", "xml", "xmlreader"}));
  EXPECT_FALSE(m.Maintenance.Supported);
  EXPECT_EQ(m.Components.Kind, "extension");
  EXPECT_EQ(r.entryPoint(), "index.php");
  // An empty record is enough, since the answer is the same for every wiki: the whole installation
  // without its cache, together with the database.
  const apps::AppSnapshotSpec spec = r.snapshotSpec({});
  EXPECT_EQ(spec.Paths, std::vector<std::string>{"."});
  EXPECT_EQ(spec.Excluded, std::vector<std::string>{"cache"});
  EXPECT_TRUE(spec.Database);
  apps::AppRecord rec{.URL = "https://wiki.test/w/"};
  apps::appInstance inst{.rec = &rec};
  opreg::Ctx ctx;
  // The record's URL ends in a slash, and the probe must have exactly one between w and api.php.
  // The path of a wiki below the top of the site stays in the address.
  EXPECT_EQ(r.probes(ctx, inst), std::vector<std::string>{"https://wiki.test/w/api.php?action=query&meta=siteinfo&format=json"});
}

}  // namespace
}  // namespace kelvra::recipes
