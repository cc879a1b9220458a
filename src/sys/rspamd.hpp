// Starting or reloading Rspamd and waiting until its milter answers: Postfix
// defers every message while the milter is away, so a run that touched the
// spam filter succeeds only once the milter answers twice in a row.
//
// The hooks are set once at start (tests replace them) and only read
// afterwards, so they need no lock.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "sys/run.hpp"

namespace kelvra::sys {

struct RspamdHooks {
  std::function<base::Error(const Args&)> systemctl;                 // default: Systemctl
  std::function<base::Error()> probe;                                // default: rspamdMilterAnswers
  std::function<std::chrono::steady_clock::time_point()> now;        // default: the steady clock
  std::function<void(std::chrono::steady_clock::duration)> sleep;    // default: sleep_for
};

// The hooks in use; replace members before any work starts.
RspamdHooks& rspamdHooks();

// The milter's address.
inline constexpr std::string_view kRspamdMilter = "127.0.0.1:11332";

// After a run: reload when a file Rspamd reads changed (`changed`) or an
// earlier reload was never confirmed (its marker is left); otherwise only
// start it. Both wait for the milter.
base::Error settle(bool changed);
// systemctl reload-or-restart rspamd, then EnsureRspamdFilters.
base::Error ReloadRspamd();
// Probes every 250 ms for at most 20 s until two answers in a row.
base::Error EnsureRspamdFilters();
// One option negotiation with the milter on 127.0.0.1:11332: 3 s to
// connect, then 3 s for the whole exchange.
base::Error rspamdMilterAnswers();
// The same against another address (tests).
base::Error milterAnswersAt(const std::string& ip, int port);

}  // namespace kelvra::sys
