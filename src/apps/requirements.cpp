/*
 * Builds a report of pass-or-fail requirements for putting one application on one website, and
 * turns a failing report into a refusal. The measuring function runs the PHP series, placement,
 * extension and file count checks in that order, and each check returns a finished record with its
 * own wording. One unmet record makes the report not installable and adds its text to the
 * blockers. The operation and the installer's gate both go through this same measurement, so they
 * give the same reasons. The only state kept between calls is the table of PHP module lists.
 */
#include "apps/requirements.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "appengine/stage.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "state/php.hpp"
#include "sys/process.hpp"
#include "textfmt/text.hpp"
#include "wp/site.hpp"

namespace kelvra::apps {

namespace {

// One series' parsed modules. The time is from the steady clock, so a change of the wall clock
// neither prolongs nor shortens an entry's life.
struct appModuleList {
  std::set<std::string> mods;
  std::chrono::steady_clock::time_point read;
};
// Guards moduleLists, and is held across the PHP run that fills an entry.
std::mutex moduleMu;
// Callers must hold moduleMu for as long as they use the returned reference. The map is allocated
// once and never destroyed, so a thread still measuring while the process exits does not meet a
// dead table.
std::map<std::string, appModuleList>& moduleLists() {
  static auto* lists = new std::map<std::string, appModuleList>;
  return *lists;
}

// The website as messages name it: shop.test at the document root, shop.test/forum for the
// subdirectory forum.
std::string siteName(const state::Domain& site, std::string_view path) {
  return path.empty() ? site.Name : site.Name + "/" + std::string(path);
}

std::string rangeName(const AppRecipeMeta& m) {
  if (!m.MinPHP.empty() && !m.MaxPHP.empty()) return appSeriesDot(m.MinPHP) + " \u2013 " + appSeriesDot(m.MaxPHP);
  if (!m.MinPHP.empty()) return appSeriesDot(m.MinPHP) + " or newer";
  if (!m.MaxPHP.empty()) return appSeriesDot(m.MaxPHP) + " or older";
  return "any";
}

// The node's series by number, ascending.
std::vector<std::string> nodeSeriesByNumber() {
  std::vector<std::string> s = appNodeSeries();
  // Compared as numbers because text order would put 100 before 84. A name that is not a number
  // counts as 0 and sorts first.
  std::stable_sort(s.begin(), s.end(),
                   [](const std::string& a, const std::string& b) { return appSeriesNumber(a) < appSeriesNumber(b); });
  return s;
}

// One line for the blockers list: what is wrong, then the remedy after a dash when the check
// offers one.
std::string blocker(const AppRequirement& r) { return r.Fix.empty() ? r.Detail : r.Detail + " \u2014 " + r.Fix; }

}  // namespace

// Puts a dot after the first character, so 83 becomes 8.3. Text of one character or none comes
// back unchanged, which also keeps the second substr within range.
std::string appSeriesDot(std::string_view series) {
  if (series.size() <= 1) return std::string(series);
  return std::string(series.substr(0, 1)) + "." + std::string(series.substr(1));
}

// Accepts digits only, so "84" gives 84 while "" and "8.3" give 0. The limit of nine characters
// keeps the result at or below 999999999, which fits a 32-bit int, so the multiplication cannot
// overflow.
int appSeriesNumber(std::string_view series) {
  if (series.empty() || series.size() > 9) return 0;
  int n = 0;
  for (char c : series) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Walks the ascending list backwards, and appCheckPHPSeries relies on the first element being the
// newest. Both bounds are inclusive: with 83 and 84 installed, the range 81 to 84 yields 8.4, 8.3.
std::vector<std::string> appUsableSeries(std::string_view min, std::string_view max) {
  std::vector<std::string> out;
  const std::vector<std::string> all = nodeSeriesByNumber();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const int n = appSeriesNumber(*it);
    if (!min.empty() && n < appSeriesNumber(min)) continue;
    if (!max.empty() && n > appSeriesNumber(max)) continue;
    out.push_back(appSeriesDot(*it));
  }
  return out;
}

std::string appInstalledSeries() {
  std::vector<std::string> dots;
  for (const std::string& s : nodeSeriesByNumber()) dots.push_back(appSeriesDot(s));
  return dots.empty() ? "no PHP series at all" : textfmt::Join(dots, ", ");
}

// Starts from a met record and rewrites it on failure. The site's series is compared with the
// recipe's range alone; what the node has installed matters only for the remedy.
AppRequirement appCheckPHPSeries(const state::Domain& site, const AppRecipeMeta& m) {
  AppRequirement r{.Kind = "php-series", .Name = rangeName(m), .Met = true,
                   .Detail = "the site is served with PHP " + appSeriesDot(site.PHP)};
  const int own = appSeriesNumber(site.PHP);
  // Has to come before the range test: a recipe without bounds would otherwise accept a series
  // that cannot be read.
  if (own == 0) {
    r.Met = false;
    r.Detail = base::Sprintf("the site's PHP series (%q) is not a series this node can read", site.PHP);
    r.Fix = "set one with `kelvctl php set " + site.Name + " 84`";
    return r;
  }
  // A series equal to a bound is inside the range. For 81 to 84, a site on 74 is below, one on 85
  // is above, and 84 itself passes.
  const bool below = !m.MinPHP.empty() && own < appSeriesNumber(m.MinPHP);
  const bool above = !m.MaxPHP.empty() && appSeriesNumber(m.MaxPHP) < own;
  if (!below && !above) return r;
  r.Met = false;
  r.Detail = below ? base::Sprintf("%s needs PHP %s or newer and this site is served with %s", m.Name,
                                   appSeriesDot(m.MinPHP), appSeriesDot(site.PHP))
                   : base::Sprintf("%s runs on PHP %s at the newest and this site is served with %s", m.Name,
                                   appSeriesDot(m.MaxPHP), appSeriesDot(site.PHP));
  const std::vector<std::string> usable = appUsableSeries(m.MinPHP, m.MaxPHP);
  if (!usable.empty()) {
    // Works on a copy because the message shows both forms: the joined list keeps its dots (8.4,
    // 8.3) while the suggested command takes the series without one (84).
    std::string newest = usable.front();
    newest.erase(std::remove(newest.begin(), newest.end(), '.'), newest.end());
    r.Fix = base::Sprintf(
        "move the site to a series this node has and this application supports \u2014 %s (`kelvctl php set %s %s`, or "
        "the PHP version on the website's own page in the panel)",
        textfmt::Join(usable, ", "), site.Name, newest);
  } else {
    r.Fix = base::Sprintf(
        "no PHP series installed on this node is one %s supports; this node has %s. Either an administrator adds a "
        "supported series (`kelvctl php add \u2026`) or this application waits for a release that supports a newer one",
        m.Name, appInstalledSeries());
  }
  return r;
}

// Gives the keys appCheckExtension looks up, so they must be lowered the same way as there. A null
// site and blank entries add nothing, and duplicates collapse in the set.
std::set<std::string> appSiteExtensions(const state::Domain* site) {
  std::set<std::string> out;
  if (!site) return out;
  for (const std::string& e : site->PHPExtensions) {
    std::string v = base::ascii::ToLower(base::ascii::TrimSpace(e));
    if (!v.empty()) out.insert(std::move(v));
  }
  return out;
}

// Both sets must already be lower-case, since only the extension's name is lowered here. The
// record and the messages keep the recipe's own spelling.
AppRequirement appCheckExtension(std::string_view ext, const state::Domain& site, const std::set<std::string>& modules,
                                 const std::set<std::string>& siteOwn) {
  AppRequirement r{.Kind = "php-extension", .Name = std::string(ext), .Met = true,
                   .Detail = "PHP " + appSeriesDot(site.PHP) + " loads it"};
  const std::string lower = base::ascii::ToLower(ext);
  if (modules.contains(lower)) return r;
  // The module list comes from the series' command-line PHP, so an extension this website switched
  // on for itself may be absent from it. That is why the site's own set is asked before the
  // extension is called missing.
  if (siteOwn.contains(lower)) {
    r.Detail = "the site has it switched on, so its own pool loads it";
    return r;
  }
  r.Met = false;
  r.Detail = base::Sprintf("PHP %s on this node does not load %s", appSeriesDot(site.PHP), ext);
  r.Fix = base::Sprintf(
      "switch it on for this site with `kelvctl php ext enable %s %s` (Website \u2192 PHP \u2192 Extensions in the "
      "panel); if it is not on offer there, this node's PHP build does not ship it and an administrator has to add it",
      site.Name, ext);
  return r;
}

// A caller that waited on the lock does its lookup afterwards, so it finds the entry the previous
// holder stored. The result is a copy and stays valid when the entry is replaced. Failures return
// before anything is stored, so the next call tries again.
base::Result<std::set<std::string>> appPHPModules(std::string_view series) {
  std::lock_guard lock(moduleMu);
  const auto now = std::chrono::steady_clock::now();
  const std::string key(series);
  if (auto it = moduleLists().find(key); it != moduleLists().end() && now - it->second.read < kAppModuleListAge.Chrono())
    return it->second.mods;
  const std::string cli = state::PHPCLIFor(key);
  if (cli.empty())
    return base::Fail(base::Errorf("PHP %s has no command-line binary on this node", appSeriesDot(key)));
  sys::Command cmd{.program = paths::At(cli), .args = {"-m"}};
  cmd.out = sys::Stream::Capture;
  // Bounds how long the lock is held by a PHP that hangs: the run gets 20 seconds, and other
  // measurements needing a module list wait meanwhile.
  cmd.deadline = now + kAppModuleListLimit.Chrono();
  sys::Completed done = sys::Execute(cmd);
  // Tested ahead of the general error so that a run that hit the deadline is reported with its
  // limit.
  if (done.timed_out)
    return base::Fail(base::Errorf("%s -m did not finish within %s", cmd.program, kAppModuleListLimit.String()));
  if (done.err) return base::Fail(base::Errorf("%s -m: %w", cmd.program, done.err));
  std::set<std::string> mods;
  // Takes the output line by line through views into done.out, which outlives the loop. Blank
  // lines and section headings such as [PHP Modules] are skipped, and "  PDO  " is stored as pdo.
  // A last line without a newline is still read before the loop breaks.
  for (std::string_view rest = done.out; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = base::ascii::TrimSpace(rest.substr(0, nl));
    if (!line.empty() && line.front() != '[') mods.insert(base::ascii::ToLower(line));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // The clock is read again here, so the entry's 30 seconds start after the run and are not used
  // up by a slow one.
  moduleLists()[key] = {mods, std::chrono::steady_clock::now()};
  return mods;
}

void appForgetPHPModulesForTesting() {
  std::lock_guard lock(moduleMu);
  moduleLists().clear();
}

// Compares plain numbers and reads nothing, so callers and tests can hand in any quota. No quota,
// or a limit of zero or less, counts as unlimited and passes.
AppRequirement appFileCountRequirement(std::string_view name, std::string_view version, int64_t count,
                                       const std::optional<files::FileQuota>& quota, std::string_view user) {
  AppRequirement r{.Kind = "file-count", .Name = "files this account may still create", .Met = true};
  if (!quota || quota->InodeLimit <= 0) {
    r.Detail = base::Sprintf("%s %s carries %d files and directories, and this account has no file limit in force",
                             name, version, count);
    return r;
  }
  // Usage may exceed the limit, and clamping keeps the room shown from going negative.
  const int64_t room = std::max<int64_t>(0, quota->InodeLimit - quota->InodeUsed);
  // An exact fit passes. With 9000 of 10000 in use the room is 1000: a release of 1000 files is
  // accepted and one of 1001 is not. The limit then suggested is 1001 + 9000 = 10001, the smallest
  // that would hold the release.
  if (room < count) {
    r.Met = false;
    r.Detail = base::Sprintf(
        "%s %s unpacks %d files and directories and this account has room for %d more (%d of its %d file limit are in "
        "use)",
        name, version, count, room, quota->InodeUsed, quota->InodeLimit);
    r.Fix = base::Sprintf(
        "raise this account's file limit \u2014 `kelvctl account limits %s --inodes %d` (Account \u2192 Limits in the "
        "panel) \u2014 or remove files the account no longer needs",
        user, count + quota->InodeUsed);
    return r;
  }
  r.Detail = base::Sprintf("%s %s carries %d files and directories, and this account has %d of its %d left", name,
                           version, count, room, quota->InodeLimit);
  return r;
}

// Whatever prevents the comparison leaves the requirement met and says so in the detail, so an
// unknown count or an unreadable account does not block an install. Only a quota known to be too
// small does.
AppRequirement appCheckFileCount(const state::Domain& site, std::string_view version, const AppRecipeMeta& m) {
  AppRequirement r{.Kind = "file-count", .Name = "files this account may still create", .Met = true};
  auto release = appengine::appSelectRelease(m.Slug, version);
  // A release that could not be selected and one without a file count end in the same answer; the
  // selection error itself is not passed on.
  if (!release || release->Files <= 0) {
    r.Detail =
        "the mirror does not say how many files this release carries, so the account's file quota was not compared "
        "with it";
    return r;
  }
  auto acc = state::LoadAccount(site.Account);
  if (!acc) {
    r.Detail = base::Sprintf(
        "%s %s carries %d files and directories; this account's file quota could not be read (%s), so it was not "
        "compared",
        m.Name, release->Version, release->Files, textfmt::shortErr(acc.error()));
    return r;
  }
  return appFileCountRequirement(m.Name, release->Version, release->Files, files::accountQuotaUsage(*acc),
                                 acc->Username);
}

// The order of the pushes is the order in the report and among the blockers, and the tests index
// into it. Each check runs even when an earlier one failed, so one report names all the obstacles
// found.
AppRequirementReport appMeasureRequirements(const appRecipe& recipe, const state::Domain& site, std::string_view path,
                                            std::string_view version) {
  const AppRecipeMeta m = recipe.meta();
  AppRequirementReport rep{.App = m.Slug, .Name = m.Name, .Domain = site.Name, .Path = std::string(path),
                           .PHP = site.PHP, .InstallDepth = m.InstallDepth, .CheckedAt = base::Time::Now().UTC()};
  rep.Requirements.push_back(appCheckPHPSeries(site, m));
  // Limits on placement are an optional interface. A recipe that does not implement it gets no
  // placement entry at all, rather than a met one.
  if (const auto* limiter = dynamic_cast<const appPlacementLimiter*>(&recipe)) {
    AppRequirement p{.Kind = "placement", .Name = path.empty() ? "document root" : "/" + std::string(path),
                     .Met = true, .Detail = "this application may be installed here"};
    // An empty refusal means the place is accepted; other text becomes the detail word for word.
    if (std::string refusal = limiter->placementRefusal(path); !refusal.empty()) {
      p.Met = false;
      p.Detail = std::move(refusal);
      p.Fix = "install it on a website of its own, or on a subdomain \u2014 `kelvctl domain add app." + site.Name +
              " --account " + site.Account + "`";
    }
    rep.Requirements.push_back(std::move(p));
  }
  // A recipe that names no extensions skips the PHP run entirely.
  if (!m.Extensions.empty()) {
    auto mods = appPHPModules(site.PHP);
    if (!mods) {
      // Without the list no extension can be judged one by one, so all the names share a single
      // unmet entry. Unlike an unknown file count, this does block the install.
      rep.Requirements.push_back(
          {.Kind = "php-extension", .Name = textfmt::Join(m.Extensions, ", "), .Met = false,
           .Detail = "the extensions this site's interpreter loads could not be read: " + textfmt::shortErr(mods.error()),
           .Fix = "check that PHP " + appSeriesDot(site.PHP) + " is installed on this node (kelvctl php list)"});
    } else {
      const std::set<std::string> own = appSiteExtensions(&site);
      for (const std::string& e : m.Extensions) rep.Requirements.push_back(appCheckExtension(e, site, *mods, own));
    }
  }
  rep.Requirements.push_back(appCheckFileCount(site, version, m));
  rep.Installable = true;
  for (const AppRequirement& r : rep.Requirements) {
    if (r.Met) continue;
    rep.Installable = false;
    rep.Blockers.push_back(blocker(r));
  }
  return rep;
}

// Returns an empty error when installable. Otherwise the blockers, each with its remedy, are
// joined by semicolons into the message of one failure.
base::Error appRequireInstallable(const appRecipe& recipe, const state::Domain& site, std::string_view path,
                                  std::string_view version) {
  const AppRequirementReport rep = appMeasureRequirements(recipe, site, path, version);
  if (rep.Installable) return {};
  return opreg::Fail("requirements_not_met", "app",
                     base::Sprintf("%s cannot run on %s as it is configured: %s", rep.Name, siteName(site, path),
                                   textfmt::Join(rep.Blockers, "; ")));
}

std::string AppRequirementReport::Text() const {
  std::string out = base::Sprintf("REQUIREMENTS \u2014 %s on %s (PHP %s): %s\n", Name,
                                  Path.empty() ? Domain : Domain + "/" + Path, appSeriesDot(PHP),
                                  Installable ? "installable" : "not installable here");
  for (const AppRequirement& r : Requirements) {
    // "no " carries a space to line up with "yes". The widths pad but do not cut, so a name longer
    // than 24 characters pushes its detail to the right.
    out += base::Sprintf("  %s  %-14s %-24s %s\n", r.Met ? "yes" : "no ", r.Kind, r.Name, r.Detail);
    if (!r.Fix.empty()) out += "       " + r.Fix + "\n";
  }
  if (InstallDepth == "setup-pending")
    out +=
        "\nThis application has no command-line installer of its own: Kelvra places it\n"
        "and creates its database, and the last screens of the application's own\n"
        "setup wizard are finished in a browser.\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Only an unknown application, an unloadable website or a bad path is an error here. Unmet
// requirements come back as a normal result with Installable false.
base::Result<AppRequirementReport> appRequirementsOp(opreg::Ctx&, const AppRequirementsParams& p) {
  auto recipe = appRecipeFor(p.App);
  if (!recipe) return base::Fail(recipe.error());
  auto site = state::LoadDomain(p.Domain);
  if (!site) return base::Fail(site.error());
  auto path = wp::wpSubdir(p.Path);
  if (!path) return base::Fail(path.error());
  return appMeasureRequirements(**recipe, *site, *path, p.Version);
}

}  // namespace kelvra::apps
