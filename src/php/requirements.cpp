/*
 * Works out which PHP extensions the software on each website asks for and whether the site's
 * interpreter loads them. phpRequires collects the app installations per domain, and
 * phpSiteRequirements adds what their recipes and the plugins found on disk ask for, runs the
 * interpreter with the site's own ini directory to list its modules, and picks a remedy for each
 * one missing. One module cache is shared by all sites of a request, so sites with the same binary
 * and ini directory cost one run. The advisor row and the text output are both built from the
 * resulting view.
 */
#include "php/requirements.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "opreg/registry.hpp"
#include "state/errors.hpp"
#include "state/node.hpp"
#include "state/php_extensions.hpp"
#include "textfmt/text.hpp"

namespace kelvra::php {

namespace {

// Applies to each interpreter run, not to a whole request: a request that needs three runs can
// wait up to a minute.
constexpr base::Duration kRunLimit = base::Duration(20 * base::Duration::Second);

// "84" as "8.4".
std::string dotted(const std::string& series) {
  // A key of one character or none is returned as it is, which avoids a trailing dot.
  if (series.size() <= 1) return series;
  return series.substr(0, 1) + "." + series.substr(1);
}

base::Result<PHPModuleSet> runModules(const std::string& binary, const sys::Args& args,
                                      const std::vector<std::string>& env) {
  auto out = phpRunner()(binary, args, env);
  // A failed run stays an error and does not become an empty set, so callers can tell "could not
  // be read" from "loads nothing".
  if (!out) return base::Fail(out.error());
  return phpModuleSet(*out);
}

// Who asks for one extension, and why.
struct Asked {
  std::vector<std::string> askers;
  std::string source;
};

// Merges requests by lowercased name, the form phpModuleSet also uses, so the later lookup
// matches. Each asker is listed once and the first source stays: if a recipe and then WooCommerce
// ask for intl, both are named but the recipe is the source shown.
void ask(std::map<std::string, Asked>& asked, const std::string& ext, const std::string& who,
         const std::string& source) {
  Asked& a = asked[base::ascii::ToLower(ext)];
  if (std::find(a.askers.begin(), a.askers.end(), who) == a.askers.end()) a.askers.push_back(who);
  if (a.source.empty()) a.source = source;
}

}  // namespace

bool phpInFold(const std::vector<std::string>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return base::ascii::EqualFold(e, name); });
}

std::string phpSAPIOf(const state::NodeState& node) { return node.Webserver == "litespeed" ? "lsphp" : "fpm"; }

// One marker file is enough for a component to count as present, and then all of its extensions
// are asked for. Markers are paths below the app's directory, so a plugin that is on disk but
// switched off counts too. Recipe has to equal the installation's App; an empty one would match
// every app.
const std::vector<PHPComponent>& phpComponents() {
  static const std::vector<PHPComponent> rows = {
      {.Name = "WooCommerce",
       .Recipe = "wordpress",
       .Markers = {"wp-content/plugins/woocommerce/woocommerce.php"},
       .Extensions = {"intl", "soap", "dom", "mbstring"},
       .Source = "WooCommerce server requirements (woocommerce.com/document/server-requirements): SoapClient for "
                 "payment gateways, DOMDocument for HTML mail; intl is what WordPress' own Site Health checks"},
      {.Name = "Redis object cache",
       .Recipe = "wordpress",
       .Markers = {"wp-content/plugins/redis-cache/redis-cache.php"},
       .Extensions = {"redis"},
       .Source = "Redis Object Cache (wordpress.org/plugins/redis-cache): \"PhpRedis extension recommended\""},
      {.Name = "W3 Total Cache",
       .Recipe = "wordpress",
       .Markers = {"wp-content/plugins/w3-total-cache/w3-total-cache.php"},
       .Extensions = {"memcached"},
       .Source = "W3 Total Cache (wordpress.org/plugins/w3-total-cache): its memcached backend needs the memcached "
                 "extension"},
      {.Name = "image optimisation",
       .Recipe = "wordpress",
       .Markers = {"wp-content/plugins/ewww-image-optimizer/ewww-image-optimizer.php", "wp-content/plugins/imagify/imagify.php",
                   "wp-content/plugins/wp-smushit/wp-smush.php",
                   "wp-content/plugins/regenerate-thumbnails/regenerate-thumbnails.php"},
       .Extensions = {"imagick"},
       .Source = "WordPress' own image editor prefers Imagick over GD (WP_Image_Editor_Imagick)"},
  };
  return rows;
}

