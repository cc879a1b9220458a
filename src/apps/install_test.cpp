// The installer over the test-only fixture recipe in a temporary root: the
// mirror's release staged by the test's stand-in, the account "nobody" (a
// real unix user, so the hand-over changes real owners) with its home under
// the root, and a fake PHP build. The database cases run against the real
// MariaDB in the bed suite.
#include "apps/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <utility>

#include "account/pages.hpp"
#include "account/staging.hpp"
#include "appengine/catalog.hpp"
#include "appengine/stage.hpp"
#include "apps/fixture_testing.hpp"
#include "apps/ops.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "sys/account.hpp"
#include "testsupport/https_files.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::apps {
namespace {

namespace fs = std::filesystem;
using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;

using InstallFixture = testing::InstallingFixture;

class AppInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The minimum of 74 is met by the site's 83; the test of the refusals lowers the site to 73 to
    // fall below it.
    recipe_ = std::make_shared<InstallFixture>(AppRecipeMeta{.Slug = "phpbb", .Name = "phpBB", .MinPHP = "74"});
    other_ = testing::Fixture({.Slug = "drupal", .Name = "Drupal"});
    // The second recipe gives tests another application that can be found in a subdirectory or
    // asked for while the first is being installed.
    testing::UseRecipes({recipe_, other_});
    auto d = testing::SaveInstallSite("nobody", "shop.test", "83", {"web"});
    ASSERT_TRUE(d);
    docroot_ = d->Docroot();
    WriteFile(paths::At("/opt/kelvra/php/83/sbin/php-fpm"), "");
    WriteFile(paths::At("/opt/kelvra/php/83/bin/php"), "#!/bin/sh\n");
    fs::permissions(paths::At("/opt/kelvra/php/83/bin/php"), fs::perms::owner_all);
    fs::create_directories(paths::At(docroot_));
    // The staging function holds a pointer to this fixture, so the override must not outlive the
    // test; TearDown clears it.
    appengine::appSetMirrorOverrideForTesting(
        {.SelectRelease = [](std::string_view, std::string_view) -> base::Result<appengine::AppRelease> {
           return appengine::AppRelease{.Version = "3.3.11"};
         },
         .StageRelease = [this](opreg::Ctx&, const appengine::AppRelease& r,
                                std::string_view) -> base::Result<appengine::appStagedRelease> {
           // The hook is taken out before it is called. An install started from within the hook
           // therefore cannot run it a second time, even if it gets as far as staging.
           if (auto hook = std::exchange(stageHook_, nullptr)) hook();
           const std::string dir = stageRoot() + "/phpBB3";
           // Three cases in one release: a plain file, an index.html that competes with the
           // placeholder page, and a .well-known entry that must stay out of the site.
           WriteFile(dir + "/index.php", "<?php // phpBB");
           WriteFile(dir + "/index.html", "the release's own");
           WriteFile(dir + "/.well-known/x", "never placed");
           // The marker is what the recipe detects the application by. Without it the files are
           // still placed, but registering the installation fails.
           if (marker_) WriteFile(dir + "/" + testing::FixtureMarker("phpbb"), "3.3.11\n");
           return appengine::appStagedRelease::ForTesting(dir, r, stageRoot());
         }});
    admin_.Actor = "cli";
    admin_.Log = [this](const std::string& l) { logs_.push_back(l); };
  }
  // The override is global to the process and would otherwise carry over into the next test.
  void TearDown() override { appengine::appSetMirrorOverrideForTesting({}); }
  std::string stageRoot() const { return paths::At("/var/lib/kelvra/apps/stage/stage-test"); }
  base::Error install(AppInstallResult& out, std::string path = "", std::string email = "a@b.test",
                      std::string domain = "shop.test") {
    // The arguments left empty here make the installer fall back to its own values, such as the
    // domain for the title and the account name for the admin user.
    return appRunInstall(admin_, "phpbb", domain, path, "", "", "", email, "", nullptr, out);
  }
  // Turns an error into one comparable string: the code and the field joined by a slash for an
  // opreg::Failure, the plain message for other errors, and an empty string for success. A failure
  // that names no field ends in the slash, as in "conflict/".
  static std::string code(const base::Error& err) {
    auto* f = base::As<opreg::Failure>(err);
    return f ? f->Code + "/" + f->Field : err ? err.Message() : "";
  }

  // Declared first, so it is set up before the other members and torn down after them; the paths
  // the tests build with paths::At depend on it.
  kelvra::testing::ScopedRoot root_;
  std::shared_ptr<InstallFixture> recipe_;
  std::shared_ptr<testing::FixtureRecipe> other_;
  std::string docroot_;
  bool marker_ = true;
  // Set it before calling install; it runs in the middle of that call, after the installer has
  // taken its locks.
  std::function<void()> stageHook_;  // once, as the next release is staged
  opreg::Ctx admin_;
  std::vector<std::string> logs_;
};

