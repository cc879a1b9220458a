/*
 * Holds the process-wide table of recipes, keyed by cleaned slug, and uses it to turn a stored
 * record into an opened installation. Registration either stores a recipe or ends the process, so
 * the lookups never meet one whose slug, install depth or upgrade owner was refused. The pointers
 * they hand out are borrowed from the table and die when it is emptied. Directories and URLs are
 * built with the same path cleaning, so one record path leads to matching results in both.
 */
#include "apps/recipe.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "state/node.hpp"
#include "state/php.hpp"

namespace kelvra::apps {

namespace {

// By slug; the map keeps them sorted. Written only during start-up.
std::map<std::string, std::shared_ptr<const appRecipe>>& recipes() {
  // Allocated once and never deleted, so the table outlives the destructors of other static
  // objects at exit.
  static auto* all = new std::map<std::string, std::shared_ptr<const appRecipe>>;
  return *all;
}

[[noreturn]] void stopStartup(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  // Flushed by hand because _Exit runs no exit handlers and need not flush stdio.
  std::fflush(stderr);
  std::_Exit(1);
}

// Blanks go before slashes: " /blog/ " becomes "blog" and "//a/b/" becomes "a/b". A path of only
// slashes becomes empty, which the callers take as the site's root.
std::string cleanPath(std::string_view path) {
  path = base::ascii::TrimSpace(path);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

}  // namespace

void registerAppRecipe(std::shared_ptr<const appRecipe> recipe) {
  const AppRecipeMeta m = recipe->meta();
  // Only the key is cleaned; meta() still returns the slug as the recipe spelled it. " PhpBB " and
  // "phpbb" therefore collide below.
  const std::string slug = base::ascii::ToLower(base::ascii::TrimSpace(m.Slug));
  if (slug.empty()) stopStartup("app recipe with no slug");
  if (recipes().contains(slug)) stopStartup("duplicate app recipe " + slug);
  if (m.InstallDepth != "full" && m.InstallDepth != "setup-pending")
    stopStartup("app recipe " + slug + " declares no install depth");
  if (m.Upgrade != "platform" && m.Upgrade != "owner") stopStartup("app recipe " + slug + " declares no upgrade owner");
  recipes().emplace(slug, std::move(recipe));
}

void resetAppRecipes() { recipes().clear(); }

base::Result<const appRecipe*> appRecipeFor(std::string_view slug) {
  auto it = recipes().find(base::ascii::ToLower(base::ascii::TrimSpace(slug)));
  if (it == recipes().end())
    return base::Fail(opreg::Fail(
        "not_found", "app",
        base::Sprintf("%q is not an application this node knows; `kelvctl app recipes` lists them", slug)));
  return it->second.get();
}

std::vector<const appRecipe*> appRecipeList() {
  std::vector<const appRecipe*> out;
  out.reserve(recipes().size());
  for (const auto& [slug, r] : recipes()) out.push_back(r.get());
  return out;
}

base::Result<std::vector<AppRecord>> appEveryInstallation(std::string_view account) {
  std::vector<AppRecord> out;
  for (const appRecipe* r : appRecipeList()) {
    auto list = r->instances(account);
    if (!list) return base::Fail(list.error());
    for (AppRecord& rec : *list) out.push_back(std::move(rec));
  }
  // Sorted across recipes because each one lists in no set order. Equal IDs keep the slug order of
  // their recipes.
  std::stable_sort(out.begin(), out.end(), [](const AppRecord& a, const AppRecord& b) { return a.ID < b.ID; });
  return out;
}

// The result points at the caller's rec and ctx instead of copying them, so both must outlive it.
// Each step needs the one before: the domain names the account, and the directory comes from the
// domain's document root.
base::Result<appInstance> appOpenInstance(opreg::Ctx& ctx, AppRecord& rec) {
  auto recipe = appRecipeFor(rec.App);
  if (!recipe) return base::Fail(recipe.error());
  auto dom = state::LoadDomain(rec.Domain);
  if (!dom)
    return base::Fail(
        opreg::Fail("not_found", "app", base::Sprintf("%s: the domain is not on this node any more", rec.ID)));
  auto acc = state::LoadAccount(dom->Account);
  if (!acc) return base::Fail(acc.error());
  const std::string dir = appDirFor(*dom, rec.Path);
  if (!(*recipe)->detect(dir).second)
    return base::Fail(opreg::Fail(
        "not_found", "app",
        base::Sprintf("%s: there is no %s at %s any more (`kelvctl app scan --prune` clears entries like this)", rec.ID,
                      (*recipe)->meta().Name, dir)));
  auto php = wp::wpPHP(*dom);
  if (!php) return base::Fail(php.error());
  return appInstance{.rec = &rec, .dom = std::move(*dom), .acc = std::move(*acc), .dir = dir, .php = php->php, .ctx = &ctx};
}

std::string appInstance::probeBase() const {
  std::string base = rec ? rec->URL : "";
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (dom.Name.empty() || dom.SSL) return base;
  std::string_view rest = base;
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  return "http://" + std::string(rest);
}

std::string appDirFor(const state::Domain& site, std::string_view path) {
  std::string dir = site.Docroot();
  if (const std::string p = cleanPath(path); !p.empty()) dir += "/" + p;
  return dir;
}

std::string appURLFor(std::string_view domain, std::string_view path) {
  std::string url = "https://" + std::string(domain);
  if (const std::string p = cleanPath(path); !p.empty()) url += "/" + p;
  return url;
}

std::vector<std::string> appNodeSeries() {
  std::vector<std::string> out;
  auto node = state::LoadNode();
  if (!node) return out;
  for (const auto& [key, v] : state::PHPRegistryFor(node->Webserver == "litespeed" ? "lsphp" : "fpm"))
    out.push_back(key);
  return out;
}

}  // namespace kelvra::apps
