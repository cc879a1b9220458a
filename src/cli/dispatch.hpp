// Running a registered operation from the command line.
//
// `DispatchCLI` finds the operation from the first one to three words (the
// longest form wins), parses the rest into its parameters, lets its CLIInput
// hook complete them, takes the node write lock for a mutation (telling the
// user whom it waits for; a batch hands the lock over between units), runs
// the handler and prints the result as text or, with "--json"/"-json"
// anywhere on the line, as JSON. It prints results and log lines, never its
// own errors: the program entry prints those. One dispatch per process.
//
// In JSON mode the process's standard output points at standard error while
// the handler runs, so nothing the operation prints reaches the JSON
// channel; it is put back as soon as the handler returns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "nodelock/holder.hpp"
#include "nodelock/lock.hpp"
#include "opreg/ctx.hpp"
#include "opreg/op.hpp"

namespace kelvra::cli {

struct Dispatched {
  bool handled = false;  // false: the words name no operation; the entry goes on
  int status = 0;
  base::Error err;
};

// out takes the result; lines, when given, the log lines of text mode (out
// otherwise), so the entry can check the result's writes alone.
Dispatched DispatchCLI(const opreg::WriteFn& out, const std::vector<std::string>& args,
                       const opreg::WriteFn& lines = {});

// The node write lock for a mutation run from the command line; no handle
// for reads, unlocked mutations and a caller that is not root.
base::Result<std::unique_ptr<nodelock::Handle>> lockForCLI(const opreg::Op& op);

// How long the command line waits for the lock: KELVCTL_LOCK_WAIT seconds,
// 1200 when unset or unreadable; 0 or less waits without limit.
base::Duration cliLockWait();

// The "node_busy" failure of an operation that did not start because the
// lock stayed taken; `waited` 0 for not at all.
base::Error BusyFailure(const std::optional<nodelock::Holder>& holder, const std::string& op, base::Duration waited);

// The usage error of words that begin operation forms without completing
// one, or nil.
base::Error groupUsageError(const std::vector<std::string>& words);

}  // namespace kelvra::cli
