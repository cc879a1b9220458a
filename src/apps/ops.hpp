// The application operations that bring installations under management
// and show them: app.recipes, app.list, app.scan, app.attach, app.detach
// and app.inspect, with the scoped listing and the id lookup every
// single-installation operation shares.
//
// Every operation passes its account through wp::wpScopeAccount first: an
// account user sees its own account (a reseller also its customers'),
// everybody else any account. Attaching and detaching never touch an
// installation's files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/recipe.hpp"
#include "base/error.hpp"
#include "base/list_record.hpp"
#include "base/record.hpp"
#include "db/listtype.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"

namespace kelvra::apps {

// "PHP 7.4+", "PHP 7.2-8.1", "PHP <=8.1" or "any PHP".
std::string appPHPRange(std::string_view min, std::string_view max);

struct AppRecipeList : std::vector<AppRecipeMeta> {
  std::string Text() const;
};

}  // namespace kelvra::apps

KV_LIST(kelvra::apps::AppRecipeList, "AppRecipeList")

namespace kelvra::apps {

// A list of installations; written as null when the handler filled nothing.
struct AppList {
  std::optional<std::vector<AppRecord>> Records;
  std::string Text() const;
};
KV_LIST_RECORD(AppList, Records)

struct AppFound {
  std::string ID, App, Domain, Account, Path, URL, Version, Dir;
  bool Attached = false;
  // Why the recipe's detection file could not be read (the door refused
  // it); such an installation is not listed but named in NotExamined.
  std::string Refused;
};
KV_RECORD(AppFound, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(App, R"(json:"app")"), KV_FIELD(Domain, R"(json:"domain")"),
          KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Path, R"(json:"path,omitempty")"),
          KV_FIELD(URL, R"(json:"url")"), KV_FIELD(Version, R"(json:"version,omitempty")"),
          KV_FIELD(Dir, R"(json:"dir")"), KV_FIELD(Attached, R"(json:"attached")"));

struct AppScanResult {
  std::optional<std::vector<AppFound>> Found;
  std::vector<std::string> Attached, Already, Pruned, Missing;
  // "<id>: <reason>" of each installation whose detection file the door
  // refused: neither attached nor taken for gone, and warned of.
  std::vector<std::string> NotExamined;
  std::string Text() const;
};
KV_RECORD(AppScanResult, KV_FIELD(Found, R"(json:"found")"), KV_FIELD(Attached, R"(json:"attached,omitempty")"),
          KV_FIELD(Already, R"(json:"already,omitempty")"), KV_FIELD(Pruned, R"(json:"pruned,omitempty")"),
          KV_FIELD(Missing, R"(json:"missing,omitempty")"), KV_FIELD(NotExamined, R"(json:"not_examined,omitempty")"));

struct AppAttachResult {
  AppRecord Instance;
  bool Added = false;
  std::string Text() const;
};
KV_RECORD(AppAttachResult, KV_FIELD(Instance, R"(json:"instance")"), KV_FIELD(Added, R"(json:"added")"));

struct AppDetachResult {
  std::string Instance;
  bool Detached = false;
  std::string Text() const;
};
KV_RECORD(AppDetachResult, KV_FIELD(Instance, R"(json:"instance")"), KV_FIELD(Detached, R"(json:"detached")"));

struct AppInspectResult {
  std::vector<AppRecord> Measured;
  std::string Text() const;
};
KV_RECORD(AppInspectResult, KV_FIELD(Measured, R"(json:"measured")"));

struct AppRecipesParams {
  std::string Account;
};
KV_RECORD(AppRecipesParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"The account this listing is for")~"));

struct AppListParams {
  std::string Account, App, Instance;
};
KV_RECORD(AppListParams, KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"Only this account's installations")~"),
          KV_FIELD(App, R"~(json:"app" cli:"app" doc:"Only this application, e.g. wordpress")~"),
          KV_FIELD(Instance,
                   R"~(json:"instance" cli:"instance" doc:"One installation by id, e.g. phpbb:example.com/forum")~"));

struct AppScanParams {
  std::string Account;
  bool Attach = true;
  bool Prune = false;
};
KV_RECORD(AppScanParams,
          KV_FIELD(Account,
                   R"~(json:"account" arg:"1" default:"" doc:"Only this hosting account (default: every account on the node)")~"),
          KV_FIELD(Attach, R"~(json:"attach" cli:"attach" default:"true" doc:"Bring newly found installations under management")~"),
          KV_FIELD(Prune, R"~(json:"prune" cli:"prune" doc:"Detach entries whose installation is gone")~"));

