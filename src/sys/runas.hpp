// Running a program as a hosting account's own user.
//
// Every program the node starts as an account's user goes through
// runAsAccountUser: on a node that isolates accounts it runs inside her cage,
// as her logins and cron jobs do, and always in her slice. The caged door
// belongs to the file subsystem (files/tool.hpp: runuser through the
// account's PAM session, which opens no logind session and builds the
// cage); it fills the slot below at start-up, and every subsystem, those
// beneath it too, starts its account programs through runAsAccountUser.
// With the slot empty, or without isolation, the program is started
// directly with the command's uid, entering her slice before its exec.
//
// Threads: the slot is written during start-up only. A RunStop is shared by
// the run and whoever may end it; its own mutex guards it.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sys/process.hpp"

namespace kelvra::sys {

// Ends a run at once, from any thread: the program with every process of
// its group. A Stop before the start ends the run as soon as it starts.
class RunStop {
 public:
  void Stop();
  // The runner's side: how to end the run while it lasts. Arm calls `end`
  // at once when Stop came first; Disarm once the run is over.
  void Arm(std::function<void()> end);
  void Disarm();

 private:
  std::mutex mu_;  // guards end_ and stopped_
  std::function<void()> end_;
  bool stopped_ = false;
};

struct AccountRunner {
  // Whether programs of accounts run caged on this node.
  base::Result<bool> (*caged)() = nullptr;
  // Runs the command as the account, caged or not, and answers as
  // Execute does.
  Completed (*run)(const std::string& user, bool caged, const Command& cmd, RunStop* stop) = nullptr;
};
AccountRunner& accountRunner();

// The command as given, started directly (its uid, gid and groups are the
// caller's to set) in the account's slice (entered before its exec unless
// the command names groups of its own); `stop`, when given, kills its
// process group (the command must start one: new_group or new_session).
Completed runUncaged(const std::string& user, const Command& cmd, RunStop* stop);

// The most output of a program an account controls that the node keeps
// (standard output and error together), as the answers of her file and git
// workers are bounded.
inline constexpr size_t kAccountOutputMax = size_t{32} << 20;

// The command as the account through the slot: caged when the node isolates
// accounts, otherwise as runUncaged. The command also names the account's
// uid and gid for the direct start; without an environment of its own it
// gets accountEnv. Whatever the command says, the program leads a process
// group of its own (a deadline, idle bound or stop kills the group), a
// stop of hers never stops the node's side, and at most capture_max
// (kAccountOutputMax when the command names none) of its captured output is
// kept: past it the program is killed (Completed::overflowed).
Completed runAsAccountUser(const std::string& user, const Command& cmd, RunStop* stop = nullptr);

// The longest a program of an account runs when its command names neither a
// deadline nor an idle bound: no wait of the node's on her is without end.
inline constexpr base::Duration kAccountRunCeiling{24LL * 3600 * 1000000000LL};

// The command with the bounds every program of an account runs under
// (above, and kAccountRunCeiling); runAsAccountUser and the caged door
// apply it.
Command boundedForAccount(const Command& cmd);

// Why a bound ended a program of an account's, naming `what` (e.g. "rsync
// as alice"): "%s printed more than 32 MiB and was stopped", "%s made no
// progress for %s and was stopped", "%s did not finish within %s and was
// stopped" (with `limit`, the run's whole time); nil when none did.
base::Error boundError(const Completed& done, std::string_view what, const Command& cmd,
                       base::Duration limit = base::Duration(0));

// The plain environment a program runs with as the account when its command
// names none: HOME, USER and LOGNAME hers, the account's search path, LANG.
// Nothing of the node's own environment goes along.
std::vector<std::string> accountEnv(const std::string& user);

}  // namespace kelvra::sys
