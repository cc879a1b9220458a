// The MediaWiki recipe in the recipes' bed, as root, against Debian's own
// MediaWiki 1.39: the tree is copied out of the mediawiki package that the
// bed image keeps in its apt archive (its links resolved, Debian's link in
// place of LocalSettings.php dropped), and its real maintenance/install.php
// is run by the engine's real runner as the account under the bed's PHP 8.2
// against the bed's MariaDB. MediaWiki 1.39 has no maintenance/run.php (it
// came with 1.40), so in the update test that script is the stand-in of
// standin_testing.hpp: what that test shows about the updater is the
// recipe's call of it, not MediaWiki's own database update.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "apps/fixture_testing.hpp"
#include "apps/install.hpp"
#include "apps/ops.hpp"
#include "recipes/bed_testing.hpp"
#include "recipes/mediawiki.hpp"
#include "recipes/standin_testing.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "sys/account.hpp"

namespace kelvra::recipes {
namespace {

namespace fs = std::filesystem;
using apps::testing::FailureText;

// Debian's MediaWiki tree, owned by root: a release to stage.
constexpr const char* kMediawikiTree = "/srv/recipes/mediawiki";

// Inside the bed: kMediawikiTree copied out of the archived packages once;
// its version as includes/Defines.php has it.
std::string mediawikiTree() {
  testing::BedShell(std::string(R"~(set -e
t=)~") + kMediawikiTree + R"~(
[ -d "$t" ] && exit 0
s=$(mktemp -d)
# MediaWiki's tree comes in two packages: includes/libs is mediawiki-classes.
for p in mediawiki mediawiki-classes; do
  deb=$(ls /var/cache/apt/archives/${p}_*.deb 2>/dev/null | head -n1)
  [ -n "$deb" ] || { echo "the image's apt archive holds no $p package" >&2; exit 1; }
  dpkg-deb -x "$deb" "$s"
done
rm -f "$s/usr/share/mediawiki/LocalSettings.php"
# Absolute links point at their place in the unpacked package.
find "$s" -type l | while read -r l; do
  x=$(readlink "$l")
  case $x in /*) if [ -e "$s$x" ]; then ln -sfn "$s$x" "$l"; else rm -f "$l"; fi ;; esac
done
install -d "$(dirname "$t")"
cp -rL "$s/usr/share/mediawiki" "$t.part"
# extensions/ already holds each of Debian's bundled extensions.
rm -rf "$t.part/extensions-core" "$s"
mv "$t.part" "$t"
)~");
  const auto [version, found] = mediawikiDetect(kMediawikiTree);
  EXPECT_TRUE(found && version.starts_with("1.39.")) << version;
  return version;
}

class MediawikiBed : public testing::RecipeBed {};

TEST_F(MediawikiBed, TheEngineInstallsAWikiWithMediawikisOwnInstaller) {
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = testing::BedSite("mwroad", "wiki-road.test");
  const std::string version = mediawikiTree();
  testing::StageReleasesFrom(kMediawikiTree, version);
  apps::testing::UseRecipes({std::make_shared<mediawikiRecipe>()});
  opreg::Ctx ctx{.Actor = "cli"};
  (void)mediawikiRecipe().detach(ctx, "mediawiki:wiki-road.test/w");
  apps::AppInstallResult res;
  base::Error err = apps::appRunInstall(ctx, "mediawiki", s.Domain, "w", "", "Road wiki", "admin",
                                        "admin@wiki-road.test", "de_DE", nullptr, res);
  testing::ForgetStagedReleases();
  ASSERT_FALSE(err) << FailureText(err);
  EXPECT_EQ(res.Instance, "mediawiki:wiki-road.test/w");
  EXPECT_EQ(res.Version, version);
  EXPECT_EQ(res.AdminURL, "https://wiki-road.test/w/index.php?title=Special:UserLogin");
  EXPECT_EQ(res.AdminUser, "Admin") << "the login the wiki made, not the name asked for";
  EXPECT_EQ(res.Warnings, std::vector<std::string>{});

  const std::string dir = s.Docroot + "/w";
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/mw-config")));
  auto ids = sys::userIDs(s.Account);
  ASSERT_TRUE(ids);
  struct stat st {};
  ASSERT_EQ(::lstat((dir + "/LocalSettings.php").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(static_cast<int>(st.st_uid), ids->uid);
  EXPECT_EQ(static_cast<int>(st.st_gid), ids->gid);
  const std::string settings = base::ReadFile(dir + "/LocalSettings.php").value_or("");
  const std::vector<std::string> lines = {"$wgServer = \"https://wiki-road.test\";", "$wgScriptPath = \"/w\";",
                                          "$wgLanguageCode = \"en\";", "$wgDBname = \"" + res.Database + "\";",
                                          "$wgSitename = \"Road wiki\";"};
  for (const std::string& line : lines)
    EXPECT_NE(settings.find(line), std::string::npos) << line << "\n" << settings;
  EXPECT_EQ(testing::BedSQL("SELECT COUNT(*) FROM `" + res.Database + "`.user WHERE user_name = 'Admin'"), "1\n");
  EXPECT_FALSE(testing::WorkDirsLeft(s.Account));

  auto rec = apps::appFindInstance(res.Instance);
  ASSERT_TRUE(rec && *rec);
  auto opened = **rec;
  auto inst = apps::appOpenInstance(ctx, opened);
  ASSERT_TRUE(inst) << FailureText(inst.error());
  auto checks = mediawikiRecipe().checks(ctx, *inst);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].Status + " " + checks[1].Status, "pass pass");

  // The card: the version from the tree, the update from the catalogue,
  // none when the wiki is on its newest release.
  testing::ExpectCards(mediawikiRecipe(), **rec, version,
                       {{"no catalogue", {}, "", false, {std::string(testing::kNoCatalogueLine)}},
                        {"the newest release installed", {version, "1.39.0"}, "", false, {}},
                        {"a newer release", {"1.39.99", "1.39.98!", version}, "1.39.99", true, {}}});
}

TEST_F(MediawikiBed, AnUpdateKeepsTheWikisFilesAndRemovesTheWebInstallerBeforeTheUpdater) {
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = testing::BedSite("mwupg", "wiki-upg.test");
  mediawikiTree();
  testing::BedShell(base::Sprintf(
      "set -e; cp -a %s/. %s/; printf '<?php // the wiki own' >%s/LocalSettings.php; chmod 0600 %s/LocalSettings.php; "
      "install -d %s/images/a; printf upload >%s/images/a/Logo.png; "
      "rm -rf /srv/mwupg-outside; install -d /srv/mwupg-outside; printf kept >/srv/mwupg-outside/keep.txt; "
      "chown -R mwupg:mwupg %s; ln -s /srv/mwupg-outside %s/mw-config/out",
      kMediawikiTree, s.Docroot, s.Docroot, s.Docroot, s.Docroot, s.Docroot, s.Docroot, s.Docroot));
  const apps::AppRecord rec = testing::ManagedBy<mediawikiRecipe>(s.Domain);

  const std::string staged = "/var/lib/kelvra/apps/stage/mediawiki-bed/tree";
  testing::BedShell(base::Sprintf(
      "set -e; rm -rf /var/lib/kelvra/apps/stage/mediawiki-bed; install -d %s; cp -a %s/. %s/; "
      "printf '<?php // the release' >%s/LocalSettings.php; install -d %s/images/a; printf release >%s/images/a/Logo.png; "
      "printf '<?php // new' >%s/includes/NewInRelease.php",
      staged, kMediawikiTree, staged, staged, staged, staged, staged));
  testing::PlaceStandIn(staged, {"maintenance/run.php"});

  opreg::Ctx ctx;
  auto opened = rec;
  auto inst = apps::appOpenInstance(ctx, opened);
  ASSERT_TRUE(inst) << FailureText(inst.error());
  testing::ScriptTools(s.Account, {});
  base::Error err = mediawikiRecipe().upgrade(ctx, *inst, {.Version = "1.39.18"}, staged);
  ASSERT_FALSE(err) << FailureText(err);
  EXPECT_EQ(base::ReadFile(s.Docroot + "/LocalSettings.php").value_or(""), "<?php // the wiki own");
  EXPECT_EQ(base::ReadFile(s.Docroot + "/images/a/Logo.png").value_or(""), "upload");
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.Docroot + "/mw-config")));
  EXPECT_EQ(base::ReadFile("/srv/mwupg-outside/keep.txt").value_or(""), "kept") << "the link was removed, not followed";
  auto ids = sys::userIDs(s.Account);
  ASSERT_TRUE(ids);
  struct stat st {};
  ASSERT_EQ(::lstat((s.Docroot + "/includes/NewInRelease.php").c_str(), &st), 0);
  EXPECT_EQ(static_cast<int>(st.st_uid), ids->uid);
  EXPECT_EQ(testing::CallLines(s.Account), std::vector<std::string>{"maintenance/run.php update --quick"});
  auto checks = mediawikiRecipe().checks(ctx, *inst);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].Status + " " + checks[1].Status, "pass pass");

  // The updater's failure is the update's.
  testing::ScriptTools(s.Account, {{"maintenance/run.php update", {.err = "a schema change failed", .exit = 1}}});
  err = mediawikiRecipe().upgrade(ctx, *inst, {.Version = "1.39.18"}, staged);
  EXPECT_TRUE(FailureText(err).starts_with("app_tool_failed/: maintenance/run.php")) << FailureText(err);
  EXPECT_NE(FailureText(err).find("a schema change failed"), std::string::npos) << FailureText(err);
  EXPECT_FALSE(testing::WorkDirsLeft(s.Account));
  testing::BedShell("rm -rf /var/lib/kelvra/apps/stage/mediawiki-bed /srv/mwupg-outside");
}

}  // namespace
}  // namespace kelvra::recipes
