// The application engine's records: the registry of managed installations
// (/var/lib/kelvra/apps/registry.json), the restore-point records
// (/var/lib/kelvra/apps/snapshots/<id>/snapshot.json) and the run records
// (/var/lib/kelvra/apps/runs/<id>.json), with the installation id and the
// file-name forms made from it.
//
// WordPress sites are not in this registry: the WordPress recipe shows the
// sites of the WordPress site registry as AppRecords of its own.
//
// Nothing is cached between calls: every load gives the caller records of
// its own, and a change reaches the file only through a save. Changes to the
// registry go through appRegistryUpdate, which holds
// /var/lib/kelvra/apps/registry.lock across reload, change and save, so the
// unlocked operations (scan, attach, detach, policy) running beside each
// other never drop one another's entries.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "state/node_sections.hpp"

namespace kelvra::apps {

inline constexpr std::string_view kAppRegistryNote =
    "kelvctl keeps this file. It is a ledger *about* installed applications, never part of one; see docs/apps.md.";

// An installation's auto-update policy; an empty Updates reads "security".
struct AppPolicy {
  std::string Updates;  // "none", "security" or "all"
  bool Unsafe = false;
  base::Time UpdatedAt;
  std::string UpdatedBy;
};
KV_RECORD(AppPolicy, KV_FIELD(Updates, R"(json:"updates")"), KV_FIELD(Unsafe, R"(json:"unsafe,omitempty")"),
          KV_FIELD(UpdatedAt, R"(json:"updated_at")"), KV_FIELD(UpdatedBy, R"(json:"updated_by,omitempty")"));

// A plugin, module, theme or the like of an application.
struct AppComponent {
  std::string Kind, Slug, Name, Status, Version, Update;
};
KV_RECORD(AppComponent, KV_FIELD(Kind, R"(json:"kind")"), KV_FIELD(Slug, R"(json:"slug")"),
          KV_FIELD(Name, R"(json:"name,omitempty")"), KV_FIELD(Status, R"(json:"status,omitempty")"),
          KV_FIELD(Version, R"(json:"version,omitempty")"), KV_FIELD(Update, R"(json:"update,omitempty")"));

// What a recipe's card measured of an installation.
struct AppCard {
  base::Time CheckedAt;
  std::string Depth;  // "full" or "installed-only"
  std::string Version, Update;
  bool Security = false;
  std::string Integrity;
  std::vector<std::string> IntegrityFiles;
  std::vector<AppComponent> Components;
  std::string PHP;
  bool SSL = false;
  int64_t SSLDays = 0;
  std::vector<std::string> Errors;
};
KV_RECORD(AppCard, KV_FIELD(CheckedAt, R"(json:"checked_at")"), KV_FIELD(Depth, R"(json:"depth")"),
          KV_FIELD(Version, R"(json:"version,omitempty")"), KV_FIELD(Update, R"(json:"update,omitempty")"),
          KV_FIELD(Security, R"(json:"security,omitempty")"), KV_FIELD(Integrity, R"(json:"integrity,omitempty")"),
          KV_FIELD(IntegrityFiles, R"(json:"integrity_files,omitempty")"),
          KV_FIELD(Components, R"(json:"components,omitempty")"), KV_FIELD(PHP, R"(json:"php,omitempty")"),
          KV_FIELD(SSL, R"(json:"ssl")"), KV_FIELD(SSLDays, R"(json:"ssl_days,omitempty")"),
          KV_FIELD(Errors, R"(json:"errors,omitempty")"));

// 0 without a card; else 1 for the card's Update and 1 per component with one.
int64_t UpdateCount(const std::optional<AppCard>& card);

// One managed installation.
struct AppRecord {
  std::string ID;  // "<app>:<domain>" or "<app>:<domain>/<path>"
  std::string App;
  std::string Domain;
  std::string Account;
  std::string Path;  // below the document root; empty for the root itself
  std::string URL;
  std::string Source;  // "scan" or "install"
  std::string Label;   // "production", "staging" or "testing"
  base::Time AttachedAt;
  std::string Database;
  std::string DBUser;
  std::optional<AppPolicy> Policy;
  std::optional<AppCard> Card;
};
KV_RECORD(AppRecord, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(App, R"(json:"app")"),
          KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Path, R"(json:"path,omitempty")"), KV_FIELD(URL, R"(json:"url")"),
          KV_FIELD(Source, R"(json:"source")"), KV_FIELD(Label, R"(json:"label,omitempty")"),
          KV_FIELD(AttachedAt, R"(json:"attached_at")"), KV_FIELD(Database, R"(json:"database,omitempty")"),
          KV_FIELD(DBUser, R"(json:"db_user,omitempty")"), KV_FIELD(Policy, R"(json:"policy,omitempty")"),
          KV_FIELD(Card, R"(json:"card,omitempty")"));

