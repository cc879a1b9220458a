// The Nextcloud recipe's own-updater switch in the recipes' bed, as root, against a
// real account user and the bed's PHP 8.2. Nextcloud is not on this bed:
// its occ is the stand-in of standin_testing.hpp, so what this test shows
// is the switch's two calls and its handling of their failures, not
// Nextcloud's own behaviour. (Joomla's switch is in joomla_bedtest.cpp.)
#include <gtest/gtest.h>

#include "apps/fixture_testing.hpp"
#include "recipes/bed_testing.hpp"
#include "recipes/nextcloud.hpp"
#include "recipes/standin_testing.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"

namespace kelvra::recipes {
namespace {

class OwnUpdaterBed : public testing::RecipeBed {};

TEST_F(OwnUpdaterBed, NextcloudTriesBothStepsAndNamesWhatFailed) {
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = testing::BedSite("ncupd", "cloud-upd.test");
  testing::PlaceStandIn(s.Docroot, {"occ"});
  testing::BedShell("chown -R ncupd:ncupd " + s.Docroot);
  apps::AppRecord rec{.ID = "nextcloud:cloud-upd.test", .App = "nextcloud", .Domain = s.Domain, .Account = s.Account,
                      .URL = "https://cloud-upd.test"};
  opreg::Ctx ctx;
  apps::appInstance inst{.rec = &rec,
                         .dom = state::LoadDomain(s.Domain).value_or(state::Domain{}),
                         .acc = state::LoadAccount(s.Account).value_or(state::Account{}),
                         .dir = s.Docroot,
                         .php = {.bin = "/opt/kelvra/php/82/bin/php", .dot = "8.2", .xy = "82"},
                         .ctx = &ctx};
  const std::vector<std::string> both = {"occ app:disable updatenotification",
                                         "occ config:system:set upgrade.disable-web --value=true --type=boolean"};
  testing::ExpectSwitchCases(nextcloudRecipe(), inst, {
      {"all off", {}, "security", "", both},
      {"both fail",
       {{"occ app:disable", {.err = "app not found", .exit = 1}},
        {"occ config:system:set", {.out = "config is read-only", .exit = 2}}},
       "all",
       "Nextcloud's own unattended updater could not all be switched off on nextcloud:cloud-upd.test (Kelvra and "
       "Nextcloud may both act): the update notifier: occ app:disable updatenotification exited 1; the web updater: occ "
       "config:system:set upgrade.disable-web --value=true --type=boolean exited 2",
       both},
      {"policy none", {}, "none", "", {}},
  });
}

}  // namespace
}  // namespace kelvra::recipes
