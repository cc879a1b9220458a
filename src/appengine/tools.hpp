// Running the outside tools of the application engine under a time limit,
// the tail of their output that error messages carry, and the check of a
// database name before it reaches a tool's arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "sys/process.hpp"

namespace kelvra::appengine {

// The longest output tail an error message carries.
inline constexpr size_t kTailBytes = 400;

// Runs a prepared command, killing it (SIGKILL) when `limit` passes; the
// process is reaped and its pipes drained either way. The start error, the
// command's own result, or "did not finish within <limit>". The run's
// collected output goes to `done` when given.
base::Error appRunBounded(sys::Command cmd, base::Duration limit, sys::Completed* done = nullptr);
// The error of a bounded run that has returned: "did not finish within
// <limit>" when it ran past its deadline, else its own.
base::Error appBoundedError(const sys::Completed& done, base::Duration limit);
// Runs a program with standard output and error collected together, in the
// caller's directory and environment: "<program> <args>: <error><tail>".
base::Error appRunTool(base::Duration limit, std::string_view program, const std::vector<std::string>& args);
// "" for output that is empty after trimming; else a line break and the
// trimmed output, cut to its last 400 bytes behind "…".
std::string appTail(std::string_view output);
// 1 to 64 bytes of ASCII letters, digits, "_" and "-", beginning with a
// letter or digit; else invalid_parameter on "database".
base::Error appValidDBName(std::string_view name);

}  // namespace kelvra::appengine
