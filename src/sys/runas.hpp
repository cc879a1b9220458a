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

// The command as the account through the slot: caged when the node isolates
// accounts, otherwise as runUncaged. The command also names the account's
// uid and gid for the direct start; without an environment of its own it
// gets accountEnv.
Completed runAsAccountUser(const std::string& user, const Command& cmd, RunStop* stop = nullptr);

// The plain environment a program runs with as the account when its command
// names none: HOME, USER and LOGNAME hers, the account's search path, LANG.
// Nothing of the node's own environment goes along.
std::vector<std::string> accountEnv(const std::string& user);

}  // namespace kelvra::sys
