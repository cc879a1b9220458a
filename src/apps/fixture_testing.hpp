// Test-only: a recipe on the generic store that finds its application by a
// marker file, for the engine's tests and benchmarks (no real application
// is involved). The marker is "<dir>/.kelvra-fixture-<slug>" holding the
// installed version; its card is the version it reads, or the error set in
// `cardError`, measured after `toolHook` (a site's own tool) has run. Its
// description is whatever the test gives it, and a test may hand it a
// listing of its own (the WordPress stand-in below).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appengine/stage.hpp"
#include "apps/merge.hpp"
#include "apps/register.hpp"
#include "apps/recipe.hpp"
#include "apps/store.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "opreg/validator.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "wp/registry.hpp"

namespace kelvra::apps::testing {

inline std::string FixtureMarker(std::string_view slug) { return ".kelvra-fixture-" + std::string(slug); }

// Places the fixture application of `slug` into the (unrooted) directory.
inline void PlaceFixtureApp(const std::string& dir, std::string_view slug, std::string_view version) {
  (void)base::MkdirAll(paths::At(dir), 0755);
  (void)base::WriteFileAtomic(paths::At(dir + "/" + FixtureMarker(slug)), std::string(version) + "\n", 0644,
                              {.sync = false});
}

using InstancesFn = std::function<base::Result<std::vector<AppRecord>>(std::string_view account)>;

class FixtureRecipe : public genericStore {
 public:
  explicit FixtureRecipe(AppRecipeMeta m, InstancesFn instances = nullptr)
      : genericStore(m.Slug, m.Name, detector(m.Slug)), meta_(Complete(std::move(m))), instances_(std::move(instances)) {}

  // The fields a description must have, where the test left them empty.
  static AppRecipeMeta Complete(AppRecipeMeta m) {
    if (m.Name.empty()) m.Name = m.Slug;
    if (m.InstallDepth.empty()) m.InstallDepth = "full";
    if (m.Upgrade.empty()) m.Upgrade = "platform";
    if (m.CardDepth.empty()) m.CardDepth = "full";
    return m;
  }

  base::Result<std::vector<AppRecord>> instances(std::string_view account) const override {
    if (instances_) return instances_(account);
    return genericStore::instances(account);
  }
  base::Result<AppCard> card(opreg::Ctx&, const AppRecord& rec) const override {
    if (toolHook) toolHook();
    if (!cardError.empty()) return base::Fail(base::New(cardError));
    auto dom = state::LoadDomain(rec.Domain);
    if (!dom) return base::Fail(dom.error());
    auto [version, found] = detect(appDirFor(*dom, rec.Path));
    AppCard c{.CheckedAt = base::Time::Now().UTC(), .Depth = meta_.CardDepth, .Version = version, .SSL = dom->SSL};
    if (!found) c.Errors.push_back("the application is not there any more");
    return c;
  }
  std::vector<AppCheck> checks(opreg::Ctx&, appInstance&) const override { return {}; }
  std::vector<std::string> domMarkers() const override { return {}; }
  std::string entryPoint() const override { return "index.php"; }
  base::Result<appInstallOutcome> install(opreg::Ctx&, const AppInstallRequest&) const override {
    return appInstallOutcome{};
  }
  AppRecipeMeta meta() const override { return meta_; }
  std::vector<std::string> probes(opreg::Ctx&, appInstance&) const override { return {}; }
  AppSnapshotSpec snapshotSpec(const AppRecord&) const override { return spec; }
  base::Error upgrade(opreg::Ctx&, appInstance&, const appengine::AppRelease&, const std::string&) const override {
    return base::New("the fixture recipe does not upgrade");
  }

  std::string cardError;
  // Called where the application's own tools run: as the card is measured,
  // and by the installing fixture's installer.
  std::function<void()> toolHook;
  AppSnapshotSpec spec{.Paths = {"."}};

