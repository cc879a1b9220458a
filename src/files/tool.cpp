/*
 * Starts a program as an account and brings its streams and result back as one sys::Completed. In
 * the caged form runAccountTool sends a toolRequest as a JSON line, feeds the program's input
 * behind it, and reads a toolAnswer line before it passes any output on. RunToolWorker is the
 * other end: it reads the line, checks the cage, prepares environment and directory, answers, and
 * execs, so what follows the answer on the pipe is the program's own. The job's callbacks work on
 * locals of runAccountTool by reference and must not outlive its call of worker.run.
 */
#include "files/tool.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "files/fileworker.hpp"
#include "files/home.hpp"
#include "files/launch.hpp"
#include "files/worker.hpp"
#include "state/node.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::files {

namespace {

// The longest answer line the root side reads from a tool worker.
constexpr size_t kMaxToolAnswer = 64 << 10;

// What an answer's failure becomes: a coded one stays a Failure, the rest a
// plain error with its text.
base::Error answerError(const opreg::Failure& f) {
  // The text alone goes back when there is no code, as for a program that PATH does not have:
  // `exec: "x": executable file not found in $PATH`.
  if (f.Code.empty()) return base::New(f.Message);
  return opreg::Fail(f.Code, f.Field, f.Message);
}

// The worker's start: the environment replaced by the request's, the
// program found through its PATH, its directory entered.
base::Result<std::string> prepare(const toolRequest& req) {
  if (::clearenv() != 0) return base::Fail(base::New("the environment could not be cleared"));
  for (const std::string& kv : req.Env) {
    // The first '=' splits, so "A=b=c" sets A to "b=c"; an entry without '=' or without a name is
    // skipped.
    const size_t eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    ::setenv(kv.substr(0, eq).c_str(), kv.c_str() + eq + 1, 1);
  }
  // Must come after the loop: the search uses this process's PATH, which is the request's only
  // from here on.
  auto path = sys::LookPath(req.Program);
  if (!path) return base::Fail(path.error());
  if (!req.Dir.empty() && ::chdir(req.Dir.c_str()) != 0) return base::Fail(base::PathError("chdir", req.Dir, errno));
  return path;
}

}  // namespace

base::Result<bool> toolsCaged() {
  auto node = state::LoadNode();
  if (node) return node->IsolationEnabled();
  // Looked at only after loading failed. ENOENT alone means no isolation; any other failure goes
  // back as an error, because answering false would start the program outside a cage.
  if (::access(paths::At("/etc/kelvra/node.yaml").c_str(), F_OK) != 0 && errno == ENOENT) return false;
  return base::Fail(node.error());
}

void registerAccountRunner() {
  sys::AccountRunner& runner = sys::accountRunner();
  runner.caged = toolsCaged;
  runner.run = runAccountTool;
}

