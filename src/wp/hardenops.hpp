// The hardening operations on one managed site: wp.harden.list (every
// measure with its state), wp.harden.apply (one measure or a class of them;
// the irreversible ones only with --yes, after a restore point) and
// wp.harden.revert (one reversible measure). The record's `hardening` map
// keeps when each measure was applied through these operations; it decides
// the state of a measure whose detection cannot tell.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "wp/runner.hpp"

namespace kelvra::wp {

struct WPHardenListParams {
  std::string Site, Account;
};
KV_RECORD(WPHardenListParams,
          KV_FIELD(Site, R"~(json:"site" arg:"1" doc:"The site's id: its domain (example.com), or its domain, / and path (example.com/blog)")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"Refuse unless the site belongs to this account")~"));

struct WPHardenApplyParams {
  std::string Site, Measure, Set;
  bool Yes = false, DryRun = false;
};
KV_RECORD(WPHardenApplyParams,
          KV_FIELD(Site, R"~(json:"site" arg:"1" doc:"The site's id: its domain (example.com), or its domain, / and path (example.com/blog)")~"),
          KV_FIELD(Measure, R"~(json:"measure" cli:"measure" doc:"One measure id; omit to apply a whole set")~"),
          KV_FIELD(Set, R"~(json:"set" cli:"set" enum:"critical,recommended,all" doc:"Apply a whole set instead of one measure")~"),
          KV_FIELD(Yes, R"~(json:"yes" cli:"yes" default:"false" doc:"Also apply the irreversible measures (a restore point is taken first)")~"),
          KV_FIELD(DryRun, R"~(json:"dry_run" cli:"dry-run" default:"false" doc:"Report what would change and change nothing")~"));

struct WPHardenRevertParams {
  std::string Site, Measure;
};
KV_RECORD(WPHardenRevertParams, KV_FIELD(Site, R"~(json:"site" arg:"1" doc:"Site id")~"),
          KV_FIELD(Measure, R"~(json:"measure" arg:"2" doc:"Measure id to take back")~"));

struct WPHardenState {
  std::string ID, Title, Class, Why;
  bool Reversible = false, Snapshot = false, Applied = false, Known = false;
  base::Time AppliedAt;
};
KV_RECORD(WPHardenState, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Title, R"(json:"title")"),
          KV_FIELD(Class, R"(json:"class")"), KV_FIELD(Why, R"(json:"why")"),
          KV_FIELD(Reversible, R"(json:"reversible")"), KV_FIELD(Snapshot, R"(json:"snapshot")"),
          KV_FIELD(Applied, R"(json:"applied")"), KV_FIELD(Known, R"(json:"known")"),
          KV_FIELD(AppliedAt, R"(json:"applied_at")"));

struct WPHardenList {
  std::string Site;
  std::vector<WPHardenState> Measures;
  int64_t Critical = 0, CriticalApplied = 0, Recommended = 0, RecommendedApplied = 0;
  std::string Text() const;
};
KV_RECORD(WPHardenList, KV_FIELD(Site, R"(json:"site")"), KV_FIELD(Measures, R"(json:"measures")"),
          KV_FIELD(Critical, R"(json:"critical")"), KV_FIELD(CriticalApplied, R"(json:"critical_applied")"),
          KV_FIELD(Recommended, R"(json:"recommended")"),
          KV_FIELD(RecommendedApplied, R"(json:"recommended_applied")"));

struct WPHardenChange {
  std::string ID;
  bool Applied = false, Changed = false;
  std::string Skipped, Error;
};
KV_RECORD(WPHardenChange, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Applied, R"(json:"applied")"),
          KV_FIELD(Changed, R"(json:"changed")"), KV_FIELD(Skipped, R"(json:"skipped,omitempty")"),
          KV_FIELD(Error, R"(json:"error,omitempty")"));

struct WPHardenResult {
  std::string Site;
  bool DryRun = false;
  std::string Snapshot;
  std::vector<WPHardenChange> Changes;
  bool reverted = false;  // a revert's result: its lines read "taken back"
  std::string Text() const;
};
KV_RECORD(WPHardenResult, KV_FIELD(Site, R"(json:"site")"), KV_FIELD(DryRun, R"(json:"dry_run,omitempty")"),
          KV_FIELD(Snapshot, R"(json:"snapshot,omitempty")"), KV_FIELD(Changes, R"(json:"changes")"));

base::Result<WPHardenList> wpHardenList(opreg::Ctx& ctx, const WPHardenListParams& p);
base::Result<WPHardenResult> wpHardenApply(opreg::Ctx& ctx, const WPHardenApplyParams& p);
base::Result<WPHardenResult> wpHardenRevert(opreg::Ctx& ctx, const WPHardenRevertParams& p);

// The critical measures not in place, applied without a record and without
// the irreversible ones, right after an install; the warnings of those that
// failed ("hardening measure %q was not applied: %s").
std::vector<std::string> wpApplyCriticalHardening(const opreg::Ctx& ctx, wpSite& site);

}  // namespace kelvra::wp
