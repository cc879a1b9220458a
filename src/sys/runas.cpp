#include "sys/runas.hpp"

#include <signal.h>

#include "sys/account.hpp"

namespace kelvra::sys {

void RunStop::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (end_) end_();
}

void RunStop::Arm(std::function<void()> end) {
  std::lock_guard lock(mu_);
  end_ = std::move(end);
  if (stopped_ && end_) end_();
}

void RunStop::Disarm() {
  std::lock_guard lock(mu_);
  end_ = nullptr;
}

AccountRunner& accountRunner() {
  static AccountRunner runner;
  return runner;
}

Completed runUncaged(const std::string& user, const Command& cmd, RunStop* stop) {
  Command c = cmd;
  if (c.cgroups.empty()) c.cgroups = accountSliceProcs(user);
  if (!stop) return Execute(c);
  c.started = [&cmd, stop](pid_t pid) {
    if (cmd.started) cmd.started(pid);
    stop->Arm([pid] { ::kill(-pid, SIGKILL); });
  };
  Completed done = Execute(c);
  stop->Disarm();
  return done;
}

std::vector<std::string> accountEnv(const std::string& user) {
  return {"HOME=/home/" + user, "USER=" + user, "LOGNAME=" + user, std::string(kAccountPath), "LANG=C.UTF-8"};
}

Completed runAsAccountUser(const std::string& user, const Command& given, RunStop* stop) {
  (void)startAccountSlice(user);  // before the start: what the program starts at once goes along
  Command plain;
  if (!given.env) {
    plain = given;
    plain.env = accountEnv(user);
  }
  const Command& cmd = given.env ? given : plain;
  const AccountRunner& runner = accountRunner();
  if (!runner.run || !runner.caged) return runUncaged(user, cmd, stop);
  auto caged = runner.caged();
  if (!caged) {
    Completed done;
    done.err = caged.error();
    return done;
  }
  return runner.run(user, *caged, cmd, stop);
}

}  // namespace kelvra::sys
