// The safe update of one managed WordPress site: select what to update,
// measure the site, take a restore point, hold the site in maintenance
// while WP-CLI updates each component, check the site seven ways, and roll
// back when a check or an update failed. Every run leaves its record in the
// runs store; wp.safe-update runs it for one site and wp.runs lists the
// records.
//
// Two safe updates of one site never overlap: a run waits for the site's
// lock file in the runs directory (flock, held for the whole run).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "wp/runner.hpp"
#include "wpupdate/records.hpp"
#include "wpupdate/snapshot.hpp"

namespace kelvra::wpupdate {

// What one run is asked to do.
struct wpSafeRequest {
  std::vector<WPRunTarget> Targets;  // explicit components; when given, the selection
  bool All = false;                  // every available update
  bool Policy = false;               // what the site's policy selects (also without Targets and All)
  bool Snapshot = true;
  std::string DBRollback = "auto";  // "auto", "always" or "never"
  bool DryRun = false;
  std::string Mode;  // "" is "in-place"
  // The targets carry the versions a trial on a staging copy ran against.
  bool FromTrial = false;
};

// What the restore point of a run covers.
struct wpSnapshotRequest {
  std::string Reason, Scope;
  std::vector<std::string> Paths;
  bool Database = false;
  std::string Note;
};

// A run record, absent only when no run id could be made, and the error.
struct WPRunOutcome {
  std::optional<WPRun> run;
  base::Error err;
};

// The components of the run: the explicit ones with the installed version
// read from the site and, where none is named, the version on offer; else
// the available updates (core first), all of them or the policy's. Each
// kind of component is listed at most once, and only when it is needed.
base::Result<std::vector<WPRunTarget>> wpSelectTargets(const opreg::Ctx& ctx, wp::wpSite& site,
                                                       const wpSafeRequest& req);
// The restore point of a run: the whole installation before a core update,
// else the components' own directories.
wpSnapshotRequest wpSnapshotRequestFor(const std::vector<WPRunTarget>& targets, std::string_view dbRollback);
// Puts the site into WordPress maintenance mode unless it is already there;
// the returned function takes the hold off again (and does nothing when no
// hold was taken).
std::function<void()> wpHoldMaintenance(const opreg::Ctx& ctx, wp::wpSite& site);
// The pipeline over an opened site; the caller closes the site afterwards.
WPRunOutcome wpRunSafeUpdate(const opreg::Ctx& ctx, wp::wpSite& site, const wpSafeRequest& req);

// The one-of rule of wp.safe-update: exactly one of --type, --all, --policy.
base::Error wpSafeUpdateChoice(const WPSafeUpdateParams& p);
// The run request of wp.safe-update's parameters for the site; a plugin or
// theme slug that is not one is refused.
base::Result<wpSafeRequest> wpSafeRequestFor(const WPSafeUpdateParams& p, std::string_view site);

base::Result<WPRunResult> wpSafeUpdateOp(opreg::Ctx& ctx, const WPSafeUpdateParams& p);
base::Result<WPRunList> wpRunListOp(opreg::Ctx& ctx, const WPRunListParams& p);

// The lines of one run, and of a list of runs.
std::string wpRunText(const WPRun& run);

}  // namespace kelvra::wpupdate
