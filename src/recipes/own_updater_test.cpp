// The own-updater switches without a tool: a policy of "none" does nothing
// at all (the account here does not exist, so a runner could not even be
// made), and the warning's wording. The switches' runs are in
// own_updater_bedtest.cpp.
#include "recipes/own_updater.hpp"

#include <gtest/gtest.h>

#include "recipes/joomla.hpp"
#include "recipes/nextcloud.hpp"

namespace kelvra::recipes {
namespace {

TEST(OwnUpdater, PolicyNoneRunsNothing) {
  apps::AppRecord rec{.ID = "joomla:cms.test", .URL = "https://cms.test"};
  apps::appInstance inst{.rec = &rec, .dir = "/home/nobody-here/site"};
  inst.acc.Username = "nosuchacct";
  opreg::Ctx ctx;
  EXPECT_EQ(joomlaSyncOwnUpdater(ctx, inst, {.Updates = "none"}), "");
  EXPECT_EQ(nextcloudSyncOwnUpdater(ctx, inst, {.Updates = "none"}), "");
  EXPECT_EQ(joomlaRecipe().syncOwnUpdater(ctx, inst, {.Updates = "none"}), "");
  EXPECT_EQ(nextcloudRecipe().syncOwnUpdater(ctx, inst, {.Updates = "none"}), "");
  // Any other policy tries, and the missing account comes back as a warning.
  EXPECT_TRUE(joomlaSyncOwnUpdater(ctx, inst, {.Updates = "security"}).starts_with("Joomla's own updater was left as it was: "));
  EXPECT_TRUE(nextcloudSyncOwnUpdater(ctx, inst, {}).starts_with("Nextcloud's own updater was left as it was: "));
}

TEST(OwnUpdater, TheWarningJoinsItsNotesInOrder) {
  EXPECT_EQ(ownUpdaterWarning("Nextcloud", "nextcloud:cloud.test", {"the update notifier: a", "the web updater: b"}),
            "Nextcloud's own unattended updater could not all be switched off on nextcloud:cloud.test (Kelvra and "
            "Nextcloud may both act): the update notifier: a; the web updater: b");
  EXPECT_EQ(ownUpdaterWarning("Joomla", "joomla:cms.test", {}), "");
}

}  // namespace
}  // namespace kelvra::recipes