TEST_F(AppInstall, PlacesHandsOverAndRegisters) {
  // The untouched placeholder page, a .well-known directory and another application in a
  // subdirectory may all be present, and the document root must still count as free for an
  // install.
  auto page = account::PlaceholderFor(nullptr, {});
  ASSERT_TRUE(page);
  WriteFile(paths::At(docroot_ + "/index.html"), *page);
  WriteFile(paths::At(docroot_ + "/.well-known/acme-challenge/t"), "the site's");
  testing::PlaceFixtureApp(docroot_ + "/blog", "drupal", "10.1");

  AppInstallResult res;
  // The install in the message runs only when the assertion has already failed, so on success
  // there is exactly one install.
  ASSERT_FALSE(install(res)) << code(install(res));
  EXPECT_EQ(res.Instance, "phpbb:shop.test");
  EXPECT_EQ(res.Account, "nobody");
  EXPECT_EQ(res.URL, "https://shop.test");
  EXPECT_EQ(res.AdminURL, "https://shop.test/adm/");
  EXPECT_EQ(res.Version, "3.3.11");
  EXPECT_EQ(res.AdminUser, "nobody");
  // No password was passed in, so this one is generated; the recipe must have received the same
  // one that is shown to the caller.
  EXPECT_EQ(res.Password.size(), 24u);
  EXPECT_EQ(res.PHP, "8.3");
  EXPECT_TRUE(res.Database.empty()) << "no database for a recipe without one";
  EXPECT_EQ(res.Warnings, std::vector<std::string>{"the recipe's own warning"});
  EXPECT_EQ(recipe_->seen.Title, "shop.test");
  EXPECT_EQ(recipe_->seen.AdminPassword, res.Password);
  EXPECT_EQ(recipe_->seen.Locale, "en_US");
  EXPECT_FALSE(recipe_->seen.DBSocket.empty());

  EXPECT_EQ(ReadFile(paths::At(docroot_ + "/index.html")), "the release's own") << "the placeholder is replaced";
  // The site's own .well-known content survives, and the release's .well-known is skipped as a
  // whole, so a challenge file in use is neither replaced nor joined by others.
  EXPECT_EQ(ReadFile(paths::At(docroot_ + "/.well-known/acme-challenge/t")), "the site's");
  EXPECT_FALSE(fs::exists(paths::At(docroot_ + "/.well-known/x")));
  EXPECT_FALSE(fs::exists(stageRoot())) << "the staging directory is removed";
  auto ids = sys::userIDs("nobody");
  ASSERT_TRUE(ids);
  struct stat st {};
  // lstat looks at the entry itself and would not follow a link to some other file's owner.
  ASSERT_EQ(::lstat(paths::At(docroot_ + "/index.php").c_str(), &st), 0);
  EXPECT_EQ(static_cast<int>(st.st_uid), ids->uid);
  // The document root has to belong to the account as well, not just the files placed in it.
  ASSERT_EQ(::lstat(paths::At(docroot_).c_str(), &st), 0);
  EXPECT_EQ(static_cast<int>(st.st_uid), ids->uid);

  auto rec = appFindInstance("phpbb:shop.test");
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->Source, "install");
  EXPECT_EQ((*rec)->Label, "production");
  EXPECT_EQ(logs_.back(), "phpBB 3.3.11 installed on https://shop.test");

  // Again into the same place: the directory test comes first.
  EXPECT_EQ(code(install(res)), "docroot_not_empty/domain");
  // Emptied, but still registered: conflict names the id.
  for (const auto& e : fs::directory_iterator(paths::At(docroot_)))
    if (e.path().filename() != ".well-known") fs::remove_all(e.path());
  base::Error again = install(res);
  EXPECT_EQ(code(again), "conflict/app");
  EXPECT_NE(again.Message().find("phpbb:shop.test is already managed"), std::string::npos) << again.Message();
}

