// The registry-backed store every recipe but WordPress builds on: a recipe
// derives from genericStore, which keeps its installations in the
// application registry (instances, attach, detach) and offers the database
// recorder and the record store; the recipe provides the rest of the
// contract. Every change goes through appRegistryUpdate.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "apps/recipe.hpp"

namespace kelvra::apps {

// The detection function of a recipe: the version in a directory, and
// whether the application is installed there.
using AppDetectFn = std::function<std::pair<std::string, bool>(const std::string& dir)>;

class genericStore : public appRecipe, public appDBRecorder, public appRecordStore {
 public:
  genericStore(std::string slug, std::string name, AppDetectFn detect)
      : slug_(std::move(slug)), name_(std::move(name)), detect_(std::move(detect)) {}

  base::Result<std::vector<AppRecord>> instances(std::string_view account) const override;
  base::Result<appAttached> attach(opreg::Ctx& ctx, const state::Domain& site, std::string_view path,
                                   std::string_view label, std::string_view source) const override;
  base::Result<bool> detach(opreg::Ctx& ctx, std::string_view id) const override;
  std::pair<std::string, bool> detect(const std::string& dir) const override { return detect_(dir); }

  base::Error recordDatabase(AppRecord& rec, std::string_view database, std::string_view login) const override;
  base::Error saveCard(AppRecord& rec, const AppCard& card) const override;
  base::Error updatePolicy(AppRecord& rec, const std::function<void(AppPolicy&)>& change) const override;

  const std::string& slug() const { return slug_; }
  const std::string& name() const { return name_; }

 private:
  std::string slug_, name_;
  AppDetectFn detect_;
};

}  // namespace kelvra::apps
