// Turning a stored drop-in into running configuration, safely: refuse
// forbidden lines, test the text where the service allows it, place it with
// its header, wire the include, test again, reload or restart, check the
// service's health, and put the previous files back by itself when the
// service does not come back healthy. A service is touched only when one of
// its files really changed. Runs under the node write lock.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "profile/dropin_store.hpp"
#include "state/node.hpp"
#include "sys/files.hpp"

namespace kelvra::profile {

// Converges the target's files and service to `text`; the empty text removes them.
base::Error applyDropin(opreg::Ctx& ctx, const state::NodeState& node, const std::string& text,
                        const DropinTarget& t);
// Every stored drop-in, in name order; fails only on an unreadable stored text.
base::Error reconcileDropins(opreg::Ctx& ctx, const state::NodeState& node);

// The steps, for the operations and the tests.
std::string renderedDropin(const std::string& text, const DropinTarget& t);
using Snapshot = std::map<std::string, std::string>;  // render path → content ("" = absent)
Snapshot currentRendered(const DropinTarget& t);
base::Result<bool> placeDropin(const std::string& rendered, const DropinTarget& t);
base::Error restoreRendered(const Snapshot& snap, const DropinTarget& t);
base::Result<bool> wireDropin(bool present, const DropinTarget& t);
base::Result<bool> ensureCacheInclude(bool present);
base::Error preValidateDropin(const std::string& text, const DropinTarget& t);
std::vector<std::pair<std::string, std::string>> sysctlWanted(const std::string& text);
bool sysctlValueEqual(std::string_view a, std::string_view b);
std::vector<std::string> dropinUnits(const state::NodeState& node, const DropinTarget& t);
base::Error healthCheck(const state::NodeState& node, const DropinTarget& t);
base::Error dropinRefusal(const std::vector<DropinViolation>& violations, const DropinTarget& t);

// The clock and pause of the health checks' waits; tests run them in milliseconds.
struct DropinClock {
  std::function<base::Duration()> elapsed;  // since the wait began
  std::function<void(base::Duration)> sleep;
};
void SetDropinClockForTesting(std::function<DropinClock()> start);
// How the database engine's readiness is awaited (the engine's own wait when
// the database subsystem provides one).
void SetEngineWait(std::function<base::Error(const std::string& service)> wait);

}  // namespace kelvra::profile