// An install holds its account's lock and its directory's from before its
// emptiness test to its end: a second install into the same document root
// (another application, another installation id) asked for while the first
// stages its release is refused, as are her removal and an install while a
// backup or restore of hers runs.
TEST_F(AppInstall, OneInstallAtATimeWritesIntoHerHome) {
  base::Error second, removal;
  AppInstallResult secondRes;
  // The hook runs on the same thread, inside the first install. Both calls must therefore be
  // refused at once: if they waited for the lock, the test would hang, because its holder could
  // not go on.
  stageHook_ = [&] {
    second = appRunInstall(admin_, "drupal", "shop.test", "", "", "", "", "a@b.test", "", nullptr, secondRes);
    removal = account::refuseWhileStaging("nobody", "remove the account");
  };
  AppInstallResult res;
  ASSERT_FALSE(install(res)) << code(install(res));
  EXPECT_EQ(code(second), "conflict/");
  EXPECT_EQ(second.Message(),
            "an application install into account nobody is running; install the application once it is done");
  EXPECT_EQ(removal.Message(), "an application install into account nobody is running; remove the account once it is done");
  // The lookup itself has to succeed and come back empty; a lookup that failed would prove nothing
  // about the registry.
  auto drupal = appFindInstance("drupal:shop.test");
  EXPECT_TRUE(drupal && !*drupal) << "the second install registered nothing";
  EXPECT_FALSE(account::refuseWhileStaging("nobody", "remove the account")) << "the install let go of her lock";

  // The lock is held through job until the test ends, so the next install meets it. The path forum
  // is free, which leaves the lock as the reason for the refusal, and the directory must not even
  // be created.
  auto job = account::lockStaging("nobody");  // a backup or restore of hers
  ASSERT_TRUE(job);
  base::Error during = install(res, "forum");
  EXPECT_EQ(during.Message(),
            "a backup, move or restore of account nobody is running; install the application once it is done");
  EXPECT_FALSE(fs::exists(paths::At(docroot_ + "/forum")));
}

TEST_F(AppInstall, RefusalsComeInOrderBeforeAnythingIsWritten) {
  AppInstallResult res;
  // The e-mail address is checked before the domain is read.
  EXPECT_EQ(code(install(res, "", "nobody.example", "missing.test")), "invalid_parameter/admin_email");
  // With a valid address the same missing domain gives some other failure, which shows that the
  // first refusal came from the address and not from the domain.
  EXPECT_NE(code(install(res, "", "a@b.test", "missing.test")), "invalid_parameter/admin_email");
  EXPECT_EQ(code(install(res, "../x")), "invalid_parameter/path");
  // One file that is neither a placeholder nor under .well-known is enough to block the install,
  // and it must be left as it was.
  WriteFile(paths::At(docroot_ + "/notes.txt"), "the customer's");
  EXPECT_EQ(code(install(res)), "docroot_not_empty/domain");
  EXPECT_EQ(ReadFile(paths::At(docroot_ + "/notes.txt")), "the customer's");
  EXPECT_FALSE(fs::exists(stageRoot()));
  // A site whose PHP is below the recipe's minimum.
  auto site = state::LoadDomain("shop.test");
  // 73 is below the recipe's minimum of 74. Installing into forum keeps notes.txt from being the
  // reason for the refusal.
  site->PHP = "73";
  ASSERT_TRUE(site->Save());
  EXPECT_EQ(code(install(res, "forum")), "requirements_not_met/app");
}