sys::Completed runAccountTool(const std::string& user, bool caged, const sys::Command& given, sys::RunStop* stop) {
  const sys::Command cmd = sys::boundedForAccount(given);
  if (!caged) return sys::runUncaged(user, cmd, stop);
  sys::Completed done;
  if (base::Error err = checkWorkerAccount(user)) {
    done.err = err;
    return done;
  }
  const toolRequest req{.Account = user,
                        .Program = cmd.program,
                        .Args = cmd.args,
                        .Env = cmd.env ? *cmd.env : sys::accountEnv(user),
                        .Dir = cmd.dir.empty() ? "/" : cmd.dir,
                        .MergeErr = cmd.err == sys::Stream::Merge};
  // The newline ends the request line; everything the payload yields after it is the program's
  // standard input.
  WorkerJob job{.word = "tool-worker", .request = base::ToJSON(req) + "\n", .deadline = cmd.deadline,
                .idle = cmd.idle, .extraFds = cmd.extra_fds, .resolveOnly = cmd.resolve_only};
  if (cmd.input) {
    // The position lives in the closure between calls: 10 bytes read with a cap of 4 come as 4, 4,
    // 2 and then 0, which ends the input.
    job.payload = [in = *cmd.input, at = size_t{0}](char* buf, size_t cap) mutable -> base::Result<size_t> {
      const size_t n = std::min(cap, in.size() - at);
      std::memcpy(buf, in.data() + at, n);
      at += n;
      return n;
    };
  } else if (cmd.input_source) {
    // Its end (0, or -1 for a source that stops) is the end of the program's input.
    job.payload = [&cmd](char* buf, size_t cap) -> base::Result<size_t> {
      const ssize_t n = cmd.input_source(buf, cap);
      return n > 0 ? static_cast<size_t>(n) : size_t{0};
    };
  } else if (cmd.input_fd >= 0) {
    job.payload = [fd = cmd.input_fd](char* buf, size_t cap) -> base::Result<size_t> {
      while (true) {
        const ssize_t n = ::read(fd, buf, cap);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return base::Fail(base::Errno(errno));
      }
    };
  }
  // The error output's file, kept open until the run is over: the caller
  // closes its own copy once the program has started.
  Fd errFile(cmd.err == sys::Stream::File && cmd.file >= 0 ? ::fcntl(cmd.file, F_DUPFD_CLOEXEC, 3) : -1);
  AccountWorker worker(user);
  // What is kept of its output, both streams together, as sys::Execute keeps it.
  sys::CaptureBound kept(cmd.capture_max);
  // The first piece over the bound sets overflowed and stops the worker; later pieces are still
  // offered to the bound but do not stop it again.
  auto keep = [&](std::string& into, std::string_view data) {
    if (kept.Keep(into, data) || done.overflowed) return;
    done.overflowed = true;
    worker.stop();
  };
  // Merged error output counts as output, so it is let through even where cmd.out alone would be
  // dropped.
  auto toOut = [&](std::string_view data) {
    if (cmd.out != sys::Stream::Capture && cmd.err != sys::Stream::Merge) return;
    if (cmd.out_sink)
      cmd.out_sink(data);
    else
      keep(done.out, data);
  };
  AnswerLine head(kMaxToolAnswer);
  bool decoded = false;
  toolAnswer answer;
  // Until the answer line is whole, nothing reaches the caller. An overlong or malformed line
  // stops the worker with decoded still false, which the end of this function reports as a failed
  // start.
  job.output = [&](std::string_view data) {
    if (head.state() == AnswerLine::State::partial) {
      const AnswerLine::State state = head.take(data);
      if (state == AnswerLine::State::overlong) return worker.stop();
      if (state == AnswerLine::State::partial) return;
      decoded = static_cast<bool>(base::UnmarshalJSON(head.text(), answer));
      head.release();
      if (!decoded) return worker.stop();
    }
    // One read can hold the answer's end and the program's first bytes; take has left only the
    // latter in data.
    if (decoded && !data.empty()) toOut(data);
  };
  job.errors = [&](std::string_view data) {
    if (cmd.err == sys::Stream::Merge) return toOut(data);
    if (cmd.err == sys::Stream::File) {
      if (errFile) (void)sys::WriteAll(errFile.get(), data);
      return;
    }
    if (cmd.err != sys::Stream::Capture) return;
    if (cmd.err_sink)
      cmd.err_sink(data);
    else
      keep(done.errout, data);
  };
  job.started = [&](pid_t pid) {
    if (cmd.started) cmd.started(pid);
    if (stop) stop->Arm([&worker] { worker.stop(); });
  };
  const WorkerEnd end = worker.run(job);
  // The armed stop refers to worker, a local, so it has to be taken off before this function
  // returns.
  if (stop) stop->Disarm();
  done.timed_out = end.timedOut;
  done.idled = end.idled;
  if (!end.started) {
    done.err = end.done.err;  // su could not be started: its own error
  } else if (end.cut) {
    done.err = end.writeErr;
  } else if (!end.late.empty()) {
    done.err = base::Errorf("the tool for %s did not start: %s", user, end.late);
  } else if (!decoded && !end.timedOut) {
    // No usable answer: the reason is the first line of the captured error output, else the exit
    // error, else a fixed sentence. Error output that went to a sink or a file is not in
    // done.errout, so those runs fall through to the second.
    std::string reason(textfmt::firstLine(base::ascii::TrimSpace(done.errout)));
    if (reason.empty() && end.done.err) reason = end.done.err.Message();
    if (reason.empty()) reason = "the tool worker gave no answer";
    done.err = base::Errorf("the tool for %s did not start in its cage: %s", user, reason);
  } else if (answer.Error) {
    done.err = answerError(*answer.Error);
  } else {
    // The program's own end, such as "exit status 3"; a deadline that struck before the answer
    // also lands here.
    done.err = end.done.err;
  }
  // A cut run has already reported this error as done.err.
  if (!end.cut) done.input_err = end.writeErr;
  return done;
}

base::Error RunToolWorker(int in, int out, int errFd) {
  if (::getuid() == 0) return base::New("tool-worker must not run as root; it is started by kelvctl through su");
  auto line = readRequestLine(in);
  if (!line) return base::Errorf("tool-worker: no request on stdin: %w", line.error());
  toolRequest req;
  if (auto r = base::UnmarshalJSON(*line, req); !r) return base::Errorf("tool-worker: malformed request: %w", r.error());
  toolAnswer answer;
  base::Result<std::string> program = base::Fail(base::New("not started"));
  // The cage comes first, so the program is neither looked up nor its directory entered outside
  // it.
  if (base::Error err = checkCage(req.Account, true, answer.Caged)) {
    answer.Error = failureOf(err, "");
  } else if (program = prepare(req); !program) {
    answer.Error = failureOf(program.error(), "");
  }
  // Has to precede the dup2 and the exec: the root side takes the first line on this stream for
  // the answer.
  if (base::Error err = writeJSONLine(out, base::RefOf(answer))) return err;
  // The answer has carried the failure already, so the worker itself ends without an error.
  if (answer.Error) return {};
  if (req.MergeErr && out != errFd && ::dup2(out, errFd) < 0) return base::Errorf("tool-worker: %w", base::Errno(errno));
  // The program starts as sys::Execute starts its children: default signal
  // dispositions and an empty mask.
  for (int sig = 1; sig < NSIG; sig++)
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The pointers lead into req, which lives until execv replaces the process. argv[0] is the name
  // as requested, while execv gets the path that was found.
  std::vector<char*> argv;
  argv.push_back(req.Program.data());
  for (std::string& a : req.Args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program->c_str(), argv.data());
  // Reached only when execv failed, after the root side was told that all is well.
  return base::Errorf("fork/exec %s: %w", *program, base::Errno(errno));
}

}  // namespace kelvra::files
