// What the runner needs from the command-line module: the redacted parameter
// map of a bound record and the node_busy failure. Interim forms, kept here
// until cli's RedactedParams and BusyFailure reach this branch; then these
// become calls of those.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/record.hpp"
#include "nodelock/holder.hpp"
#include "opreg/op.hpp"
#include "task/task.hpp"

namespace kelvra::task {

// The parameters by JSON name; a non-empty secret text becomes "***".
base::Result<Params> redactedParams(const opreg::Op& op, const base::Any& params);
// node_busy: "this node is busy with <holder>; <op> did not start. ..."
base::Error busyFailure(const std::optional<nodelock::Holder>& holder, const std::string& op);

}  // namespace kelvra::task
