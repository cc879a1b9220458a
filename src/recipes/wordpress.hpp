// The WordPress recipe: every managed WordPress site as an installation of
// "wordpress" for the application engine, without a second registry. The
// sites stay in the WordPress site registry; each call translates them into
// application records afresh, and attach and detach write only that
// registry. Updates go to the WordPress safe-update pipeline, the card is
// the WordPress card, maintenance is the WordPress switch and the
// auto-update policy stays in the site record, where wp.policy sets it.
//
// Installation: `install` writes wp-config.php and runs WordPress's own
// installer through WP-CLI, `postAttach` adds the theme, plugins, object
// cache and the critical hardening, and wpInstallVia runs the application
// installer for wp.install (wordpress_install.cpp).
//
// The recipe holds no state and no lock of its own: every registry change is
// one locked load, change and save (wpRegistryUpdate).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/install.hpp"
#include "apps/recipe.hpp"
#include "apps/records.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "wp/ops.hpp"
#include "wp/registry.hpp"
#include "wp/runner.hpp"
#include "wpupdate/safeupdate.hpp"
#include "wpupdate/snapshot.hpp"

namespace kelvra::recipes {

class wordPressRecipe : public apps::appRecipe,
                        public apps::appMaintainer,
                        public apps::appPolicyOwner,
                        public apps::appPostAttacher,
                        public apps::appSafeUpgrader {
 public:
  base::Result<apps::appAttached> attach(opreg::Ctx& ctx, const state::Domain& site, std::string_view path,
                                         std::string_view label, std::string_view source) const override;
  base::Result<apps::AppCard> card(opreg::Ctx& ctx, const apps::AppRecord& rec) const override;
  std::vector<apps::AppCheck> checks(opreg::Ctx& ctx, apps::appInstance& inst) const override;
  base::Result<bool> detach(opreg::Ctx& ctx, std::string_view id) const override;
  std::pair<std::string, bool> detect(const std::string& dir) const override;
  std::vector<std::string> domMarkers() const override;
  std::string entryPoint() const override;
  base::Result<apps::appInstallOutcome> install(opreg::Ctx& ctx, const apps::AppInstallRequest& req) const override;
  base::Result<std::vector<apps::AppRecord>> instances(std::string_view account) const override;
  apps::AppRecipeMeta meta() const override;
  std::vector<std::string> probes(opreg::Ctx& ctx, apps::appInstance& inst) const override;
  apps::AppSnapshotSpec snapshotSpec(const apps::AppRecord& rec) const override;
  base::Error upgrade(opreg::Ctx& ctx, apps::appInstance& inst, const appengine::AppRelease& release,
                      const std::string& staged) const override;

  base::Result<bool> readMaintenance(opreg::Ctx& ctx, apps::appInstance& inst) const override;
  base::Error setMaintenance(opreg::Ctx& ctx, apps::appInstance& inst, bool on,
                             const apps::appMaintenanceNote& note) const override;
  std::string unattendedWork(const apps::AppRecord& rec) const override;
  apps::appPostAttachOutcome postAttach(opreg::Ctx& ctx, const apps::AppInstallRequest& req,
                                        const apps::AppRecord& rec) const override;
  apps::appUpgradeOutcome safeUpgrade(opreg::Ctx& ctx, apps::appInstance& inst,
                                      const apps::appChangeOptions& opts) const override;
};

// ---- translations ----

// The application policy of a site's effective policy: "all" when any of
// its verbs (core, plugins, themes, then each per-plugin one) is "all",
// else "security" when any is "security" or "minor", else "none".
apps::AppPolicy wpPolicyToApp(const wp::WPRecord& rec);
// The application card of a site card.
apps::AppCard wpCardToApp(const wp::WPCard& card);
// The site record as a new application record of "wordpress".
apps::AppRecord wpToAppRecord(const wp::WPRecord& rec);
// The run of the safe-update pipeline as the engine's run of the
// installation `instance`; none without a run.
std::optional<apps::AppRun> appRunFromWP(std::string_view instance, const std::optional<wpupdate::WPRun>& run);

// The site behind an application record, in the registry just loaded;
// not_found on "app" when the registry no longer has it.
struct WPFound {
  wp::WPRegistry reg;
  wp::WPRecord* site = nullptr;  // into reg
};
base::Result<WPFound> wpRecordFor(const apps::AppRecord& rec);

// ---- the update, over an opened site ----

// The pipeline's request for the engine's change options; the drill is
// refused (not_supported on "drill") before anything runs.
base::Result<wpupdate::wpSafeRequest> wpUpgradeRequest(const apps::appChangeOptions& opts);

using WPPipeline =
    std::function<wpupdate::WPRunOutcome(const opreg::Ctx&, wp::wpSite&, const wpupdate::wpSafeRequest&)>;
// safeUpgrade's work once the site is open: the request, the pipeline
// (wpRunSafeUpdate when `pipeline` is empty), the run translated and, when
// the pipeline did not fail, saved as the engine's run.
apps::appUpgradeOutcome wpUpgradeOpened(const opreg::Ctx& ctx, const apps::appInstance& inst, wp::wpSite& site,
                                        const apps::appChangeOptions& opts, const WPPipeline& pipeline = nullptr);

// ---- installation (wordpress_install.cpp) ----

// One WP-CLI command (the arguments after "wp"): its trimmed output.
using WPCall = std::function<base::Result<std::string>(const std::vector<std::string>&)>;

// install's steps once WP-CLI is there: the secrets table handed to
// `secrets` (written into the runner's wp-cli.yml, never on a command
// line), config create, core install, the placeholder page dropped, the
// permalinks and the version read back.
base::Result<apps::appInstallOutcome> wpInstallSteps(const opreg::Ctx& ctx, const apps::AppInstallRequest& req,
                                                     const std::function<base::Error(const wp::WPSecrets&)>& secrets,
                                                     const WPCall& wp);

struct WPExtras {
  std::string Theme;                  // installed, or empty
  std::vector<std::string> Plugins;   // installed, in order
  std::vector<std::string> Warnings;  // theme, then plugins, then object cache
};
// The node's WordPress defaults as the extras read them.
struct WPExtraDefaults {
  std::string ObjectCache;
  std::vector<std::string> Plugins;
  // Whose object cache it is: the account (its store user and login file)
  // and the site's address without the scheme, which keys its cache apart
  // from the account's other sites.
  std::string Account, Site;
};
// The theme (only a slug), the plugins of the comma list or else the
// defaults, and the Redis object cache when "redis-cache" was installed
// here and the defaults ask for it, through `wp`: the site's keys under
// "<account>:<site>:", logged in as the account with the secret its login
// file holds (read by wp-config.php, so no secret is on a command line).
WPExtras wpExtrasWith(const opreg::Ctx& ctx, std::string_view theme, std::string_view plugins,
                      const WPExtraDefaults& defaults, const WPCall& wp);
// The same with a runner of its own as the request's account, and the
// node's defaults; never fails (a runner that cannot be made is the one
// warning).
WPExtras wpPostInstallExtras(const opreg::Ctx& ctx, std::string_view theme, std::string_view plugins,
                             const apps::AppInstallRequest& req);

// wp.install: the application installer run for "wordpress" with the
// theme and plugins as its extras, its result as WordPress's.
base::Result<wp::WPInstallResult> wpInstallVia(opreg::Ctx& ctx, const wp::WPInstallParams& p);
// The installer's result as wp.install's.
wp::WPInstallResult wpInstallResultOf(const apps::AppInstallResult& r);

}  // namespace kelvra::recipes
