// Installing cron on a node that has jobs to restore or write but no
// crontab command.
#pragma once

#include "base/error.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::archive {

// Nothing when crontab is on the search path; otherwise installs the cron
// package, enables and starts its unit (failures there ignored) and checks
// again.
base::Error ensureCron(opreg::Ctx& ctx);

}  // namespace kelvra::archive
