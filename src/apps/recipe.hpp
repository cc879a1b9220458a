// The application recipes and the registry of managed installations.
//
// A recipe says what the engine knows of one application: its slug, its
// display name, the PHP series it runs on and the extensions it needs. The
// recipes are registered at start-up (addAppRecipe) and only read afterwards.
// The installation registry is /var/lib/kelvra/apps/registry.json.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "account/removal.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "state/domain.hpp"

namespace kelvra::apps {

// What a recipe says of its application. MinPHP and MaxPHP are series keys
// without a dot ("74"); either may be empty.
struct AppRecipeMeta {
  std::string Name;
  std::string MinPHP;
  std::string MaxPHP;
  std::vector<std::string> Extensions;
};
KV_RECORD(AppRecipeMeta, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(MinPHP, R"(json:"min_php,omitempty")"),
          KV_FIELD(MaxPHP, R"(json:"max_php,omitempty")"), KV_FIELD(Extensions, R"(json:"extensions,omitempty")"));

// One managed installation.
struct AppRecord {
  std::string App;
  std::string Account;
  std::string Domain;
  std::string Path;
};
KV_RECORD(AppRecord, KV_FIELD(App, R"(json:"app")"), KV_FIELD(Account, R"(json:"account,omitempty")"),
          KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Path, R"(json:"path,omitempty")"));

struct AppRecipe {
  std::string Slug;
  AppRecipeMeta Meta;
  // The recipe's own listing of its installations (WordPress reads its site
  // registry); when absent, the installation registry's entries of the slug.
  std::function<base::Result<std::vector<AppRecord>>(std::string_view account)> Instances;
  const AppRecipeMeta& meta() const { return Meta; }
  // The registered installations of the recipe (of one account; empty: all).
  base::Result<std::vector<AppRecord>> instances(std::string_view account) const;
};

// The WordPress site registry's sites as installations of the "wordpress"
// recipe (of one account; empty: all), in the registry's order.
base::Result<std::vector<AppRecord>> wpRegistryInstances(std::string_view account);

// Registers a recipe (a later one of the same slug replaces it). Start-up only.
void addAppRecipe(AppRecipe recipe);
// The recipe of a slug (trimmed, lower-cased); not_found when none.
base::Result<AppRecipe> appRecipeFor(std::string_view slug);
// Every registered recipe, sorted by slug.
std::vector<AppRecipe> appRecipeList();
// The recipes as account removal sees them.
std::vector<account::RecipeHandle> removalRecipes();

struct AppRegistry {
  std::map<std::string, AppRecord> Apps;
  // The installations of an account and an application (empty: any), by id.
  std::vector<AppRecord> List(std::string_view account, std::string_view app) const;
};
KV_RECORD(AppRegistry, KV_FIELD(Apps, R"(json:"apps")"));

// The registry; a missing file is an empty one, an unreadable file an error.
base::Result<AppRegistry> LoadAppRegistry();

// The directory of an installation: the website's document root, then "/"
// and the path (white space and slashes trimmed) when that is not empty.
std::string appDirFor(const state::Domain& site, std::string_view path);

// The keys of the PHP registry of the node's SAPI, ascending; none when the
// node record cannot be read.
std::vector<std::string> appNodeSeries();

}  // namespace kelvra::apps