struct AppAttachParams {
  std::string App, Domain, Path, Label = "production", Account;
};
KV_RECORD(AppAttachParams, KV_FIELD(App, R"~(json:"app" arg:"1" required:"true" doc:"Application slug, e.g. phpbb")~"),
          KV_FIELD(Domain, R"~(json:"domain" arg:"2" required:"true" validate:"domain" doc:"The domain it is served from")~"),
          KV_FIELD(Path, R"~(json:"path" cli:"path" doc:"Subdirectory below the document root")~"),
          KV_FIELD(Label,
                   R"~(json:"label" cli:"label" default:"production" enum:"production,staging,testing" doc:"What this installation is")~"),
          KV_FIELD(Account,
                   R"~(json:"account" cli:"account" validate:"username" doc:"Account the installation is adopted under; refused unless it owns the domain")~"));

struct AppDetachParams {
  std::string Instance;
};
KV_RECORD(AppDetachParams,
          KV_FIELD(Instance,
                   R"~(json:"instance" arg:"1" required:"true" doc:"Installation id, e.g. phpbb:example.com/forum")~"));

struct AppInspectParams {
  std::string Account, Instance;
};
KV_RECORD(AppInspectParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"Only this account's installations")~"),
          KV_FIELD(Instance, R"~(json:"instance" cli:"instance" doc:"One installation by id")~"));

// Restore points, newest first.
struct AppSnapshotList : std::vector<AppSnapshot> {
  std::string Text() const;
};

}  // namespace kelvra::apps

KV_LIST(kelvra::apps::AppSnapshotList, "AppSnapshotList")

namespace kelvra::apps {

struct AppSnapshotsParams {
  std::string Account, Instance;
};
KV_RECORD(AppSnapshotsParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" default:"" doc:"Only this account's restore points")~"),
          KV_FIELD(Instance, R"~(json:"instance" cli:"instance" default:"" doc:"Only this installation's restore points")~"));

struct AppRestoreParams {
  std::string Snapshot, Instance, Database = "on";
};
KV_RECORD(AppRestoreParams, KV_FIELD(Snapshot, R"~(json:"snapshot" arg:"1" required:"true" doc:"Restore point id")~"),
          KV_FIELD(Instance,
                   R"~(json:"instance" cli:"instance" required:"true" doc:"The installation it belongs to, e.g. phpbb:example.com/forum")~"),
          KV_FIELD(Database, R"~(json:"database" cli:"database" default:"on" enum:"on,off" doc:"Also put the database back")~"));

struct AppRestoreResult {
  std::string Snapshot, Instance;
  bool Database = false;
  std::string Text() const;
};
KV_RECORD(AppRestoreResult, KV_FIELD(Snapshot, R"(json:"snapshot")"), KV_FIELD(Instance, R"(json:"instance")"),
          KV_FIELD(Database, R"(json:"database")"));

// The installations the caller may see (account scoped through
// wpScopeAccount), of one recipe and one id when given, sorted by id. An id
// matches exactly, else by its lowered form, else the one installation
// equal to it ignoring case.
base::Result<std::vector<AppRecord>> appVisibleRows(const opreg::Ctx& ctx, std::string_view account,
                                                    std::string_view slug, std::string_view id);
// appVisibleRows of any recipe; not_found on "instance" when an id was
// given and no installation matched it.
base::Result<std::vector<AppRecord>> appVisibleNamed(const opreg::Ctx& ctx, std::string_view account,
                                                     std::string_view id);
// A copy of the record of an installation id the caller may see, and its
// recipe; invalid_parameter or not_found on "instance".
base::Result<std::pair<AppRecord, const appRecipe*>> appResolve(const opreg::Ctx& ctx, std::string_view id);
// The installations of one recipe on one website: its document root and
// the plain directories directly below it (hidden ones and links left out).
std::vector<AppFound> appFindUnder(const appRecipe& recipe, const state::Domain& site);
// The record with exactly this id in its recipe's store (every account), or
// none; invalid_parameter on "app" for a text that is no installation id.
base::Result<std::optional<AppRecord>> appFindInstance(std::string_view id);

base::Result<AppRecipeList> appRecipes(opreg::Ctx& ctx, const AppRecipesParams& p);
base::Result<AppList> appListOp(opreg::Ctx& ctx, const AppListParams& p);
base::Result<AppScanResult> appScan(opreg::Ctx& ctx, const AppScanParams& p);
base::Result<AppAttachResult> appAttach(opreg::Ctx& ctx, const AppAttachParams& p);
base::Result<AppDetachResult> appDetach(opreg::Ctx& ctx, const AppDetachParams& p);
// Measures the cards beside the node write lock (the recipes run the sites'
// own tools for them, as the account) and takes the lock only to store each;
// never call it while this process holds the lock.
base::Result<AppInspectResult> appInspect(opreg::Ctx& ctx, const AppInspectParams& p);
base::Result<AppSnapshotList> appSnapshots(opreg::Ctx& ctx, const AppSnapshotsParams& p);
base::Result<AppRestoreResult> appRestore(opreg::Ctx& ctx, const AppRestoreParams& p);

}  // namespace kelvra::apps