TEST_F(AppInstall, AFailingRecipeInstallKeepsThePlacedFilesAndNoRecord) {
  recipe_->failWith = "the installer broke";
  AppInstallResult res;
  base::Error err = install(res, "forum");
  EXPECT_EQ(err.Message(), "the installer broke");
  EXPECT_TRUE(fs::exists(paths::At(docroot_ + "/forum/index.php")));
  EXPECT_FALSE(fs::exists(stageRoot()));
  auto rec = appFindInstance("phpbb:shop.test/forum");
  // First that the registry could be read, then that it holds no such installation.
  ASSERT_TRUE(rec);
  EXPECT_FALSE(*rec);
  EXPECT_TRUE(res.Instance.empty()) << "the result is filled only on success";
}

TEST_F(AppInstall, AFailedAttachIsAWarningAndSetupPendingShowsTheSetupURL) {
  marker_ = false;  // the recipe's detect does not find the release: attach fails
  AppRecipeMeta m = testing::FixtureRecipe::Complete({.Slug = "phpbb", .Name = "phpBB", .InstallDepth = "setup-pending"});
  // The recipe registered in SetUp keeps its old description, so a new one is built and the
  // registration is repeated with it.
  recipe_ = std::make_shared<InstallFixture>(m);
  testing::UseRecipes({recipe_, other_});
  AppInstallResult res;
  ASSERT_FALSE(install(res, "forum"));
  // The recipe's own warning comes first and the failed registration second; the install as a
  // whole still succeeds.
  ASSERT_EQ(res.Warnings.size(), 2u);
  EXPECT_TRUE(res.Warnings[1].starts_with("the application was installed but not registered: ")) << res.Warnings[1];
  EXPECT_TRUE(res.SetupPending);
  // The person finishing the setup creates the login there, so none is reported, and the text
  // below has no line about storing a password.
  EXPECT_TRUE(res.AdminUser.empty());
  EXPECT_TRUE(res.Password.empty());
  EXPECT_EQ(res.Text(),
            "[kelvra] phpbb 3.3.11 placed on, and waiting for its own setup at https://shop.test/forum\n"
            "  setup:    https://shop.test/forum/adm/\n"
            "  php:      8.3\n"
            "\n  warning: the recipe's own warning\n"
            "  warning: " +
                res.Warnings[1]);
  EXPECT_EQ(logs_.back(), "phpBB 3.3.11 placed on https://shop.test/forum; its own setup still has to be finished by a person");
  // Text() needs only the fields, so this result is built by hand. While the setup is pending the
  // database password is printed in full with its host, because the person needs it to finish, and
  // the reminder to store it follows.
  AppInstallResult db{.App = "nextcloud", .URL = "https://x.test", .Version = "29", .Database = "bob_nc",
                      .DBUser = "bob_nc", .DBHost = "localhost:/run/mysqld/mysqld.sock", .DBPassword = "pw",
                      .SetupPending = true, .PHP = "8.3"};
  EXPECT_EQ(db.Text(),
            "[kelvra] nextcloud 29 placed on, and waiting for its own setup at https://x.test\n"
            "  database: bob_nc\n  db user:  bob_nc\n  db pass:  pw\n  db host:  localhost:/run/mysqld/mysqld.sock\n"
            "  php:      8.3\n"
            "  (store this password \u2014 it is not saved anywhere)");
  // With the setup done, the database shrinks to one line that points to the application's
  // configuration. The reminder is still printed, this time for the admin password.
  AppInstallResult full{.App = "phpbb", .URL = "https://x.test", .Version = "3", .AdminUser = "bob", .Password = "p",
                        .Database = "bob_p", .DBUser = "bob_p", .PHP = "8.3", .Theme = "t", .Plugins = {"a", "b"}};
  EXPECT_EQ(full.Text(),
            "[kelvra] phpbb 3 installed on https://x.test\n"
            "  login:    bob\n  password: p\n"
            "  database: bob_p (user bob_p, password in the application's own configuration)\n"
            "  php:      8.3\n  theme:    t\n  plugins:  a, b\n"
            "  (store this password \u2014 it is not saved anywhere)");
}

