#include "apps/recipe.hpp"

#include <cerrno>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "state/node.hpp"
#include "state/php.hpp"
#include "wp/registry.hpp"

namespace kelvra::apps {

namespace {

std::map<std::string, AppRecipe>& recipes() {
  static std::map<std::string, AppRecipe> all;
  return all;
}

}  // namespace

void addAppRecipe(AppRecipe recipe) {
  std::string slug = recipe.Slug;
  recipes().insert_or_assign(std::move(slug), std::move(recipe));
}

base::Result<AppRecipe> appRecipeFor(std::string_view slug) {
  const std::string key = base::ascii::ToLower(base::ascii::TrimSpace(slug));
  auto it = recipes().find(key);
  if (it == recipes().end())
    return base::Fail(opreg::Fail("not_found", "app", base::Sprintf("no application recipe %q", key)));
  return it->second;
}

std::vector<AppRecipe> appRecipeList() {
  std::vector<AppRecipe> out;
  for (const auto& [slug, r] : recipes()) out.push_back(r);
  return out;
}

std::vector<account::RecipeHandle> removalRecipes() {
  std::vector<account::RecipeHandle> out;
  for (const AppRecipe& r : appRecipeList()) out.push_back({.Slug = r.Slug});
  return out;
}

std::vector<AppRecord> AppRegistry::List(std::string_view account, std::string_view app) const {
  std::vector<AppRecord> out;
  for (const auto& [id, rec] : Apps)
    if ((account.empty() || rec.Account == account) && (app.empty() || rec.App == app)) out.push_back(rec);
  return out;
}

base::Result<AppRegistry> LoadAppRegistry() {
  const std::string path = paths::At("/var/lib/kelvra/apps/registry.json");
  AppRegistry reg;
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::ErrnoOf(text.error()) == ENOENT) return reg;
    return base::Fail(text.error());
  }
  if (auto r = base::UnmarshalJSON(*text, reg); !r) return base::Fail(base::Errorf("%s: %w", path, r.error()));
  return reg;
}

base::Result<std::vector<AppRecord>> AppRecipe::instances(std::string_view account) const {
  if (Instances) return Instances(account);
  auto reg = LoadAppRegistry();
  if (!reg) return base::Fail(reg.error());
  return reg->List(account, Slug);
}

base::Result<std::vector<AppRecord>> wpRegistryInstances(std::string_view account) {
  auto reg = wp::LoadWPRegistry();
  if (!reg) return base::Fail(reg.error());
  std::vector<AppRecord> out;
  for (const auto& [id, r] : reg->Sites)
    if (account.empty() || r.Account == account)
      out.push_back({.App = "wordpress", .Account = r.Account, .Domain = r.Domain, .Path = r.Path});
  return out;
}

std::string appDirFor(const state::Domain& site, std::string_view path) {
  size_t b = 0, e = path.size();
  auto trimmed = [](char c) { return c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (b < e && trimmed(path[b])) b++;
  while (e > b && trimmed(path[e - 1])) e--;
  std::string dir = site.Docroot();
  if (e > b) dir += "/" + std::string(path.substr(b, e - b));
  return dir;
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
