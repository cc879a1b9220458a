// What the software on each website asks of PHP, against what the site's
// interpreter really loads: php.requires, and the advisor's row of it.
//
// The installations come from the application recipes; a few WordPress
// plugins are recognised by their marker files. A site's modules are read by
// running its series' command-line binary with the site's own ini scan
// directory ("php -m"); the bare listing ("php -n -m") tells what a build
// has compiled in. Nothing is stored: each call measures afresh, through a
// cache that lives for that call only. Reads only, without the write lock.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "advisor/check.hpp"
#include "apps/recipe.hpp"
#include "base/error.hpp"
#include "base/list_record.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"
#include "state/php.hpp"
#include "state/php_policy.hpp"
#include "sys/run.hpp"

namespace kelvra::state {
struct NodeState;
}

namespace kelvra::php {

struct PHPRequiresParams {
  std::string Domain;
  std::string Account;
};
KV_RECORD(PHPRequiresParams,
          KV_FIELD(Domain, R"(json:"domain" arg:"1" default:"" doc:"One website; omit for every website on this node")"),
          KV_FIELD(Account, R"(json:"account" cli:"account" default:"" doc:"Only the websites of this account")"));

struct PHPSiteNeed {
  std::string Extension;
  std::vector<std::string> Wanted;
  bool Met = false;
  std::string Detail;
  std::string Action;  // "enable", "series" or "administrator"
  std::string Fix;
  std::string Source;
};
KV_RECORD(PHPSiteNeed, KV_FIELD(Extension, R"(json:"extension")"), KV_FIELD(Wanted, R"(json:"wanted")"),
          KV_FIELD(Met, R"(json:"met")"), KV_FIELD(Detail, R"(json:"detail")"),
          KV_FIELD(Action, R"(json:"action,omitempty")"), KV_FIELD(Fix, R"(json:"fix,omitempty")"),
          KV_FIELD(Source, R"(json:"source,omitempty")"));

struct PHPSiteRequirements {
  std::string Domain;
  std::string Account;
  std::string PHP;
  std::vector<std::string> Found;
  std::vector<PHPSiteNeed> Needs;
  int Unmet = 0;
  std::string Note;
};
KV_RECORD(PHPSiteRequirements, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(PHP, R"(json:"php")"), KV_FIELD(Found, R"(json:"found,omitempty")"),
          KV_FIELD(Needs, R"(json:"needs,omitempty")"), KV_FIELD(Unmet, R"(json:"unmet")"),
          KV_FIELD(Note, R"(json:"note,omitempty")"));

struct PHPRequirementsView {
  std::vector<PHPSiteRequirements> Sites;
  base::Time CheckedAt;
  std::string Text() const;
};
KV_RECORD(PHPRequirementsView, KV_FIELD(Sites, R"(json:"sites")"), KV_FIELD(CheckedAt, R"(json:"checked_at")"));

// A component recognised inside an installation by its marker files.
struct PHPComponent {
  std::string Name;
  std::string Recipe;  // empty: inside every recipe's installations
  std::vector<std::string> Markers;
  std::vector<std::string> Extensions;
  std::string Source;
};
const std::vector<PHPComponent>& phpComponents();

// Lower-case module names as a module listing prints them.
using PHPModuleSet = std::set<std::string>;
// The modules measured within one call, by binary NUL scan directory (or
// binary NUL "<bare>"). Failed runs are not kept.
using PHPModuleCache = std::map<std::string, PHPModuleSet>;

// Every PHP run: the binary, its arguments and the environment entries
// added to the program's own; standard output or the run's error. Tests put
// a counting runner here.
using PHPRunner = std::function<base::Result<std::string>(const std::string& binary, const sys::Args& args,
                                                          const std::vector<std::string>& env)>;
PHPRunner& phpRunner();

PHPModuleSet phpModuleSet(std::string_view output);
// The command-line binary of a build: "php" beside an lsphp binary when
// there is one, else the build's own binary.
std::string phpReadableBinary(const state::PHPVersion& build);
// The PHP_INI_SCAN_DIR a site's interpreter runs with.
std::string phpSiteScanDir(const state::Domain& site, const state::PHPVersion& build);
base::Result<PHPModuleSet> phpPoolModules(const state::Domain& site, const state::PHPVersion& build);
base::Result<PHPModuleSet> phpPoolModulesCached(PHPModuleCache& cache, const state::Domain& site,
                                                const state::PHPVersion& build);
// What the build loads without any ini file; `cache` may be null.
base::Result<PHPModuleSet> phpBareModules(PHPModuleCache* cache, const state::PHPVersion& build);

// One of the component's marker files under the installation's directory is
// a regular file (links followed).
bool phpComponentPresent(const std::string& dir, const PHPComponent& component);
// The highest other installed series that offers the extension, or "".
std::string phpSeriesWith(std::string_view ext, std::string_view siteSeries,
                          const std::map<std::string, state::PHPVersion>& installed, PHPModuleCache& cache,
                          const state::PHPPolicy& policy);
// One site's entry; nothing when the site is left out of a listing.
std::optional<PHPSiteRequirements> phpSiteRequirements(const state::Domain& site,
                                                       const std::vector<apps::AppRecord>& installations,
                                                       const state::PHPPolicy& policy,
                                                       const std::map<std::string, state::PHPVersion>& installed,
                                                       PHPModuleCache& cache, bool single);

base::Result<PHPRequirementsView> phpRequires(opreg::Ctx& ctx, const PHPRequiresParams& p);
// The advisor's row over every website.
advisor::NodeCheck checkPHPRequirements();

// Whether the list holds the name, compared ASCII-case-insensitively (the way
// PHP names its extensions).
bool phpInFold(const std::vector<std::string>& list, std::string_view name);
// The PHP builds the node's web server runs: "lsphp" under LiteSpeed, else "fpm".
std::string phpSAPIOf(const state::NodeState& node);

void registerPHPRequires();

}  // namespace kelvra::php
