#include "recipes/recipe_tools.hpp"

#include "appengine/catalog.hpp"
#include "appengine/tools.hpp"
#include "base/paths.hpp"
#include "wp/site.hpp"

namespace kelvra::recipes {

using namespace std::chrono_literals;

base::Result<std::unique_ptr<apps::appPHPRunner>> instanceRunner(const apps::appInstance& inst) {
  return apps::newAppPHPRunner(inst.acc, inst.php, paths::At(inst.dir), wp::wpDBSocket());
}

base::Result<std::unique_ptr<apps::appPHPRunner>> installRunner(const apps::AppInstallRequest& req) {
  auto runner = apps::newAppPHPRunner(req.Account, req.PHP, paths::At(req.Dir), req.DBSocket);
  if (!runner) return base::Fail(runner.error());
  for (const std::string* secret : {&req.DB.Password, &req.AdminPassword})
    if (secret->size() >= 8) (*runner)->secrets.push_back(*secret);
  return runner;
}

std::string urlBelow(std::string_view url, std::string_view page) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url) + std::string(page);
}

void cardLookUpUpdate(apps::AppCard& card, std::string_view slug) {
  auto catalog = appengine::appCatalog();
  if (!catalog) {
    card.Errors.push_back(std::string(kCatalogNotSynced));
    return;
  }
  appengine::AppRelease next;
  bool security = false;
  if (catalog->Upgrade(slug, card.Version, next, security)) {
    card.Update = next.Version;
    card.Security = security;
  }
}

base::Error giveBackToAccount(const apps::appInstance& inst) {
  const std::string owner = inst.acc.Username + ":" + inst.acc.Username;
  return appengine::appRunTool(15min, "chown", {"-R", owner, paths::At(inst.dir)});
}

}  // namespace kelvra::recipes