// Returns the slot itself, so assigning to it redirects every later module listing in the process.
// The default runner enforces the time limit.
PHPRunner& phpRunner() {
  static PHPRunner runner = [](const std::string& binary, const sys::Args& args, const std::vector<std::string>& env) {
    return sys::RunTimeoutOutput(kRunLimit, binary, args, env);
  };
  return runner;
}

PHPModuleSet phpModuleSet(std::string_view output) {
  PHPModuleSet set;
  size_t start = 0;
  // The module list has one name per line under bracketed section headings, which are skipped
  // along with blank lines: "[PHP Modules]", "Core", "intl" gives core and intl. The <= lets a
  // last line without a newline be read; start then moves past the end and stops the loop.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = base::ascii::TrimSpace(output.substr(start, end - start));
    if (!line.empty() && line.front() != '[') set.insert(base::ascii::ToLower(line));
    start = end + 1;
  }
  return set;
}

std::string phpReadableBinary(const state::PHPVersion& build) {
  // For LiteSpeed builds the php command beside lsphp is asked instead, when it exists:
  // /x/bin/lsphp gives /x/bin/php. The check looks below the paths root, but the path returned
  // does not include that root.
  if (build.SAPI == "lsphp") {
    const size_t slash = build.Binary.rfind('/');
    const std::string cli = (slash == std::string::npos ? std::string() : build.Binary.substr(0, slash + 1)) + "php";
    struct stat st {};
    if (::stat(paths::At(cli).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return cli;
  }
  return build.Binary;
}

std::string phpSiteScanDir(const state::Domain& site, const state::PHPVersion& build) {
  const std::string pool = site.PHPPoolName();
  if (build.SAPI == "lsphp") {
    auto node = state::LoadNode();
    // With isolation on, the ini directory belongs to the pool and series, so pool alice on 84
    // gives _pools/alice-84; otherwise, or when the node state cannot be loaded, it belongs to the
    // site. The leading colon is an empty first entry, which PHP reads as its built-in scan
    // directory, so the build's own ini files still apply.
    if (node && node->Webserver == "litespeed" && (node->Isolation == "full" || node->Isolation == "basic"))
      return ":/etc/kelvra/rendered/litespeed-phpini/_pools/" + pool + "-" + site.PHP;
    return ":/etc/kelvra/rendered/litespeed-phpini/" + site.Name;
  }
  return state::PHPScanDirFor(site.PHP, pool, build);
}

// Starts a fresh interpreter with the site's scan directory, so the answer reflects the ini files
// now on disk. A pool process started before they changed may still have a different set loaded.
base::Result<PHPModuleSet> phpPoolModules(const state::Domain& site, const state::PHPVersion& build) {
  return runModules(phpReadableBinary(build), {"-m"}, {"PHP_INI_SCAN_DIR=" + phpSiteScanDir(site, build)});
}

base::Result<PHPModuleSet> phpPoolModulesCached(PHPModuleCache& cache, const state::Domain& site,
                                                const state::PHPVersion& build) {
  // A NUL cannot occur in a path, so no two pairs of binary and scan directory can run together
  // into the same key. Only successful runs are stored; after a failure the next site with this
  // key tries again.
  std::string key = phpReadableBinary(build);
  key += '\0';
  key += phpSiteScanDir(site, build);
  if (auto hit = cache.find(key); hit != cache.end()) return hit->second;
  auto set = phpPoolModules(site, build);
  if (set) cache[key] = *set;
  return set;
}

// The -n switch ignores every ini file, which leaves the modules compiled into the binary. In the
// key, "<bare>" takes the place of the scan directory, so both kinds of listing can share one
// cache. Without a cache each call runs the interpreter.
base::Result<PHPModuleSet> phpBareModules(PHPModuleCache* cache, const state::PHPVersion& build) {
  const std::string binary = phpReadableBinary(build);
  std::string key = binary;
  key += '\0';
  key += "<bare>";
  if (cache)
    if (auto hit = cache->find(key); hit != cache->end()) return hit->second;
  auto set = runModules(binary, {"-n", "-m"}, {});
  if (set && cache) (*cache)[key] = *set;
  return set;
}

bool phpComponentPresent(const std::string& dir, const PHPComponent& component) {
  for (const std::string& marker : component.Markers) {
    struct stat st {};
    const std::string path = paths::At(base::CleanPath(dir + base::CleanPath("/" + marker)));
    // stat follows symbolic links, so a linked plugin file counts; a path that cannot be read
    // counts as absent.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

std::string phpSeriesWith(std::string_view ext, std::string_view siteSeries,
                          const std::map<std::string, state::PHPVersion>& installed, PHPModuleCache& cache,
                          const state::PHPPolicy& policy) {
  const std::string lower = base::ascii::ToLower(ext);
  std::string best;
  for (const auto& [series, build] : installed) {
    if (base::ascii::EqualFold(series, siteSeries)) continue;
    // An extension shipped with the build needs the policy's consent to be switched on, while one
    // compiled in is loaded regardless. The interpreter is run only when the first test fails, and
    // a failed run counts as not offering.
    bool offers = phpInFold(state::PHPBuildExtensions(build), ext) && phpInFold(policy.Extensions, ext);
    if (!offers) {
      auto bare = phpBareModules(&cache, build);
      offers = bare && bare->contains(lower);
    }
    // Keeps the highest series by text comparison: if 82 and 83 both offer the extension, the
    // result is 83. It stays empty when none does.
    if (offers && series > best) best = series;
  }
  return best;
}

// Returns nothing only when no extension is asked for and single is false; phpRequires relies on
// this to recognise an unknown domain. When the interpreter cannot be measured, the entry carries
// a note and no needs.
std::optional<PHPSiteRequirements> phpSiteRequirements(const state::Domain& site,
                                                       const std::vector<apps::AppRecord>& installations,
                                                       const state::PHPPolicy& policy,
                                                       const std::map<std::string, state::PHPVersion>& installed,
                                                       PHPModuleCache& cache, bool single) {
  PHPSiteRequirements out{.Domain = site.Name, .Account = site.Account, .PHP = site.PHP};
  std::map<std::string, Asked> asked;
  for (const apps::AppRecord& inst : installations) {
    auto recipe = apps::appRecipeFor(inst.App);
    if (!recipe) continue;
    const apps::AppRecipeMeta meta = (*recipe)->meta();
    // Slashes at both ends are removed so the label has exactly one: "/blog/" is shown as (/blog),
    // and an app at the site's root gets no suffix.
    std::string folder = inst.Path;
    while (!folder.empty() && folder.front() == '/') folder.erase(0, 1);
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    out.Found.push_back(folder.empty() ? meta.Name : meta.Name + " (/" + folder + ")");
    for (const std::string& ext : meta.Extensions)
      ask(asked, ext, meta.Name, "the " + meta.Name + " recipe (docs/apps.md)");
    const std::string dir = apps::appDirFor(site, inst.Path);
    for (const PHPComponent& c : phpComponents()) {
      if (!c.Recipe.empty() && c.Recipe != inst.App) continue;
      if (!phpComponentPresent(dir, c)) continue;
      out.Found.push_back(c.Name);
      for (const std::string& ext : c.Extensions) ask(asked, ext, c.Name, c.Source);
    }
  }
  if (asked.empty()) {
    if (!single) return std::nullopt;
    out.Note = "nothing on this website asks for an extension this node knows about";
    return out;
  }
  auto build = installed.find(site.PHP);
  if (build == installed.end()) {
    out.Note = base::Sprintf("PHP %s is not installed on this node, so nothing about this site's interpreter could be "
                             "measured",
                             dotted(site.PHP));
    // What cannot be measured counts as unmet, so three requested extensions give 3 here although
    // Needs stays empty. The site then sorts among those with problems instead of looking
    // satisfied.
    out.Unmet = static_cast<int>(asked.size());
    return out;
  }
  auto modules = phpPoolModulesCached(cache, site, build->second);
  if (!modules) {
    out.Note = "the extensions this site's interpreter loads could not be read: " + textfmt::shortErr(modules.error());
    out.Unmet = static_cast<int>(asked.size());
    return out;
  }
  const std::vector<std::string> shipped = state::PHPBuildExtensions(build->second);
  for (const auto& [ext, a] : asked) {
    PHPSiteNeed need{.Extension = ext, .Wanted = a.askers, .Source = a.source};
    if (modules->contains(ext)) {
      need.Met = true;
      need.Detail = base::Sprintf("the interpreter this site runs loads %s", ext);
      out.Needs.push_back(std::move(need));
      continue;
    }
    need.Detail = base::Sprintf("PHP %s on this node does not load %s for this site", dotted(site.PHP), ext);
    out.Unmet++;
    // Remedies are tried from the smallest change up: switch the extension on in this build, move
    // the site to another installed series, or leave it to an administrator.
    if (phpInFold(shipped, ext) && phpInFold(policy.Extensions, ext)) {
      need.Action = "enable";
      need.Fix = base::Sprintf(
          "switch it on: `kelvctl php ext enable %s %s`, or the Extensions switch on the website's PHP screen",
          site.Name, ext);
    } else if (std::string other = phpSeriesWith(ext, site.PHP, installed, cache, policy); !other.empty()) {
      need.Action = "series";
      need.Fix = base::Sprintf("PHP %s on this node has %s and %s does not — move the site with `kelvctl php set %s %s`",
                               dotted(other), ext, dotted(site.PHP), site.Name, other);
    } else {
      need.Action = "administrator";
      // Reached when neither this build nor another series can offer the extension. If a build
      // does have it, only the policy stands in the way; otherwise a build has to gain it first.
      if (!phpInFold(policy.Extensions, ext) && phpInFold(state::PHPBuildExtensionsAll(), ext))
        need.Fix = base::Sprintf("a PHP build on this node has %s and the node's PHP policy does not allow it — an "
                                 "administrator adds it with `kelvctl php policy ext-allow %s`",
                                 ext, ext);
      else
        need.Fix = base::Sprintf("no PHP build on this node ships %s; an administrator adds it to the build "
                                 "(docs/build-infra.md, packages/php/php-recipe.sh)",
                                 ext);
    }
    out.Needs.push_back(std::move(need));
  }
  return out;
}

base::Result<PHPRequirementsView> phpRequires(opreg::Ctx&, const PHPRequiresParams& p) {
  PHPRequirementsView view;
  view.CheckedAt = base::Time::Now().UTC();
  auto sites = state::ListDomains();
  if (!sites) return base::Fail(sites.error());
  auto policy = state::LoadPHPPolicy();
  if (!policy) return base::Fail(policy.error());
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  const std::map<std::string, state::PHPVersion> installed = state::PHPRegistryFor(phpSAPIOf(*node));

  std::map<std::string, std::vector<apps::AppRecord>> groups;
  for (const apps::appRecipe* recipe : apps::appRecipeList()) {
    auto list = recipe->instances(p.Account);
    if (!list) continue;
    for (apps::AppRecord& rec : *list)
      if (p.Domain.empty() || base::ascii::EqualFold(rec.Domain, p.Domain)) groups[rec.Domain].push_back(std::move(rec));
  }

  PHPModuleCache cache;
  // Static so that both branches of the conditional below are lvalues, and a site without apps
  // passes a reference to an empty list instead of a copy.
  static const std::vector<apps::AppRecord> none;
  for (const state::Domain& site : *sites) {
    if (!p.Domain.empty() && !base::ascii::EqualFold(site.Name, p.Domain)) continue;
    if (!p.Account.empty() && !base::ascii::EqualFold(site.Account, p.Account)) continue;
    auto group = groups.find(site.Name);
    auto entry = phpSiteRequirements(site, group == groups.end() ? none : group->second, *policy, installed, cache,
                                     !p.Domain.empty());
    if (entry) view.Sites.push_back(std::move(*entry));
  }
  // A named domain gets an entry even if it asks for nothing, so an empty result means no site
  // matched. A domain that belongs to an account other than the one requested gives the same
  // error.
  if (!p.Domain.empty() && view.Sites.empty())
    return base::Fail(state::NotFound("domain %q does not exist", p.Domain));
  // Most unmet requirements first, ties by name. checkPHPRequirements depends on this order when
  // it names only the first few sites.
  std::stable_sort(view.Sites.begin(), view.Sites.end(), [](const PHPSiteRequirements& a, const PHPSiteRequirements& b) {
    if (a.Unmet != b.Unmet) return a.Unmet > b.Unmet;
    return a.Domain < b.Domain;
  });
  return view;
}

std::string PHPRequirementsView::Text() const {
  std::string out = "PHP REQUIREMENTS — what the software on each site asks of its interpreter\n";
  if (Sites.empty()) out += "\nno website on this node has software this node recognises\n";
  for (const PHPSiteRequirements& s : Sites) {
    out += base::Sprintf("\n%s (PHP %s)", s.Domain, dotted(s.PHP));
    if (!s.Found.empty()) out += " — " + textfmt::Join(s.Found, ", ");
    out += "\n";
    if (!s.Note.empty()) out += base::Sprintf("  %s\n", s.Note);
    for (const PHPSiteNeed& n : s.Needs) {
      out += base::Sprintf("  %s %-10s %-28s %s\n", n.Met ? "yes" : "no ", n.Extension, textfmt::Join(n.Wanted, ", "),
                           n.Detail);
      if (!n.Fix.empty()) out += "      " + n.Fix + "\n";
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Never fails the node check: OK stays true on every path and unmet requirements only raise the
// severity to warn. With empty parameters it covers all sites but leaves out those that ask for
// nothing, so the website count is of sites with at least one request.
advisor::NodeCheck checkPHPRequirements() {
  advisor::NodeCheck row;
  row.Name = "php requirements";
  row.OK = true;
  row.Severity = "ok";
  opreg::Ctx ctx;
  auto view = phpRequires(ctx, {});
  if (!view) {
    row.Detail = "could not be measured: " + textfmt::shortErr(view.error());
    return row;
  }
  int unmet = 0;
  std::vector<std::string> named;
  size_t withUnmet = 0;
  for (const PHPSiteRequirements& s : view->Sites) {
    unmet += s.Unmet;
    if (s.Unmet == 0) continue;
    // Counts every affected site but names at most five: with seven, five names are listed and the
    // ellipsis is added because 7 > 5.
    if (++withUnmet <= 5) named.push_back(s.Domain);
  }
  if (unmet == 0) {
    row.Detail = base::Sprintf("%d website(s) with software this node recognises, all of their extensions loaded",
                               view->Sites.size());
    return row;
  }
  row.Severity = "warn";
  row.Detail = base::Sprintf("%d requirement(s) unmet on %s%s — `kelvctl php requires` names each one", unmet,
                             textfmt::Join(named, ", "), withUnmet > named.size() ? ", …" : "");
  return row;
}

void registerPHPRequires() {
  opreg::Register<PHPRequiresParams, PHPRequirementsView>(
      {.Name = "php.requires", .Summary = "What the software on a website needs from PHP, and what it loads",
       .Method = "GET", .Path = "/v1/php/requires", .CLI = "php requires"},
      phpRequires);
}

}  // namespace kelvra::php
