// Starting or reloading Rspamd and waiting until it takes mail: Postfix
// defers every message while the milter is away, and the milter (Rspamd's
// proxy) tempfails every message while the scanner it hands them to does not
// answer, so a run that touched the spam filter succeeds only once both
// answer twice in a row.
//
// The hooks are set once at start (tests replace them) and only read
// afterwards, so they need no lock.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "sys/run.hpp"

namespace kelvra::sys {

struct RspamdHooks {
  std::function<base::Error(const Args&)> systemctl;                 // default: Systemctl
  std::function<base::Error()> probe;                                // default: rspamdAnswers
  std::function<std::chrono::steady_clock::time_point()> now;        // default: the steady clock
  std::function<void(std::chrono::steady_clock::duration)> sleep;    // default: sleep_for
  std::function<std::vector<std::string>()> workers;                 // default: rspamdWorkers; unset: none
};

// The hooks in use; replace members before any work starts.
RspamdHooks& rspamdHooks();

// The milter's socket, and the scanner's (the normal worker, which the
// proxy hands each message to). Both lie in a directory only Rspamd's user
// and Postfix's group may enter: whoever reaches either may have a message
// scanned and signed under a login it names.
inline constexpr std::string_view kRspamdSocketDir = "/run/kelvra-rspamd";
inline constexpr std::string_view kRspamdMilter = "/run/kelvra-rspamd/milter.sock";
inline constexpr std::string_view kRspamdScanner = "/run/kelvra-rspamd/scan.sock";
// The controller's socket, which root alone opens (mode 0600, Rspamd's
// own): it takes the controller password, which no local user may catch by
// taking a loopback port while Rspamd restarts.
inline constexpr std::string_view kRspamdController = "/run/kelvra-rspamd/controller.sock";

// After a run: reload when a file Rspamd reads changed (`changed`) or an
// earlier reload was never confirmed (its marker is left); otherwise only
// start it. Both wait for the milter and its scanner.
base::Error settle(bool changed);
// systemctl reload-or-restart rspamd, a wait of at most 20 s for the
// workers from before it to end, then EnsureRspamdFilters. A reload starts a
// new set of workers beside the old ones, which keep the sockets until they
// end: a message Postfix hands to an old proxy then is dropped ("Broken
// pipe", deferred with 451), so the run is green only once they have gone.
base::Error ReloadRspamd();
// Rspamd's workers now (the processes its main process runs), each as "pid
// start-time" from /proc, so that a pid reused later is a new worker.
std::vector<std::string> rspamdWorkers();
// Probes every 250 ms for at most 20 s until two answers in a row.
base::Error EnsureRspamdFilters();
// One probe: rspamdMilterAnswers, then rspamdScannerAnswers.
base::Error rspamdAnswers();
// One option negotiation with the milter on its socket: 3 s to connect,
// then 3 s for the whole exchange.
base::Error rspamdMilterAnswers();
// The same against another address (tests); an `ip` that begins with "/"
// is a unix socket, and `port` is then not used.
base::Error milterAnswersAt(const std::string& ip, int port);
// One scan of a small message by the scanner on its socket (POST
// /checkv2, flagged to be neither logged nor learnt): 3 s to connect, then
// 10 s for the exchange (Rspamd's own task time-out is 8 s, so a slow scan
// still ends in an answer). Answered means a 200 whose JSON names an action,
// whichever.
base::Error rspamdScannerAnswers();
// The same against another address (tests), without the wrapping message.
base::Error scannerAnswersAt(const std::string& ip, int port);

}  // namespace kelvra::sys
