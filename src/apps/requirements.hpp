// What an application needs from a website, measured against what the site
// has: its PHP series within the recipe's range, a place the recipe accepts,
// every extension the recipe names loaded by the site's PHP, and room in the
// account's file quota for the release. app.requirements shows the report;
// the installer refuses an install that cannot work with the same reasons.
// Measuring only reads.
//
// The module lists of the node's PHP builds are cached for the whole
// process: one table keyed by series, guarded by one mutex that is held
// across the PHP run, so concurrent measurements share one run per series.
// An entry is good for 30 seconds.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apps/recipe.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "files/support.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"

namespace kelvra::apps {

inline constexpr base::Duration kAppModuleListAge(30 * base::Duration::Second);
inline constexpr base::Duration kAppModuleListLimit(20 * base::Duration::Second);

struct AppRequirement {
  std::string Kind;  // "php-series", "placement", "php-extension" or "file-count"
  std::string Name;
  bool Met = false;
  std::string Detail;
  std::string Fix;
};
KV_RECORD(AppRequirement, KV_FIELD(Kind, R"(json:"kind")"), KV_FIELD(Name, R"(json:"name")"),
          KV_FIELD(Met, R"(json:"met")"), KV_FIELD(Detail, R"(json:"detail")"), KV_FIELD(Fix, R"(json:"fix,omitempty")"));

struct AppRequirementReport {
  std::string App, Name, Domain, Path, PHP;
  bool Installable = false;
  std::vector<AppRequirement> Requirements;
  std::vector<std::string> Blockers;
  std::string InstallDepth;
  base::Time CheckedAt;
  std::string Text() const;
};
KV_RECORD(AppRequirementReport, KV_FIELD(App, R"(json:"app")"), KV_FIELD(Name, R"(json:"name")"),
          KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Path, R"(json:"path,omitempty")"),
          KV_FIELD(PHP, R"(json:"php")"), KV_FIELD(Installable, R"(json:"installable")"),
          KV_FIELD(Requirements, R"(json:"requirements")"), KV_FIELD(Blockers, R"(json:"blockers,omitempty")"),
          KV_FIELD(InstallDepth, R"(json:"install_depth")"), KV_FIELD(CheckedAt, R"(json:"checked_at")"));

struct AppRequirementsParams {
  std::string App, Domain, Path, Version;
};
KV_RECORD(AppRequirementsParams, KV_FIELD(App, R"~(json:"app" arg:"1" doc:"Application slug, e.g. nextcloud")~"),
          KV_FIELD(Domain, R"~(json:"domain" arg:"2" validate:"domain" doc:"The website it would be installed on")~"),
          KV_FIELD(Path, R"~(json:"path" cli:"path" doc:"Subdirectory below the document root")~"),
          KV_FIELD(Version, R"~(json:"version" cli:"version" doc:"Ask about this release instead of the newest")~"));

// A series' display form (83 as 8.3) and its number (0: unreadable).
std::string appSeriesDot(std::string_view series);
int appSeriesNumber(std::string_view series);

// The report for installing the recipe's application (the version asked
// for, empty for the newest) into the subdirectory (already checked) of the
// website; it never fails.
AppRequirementReport appMeasureRequirements(const appRecipe& recipe, const state::Domain& site, std::string_view path,
                                            std::string_view version);
// requirements_not_met on "app" unless the report is installable.
base::Error appRequireInstallable(const appRecipe& recipe, const state::Domain& site, std::string_view path,
                                  std::string_view version);

AppRequirement appCheckPHPSeries(const state::Domain& site, const AppRecipeMeta& meta);
AppRequirement appCheckExtension(std::string_view ext, const state::Domain& site, const std::set<std::string>& modules,
                                 const std::set<std::string>& siteOwn);
AppRequirement appCheckFileCount(const state::Domain& site, std::string_view version, const AppRecipeMeta& meta);
AppRequirement appFileCountRequirement(std::string_view name, std::string_view version, int64_t files,
                                       const std::optional<files::FileQuota>& quota, std::string_view user);

// The lower-case modules the series' command-line PHP lists with "-m".
base::Result<std::set<std::string>> appPHPModules(std::string_view series);
// Test-only: forgets every cached module list.
void appForgetPHPModulesForTesting();
// The website's own switched-on extensions, trimmed and lowered.
std::set<std::string> appSiteExtensions(const state::Domain* site);
// The node's series within the bounds (either may be empty), display form,
// newest first.
std::vector<std::string> appUsableSeries(std::string_view min, std::string_view max);
// The node's series in display form, ascending, joined by ", ".
std::string appInstalledSeries();

base::Result<AppRequirementReport> appRequirementsOp(opreg::Ctx& ctx, const AppRequirementsParams& p);

}  // namespace kelvra::apps
