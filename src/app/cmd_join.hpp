// The built-in `kelvctl join` command: turns this server into a node of a
// panel from a join code, shows what a code says, stops after the preflight
// on a dry run, resumes a join that failed part-way, and makes the machine
// forget its enrolment. It takes no node write lock and is not reachable
// through the agent. Failures come back as the error the entry point prints.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "lifecycle/join_report.hpp"

namespace kelvra::app {

// The words after "join".
base::Error cmdJoin(const std::vector<std::string>& args);
// The same with the command's standard-output lines sent to `out`.
base::Error cmdJoinTo(const std::vector<std::string>& args, const lifecycle::join::TerminalOut& out);

// The usage text, without a final line feed.
std::string joinUsage();

}  // namespace kelvra::app
