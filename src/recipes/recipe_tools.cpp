/*
 * Builds PHP runners from an opened instance or from an install request; both resolve the
 * directory with paths::At.
 */
#include "recipes/recipe_tools.hpp"

#include "base/paths.hpp"
#include "recipes/runtools.hpp"
#include "wp/site.hpp"

namespace kelvra::recipes {

base::Result<std::unique_ptr<apps::appPHPRunner>> instanceRunner(const apps::appInstance& inst) {
  return apps::newAppPHPRunner(inst.acc, inst.php, paths::At(inst.dir), wp::wpDBSocket());
}

base::Result<std::unique_ptr<apps::appPHPRunner>> installRunner(const apps::AppInstallRequest& req) {
  auto runner = apps::newAppPHPRunner(req.Account, req.PHP, paths::At(req.Dir), req.DBSocket);
  if (!runner) return base::Fail(runner.error());
  // Registered before the caller gets the runner, so no tool can run without the masks.
  maskSecret(**runner, req.DB.Password);
  maskSecret(**runner, req.AdminPassword);
  return runner;
}

}  // namespace kelvra::recipes