 private:
  static AppDetectFn detector(std::string slug) {
    return [marker = FixtureMarker(slug)](const std::string& dir) -> std::pair<std::string, bool> {
      auto text = base::ReadFile(paths::At(dir + "/" + marker));
      if (!text) return {"", false};
      return {std::string(base::ascii::TrimSpace(*text)), true};
    };
  }
  AppRecipeMeta meta_;
  InstancesFn instances_;
};

// The fixture whose install remembers what it was handed and can be made
// to fail with a message.
class InstallingFixture : public FixtureRecipe {
 public:
  using FixtureRecipe::FixtureRecipe;
  base::Result<appInstallOutcome> install(opreg::Ctx&, const AppInstallRequest& req) const override {
    if (toolHook) toolHook();
    seen = req;
    if (!failWith.empty()) return base::Fail(base::New(failWith));
    return appInstallOutcome{.AdminURL = req.URL + "/adm/", .Warnings = {"the recipe's own warning"}};
  }
  mutable AppInstallRequest seen;
  std::string failWith;
};

// The fixture that upgrades: the staged release merged over the
// installation. Its failure, own checks, probes, page markers and entry
// point are the test's to set.
class UpgradingFixture : public FixtureRecipe {
 public:
  using FixtureRecipe::FixtureRecipe;
  base::Error upgrade(opreg::Ctx&, appInstance& inst, const appengine::AppRelease&,
                      const std::string& staged) const override {
    upgrades++;
    if (!upgradeError.empty()) return base::New(upgradeError);
    return appCopyOver(staged, paths::At(inst.dir), {}, false);
  }
  std::vector<AppCheck> checks(opreg::Ctx&, appInstance&) const override { return ownChecks; }
  std::vector<std::string> probes(opreg::Ctx&, appInstance&) const override { return ownProbes; }
  std::vector<std::string> domMarkers() const override { return markers; }
  std::string entryPoint() const override { return entry; }

  std::string upgradeError;
  std::vector<AppCheck> ownChecks;
  std::vector<std::string> ownProbes, markers;
  std::string entry = "index.php";
  mutable int upgrades = 0;
};

// A recipe that keeps its installations' policies itself, as WordPress does:
// no record store; every call of the contract goes to the fixture it wraps.
class OwnPolicyFixture : public appRecipe {
 public:
  explicit OwnPolicyFixture(std::shared_ptr<const FixtureRecipe> inner) : inner_(std::move(inner)) {}
  base::Result<appAttached> attach(opreg::Ctx& ctx, const state::Domain& site, std::string_view path,
                                   std::string_view label, std::string_view source) const override {
    return inner_->attach(ctx, site, path, label, source);
  }
  base::Result<AppCard> card(opreg::Ctx& ctx, const AppRecord& rec) const override { return inner_->card(ctx, rec); }
  std::vector<AppCheck> checks(opreg::Ctx& ctx, appInstance& inst) const override { return inner_->checks(ctx, inst); }
  base::Result<bool> detach(opreg::Ctx& ctx, std::string_view id) const override { return inner_->detach(ctx, id); }
  std::pair<std::string, bool> detect(const std::string& dir) const override { return inner_->detect(dir); }
  std::vector<std::string> domMarkers() const override { return inner_->domMarkers(); }
  std::string entryPoint() const override { return inner_->entryPoint(); }
  base::Result<appInstallOutcome> install(opreg::Ctx& ctx, const AppInstallRequest& req) const override {
    return inner_->install(ctx, req);
  }
  base::Result<std::vector<AppRecord>> instances(std::string_view account) const override {
    return inner_->instances(account);
  }
  AppRecipeMeta meta() const override { return inner_->meta(); }
  std::vector<std::string> probes(opreg::Ctx& ctx, appInstance& inst) const override { return inner_->probes(ctx, inst); }
  AppSnapshotSpec snapshotSpec(const AppRecord& rec) const override { return inner_->snapshotSpec(rec); }
  base::Error upgrade(opreg::Ctx& ctx, appInstance& inst, const appengine::AppRelease& release,
                      const std::string& staged) const override {
    return inner_->upgrade(ctx, inst, release, staged);
  }

