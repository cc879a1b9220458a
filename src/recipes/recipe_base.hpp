// The base of every recipe the generic store keeps: the engine's questions
// answered by the application's own functions, which each recipe fills in
// once (its .cpp); the recipe class adds only its optional capabilities.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "apps/recipe.hpp"
#include "apps/store.hpp"
#include "base/error.hpp"

namespace kelvra::recipes {

// What a recipe answers, function by function (see apps::appRecipe).
struct recipeParts {
  std::string slug, name;
  // Handed on to genericStore by the constructor; the overrides below never call it.
  apps::AppDetectFn detect;
  std::string entryPoint;
  // From here on the answers are plain function pointers. They cannot carry captured state, and
  // recipeBase calls them without a null test, so a recipe has to set every one of them.
  std::vector<std::string> (*domMarkers)();
  apps::AppRecipeMeta (*meta)();
  base::Result<apps::AppCard> (*card)(opreg::Ctx& ctx, const apps::AppRecord& rec);
  std::vector<apps::AppCheck> (*checks)(opreg::Ctx& ctx, apps::appInstance& inst);
  base::Result<apps::appInstallOutcome> (*install)(opreg::Ctx& ctx, const apps::AppInstallRequest& req);
  std::vector<std::string> (*probes)(opreg::Ctx& ctx, apps::appInstance& inst);
  apps::AppSnapshotSpec (*snapshotSpec)(const apps::AppRecord& rec);
  base::Error (*upgrade)(opreg::Ctx& ctx, apps::appInstance& inst, const appengine::AppRelease& release,
                         const std::string& staged);
};

// Each override passes its arguments unchanged to the matching function in parts_ and returns that
// function's result, errors included. Rules of a single application therefore belong in its own
// functions and not here.
class recipeBase : public apps::genericStore {
 public:
  // The base class is initialised before parts_, so genericStore reads slug, name and detect while
  // `parts` is still whole. Only then is it moved into the member.
  explicit recipeBase(recipeParts parts)
      : genericStore(parts.slug, parts.name, parts.detect), parts_(std::move(parts)) {}

  base::Result<apps::AppCard> card(opreg::Ctx& ctx, const apps::AppRecord& rec) const override {
    return parts_.card(ctx, rec);
  }
  std::vector<apps::AppCheck> checks(opreg::Ctx& ctx, apps::appInstance& inst) const override {
    return parts_.checks(ctx, inst);
  }
  std::vector<std::string> domMarkers() const override { return parts_.domMarkers(); }
  std::string entryPoint() const override { return parts_.entryPoint; }
  base::Result<apps::appInstallOutcome> install(opreg::Ctx& ctx, const apps::AppInstallRequest& req) const override {
    return parts_.install(ctx, req);
  }
  apps::AppRecipeMeta meta() const override { return parts_.meta(); }
  std::vector<std::string> probes(opreg::Ctx& ctx, apps::appInstance& inst) const override {
    return parts_.probes(ctx, inst);
  }
  apps::AppSnapshotSpec snapshotSpec(const apps::AppRecord& rec) const override { return parts_.snapshotSpec(rec); }
  base::Error upgrade(opreg::Ctx& ctx, apps::appInstance& inst, const appengine::AppRelease& release,
                      const std::string& staged) const override {
    return parts_.upgrade(ctx, inst, release, staged);
  }

 private:
  // Set once by the constructor and only read by the const overrides, so a recipe's answers do not
  // change during its lifetime.
  recipeParts parts_;
};

}  // namespace kelvra::recipes
