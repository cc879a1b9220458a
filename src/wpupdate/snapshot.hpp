// The records the safe-update machinery keeps about WordPress sites: the
// policy in force, restore point records (/var/lib/kelvra/wp/snapshots/<id>/
// snapshot.json), and the run records with their checks
// (/var/lib/kelvra/wp/runs/<id>.json, twenty kept per site). Plain data,
// written with two-space indents and a trailing newline; times always
// written, the zero time when unset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "wp/registry.hpp"

namespace kelvra::wpupdate {

using wp::WPPolicy;
using wp::wpSafeID;
using wp::WPSiteSlug;

// The policy in force: the platform default (core "minor", plugins and
// themes "security") without a record or policy, else the stored one with
// those defaults for its empty verbs.
WPPolicy EffectivePolicy(const wp::WPRecord* rec);
// The per-plugin verb of the slug (trimmed, lowered) when one is set, else
// the policy's plugins verb.
std::string PluginVerb(const WPPolicy& p, std::string_view slug);

struct WPSnapshot {
  std::string ID;
  std::string Site;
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
KV_RECORD(WPSnapshot, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Site, R"(json:"site")"),
          KV_FIELD(Account, R"(json:"account")"), KV_FIELD(CreatedAt, R"(json:"created_at")"),
          KV_FIELD(Reason, R"(json:"reason")"), KV_FIELD(Root, R"(json:"root")"),
          KV_FIELD(CopyMode, R"(json:"copy_mode")"), KV_FIELD(Paths, R"(json:"paths,omitempty")"),
          KV_FIELD(Excluded, R"(json:"excluded,omitempty")"), KV_FIELD(Database, R"(json:"database,omitempty")"),
          KV_FIELD(Bytes, R"(json:"bytes")"), KV_FIELD(Files, R"(json:"files")"),
          KV_FIELD(Note, R"(json:"note,omitempty")"));

struct WPCheck {
  std::string Name, Status, Detail;
  int64_t Millis = 0;
  bool Failed() const { return Status == "fail"; }
};
KV_RECORD(WPCheck, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Status, R"(json:"status")"),
          KV_FIELD(Detail, R"(json:"detail,omitempty")"), KV_FIELD(Millis, R"(json:"millis,omitempty")"));

struct WPRunTarget {
  std::string Type, Slug, From, To, Why;
  bool Changed = false;
  std::string Error;
  bool Skipped = false;
};
KV_RECORD(WPRunTarget, KV_FIELD(Type, R"(json:"type")"), KV_FIELD(Slug, R"(json:"slug")"),
          KV_FIELD(From, R"(json:"from,omitempty")"), KV_FIELD(To, R"(json:"to,omitempty")"),
          KV_FIELD(Why, R"(json:"why,omitempty")"), KV_FIELD(Changed, R"(json:"changed")"),
          KV_FIELD(Error, R"(json:"error,omitempty")"), KV_FIELD(Skipped, R"(json:"skipped,omitempty")"));

struct WPRun {
  std::string ID, Site, Account, Mode;
  base::Time StartedAt, FinishedAt;
  std::vector<WPRunTarget> Targets;
  std::string Snapshot;
  std::vector<WPCheck> Checks;
  std::string Verdict;
  bool RolledBack = false;
  std::string RollbackDetail;
  bool DryRun = false;
  std::vector<std::string> Log;
  std::string Clone, CloneRun;
};
KV_RECORD(WPRun, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Site, R"(json:"site")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Mode, R"(json:"mode")"), KV_FIELD(StartedAt, R"(json:"started_at")"),
          KV_FIELD(FinishedAt, R"(json:"finished_at")"), KV_FIELD(Targets, R"(json:"targets,omitempty")"),
          KV_FIELD(Snapshot, R"(json:"snapshot,omitempty")"), KV_FIELD(Checks, R"(json:"checks,omitempty")"),
          KV_FIELD(Verdict, R"(json:"verdict")"), KV_FIELD(RolledBack, R"(json:"rolled_back")"),
          KV_FIELD(RollbackDetail, R"(json:"rollback_detail,omitempty")"), KV_FIELD(DryRun, R"(json:"dry_run,omitempty")"),
          KV_FIELD(Log, R"(json:"log,omitempty")"), KV_FIELD(Clone, R"(json:"clone,omitempty")"),
          KV_FIELD(CloneRun, R"(json:"clone_run,omitempty")"));

// Runs kept per site.
inline constexpr size_t kRunsKept = 20;

// /var/lib/kelvra/wp/snapshots and /var/lib/kelvra/wp/runs.
std::string snapshotsRoot();
std::string runsRoot();

// Writes <root>/snapshot.json (0640) into the existing directory the record
// names.
base::Error SaveWPSnapshot(const WPSnapshot& s);
base::Result<WPSnapshot> LoadWPSnapshot(std::string_view id);
// Every restore point (of one site when site is not empty), newest first;
// unreadable ones are skipped and a missing root lists none.
base::Result<std::vector<WPSnapshot>> ListWPSnapshots(std::string_view site);

// Writes runs/<id>.json (0640 in 0750), then keeps the site's 20 newest.
base::Error SaveWPRun(const WPRun& run);
// The runs, newest first, of one site when site is not empty, at most
// limit of them when limit is positive.
base::Result<std::vector<WPRun>> ListWPRuns(std::string_view site, int limit);

}  // namespace kelvra::wpupdate