 private:
  std::shared_ptr<const FixtureRecipe> inner_;
};

// The fixture with a maintenance switch kept in memory per installation id:
// it records each call, and a test can make a read fail (`readError` on
// every read, `readBackError` on reads after a switch), the switch fail, or
// the switch leave the state as it was (`stuck`).
class SwitchFixture : public FixtureRecipe, public appMaintainer {
 public:
  using FixtureRecipe::FixtureRecipe;
  struct Call {
    std::string Instance;
    bool On = false;
    appMaintenanceNote Note;
  };
  base::Result<bool> readMaintenance(opreg::Ctx&, appInstance& inst) const override {
    const std::string& err = calls.empty() ? readError : readBackError.empty() ? readError : readBackError;
    if (!err.empty()) return base::Fail(base::New(err));
    return on[inst.rec->ID];
  }
  base::Error setMaintenance(opreg::Ctx&, appInstance& inst, bool wanted, const appMaintenanceNote& note) const override {
    calls.push_back({inst.rec->ID, wanted, note});
    if (!setError.empty()) return base::New(setError);
    if (!stuck) on[inst.rec->ID] = wanted;
    return nullptr;
  }

  std::string readError, readBackError, setError;
  bool stuck = false;
  mutable std::map<std::string, bool> on;
  mutable std::vector<Call> calls;
};

// The node record (nginx, with these roles), the account and its website on
// a PHP series: what an install needs to find. Returns the website.
inline base::Result<state::Domain> SaveInstallSite(const std::string& account, const std::string& domain, const std::string& php,
                                     std::vector<std::string> roles) {
  state::NodeState node;
  node.Hostname = "node1.host.test";
  node.Webserver = "nginx";
  node.Roles = std::move(roles);
  if (auto r = node.Save(); !r) return base::Fail(r.error());
  state::Account acc;
  acc.Username = account;
  if (auto r = acc.Save(); !r) return base::Fail(r.error());
  state::Domain d;
  d.Name = domain;
  d.Account = account;
  d.PHP = php;
  if (auto r = d.Save(); !r) return base::Fail(r.error());
  return d;
}

// Staging without a mirror: each release unpacks as the fixture application
// of `slugOf(release)` on the release's version, under the apps' stage
// directory. TearDown hands appSetMirrorOverrideForTesting({}) back.
inline void StageFixtureReleases(std::function<std::string(const appengine::AppRelease&)> slugOf) {
  appengine::appSetMirrorOverrideForTesting({.StageRelease = [slugOf = std::move(slugOf)](
                                                                 opreg::Ctx&, const appengine::AppRelease& r,
                                                                 std::string_view) -> base::Result<appengine::appStagedRelease> {
    const std::string root = "/var/lib/kelvra/apps/stage/stage-" + r.Version;
    PlaceFixtureApp(root + "/tree", slugOf(r), r.Version);
    return appengine::appStagedRelease::ForTesting(paths::At(root + "/tree"), r, paths::At(root));
  }});
}

// "code/field: message" of a failure, else the error's text.
inline std::string FailureText(const base::Error& err) {
  auto* f = base::As<opreg::Failure>(err);
  return f ? f->Code + "/" + f->Field + ": " + f->Message : err.Message();
}

// The validators and the app.* operations in the process's registry, once
// for every test of the executable that calls through it (the recipes are
// the test's to register afterwards).
inline void RegisterAppOpsOnce() {
  static bool registered = false;
  if (registered) return;
  opreg::registerValidators();
  registerApps(nullptr);
  registered = true;
}

// Empties the recipe registry and registers these recipes.
inline void UseRecipes(const std::vector<std::shared_ptr<const appRecipe>>& recipes) {
  resetAppRecipes();
  for (const auto& r : recipes) registerAppRecipe(r);
}

inline std::shared_ptr<FixtureRecipe> Fixture(AppRecipeMeta m, InstancesFn instances = nullptr) {
  return std::make_shared<FixtureRecipe>(std::move(m), std::move(instances));
}

// The WordPress site registry's sites as installations of "wordpress" (of
// one account; empty: all): a stand-in for the WordPress recipe's listing.
inline base::Result<std::vector<AppRecord>> WPRegistryInstances(std::string_view account) {
  auto reg = wp::LoadWPRegistry();
  if (!reg) return base::Fail(reg.error());
  std::vector<AppRecord> out;
  for (wp::WPRecord* r : reg->List(account))
    out.push_back({.ID = "wordpress:" + r->ID, .App = "wordpress", .Domain = r->Domain, .Account = r->Account,
                   .Path = r->Path, .URL = r->URL});
  return out;
}

}  // namespace kelvra::apps::testing
