// The update tried on a staging copy first and applied to production only
// when the copy stays green (wp.safe-update --mode clone).
#pragma once

#include <optional>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "wp/registry.hpp"
#include "wpupdate/records.hpp"
#include "wpupdate/safeupdate.hpp"

namespace kelvra::wpupdate {

// The run record (none when no run was made) and the update's error.
WPRunOutcome wpRunCloneUpdate(opreg::Ctx& ctx, const wp::WPRecord& rec, const WPSafeUpdateParams& p,
                              const wpSafeRequest& req);

}  // namespace kelvra::wpupdate