// The stored policy with an empty Updates read as "security"; without a
// record or policy, "security" and nothing else.
AppPolicy EffectivePolicy(const AppRecord* rec);

// One check of a run.
struct AppCheck {
  std::string Name;
  std::string Status;  // "pass", "warn" or "fail"
  std::string Detail;
  int64_t Millis = 0;
  bool Failed() const { return Status == "fail"; }
};
KV_RECORD(AppCheck, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Status, R"(json:"status")"),
          KV_FIELD(Detail, R"(json:"detail,omitempty")"), KV_FIELD(Millis, R"(json:"millis,omitempty")"));

// A restore point's record.
struct AppSnapshot {
  std::string ID;
  std::string Instance;
  std::string App;
  std::string Account;
  base::Time CreatedAt;
  std::string Reason;
  std::string Root;
  std::string CopyMode;
  std::vector<std::string> Paths;
  std::vector<std::string> Excluded;
  std::string Database;
  int64_t Bytes = 0;
  int64_t Files = 0;
  std::string Note;
};
KV_RECORD(AppSnapshot, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Instance, R"(json:"instance")"),
          KV_FIELD(App, R"(json:"app")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(CreatedAt, R"(json:"created_at")"), KV_FIELD(Reason, R"(json:"reason")"),
          KV_FIELD(Root, R"(json:"root")"), KV_FIELD(CopyMode, R"(json:"copy_mode")"),
          KV_FIELD(Paths, R"(json:"paths,omitempty")"), KV_FIELD(Excluded, R"(json:"excluded,omitempty")"),
          KV_FIELD(Database, R"(json:"database,omitempty")"), KV_FIELD(Bytes, R"(json:"bytes")"),
          KV_FIELD(Files, R"(json:"files")"), KV_FIELD(Note, R"(json:"note,omitempty")"));

// A run of the update engine.
struct AppRun {
  std::string ID;
  std::string Instance;
  std::string App;
  std::string Account;
  std::string Action;
  base::Time StartedAt;
  base::Time FinishedAt;
  std::string From, To;
  std::string Snapshot;
  std::vector<AppCheck> Checks;
  int64_t Targets = 0;
  std::string Verdict;
  bool RolledBack = false;
  std::string RollbackDetail;
  bool DryRun = false;
  std::string Delegate;
  std::vector<std::string> Log;
};
KV_RECORD(AppRun, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Instance, R"(json:"instance")"),
          KV_FIELD(App, R"(json:"app")"), KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Action, R"(json:"action")"),
          KV_FIELD(StartedAt, R"(json:"started_at")"), KV_FIELD(FinishedAt, R"(json:"finished_at")"),
          KV_FIELD(From, R"(json:"from,omitempty")"), KV_FIELD(To, R"(json:"to,omitempty")"),
          KV_FIELD(Snapshot, R"(json:"snapshot,omitempty")"), KV_FIELD(Checks, R"(json:"checks,omitempty")"),
          KV_FIELD(Targets, R"(json:"targets,omitempty")"), KV_FIELD(Verdict, R"(json:"verdict")"),
          KV_FIELD(RolledBack, R"(json:"rolled_back")"), KV_FIELD(RollbackDetail, R"(json:"rollback_detail,omitempty")"),
          KV_FIELD(DryRun, R"(json:"dry_run,omitempty")"), KV_FIELD(Delegate, R"(json:"delegate,omitempty")"),
          KV_FIELD(Log, R"(json:"log,omitempty")"));

// The stored window of the node's application updates, or "05:00-07:00".
std::string WindowSpec(const state::AppUpdatesConfig& cfg);

// ---- installation ids ----

// "<slug>:<domain>" or "<slug>:<domain>/<path>": slug and domain trimmed and
// lowered, the path trimmed of blanks and then of "/" at both ends, its case
// kept.
std::string AppInstanceID(std::string_view slug, std::string_view domain, std::string_view path);
// The slug and the site (domain and path) of a trimmed, lowered id cut at
// its first ":"; two empty texts without a ":" or with one at either end.
std::pair<std::string, std::string> SplitAppInstanceID(std::string_view id);
// The id as a file-name part ("app" when nothing is left, at most 64 bytes).
std::string AppInstanceSlug(std::string_view id);
// Whether a restore-point or run id may name a file.
bool appSafeID(std::string_view id);

