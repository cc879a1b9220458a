// The agent daemon (`kelvctl agent serve`): the task store and runner, the
// HTTPS server, the three background loops and the drain on SIGTERM/SIGINT.
//
// Loops, each on its own thread, one pass at a time, all stopped by the one
// root cancellation context that also stops the runner:
//   renewal     at once, then every 24 h, only when the node names a CA host
//   statistics  first after 30 s, then every 5 min
//   faults      at once, then every 20 s
// The statistics and fault passes run what the subsystems built on the agent
// put into `serveHooks()` (agent/serve_hooks.hpp); a loop with nothing to run
// is not started. Renewal swaps a renewed certificate into the server for new
// handshakes.
//
// SIGPIPE is ignored for the whole process (a client gone mid-write fails
// the write only); children start with the default disposition.
//
// Drain: the first signal prints "[kelvra] draining before shutdown", the
// server refuses new work (503 shutting_down), waits up to 30 s for the
// runner to go idle and closes with a deadline 45 s after the signal; then
// the root context ends. Later signals are absorbed.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "agent/serve_hooks.hpp"
#include "agent/server.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"

namespace kelvra::agent {

// Runs the daemon until it is stopped; `listen` overrides ":<agent.port>".
base::Error RunDaemon(const std::string& listen);

// One renewal pass: renews the node certificate in `dir` against
// `ca_address` when it is due and, with a server, serves the new pair to new
// handshakes. Prints its outcome.
void RenewalPass(const std::string& dir, const std::string& ca_address, Server* server);

// When a loop runs: the wait before its first pass, then the wait after each
// pass. Passes never overlap.
struct LoopTimes {
  base::Duration First;
  base::Duration Every;
};
inline constexpr LoopTimes kStatsTimes{base::Duration(30 * base::Duration::Second),
                                       base::Duration(5 * base::Duration::Minute)};
inline constexpr LoopTimes kFaultTimes{base::Duration(0), base::Duration(20 * base::Duration::Second)};

// A loop thread running `pass` at `times` until ctx ends.
std::thread StartLoop(const base::Context& ctx, LoopTimes times, std::function<void()> pass);

}  // namespace kelvra::agent
