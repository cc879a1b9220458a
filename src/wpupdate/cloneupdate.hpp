// The update tried on a staging copy first and applied to production only
// when the copy stays green (wp.safe-update --mode clone): the copy chosen
// and refreshed from production, the pipeline run on it as a trial, and on a
// green trial run again on production with exactly the components that
// changed on the copy, at the versions they reached there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "wp/registry.hpp"
#include "wpupdate/records.hpp"
#include "wpupdate/safeupdate.hpp"

namespace kelvra::wpupdate {

// The run record (none when no run was made) and the update's error.
WPRunOutcome wpRunCloneUpdate(opreg::Ctx& ctx, const wp::WPRecord& rec, const WPSafeUpdateParams& p,
                              const wpSafeRequest& req);

// The copy to try the update on: the one asked for (trimmed, lowered), else
// production's only one.
base::Result<WPClone> wpCloneForUpdate(const wp::WPRecord& rec, std::string_view asked);

// A site id's domain and path (the text before and after the first "/").
std::pair<std::string, std::string> wpSplitSiteID(std::string_view id);

// What a finished trial means for production: the verdict of the clone run
// ("green" when production is to be updated), the line to log, and the
// targets production takes.
struct wpTrialJudgement {
  std::string verdict, line;
  std::vector<WPRunTarget> targets;
};
wpTrialJudgement wpJudgeTrial(const WPRun& trial, std::string_view production, std::string_view copy,
                              std::string_view copyURL);

}  // namespace kelvra::wpupdate