// ---- the registry ----

struct AppRegistry {
  std::string Note;
  std::map<std::string, AppRecord> Apps;

  // Gives every record without an id its key.
  AppRegistry& Normalise();
  // The stored id of a typed one (trimmed): the exact id, else its lowered
  // form, else the single id equal to it ignoring case; empty when none.
  std::string Resolve(std::string_view typed) const;
  // The stored record of an id (by Resolve), or nullptr; the pointer is the
  // stored record, so a change to it is saved by Save.
  AppRecord* Get(std::string_view id);
  // A new record is stored (attach time `now` when unset, label
  // "production" when empty) and given with true; for an id already stored
  // only Account and URL are refreshed and the stored record is given with
  // false.
  std::pair<AppRecord*, bool> Attach(AppRecord rec, base::Time now);
  // Removes the record of an id (by Resolve); whether there was one.
  bool Detach(std::string_view id);
  // Copies of the records of exactly this account and slug (trimmed; the
  // slug lowered; empty: any), sorted by id.
  std::vector<AppRecord> List(std::string_view account, std::string_view slug) const&;
  // The same, moving the records out of a registry that is not kept.
  std::vector<AppRecord> List(std::string_view account, std::string_view slug) &&;
  // Writes the file (directory 0750, file 0640, through a fresh temporary
  // and a rename) with the note set.
  base::Error Save();
};
KV_RECORD(AppRegistry, KV_FIELD(Note, R"(json:"_note")"), KV_FIELD(Apps, R"(json:"apps,omitempty")"));

// /var/lib/kelvra/apps/registry.json
std::string appRegistryPath();
// The registry, normalised; a missing file is an empty one, entries that are
// null are left out, a file that does not decode is an error (and stays).
base::Result<AppRegistry> LoadAppRegistry();
// Under the registry lock: loads the registry, hands it to `fn` and saves it
// when `fn` answers true; an error of `fn` is returned and nothing is saved.
base::Error appRegistryUpdate(const std::function<base::Result<bool>(AppRegistry&)>& fn);

// ---- one installation's changes ----

// The lock of one installation's changes (an install into its directory, an
// update, a restore), held until the handle goes: a second change of the
// same installation waits for the first. These changes run beside the node
// write lock, so this lock is taken outside it and never waited for while
// the node write lock is held. /var/lib/kelvra/apps/locks/<slug>.lock
base::Result<base::FileLock> appLockInstallation(std::string_view id);
// What an operation under the node write lock that changes a site asks
// (account::refuseWhileSiteWork, filled from register.cpp): conflict, "an
// install, update or restore of <id> is running; <doing> once it is done",
// while a change holds the lock of an installation of the account on
// `domain` (on any of her sites when domain is empty). It never waits.
base::Error appRefuseWhileChanging(std::string_view account, std::string_view domain, std::string_view doing);
// One install at a time into a directory, whatever the application, so two
// installs cannot both find it empty: taken by an install after its
// account's hold, waited for. /var/lib/kelvra/apps/locks/dir-<slug>.lock
base::Result<base::FileLock> appLockInstallDir(std::string_view dir);

// ---- restore points and runs ----

// /var/lib/kelvra/apps/snapshots and /var/lib/kelvra/apps/runs
std::string appSnapshotsRoot();
std::string appRunsRoot();

// Writes <Root>/snapshot.json (0640); the directory must exist.
base::Error SaveAppSnapshot(const AppSnapshot& s);
base::Result<AppSnapshot> LoadAppSnapshot(std::string_view id);
// Every restore point (of exactly this installation when not empty), newest
// first; unreadable ones are skipped and a missing directory lists none.
base::Result<std::vector<AppSnapshot>> ListAppSnapshots(std::string_view instance);

// Writes runs/<id>.json (0640, directory 0750), then keeps the run's
// installation's 20 newest runs.
base::Error SaveAppRun(const AppRun& run);
// Every run (of exactly this installation when not empty), newest first, at
// most `limit` when it is above zero; unreadable files are skipped.
base::Result<std::vector<AppRun>> ListAppRuns(std::string_view instance, int limit);
// Deletes the runs of the installation after its 20 newest; never fails.
void pruneAppRuns(std::string_view instance);

}  // namespace kelvra::apps
