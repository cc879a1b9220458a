// Terminal sessions: the agent's shell service.
//
// `ShellSessions` admits up to 32 sessions at once. Each session builds its
// command (root's login shell on the node, or `su -l <user>` for an
// account), allocates a pseudo-terminal, starts the shell as the leader of a
// new session with the terminal as its controlling terminal (an account's
// shell is placed into the account's control group before it runs), and
// pumps bytes between terminal and stream frames until the shell ends, the
// panel goes away, the session sits idle for 30 minutes or reaches 12 hours.
// Then the shell, its process group and every other process of its session are
// killed and a status frame tells the panel why it ended.
//
// Where no pidfd of the shell can be had (pidfd_open failed), the killed
// shell is waited for on its pid, within the same bound.
//
// Threads: `mu_` guards `open_`. A session runs on its caller's thread (one
// poll loop over the terminal, the shell's pidfd, the input reader's wake-up
// and the context) plus one input-reader thread, which alone reads the
// connection; only the caller's thread writes frames.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>

#include "base/duration.hpp"
#include "stream/services.hpp"

namespace kelvra::stream {

struct ShellLimits {
  int MaxSessions = 32;
  base::Duration Idle = base::Duration(30 * base::Duration::Minute);
  base::Duration Session = base::Duration(12 * base::Duration::Hour);
  base::Duration CheckEvery = base::Duration(30 * base::Duration::Second);
  base::Duration ExitWait = base::Duration(3 * base::Duration::Second);
};

class ShellSessions : public ShellService {
 public:
  explicit ShellSessions(ShellLimits limits = {}) : limits_(limits) {}
  base::Error Attach(const base::Context& ctx, const ShellRequest& req, http::Stream& conn) override;
  // Sessions admitted now.
  int Open() const;

 private:
  base::Error take();
  void release();

  ShellLimits limits_;
  mutable std::mutex mu_;
  int open_ = 0;
};

// The daemon's shell service.
std::shared_ptr<ShellService> NewShellService();

// Opens the pidfd of a started shell (pidfd_open; -1 with errno when it
// cannot). Tests put one in that fails.
extern std::function<int(pid_t)> shellPidfdOpen;

}  // namespace kelvra::stream
