// Starting child programs: the one place of the program that spawns.
//
// Every child gets a clean start: it inherits no descriptor but 0, 1 and 2
// (everything the program opens is close-on-exec), standard input is
// /dev/null unless input is given, signal dispositions are the defaults and
// the signal mask is empty. Programs are found through PATH. The pipes of a
// child (its input, output and error) are served by one poll() loop in the
// calling thread, so large input and output never deadlock. Any thread may
// call `Execute`; it keeps no shared state.
//
// Run errors read as Go's os/exec words them: "exit status 1",
// "signal: killed", `exec: "x": executable file not found in $PATH`,
// "fork/exec /path: exec format error".
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace kelvra::sys {

// A child that ran and did not exit with status 0 (Go's *exec.ExitError).
class ExitError : public base::ErrorValue {
 public:
  explicit ExitError(int wait_status) : status_(wait_status) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "*exec.ExitError"; }
  // The exit status, or -1 when a signal ended the child.
  int ExitCode() const;
  int WaitStatus() const { return status_; }

 private:
  int status_;
};

// The error of a program that could not be found (Go's *exec.Error).
class ExecError : public base::ErrorValue {
 public:
  ExecError(std::string name, base::Error cause) : name_(std::move(name)), cause_(std::move(cause)) {}
  std::string Message() const override;
  base::Error Unwrap() const override { return cause_; }
  std::string_view TypeName() const override { return "*exec.Error"; }

 private:
  std::string name_;
  base::Error cause_;
};

// "executable file not found in $PATH" (Go's exec.ErrNotFound).
const base::Error& ErrNotFound();

// Go's exec.LookPath: a name with a slash is checked as given; any other
// name is searched in the directories of PATH.
base::Result<std::string> LookPath(std::string_view name);

// The program's own environment ("NAME=value" entries).
std::vector<std::string> Environ();
// `env` followed by `extra`, one entry per name: a later entry replaces an
// earlier one of the same name, in the later one's place.
std::vector<std::string> MergeEnv(std::vector<std::string> env, const std::vector<std::string>& extra);

// The search path of every program the node starts for an account.
inline constexpr std::string_view kAccountPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// The home of a tool that runs as an account while it holds a secret of
// ours: a directory no account can make, so the tool reads no configuration
// of the account's from there.
inline constexpr std::string_view kToolHome = "/nonexistent";
// The whole environment of such a tool: HOME at kToolHome, the search path,
// C.UTF-8 and `extra`; nothing of the caller's own environment.
std::vector<std::string> ToolEnv(const std::vector<std::string>& extra = {});

// Where a child's standard output or error goes.
enum class Stream {
  Null,     // /dev/null
  Inherit,  // this program's own descriptor
  Capture,  // a pipe read into Completed::out (stdout) or ::errout (stderr)
  Merge,    // standard error only: into the same pipe as standard output
  File,     // Command::file
};

