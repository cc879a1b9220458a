// Starting a one-shot worker (the file worker, the git worker) as an
// account's own user, for one request.
//
// The worker starts as `runuser -s /bin/sh <user> -c "exec <program>
// <word>"`, without -l. runuser is su for root, on a PAM stack of its own
// ("runuser": the account's limits, a session of pam_unix, and its cage when
// the node isolates accounts) that opens no logind session: no systemd user
// manager (user@<uid>.service) is started or waited for, and the worker stays
// in the account's slice, where it is placed. No login script of the
// account's runs in front of the worker, so nothing of the account's can keep
// the worker's output open once it is done. Its environment is exactly HOME,
// USER, the search path and LANG (the stack reads no environment files), and
// it starts in "/" (the home is the request's to name). After the worker has
// ended, a descendant that still holds its pipes is waited for at most 10
// seconds.
//
// No run waits without bound for the worker to come up or to answer.
// runuser starts the worker only once its PAM session is open, which a
// module of the node's (or a loaded node) may hold up: so runuser must have
// started the worker within WorkerLimits::start; and where a job names a
// limit for its answer, the worker must have begun its output within that
// time of its start. Past either the worker is stopped and the run ends
// saying which.
//
// The root side writes the request line (and the payload behind it) on the
// worker's input from a thread of its own, and hands the worker's standard
// output over as it arrives and its error output line by line.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "files/worker.hpp"
#include "sys/process.hpp"

namespace kelvra::files {

// invalid_parameter on "account" ("%q is not a valid account name") unless
// the name is a lowercase letter followed by 2 to 15 lowercase letters or
// digits; no worker is started for any other.
base::Error checkWorkerAccount(std::string_view user);

// How long a worker may take: `start` for runuser to start it (its session
// set-up as the account), `answer` for a worker of a short request to begin
// its output once started. The session set-up is a few PAM modules (and the
// cage script); the start bound is generous so that only a set-up that hangs
// fails, never one that is merely slow on a loaded node.
struct WorkerLimits {
  base::Duration start = base::Duration(90 * base::Duration::Second);
  base::Duration answer = base::Duration(30 * base::Duration::Second);
};
// The limits every run takes; tests shorten them.
WorkerLimits& workerLimits();

struct WorkerJob {
  std::string_view word;  // the built-in word the worker runs: files-worker, git-worker
  // The limit on the worker's first output once it has started; zero: none
  // (a request whose work may rightly take long, such as an extraction).
  base::Duration answerWithin;
  std::string request;    // the request line, its line feed included
  Payload payload;        // the bytes written behind it; none when empty
  // The worker's standard output as it arrives, and each line of its error
  // output (WorkerLines); both on the calling thread.
  std::function<void(std::string_view)> output;
  std::function<void(std::string_view)> note;
  // When set, the error output as it arrives, byte for byte, instead of
  // `note`'s lines.
  std::function<void(std::string_view)> errors;
  // When set, the run is stopped once this time has passed, whatever the
  // worker is doing (WorkerEnd::timedOut).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // When positive, the run is stopped once nothing has moved between the
  // node and the worker (its output, its error output, its input) for this
  // long (WorkerEnd::idled).
  base::Duration idle{0};
  // Descriptors placed at 3, 4, ... in runuser and so in the worker (the
  // caller's; it closes its copies once `started` was called).
  std::vector<int> extraFds;
  // The only names the worker resolves (sys::Command::resolve_only).
  std::vector<std::pair<std::string, std::string>> resolveOnly;
  // Called with runuser's process id right after its start, once the run
  // can be stopped.
  std::function<void(pid_t)> started;
};

struct WorkerEnd {
  bool started = false;  // false: done.err says why runuser could not start
  sys::Completed done;
  base::Error writeErr;  // the first error writing the request or the payload
  bool cut = false;      // the payload broke off; the worker was ended before its input closed
  // Set when a limit ended the run: what had not happened in time, e.g.
  // "runuser had not started the worker within 1m30s: its session set-up as
  // shop had not finished".
  std::string late;
  bool timedOut = false;  // the job's deadline ended the run
  bool idled = false;     // the job's idle bound ended the run
};

// Reads a worker's request line from `in` one byte at a time, so whatever
// follows the line stays unread for whoever reads `in` next; the line feed
// is not kept. "EOF" when nothing came before the end.
base::Result<std::string> readRequestLine(int in);

// The root side's counterpart: a worker's answer, the first line of its
// output, gathered over the pieces `output` receives, at most `limit` bytes.
class AnswerLine {
 public:
  enum class State { partial, whole, overlong };
  explicit AnswerLine(size_t limit) : limit_(limit) {}
  // Takes from `data` what it holds of the line and its line feed, leaving
  // in `data` what follows them. Once whole or overlong, takes nothing.
  State take(std::string_view& data);
  State state() const { return state_; }
  // The line so far, without its line feed.
  const std::string& text() const { return line_; }
  // Frees the line once read.
  void release() { std::string().swap(line_); }

 private:
  size_t limit_;
  std::string line_;
  State state_ = State::partial;
};

// One worker run for one account. Not copyable; one run per object.
class AccountWorker {
 public:
  explicit AccountWorker(std::string user) : user_(std::move(user)) {}
  ~AccountWorker();
  AccountWorker(const AccountWorker&) = delete;
  AccountWorker& operator=(const AccountWorker&) = delete;

  // Runs the job until the worker has ended and its pipes are closed (or the
  // grace above has passed); the account's control group leaf is removed
  // after it. The account name must have passed checkWorkerAccount.
  WorkerEnd run(const WorkerJob& job);
  // Ends the worker at once, before its input is closed, so it never takes
  // what it got for the whole request. From `output`, or from any thread
  // while run is running.
  void stop();

 private:
  // Until `finished`: stops the run, setting `late`, when runuser has not started
  // the worker within the start limit, or the worker has not begun its
  // output (`answered`) within the job's answer limit of its start; and,
  // setting `timedOut`, when the job's deadline passes.
  // And, setting `idled`, when nothing has moved for the job's idle bound.
  void watch(const WorkerJob& job, const std::atomic<bool>& answered, WorkerEnd& end);
  // When bytes last moved between the node and the worker (steady clock,
  // nanoseconds), for the idle bound.
  std::atomic<int64_t> moved_{0};
  void moved();
  std::string user_;
  std::mutex mu_;  // guards finished_
  std::condition_variable cv_;
  bool finished_ = false;
  pid_t pid_ = -1;
  int pidfd_ = -1;  // runuser's, so no reused process id is ever signalled
};

}  // namespace kelvra::files
