/*
 * Starts a program for an account and lets another thread cut it short. runAsAccountUser hands the
 * command to the slot's runner or falls back to runUncaged, which arms the RunStop once the
 * process has started and disarms it when Execute returns.
 */
#include "account/runas.hpp"

#include <signal.h>

#include "sys/account.hpp"


namespace kelvra::account {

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

sys::Completed runUncaged(const sys::Command& cmd, RunStop* stop) {
  if (!stop) return sys::Execute(cmd);
  sys::Command c = cmd;
  c.started = [&cmd, stop](pid_t pid) {
    if (cmd.started) cmd.started(pid);
    // A negative pid addresses the process group: for pid 4321, kill(-4321) reaches its children
    // too.
    stop->Arm([pid] { ::kill(-pid, SIGKILL); });
  };
  sys::Completed done = sys::Execute(c);
  stop->Disarm();
  return done;
}

sys::Completed runAsAccountUser(const std::string& user, const sys::Command& cmd, RunStop* stop) {
  (void)sys::startAccountSlice(user);  // before the start: what the program starts at once goes along
  const AccountRunner& runner = accountRunner();
  if (!runner.run || !runner.caged) return runUncaged(cmd, stop);
  auto caged = runner.caged();
  // When caging cannot be determined, nothing is started and the error is returned in done.err.
  if (!caged) {
    sys::Completed done;
    done.err = caged.error();
    return done;
  }
  return runner.run(user, *caged, cmd, stop);
}

}  // namespace kelvra::account
