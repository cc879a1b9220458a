// Running a program as a hosting account's own user.
//
// On a node that isolates accounts every program of an account's runs inside
// her cage, as her logins and cron jobs do. That door belongs to the file
// subsystem (files/tool.hpp: runuser through the account's PAM session,
// which opens no logind session and builds the cage); it fills the slot
// below at start-up, and the subsystems beneath it start their account
// programs through runAsAccountUser. With the slot empty, or without
// isolation, the program is started directly with the command's uid.
//
// Threads: the slot is written during start-up only. A RunStop is shared by
// the run and whoever may end it; its own mutex guards it.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "sys/process.hpp"

namespace kelvra::account {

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
  // sys::Execute does.
  sys::Completed (*run)(const std::string& user, bool caged, const sys::Command& cmd, RunStop* stop) = nullptr;
};
AccountRunner& accountRunner();

// The command as given, started directly (its uid, gid and groups are the
// caller's to set); `stop`, when given, kills its process group (the
// command must start one: new_group or new_session).
sys::Completed runUncaged(const sys::Command& cmd, RunStop* stop);

// The command as the account through the slot: caged when the node isolates
// accounts, otherwise as runUncaged. The command also names the account's
// uid and gid for the direct start.
sys::Completed runAsAccountUser(const std::string& user, const sys::Command& cmd, RunStop* stop = nullptr);

}  // namespace kelvra::account
