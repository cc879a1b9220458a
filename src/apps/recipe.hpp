// The recipe contract: what every installable application tells the engine
// (appRecipe), the optional capabilities a recipe may add (each a small
// interface of its own, asked for with dynamic_cast), what the engine hands
// a recipe and expects back, and the recipe registry.
//
// The registry is filled once at start-up (registerApps) and only read
// afterwards, from any thread, without a lock. Recipes are stateless apart
// from their static description, so one object serves every operation.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appengine/catalog.hpp"
#include "apps/records.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "db/client.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "wp/runner.hpp"

namespace kelvra::apps {

struct AppMaintenanceSupport {
  bool Supported = false;
  std::string How;
  bool Title = false;
  bool Message = false;
};
KV_RECORD(AppMaintenanceSupport, KV_FIELD(Supported, R"(json:"supported")"), KV_FIELD(How, R"(json:"how")"),
          KV_FIELD(Title, R"(json:"title,omitempty")"), KV_FIELD(Message, R"(json:"message,omitempty")"));

struct AppComponentSupport {
  std::string Kind;
  bool Reads = false;
  std::string MovedBy;  // "owner", "nobody" or "toolkit"
  std::string Where;
};
KV_RECORD(AppComponentSupport, KV_FIELD(Kind, R"(json:"kind,omitempty")"), KV_FIELD(Reads, R"(json:"reads")"),
          KV_FIELD(MovedBy, R"(json:"moved_by")"), KV_FIELD(Where, R"(json:"where,omitempty")"));

// A recipe's static description; also the element of app.recipes' result.
struct AppRecipeMeta {
  std::string Slug;
  std::string Name;
  std::string Summary;
  bool NeedsDB = false;
  std::string DBStem;
  std::string CardDepth;  // "full" or "installed-only"
  std::string MinPHP;     // series digits ("74"); empty: no bound
  std::string MaxPHP;
  std::vector<std::string> Extensions;
  std::string InstallDepth;  // "full" or "setup-pending"
  std::string Upgrade;       // "platform" or "owner"
  std::string UpgradeNote;
  std::string Docs;
  AppMaintenanceSupport Maintenance;
  AppComponentSupport Components;
};
KV_RECORD(AppRecipeMeta, KV_FIELD(Slug, R"(json:"slug")"), KV_FIELD(Name, R"(json:"name")"),
          KV_FIELD(Summary, R"(json:"summary")"), KV_FIELD(NeedsDB, R"(json:"needs_db")"),
          KV_FIELD(DBStem, R"(json:"db_stem,omitempty")"), KV_FIELD(CardDepth, R"(json:"card_depth")"),
          KV_FIELD(MinPHP, R"(json:"min_php,omitempty")"), KV_FIELD(MaxPHP, R"(json:"max_php,omitempty")"),
          KV_FIELD(Extensions, R"(json:"extensions,omitempty")"), KV_FIELD(InstallDepth, R"(json:"install_depth")"),
          KV_FIELD(Upgrade, R"(json:"upgrade")"), KV_FIELD(UpgradeNote, R"(json:"upgrade_note,omitempty")"),
          KV_FIELD(Docs, R"(json:"docs,omitempty")"), KV_FIELD(Maintenance, R"(json:"maintenance")"),
          KV_FIELD(Components, R"(json:"components")"));

// What the installer hands a recipe's install.
struct AppInstallRequest {
  state::Domain Domain;
  state::Account Account;
  std::string Dir;  // holds the release's tree, owned by the account
  std::string URL;
  appengine::AppRelease Release;
  db::DBCredentials DB;  // empty when the recipe needs no database
  std::string DBSocket;
  std::string Title, AdminUser, AdminEmail, AdminPassword, Locale;
  wp::wpPHPChoice PHP;
  std::map<std::string, std::string> Extra;
};

struct appInstallOutcome {
  std::string Version;  // empty: the installer asks detect, then takes the release's
  std::string AdminURL;
  std::string AdminUser, AdminPassword;  // empty: the request's
  std::vector<std::string> Warnings;
};

// What a restore point of an installation covers (paths relative to the
// installation directory; "." is all of it).
struct AppSnapshotSpec {
  std::vector<std::string> Paths;
  std::vector<std::string> Excluded;
  bool Database = false;
};

// One change by the update engine.
struct appChangeOptions {
  std::string Version;
  bool Snapshot = false;
  std::string DBRollback;  // "auto", "always" or "never"
  bool DryRun = false;
  bool Drill = false;
  std::string Reason;  // "manual", "policy" or "bulk"
};

// A managed installation opened for one operation (appOpenInstance only).
struct appInstance {
  AppRecord* rec = nullptr;  // the caller's record
  state::Domain dom;
  state::Account acc;
  std::string dir;
  wp::wpPHPChoice php;
  opreg::Ctx* ctx = nullptr;
  // The record's URL without a trailing "/", over plain HTTP when the
  // website has no certificate.
  std::string probeBase() const;
};

// The result of attach: the stored record, and whether it was new.
struct appAttached {
  AppRecord rec;
  bool added = false;
};

// The contract every recipe provides whole.
class appRecipe {
 public:
  virtual ~appRecipe() = default;
  // Brings the installation at appDirFor(site, path) under management;
  // not_found on "app" when detect does not see it there.
  virtual base::Result<appAttached> attach(opreg::Ctx& ctx, const state::Domain& site, std::string_view path,
                                           std::string_view label, std::string_view source) const = 0;
  // Measures the installation now; an error means no card at all.
  virtual base::Result<AppCard> card(opreg::Ctx& ctx, const AppRecord& rec) const = 0;
  // The recipe's own checks after a change.
  virtual std::vector<AppCheck> checks(opreg::Ctx& ctx, appInstance& inst) const = 0;
  // Forgets the record of the id; whether there was one. Files stay.
  virtual base::Result<bool> detach(opreg::Ctx& ctx, std::string_view id) const = 0;
  // The version installed in exactly this directory, and whether the
  // application is there. Cheap, without side effects.
  virtual std::pair<std::string, bool> detect(const std::string& dir) const = 0;
  virtual std::vector<std::string> domMarkers() const = 0;
  // The installation-relative file serving the application; empty: none.
  virtual std::string entryPoint() const = 0;
  virtual base::Result<appInstallOutcome> install(opreg::Ctx& ctx, const AppInstallRequest& req) const = 0;
  // The managed installations (of one account; empty: all), in no set order.
  virtual base::Result<std::vector<AppRecord>> instances(std::string_view account) const = 0;
  // The static description, the same at every call.
  virtual AppRecipeMeta meta() const = 0;
  virtual std::vector<std::string> probes(opreg::Ctx& ctx, appInstance& inst) const = 0;
  virtual AppSnapshotSpec snapshotSpec(const AppRecord& rec) const = 0;
  // Moves the installation to the release unpacked in `staged`.
  virtual base::Error upgrade(opreg::Ctx& ctx, appInstance& inst, const appengine::AppRelease& release,
                              const std::string& staged) const = 0;
};

// ---- optional capabilities ----

class appDBRecorder {
 public:
  virtual ~appDBRecorder() = default;
  virtual base::Error recordDatabase(AppRecord& rec, std::string_view database, std::string_view login) const = 0;
};

struct appMaintenanceNote {
  std::string Title, Message;
};
class appMaintainer {
 public:
  virtual ~appMaintainer() = default;
  virtual base::Result<bool> readMaintenance(opreg::Ctx& ctx, appInstance& inst) const = 0;
  virtual base::Error setMaintenance(opreg::Ctx& ctx, appInstance& inst, bool on, const appMaintenanceNote& note) const = 0;
};

class appPlacementLimiter {
 public:
  virtual ~appPlacementLimiter() = default;
  virtual std::string placementRefusal(std::string_view path) const = 0;
};

class appPolicyOwner {
 public:
  virtual ~appPolicyOwner() = default;
  virtual std::string unattendedWork(const AppRecord& rec) const = 0;
};

struct appPostAttachOutcome {
  std::vector<std::string> Warnings;
  std::string Theme;
  std::vector<std::string> Plugins;
};
class appPostAttacher {
 public:
  virtual ~appPostAttacher() = default;
  virtual appPostAttachOutcome postAttach(opreg::Ctx& ctx, const AppInstallRequest& req, const AppRecord& rec) const = 0;
};

class appReleaseGate {
 public:
  virtual ~appReleaseGate() = default;
  virtual std::string refuseRelease(const appInstance& inst, const appengine::AppRelease& release) const = 0;
};

class appReleaseUnwrapper {
 public:
  virtual ~appReleaseUnwrapper() = default;
  virtual base::Result<std::string> unwrapRelease(const std::string& unpacked) const = 0;
};

// What one change of the update engine gives back: the run, when one was
// opened, and the error, when there is one; either may come without the
// other (a blocked run carries both).
struct appUpgradeOutcome {
  std::optional<AppRun> Run;
  base::Error Err;
};

// A recipe that carries a change through a pipeline of its own; the engine
// holds the run that comes back to its contract.
class appSafeUpgrader {
 public:
  virtual ~appSafeUpgrader() = default;
  virtual appUpgradeOutcome safeUpgrade(opreg::Ctx& ctx, appInstance& inst, const appChangeOptions& opts) const = 0;
};

class appUpdateBlocker {
 public:
  virtual ~appUpdateBlocker() = default;
  virtual std::string notUpdatable(const appInstance& inst) const = 0;
};

class appUpdaterSync {
 public:
  virtual ~appUpdaterSync() = default;
  virtual std::string syncOwnUpdater(opreg::Ctx& ctx, appInstance& inst, const AppPolicy& policy) const = 0;
};

// The store capability: cards and policies kept with the records.
class appRecordStore {
 public:
  virtual ~appRecordStore() = default;
  virtual base::Error saveCard(AppRecord& rec, const AppCard& card) const = 0;
  // Changes the stored record's effective policy under the registry lock
  // (read, change and write in one go, so a change made beside it is kept);
  // `rec` gets the policy written.
  virtual base::Error updatePolicy(AppRecord& rec, const std::function<void(AppPolicy&)>& change) const = 0;
};

// ---- the registry ----

// Registers a recipe. A description without a slug, with a slug already
// registered, or with an install depth or upgrade owner other than the
// allowed words stops the program: it prints the reason and exits 1.
void registerAppRecipe(std::shared_ptr<const appRecipe> recipe);
// Empties the registry (start-up, and tests).
void resetAppRecipes();
// The recipe of a slug (trimmed, lowered); not_found on "app" when none.
base::Result<const appRecipe*> appRecipeFor(std::string_view slug);
// Every recipe, sorted by slug.
std::vector<const appRecipe*> appRecipeList();
// The managed installations of every recipe (of that account; empty: all),
// sorted by id; the first recipe that cannot list them fails the call.
base::Result<std::vector<AppRecord>> appEveryInstallation(std::string_view account);

// Opens a managed installation: its recipe, website, account, directory
// (where the recipe must still find the application) and tool PHP.
base::Result<appInstance> appOpenInstance(opreg::Ctx& ctx, AppRecord& rec);

// The website's document root, then "/" and the path (blanks and then "/"
// trimmed at both ends) when that is not empty.
std::string appDirFor(const state::Domain& site, std::string_view path);
// "https://" and the domain, then "/" and the path cleaned the same way.
std::string appURLFor(std::string_view domain, std::string_view path);

// The keys of the PHP registry of the node's SAPI, ascending; none when the
// node record cannot be read.
std::vector<std::string> appNodeSeries();

}  // namespace kelvra::apps
