// Whether a site still works after its update, and putting it back when it
// does not: the baseline probe taken before anything changes, the seven
// checks after the update (boot, eval, http, php-error-log, db-check,
// checksums, dom), and the rollback, from the restore point when there is
// one, else by reinstalling the previous plugin and theme versions. Nothing
// here fails: problems become check statuses and rollback text.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "appengine/checks.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "wp/runner.hpp"
#include "wpupdate/snapshot.hpp"

namespace kelvra::wpupdate {

// What a full WordPress boot echoes in the "eval" check.
inline constexpr std::string_view kWPBootMarker = "kelvra-boot-ok";

// How the checks reach a site: WP-CLI as its account, and one HTTP fetch.
struct WPSiteIO {
  std::function<base::Result<std::string>(const std::vector<std::string>& args)> wp;
  std::function<appengine::appProbeResult(const std::string& url)> fetch;
};
// The opened site's runner and appFetch.
WPSiteIO wpSiteIO(const opreg::Ctx& ctx, wp::wpSite& site);

// The baseline: the site's address with "/", "/wp-login.php" and
// "/wp-sitemap.xml", and its newest published post when it has one.
std::vector<appengine::appProbeResult> wpProbeSite(const opreg::Ctx& ctx, wp::wpSite& site);
std::vector<appengine::appProbeResult> wpProbeSiteWith(const opreg::Ctx& ctx, const WPSiteIO& io,
                                                       std::string_view url);

// The seven checks, always in the same order.
std::vector<WPCheck> wpRunChecks(const opreg::Ctx& ctx, wp::wpSite& site,
                                 const std::vector<appengine::appProbeResult>& baseline,
                                 const appengine::appLogMark& phpLog, const appengine::appLogMark& webLog,
                                 const std::vector<WPRunTarget>& targets, bool coreVerified);
std::vector<WPCheck> wpRunChecksWith(const opreg::Ctx& ctx, const WPSiteIO& io,
                                     const std::vector<appengine::appProbeResult>& baseline,
                                     const appengine::appLogMark& phpLog, const appengine::appLogMark& webLog,
                                     const std::vector<WPRunTarget>& targets, bool coreVerified);

// Whether a rollback restores the database too: "never" no, "always" yes,
// otherwise when a target is core or the reasons name "db-check" or "boot".
bool wpRollbackRestoresDatabase(const std::vector<WPRunTarget>& targets, const std::vector<std::string>& reasons,
                                std::string_view choice);
// Puts the site back; the text for the run's rollback_detail.
std::string wpRollback(const opreg::Ctx& ctx, wp::wpSite& site, const WPRun& run, const WPSnapshot* snap,
                       const std::vector<std::string>& reasons, std::string_view choice);
// Reinstalls the previous version of every changed plugin and theme (core
// never: only a restore point brings it back).
std::string wpRollbackByVersion(const opreg::Ctx& ctx, wp::wpSite& site, const WPRun& run);
std::string wpRollbackByVersionWith(const opreg::Ctx& ctx, const WPSiteIO& io, const WPRun& run);

}  // namespace kelvra::wpupdate
