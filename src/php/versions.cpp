/*
 * Lists, installs and removes the node's PHP series and moves a website from one series to
 * another, as operations that registerPHP puts in the registry. The web server picks the SAPI,
 * "lsphp" or "fpm", and the SAPI picks both the package name and the installed builds that a call
 * sees. Those builds are looked up afresh on each call. The three changing operations ask for root
 * first and refuse bad requests before they touch packages or the saved site.
 */
#include "php/versions.hpp"

#include <re2/re2.h>

#include "account/site_work.hpp"
#include "base/fmt.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "php/app_range.hpp"
#include "php/register.hpp"
#include "php/requirements.hpp"
#include "state/php.hpp"
#include "state/phpseries.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "update/packages.hpp"

namespace kelvra::php {

namespace {

// Null means the system clock; a test sets its own to fix which series count as end-of-life.
ClockFn clock = nullptr;

base::Time now() { return clock ? clock() : base::Time::Now(); }

// Installing and removing must agree on this name: series 84 gives kelvra-lsphp84 under "lsphp"
// and kelvra-php84 otherwise.
std::string packageOf(const std::string& sapi, const std::string& key) {
  return (sapi == "lsphp" ? "kelvra-lsphp" : "kelvra-php") + key;
}

std::string supportLabel(base::Time at, const std::string& key) { return state::PHPSupportLabelAt(at, key); }

// Warns and never refuses; both callers run it after their work has succeeded.
void warnIfEOL(opreg::Ctx& ctx, base::Time at, const std::string& key, const std::string& dot) {
  if (supportLabel(at, key) == "eol")
    ctx.Warnf("WARNING: PHP %s is end-of-life and receives no security fixes. Use it only to keep a migrated site "
              "running.",
              dot);
}

// A key that names a package: two or three digits, nothing else.
base::Error checkSeriesKey(const std::string& key, const std::string& asPassed) {
  // The key becomes part of a package name given to apt-get, so the whole text must match: 84
  // passes, while 8 and 84-x do not. The error quotes the version as the caller typed it, before
  // normalising.
  static const RE2 series("[0-9]{2,3}");
  if (RE2::FullMatch(key, series)) return nullptr;
  return opreg::Fail("invalid_parameter", "version",
                     base::Sprintf("PHP series %q is not a series such as 84 or 8.4", asPassed));
}

// Fills what follows from the build and the date alone. Default, EOL, Coverage and Dismissible are
// left to phpList, so the view that phpAdd returns does not carry them.
PHPVersionView viewOf(const std::string& key, const state::PHPVersion& v, base::Time at) {
  PHPVersionView out;
  out.Version = key;
  out.Dot = v.Dot;
  out.Source = v.Package.starts_with("kelvra-") ? "kelvra" : "distro";
  out.Status = supportLabel(at, key);
  out.SAPI = v.SAPI;
  out.Package = v.Package;
  return out;
}

}  // namespace

void SetClockForTesting(ClockFn fn) { clock = fn; }

// The first entry decides the heading, which works because phpList fills the list from one SAPI's
// registry; an empty list gets the plain heading. The closing note appears once, however many rows
// are end-of-life.
std::string PHPList::Text() const {
  std::string out = !Views.empty() && Views.front().SAPI == "lsphp"
                        ? "PHP versions (lsphp SAPI, for the litespeed provider):\n"
                        : "PHP versions:\n";
  bool eol = false;
  for (const PHPVersionView& v : Views) {
    eol = eol || v.Status == "eol";
    out += base::Sprintf("  %-4s PHP %-5s %-7s %-20s%s\n", v.Version, v.Dot, v.Source,
                         v.Status == "eol" ? "EOL - migration only" : v.Status, v.Default ? " (default)" : "");
  }
  if (eol)
    out += "\nEOL versions receive no upstream security fixes. Use them only to\n"
           "keep migrated sites running, and move those sites to 8.4 or newer.\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

base::Result<PHPList> phpList() {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  // Read once, so that the support status in every row is judged at the same moment.
  const base::Time at = now();
  PHPList out;
  for (const auto& [key, v] : state::PHPRegistryFor(phpSAPIOf(*node))) {
    PHPVersionView view = viewOf(key, v, at);
    view.Default = key == node->DefaultPHP;
    const state::PHPSeriesSpec spec = state::PHPSeriesSpecOf(key);
    view.EOL = spec.SecurityUntil;
    view.Coverage = state::PHPSeriesCoverage(spec, state::PHPSeriesSupport(at, spec));
    view.Dismissible = state::PHPSeriesDismissible(at, spec);
    out.Views.push_back(std::move(view));
  }
  return out;
}

base::Result<PHPVersionView> phpAdd(opreg::Ctx& ctx, const PHPVersionParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  const std::string key = normalizePHPVer(p.Version);
  if (base::Error err = checkSeriesKey(key, p.Version)) return base::Fail(err);
  const std::string sapi = phpSAPIOf(*node);
  const std::string package = packageOf(sapi, key);
  ctx.Logf("installing %s (%s SAPI, for the %s provider) ...", package, sapi, node->Webserver);
  if (base::Error err = sys::RunV("apt-get", {"update", "-qq"})) return base::Fail(err);
  if (base::Error err = sys::AptInstall({package})) return base::Fail(err);
  if (base::Error err = update::holdKelvraPackages(&ctx)) return base::Fail(err);
  // Looked up only after the install, as the new build would not be in an earlier copy. If the
  // build is not found the call fails, but the package stays installed.
  const auto registry = state::PHPRegistryFor(sapi);
  auto found = registry.find(key);
  if (found == registry.end())
    return base::Fail(base::Errorf("package installed but version %s not detected", key));
  const base::Time at = now();
  ctx.Logf("PHP %s available (%s)", found->second.Dot, found->second.Binary);
  warnIfEOL(ctx, at, key, found->second.Dot);
  return viewOf(key, found->second, at);
}

base::Result<PHPVersionView> phpRemove(opreg::Ctx& ctx, const PHPVersionParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  const std::string key = normalizePHPVer(p.Version);
  if (base::Error err = checkSeriesKey(key, p.Version)) return base::Fail(err);
  // Checked before apt-get runs, because a site left on a removed series would have no
  // interpreter.
  auto sites = state::ListDomains();
  if (!sites) return base::Fail(sites.error());
  for (const state::Domain& d : *sites)
    if (d.PHP == key)
      return base::Fail(opreg::Fail(
          "php_in_use", "version",
          base::Sprintf("domain %s still uses PHP %s — switch it first (kelvctl php set)", d.Name, key)));
  if (base::Error err = sys::RunV("apt-get", {"remove", "-y", "-qq", packageOf(phpSAPIOf(*node), key)}))
    return base::Fail(err);
  ctx.Logf("PHP %s removed", key);
  return PHPVersionView{.Version = key};
}

base::Result<web::DomainView> phpSet(opreg::Ctx& ctx, const PHPSetParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto site = state::LoadDomain(p.Domain);
  if (!site) return base::Fail(site.error());
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  const std::string key = normalizePHPVer(p.Version);
  const std::string sapi = phpSAPIOf(*node);
  const auto registry = state::PHPRegistryFor(sapi);
  // This lookup also does the work of the format check in phpAdd: a malformed version matches no
  // installed build.
  auto found = registry.find(key);
  if (found == registry.end())
    return base::Fail(opreg::Fail(
        "php_not_installed", "version",
        base::Sprintf("PHP version %q is not installed with the %s SAPI, which the %s provider needs (kelvctl php "
                      "add %s installs %s)",
                      p.Version, sapi, node->Webserver, key, packageOf(sapi, key))));
  auto blocks = phpAppRangeBlockers(site->Name, key);
  if (!blocks) return base::Fail(blocks.error());
  if (!blocks->empty()) {
    std::string refusal = phpAppRangeRefusal(site->Name, key, *blocks);
    // Without force the blockers end the call; with it the same text becomes a warning and the
    // switch goes on.
    if (!p.Force) return base::Fail(opreg::Fail("php_app_range", "version", refusal));
    ctx.Warnf("--force: %s", refusal);
  }
  // Setting the version a site already has is not held up by other work on it, and still saves and
  // reconciles.
  if (key != site->PHP)
    if (base::Error err = account::refuseWhileSiteWork(site->Account, site->Name, "change its PHP version"))
      return base::Fail(err);
  // The refusals all lie above this line. The site is saved before reconcile, which is handed the
  // node and not the site, so it can learn of the new version only from the saved state.
  site->PHP = key;
  if (auto saved = site->Save(); !saved) return base::Fail(saved.error());
  if (base::Error err = lifecycle::reconcile(ctx, *node)) return base::Fail(err);
  ctx.Logf("%s now runs on PHP %s", site->Name, found->second.Dot);
  warnIfEOL(ctx, now(), key, found->second.Dot);
  return web::domainView(*site, found->second.Dot);
}

// phpList takes no context, so a lambda adapts it to the handler's signature. Adding and removing
// carry AIHidden as well as Mutates; php.set carries only Mutates.
void registerPHP() {
  opreg::Register<PHPListParams, PHPList>(
      {.Name = "php.list", .Summary = "List installed PHP versions", .Method = "GET", .Path = "/v1/php",
       .CLI = "php list"},
      [](opreg::Ctx&, const PHPListParams&) { return phpList(); });
  opreg::Register<PHPVersionParams, PHPVersionView>(
      {.Name = "php.add", .Summary = "Install a PHP version", .Method = "POST", .Path = "/v1/php", .CLI = "php add",
       .Mutates = true, .AIHidden = true},
      phpAdd);
  opreg::Register<PHPVersionParams, PHPVersionView>(
      {.Name = "php.remove", .Summary = "Remove a PHP version", .Method = "DELETE", .Path = "/v1/php/{version}",
       .CLI = "php remove", .Mutates = true, .AIHidden = true},
      phpRemove);
  opreg::Register<PHPSetParams, web::DomainView>(
      {.Name = "php.set", .Summary = "Switch a domain to a PHP version", .Method = "PUT",
       .Path = "/v1/domains/{domain}/php", .CLI = "php set", .Mutates = true},
      phpSet);
}

}  // namespace kelvra::php
