// The installer's database steps against the real MariaDB of the test bed,
// run inside the bed: the fixture recipe that needs a database, the real
// account user "dave", the mirror's release staged by the test's stand-in.
// A good install hands the recipe a working login and records the database
// on the installation; a failing recipe install drops the database and its
// login again.
#include <gtest/gtest.h>

#include <filesystem>

#include "appengine/stage.hpp"
#include "apps/fixture_testing.hpp"
#include "apps/install.hpp"
#include "apps/ops.hpp"
#include "base/files.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "testsupport/inbed.hpp"

namespace kelvra::apps {
namespace {

// The query is placed between double quotes in the shell command, so it must quote its own strings
// with single quotes. With -N and -B the output has no header or frame: a count of none comes back
// as "0" and a newline.
std::string installSQL(const std::string& q) {
  return kelvra::testing::ShellInBed("mysql --protocol=socket -N -B -e \"" + q + "\"").out;
}

// dave's app.test on the bed's PHP 8.2, with the database role.
std::shared_ptr<testing::InstallingFixture> setUpInstall() {
  // The steps are joined with &&, so a failure in any of them shows up in c. The account is
  // created only when it does not exist yet, because both tests share one bed, and the document
  // root is removed and made anew so that files from an earlier run do not count as contents.
  sys::Completed c = kelvra::testing::ShellInBed(
      "systemctl start mariadb.service && (id dave >/dev/null 2>&1 || useradd -m -s /bin/sh dave) && "
      "mkdir -p /opt/kelvra/php/82/bin /opt/kelvra/php/82/sbin /home/dave/domains/app.test/public_html && "
      "ln -sfn /usr/bin/php8.2 /opt/kelvra/php/82/bin/php && touch /opt/kelvra/php/82/sbin/php-fpm && "
      "rm -rf /home/dave/domains/app.test/public_html && mkdir /home/dave/domains/app.test/public_html");
  EXPECT_FALSE(c.err) << c.errout;
  EXPECT_TRUE(testing::SaveInstallSite("dave", "app.test", "82", {"web", "db"}));
  // The caller gets the same object that is registered, so a test can set failWith before the run
  // and read from seen what the installer handed over.
  auto recipe = std::make_shared<testing::InstallingFixture>(
      testing::FixtureRecipe::Complete({.Slug = "forum", .Name = "Forum", .NeedsDB = true}));
  testing::UseRecipes({recipe});
  opreg::Ctx ctx{.Actor = "cli"};
  // A record left by an earlier run would make the new install a conflict. The results are dropped
  // because there may be nothing to detach.
  for (const char* id : {"forum:app.test", "forum:app.test/board"}) (void)recipe->detach(ctx, id);
  appengine::appSetMirrorOverrideForTesting(
      {.SelectRelease = [](std::string_view, std::string_view) -> base::Result<appengine::AppRelease> {
         return appengine::AppRelease{.Version = "1.0"};
       },
       .StageRelease = [](opreg::Ctx&, const appengine::AppRelease& r,
                          std::string_view) -> base::Result<appengine::appStagedRelease> {
         // The application's files sit one level below the staging directory. ForTesting gets both
         // paths: the inner one is what is placed, the outer one is what has to be gone after the
         // install.
         const std::string root = "/var/lib/kelvra/apps/stage/stage-bed";
         (void)base::MkdirAll(root + "/forum", 0700);
         (void)base::WriteFileAtomic(root + "/forum/index.php", "<?php // forum", 0644);
         (void)base::WriteFileAtomic(root + "/forum/" + testing::FixtureMarker("forum"), "1.0\n", 0644);
         return appengine::appStagedRelease::ForTesting(root + "/forum", r, root);
       }});
  return recipe;
}

TEST(AppInstallInBed, TheDatabaseIsMadeForTheRecipeAndRecorded) {
  // Outside the bed the test returns before it touches the machine, and so counts as passed.
  if (!kelvra::testing::InBed()) return;
  auto recipe = setUpInstall();
  opreg::Ctx ctx{.Actor = "cli"};
  AppInstallResult res;
  base::Error err = appRunInstall(ctx, "forum", "app.test", "", "", "", "", "dave@app.test", "", nullptr, res);
  ASSERT_FALSE(err) << err.Message();
  const db::DBCredentials& given = recipe->seen.DB;
  // The name is the account and the recipe's slug joined by an underscore: dave and forum give
  // dave_forum.
  EXPECT_EQ(given.Database, "dave_forum");
  EXPECT_EQ(res.Database, given.Database);
  EXPECT_EQ(res.DBUser, given.User);
  EXPECT_EQ(res.DBHost, "localhost:" + recipe->seen.DBSocket);
  EXPECT_TRUE(res.DBPassword.empty()) << "the database password is shown only for a setup a person finishes";
  // Logging in with exactly the credentials the recipe saw proves that user, password and grant
  // work together. The password follows -p without a space, since the client would otherwise ask
  // for one.
  sys::Completed login = kelvra::testing::ShellInBed("mysql --protocol=socket -u " + given.User + " -p" + given.Password +
                                             " -N -B -e 'SELECT DATABASE()' " + given.Database);
  EXPECT_EQ(login.out, given.Database + "\n") << login.errout;
  auto rec = appFindInstance("forum:app.test");
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->Database, given.Database);
  EXPECT_EQ((*rec)->DBUser, given.User);
  appengine::appSetMirrorOverrideForTesting({});
}

TEST(AppInstallInBed, AFailingRecipeInstallDropsTheDatabaseAndItsLogin) {
  if (!kelvra::testing::InBed()) return;
  auto recipe = setUpInstall();
  recipe->failWith = "the forum's installer stopped";
  opreg::Ctx ctx{.Actor = "cli"};
  AppInstallResult res;
  base::Error err = appRunInstall(ctx, "forum", "app.test", "board", "", "", "", "dave@app.test", "", nullptr, res);
  // The recipe's error reaches the caller word for word, with nothing put before it.
  ASSERT_EQ(err.Message(), "the forum's installer stopped");
  const std::string made = recipe->seen.DB.Database;
  // Only the start of the name is fixed here; the queries below use the exact name the recipe was
  // given.
  ASSERT_TRUE(made.starts_with("dave_forum")) << made;
  EXPECT_EQ(installSQL("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + made + "'"), "0\n");
  EXPECT_EQ(installSQL("SELECT COUNT(*) FROM mysql.user WHERE User = '" + recipe->seen.DB.User + "'"), "0\n");
  EXPECT_TRUE(std::filesystem::exists("/home/dave/domains/app.test/public_html/board/index.php"))
      << "the placed files stay";
  // The staging directory goes on the failing path as well, unlike the placed files.
  EXPECT_FALSE(std::filesystem::exists("/var/lib/kelvra/apps/stage/stage-bed"));
  appengine::appSetMirrorOverrideForTesting({});
}

}  // namespace
}  // namespace kelvra::apps