struct Command {
  std::string program;  // found through PATH; argv[0] as given
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> env;  // absent: the program's own
  std::optional<std::string_view> input;        // absent: input_fd, else /dev/null
  // Standard input read from this descriptor (above 2, such as a pipe's
  // read end the caller feeds from another thread) when `input` is absent.
  int input_fd = -1;
  // Standard input pulled from here while the child runs, when neither
  // `input` nor `input_fd` is given: each call fills up to `cap` bytes and
  // returns their number, 0 at the end, or -1 to stop (the pipe is closed and
  // the child sees the end of its input).
  std::function<ssize_t(char* buf, size_t cap)> input_source;
  // Descriptors placed at 3, 4, ... in the child, in this order. They stay
  // the caller's, who closes its copies once the child has started.
  std::vector<int> extra_fds;
  Stream out = Stream::Null;
  Stream err = Stream::Null;
  int file = -1;  // for Stream::File
  // Start the child in a process group of its own; a time limit then kills
  // the whole group.
  bool new_group = false;
  // Start the child as the leader of a session of its own, without a
  // controlling terminal (setsid); its process group is the session's, and a
  // time limit kills that whole group.
  bool new_session = false;
  // Run the child as this user and group (when uid is 0 or more), with no
  // supplementary groups; set in the child before exec, so the program
  // never runs with the caller's rights.
  int uid = -1;
  int gid = -1;
  // With uid: the one supplementary group the child keeps (-1: none).
  int supplementary_gid = -1;
  // The child's working directory, entered after its identity is set (so
  // with the rights of that user); empty keeps the caller's.
  std::string dir;
  // The host names the child may resolve, each to the addresses given, and
  // no other: it runs in a mount namespace of its own whose /etc/hosts holds
  // these alone and whose /etc/nsswitch.conf looks nowhere else, so a name
  // the caller checked leads where it was checked whatever its DNS answers
  // next. Names are letters, digits, '.', '-' and '_'; addresses IP text;
  // anything else fails the start. Needs root; empty: the machine's
  // resolver.
  std::vector<std::pair<std::string, std::string>> resolve_only;
  // cgroup.procs files the child enters itself into before exec (needs
  // root), so nothing it starts runs outside those groups, however soon; a
  // group it cannot enter is passed over (a move after the start may follow).
  std::vector<std::string> cgroups;
  // Called with the child's process id right after the start.
  std::function<void(pid_t)> started;
  // When set, captured standard output (and what is merged into it) goes
  // here as it arrives instead of into Completed::out.
  std::function<void(std::string_view)> out_sink;
  // The same for captured standard error, instead of Completed::errout.
  std::function<void(std::string_view)> err_sink;
  // Kill the child (SIGKILL) when this time passes while it runs.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Kill the child when nothing has moved through its pipes (output read,
  // input written) for this long: a program that has stalled, or was
  // stopped, is ended however long its whole run may rightly take. Zero:
  // no such bound.
  base::Duration idle{0};
  // The most bytes of captured output (standard output and error together,
  // what goes to a sink excepted) kept; past it the child is killed and
  // Completed::overflowed set. Zero: no bound.
  size_t capture_max = 0;
  // Continue the child whenever it is found stopped, so a launcher that
  // stops itself when its own child stops (runuser, su) never holds its
  // caller: the caller's deadline and idle bound then end the run.
  bool resume_stopped = false;
  // Once the child has ended, wait at most this long for its pipes to close
  // (a descendant may hold them); negative waits as long as they are open.
  base::Duration pipe_grace{-1};
};

struct Completed {
  base::Error err;  // nil on exit status 0; ExitError; or the start error
  std::string out, errout;
  bool timed_out = false;  // the deadline had passed when the run returned
  bool idled = false;       // the idle bound ended the run
  bool overflowed = false;  // the captured output passed capture_max
  // Writing what `input_source` gave failed (the child stopped reading).
  base::Error input_err;
};

Completed Execute(const Command& cmd);

// Once a run was killed (its deadline, its idle bound, its output bound),
// its pipes are waited for at most this long, whatever its pipe_grace: a
// descendant that left the child's group cannot hold the caller.
inline constexpr base::Duration kKilledPipeGrace{5LL * 1000000000LL};

// Output kept from a program up to a bound on the total: every piece
// counts, and once the total passes the bound nothing more is kept.
class CaptureBound {
 public:
  explicit CaptureBound(size_t limit) : limit_(limit) {}
  // Appends `data` to `into` while the total stays within the bound; false
  // (and nothing appended) once it would pass it. A zero bound keeps all.
  bool Keep(std::string& into, std::string_view data);
  bool Passed() const { return passed_; }

 private:
  size_t limit_;
  size_t total_ = 0;
  bool passed_ = false;
};

// Benchmarks only: while set, every Execute is answered by `hook` and no
// child starts (captured output the hook returns reaches an out_sink as
// well). Set and cleared while no other thread runs programs.
using ExecuteHook = std::function<Completed(const Command&)>;
void SetExecuteHookForTesting(ExecuteHook hook);
// Tests only: while set, `observer` sees every command before it runs as
// usual (to count what a step ran). Set and cleared as the hook above.
using ExecuteObserver = std::function<void(const Command&)>;
void SetExecuteObserverForTesting(ExecuteObserver observer);

// Blocks SIGPIPE in the calling thread for its lifetime and swallows the
// SIGPIPE that a write to a pipe without a reader raised meanwhile, so such
// a write fails with EPIPE instead of ending the program.
class PipeSignalGuard {
 public:
  PipeSignalGuard();
  ~PipeSignalGuard();
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace kelvra::sys
