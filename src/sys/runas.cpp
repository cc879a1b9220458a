/*
 * Starts a program for an account under bounds on time and output, and lets another thread end it.
 * runAsAccountUser sets the bounds, then hands the command to the runner in the slot or falls back
 * to runUncaged, where the started callback arms the RunStop and Disarm follows Execute.
 * boundError turns the flags of the finished run into a message.
 */
#include "sys/runas.hpp"

#include <signal.h>

#include "base/fmt.hpp"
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
  // A Stop that came first is remembered in stopped_ and acts here. end_ runs with mu_ held, so it
  // must not call this RunStop again.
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
    // A negative pid addresses the group whose id is the leader's pid.
    stop->Arm([pid] { ::kill(-pid, SIGKILL); });
  };
  Completed done = Execute(c);
  // From here a late Stop signals nothing, as the group's id may already be in use again.
  stop->Disarm();
  return done;
}

std::vector<std::string> accountEnv(const std::string& user) {
  return {"HOME=/home/" + user, "USER=" + user, "LOGNAME=" + user, std::string(kAccountPath), "LANG=C.UTF-8"};
}

Command boundedForAccount(const Command& given) {
  Command cmd = given;
  if (!cmd.new_session) cmd.new_group = true;
  if (cmd.capture_max == 0) cmd.capture_max = kAccountOutputMax;
  cmd.resume_stopped = true;
  if (!cmd.deadline && cmd.idle.ns <= 0) cmd.deadline = std::chrono::steady_clock::now() + kAccountRunCeiling.Chrono();
  return cmd;
}

base::Error boundError(const Completed& done, std::string_view what, const Command& cmd, base::Duration limit) {
  if (done.overflowed)
    return base::Errorf("%s printed more than %d MiB and was stopped", what,
                        static_cast<int64_t>((cmd.capture_max ? cmd.capture_max : kAccountOutputMax) >> 20));
  if (done.idled) return base::Errorf("%s made no progress for %s and was stopped", what, cmd.idle.String());
  if (done.timed_out) {
    if (limit.ns > 0) return base::Errorf("%s did not finish within %s and was stopped", what, limit.String());
    return base::Errorf("%s did not finish in its time and was stopped", what);
  }
  return {};
}

Completed runAsAccountUser(const std::string& user, const Command& given, RunStop* stop) {
  (void)startAccountSlice(user);  // before the start: what the program starts at once goes along
  Command cmd = boundedForAccount(given);
  if (!cmd.env) cmd.env = accountEnv(user);
  const AccountRunner& runner = accountRunner();
  if (!runner.run || !runner.caged) return runUncaged(user, cmd, stop);
  auto caged = runner.caged();
  // When it is unknown whether programs run caged, nothing is started; the error comes back in a
  // Completed as a failed run's would.
  if (!caged) {
    Completed done;
    done.err = caged.error();
    return done;
  }
  return runner.run(user, *caged, cmd, stop);
}

}  // namespace kelvra::sys