TEST_F(AppInstall, ADocumentRootLinkedOutOfTheHomeIsRefusedAndNothingOutsideChanges) {
  const std::string outside = paths::At("/srv/elsewhere");
  fs::create_directories(outside);
  fs::remove_all(paths::At(docroot_));
  // The document root now leads from the home to a directory beside it. Following the link would
  // let the install write, and change owners, outside the account's home.
  fs::create_directory_symlink(outside, paths::At(docroot_));
  AppInstallResult res;
  base::Error err = install(res);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("refusing to follow it out of the home directory"), std::string::npos) << err.Message();
  // An error alone is not enough: nothing may have been written through the link before the
  // refusal.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(stageRoot()));
}

// The release comes from a loopback HTTPS mirror through the real staging:
// digest checked, unpacked, its wrapper directory stripped, and the staging
// directory gone afterwards.
TEST_F(AppInstall, AServedReleaseIsStagedAndPlacedWithoutItsWrapper) {
  kelvra::testing::HttpsFiles mirror;
  kelvra::testing::TempDir work;
  auto node = state::LoadNode();
  ASSERT_TRUE(node);
  node->Updates.Repo.URL = mirror.base();
  ASSERT_TRUE(node->Save());
  // The mirror's certificate comes from its own authority, which the download has to accept for
  // the length of this test.
  appengine::appSetMirrorCAForTesting(mirror.caFile());
  const std::string src = work.path() + "/phpBB3";
  WriteFile(src + "/index.php", "<?php // served");
  WriteFile(src + "/" + testing::FixtureMarker("phpbb"), "3.3.12\n");
  const std::string archive = work.path() + "/phpbb.tar.gz";
  // The -C option makes the entries relative, so the archive holds phpBB3/index.php and not the
  // temporary path. That single top directory is the wrapper to be stripped.
  ASSERT_EQ(std::system(("tar -czf " + archive + " -C " + work.path() + " phpBB3").c_str()), 0);
  mirror.Put("/apps/phpbb.tar.gz", ReadFile(archive));
  auto digest = appengine::appSHA256(archive);
  ASSERT_TRUE(digest);
  // Only the choice of release is replaced. StageRelease is left unset, so download, digest check
  // and unpacking run for real, with the digest computed from the very archive that is served.
  appengine::appSetMirrorOverrideForTesting(
      {.SelectRelease = [&](std::string_view, std::string_view) -> base::Result<appengine::AppRelease> {
        return appengine::AppRelease{.Version = "3.3.12", .File = "/apps/phpbb.tar.gz", .SHA256 = *digest};
      }});
  AppInstallResult res;
  base::Error err = install(res);
  // Reset before the first assertion, so that a failing install does not leave the setting behind
  // for later tests.
  appengine::appSetMirrorCAForTesting("");
  ASSERT_FALSE(err) << err.Message();
  // The file lies directly in the document root, not under phpBB3.
  EXPECT_EQ(ReadFile(paths::At(docroot_ + "/index.php")), "<?php // served");
  EXPECT_EQ(res.Version, "3.3.12");
  // Here the common parent of the staging directories is checked: it stays, but holds nothing.
  EXPECT_TRUE(fs::is_empty(appengine::appStageRoot())) << "the staging directory is removed";
}

}  // namespace
}  // namespace kelvra::apps
