#include "files/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "files/fileworker.hpp"
#include "opreg/failure.hpp"
#include "sys/account.hpp"
#include "sys/run.hpp"

namespace kelvra::files {

namespace {

constexpr base::Duration kPipeGrace(10 * base::Duration::Second);

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// The parent id and state letter of a process, from /proc/<pid>/stat.
bool procStat(pid_t pid, pid_t& ppid, char& state) {
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return false;
  size_t close = text->rfind(')');
  if (close == std::string::npos || close + 4 > text->size()) return false;
  state = (*text)[close + 2];
  ppid = static_cast<pid_t>(std::strtol(text->c_str() + close + 4, nullptr, 10));
  return true;
}

// The children of a process, from /proc/<pid>/task/<pid>/children.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  const std::string self = std::to_string(pid);
  auto kids = base::ReadFile("/proc/" + self + "/task/" + self + "/children");
  if (!kids) return out;
  for (std::string_view rest = *kids; !rest.empty();) {
    size_t sp = rest.find(' ');
    std::string_view word = rest.substr(0, sp);
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    pid_t kid = static_cast<pid_t>(std::strtol(std::string(word).c_str(), nullptr, 10));
    if (kid > 0) out.push_back(kid);
  }
  return out;
}

// `runuser -c` starts the worker in a session of its own, so a group signal
// misses it: runuser is frozen first (a stopped runuser cannot fork any
// more), then every child of it is killed, then runuser.
void stopLauncher(pid_t launcher, int launcherFd) {
  if (launcher <= 0 || launcherFd < 0) return;
  if (pidfdSignal(launcherFd, SIGSTOP) == 0) {
    for (int i = 0; i < 2000; i++) {  // until it has stopped (or is gone): 2 s at most
      pid_t ppid = 0;
      char state = 0;
      if (!procStat(launcher, ppid, state) || state == 'T' || state == 't' || state == 'Z') break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (pid_t kid : childrenOf(launcher)) {
      Fd kidFd(pidfdOpen(kid));
      pid_t ppid = 0;
      char state = 0;
      if (!kidFd || !procStat(kid, ppid, state) || ppid != launcher) continue;
      // The worker leads a process group of its own: what it started there
      // goes with it, so nothing is left holding its pipes. (A stopped
      // runuser reaps nobody, so the id is still the worker's.)
      if (::getpgid(kid) == kid) ::kill(-kid, SIGKILL);
      pidfdSignal(kidFd.get(), SIGKILL);
    }
  }
  pidfdSignal(launcherFd, SIGKILL);
}

// Whether runuser has started the worker: a child that has left runuser's
// program (its command line is no longer runuser's) for one naming the
// worker's word. runuser forks it only once its session is open; a child a
// PAM module runs during the set-up (pam_exec's, the cage script) runs
// another program.
bool startedWorker(pid_t launcher, std::string_view word) {
  const auto own = base::ReadFile("/proc/" + std::to_string(launcher) + "/cmdline");
  if (!own) return false;
  for (pid_t kid : childrenOf(launcher)) {
    auto cmdline = base::ReadFile("/proc/" + std::to_string(kid) + "/cmdline");
    if (cmdline && *cmdline != *own && cmdline->find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

base::Result<std::string> readRequestLine(int in) {
  std::string line;
  char c;
  while (true) {
    const ssize_t n = ::read(in, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (!line.empty()) return line;
      return base::Fail(base::Errno(errno));
    }
    if (n == 0) {
      if (line.empty()) return base::Fail(base::New("EOF"));
      return line;
    }
    if (c == '\n') return line;
    line += c;
  }
}

AnswerLine::State AnswerLine::take(std::string_view& data) {
  if (state_ != State::partial) return state_;
  const size_t nl = data.find('\n');
  line_.append(data.substr(0, nl == std::string_view::npos ? data.size() : nl));
  if (line_.size() >= limit_) {
    release();
    return state_ = State::overlong;
  }
  if (nl == std::string_view::npos) return state_;
  data.remove_prefix(nl + 1);
  return state_ = State::whole;
}

WorkerLimits& workerLimits() {
  static WorkerLimits limits;
  return limits;
}

base::Error checkWorkerAccount(std::string_view user) {
  static const re2::RE2 valid("^[a-z][a-z0-9]{2,15}$");
  if (re2::RE2::FullMatch(user, valid)) return nullptr;
  return opreg::Fail("invalid_parameter", "account", base::Sprintf("%q is not a valid account name", user));
}

AccountWorker::~AccountWorker() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

void AccountWorker::stop() { stopLauncher(pid_, pidfd_); }

void AccountWorker::moved() {
  moved_ = std::chrono::steady_clock::now().time_since_epoch().count();
}

void AccountWorker::watch(const WorkerJob& job, const std::atomic<bool>& answered, WorkerEnd& end) {
  using Clock = std::chrono::steady_clock;
  const WorkerLimits limits = workerLimits();
  const Clock::time_point begun = Clock::now();
  std::optional<Clock::time_point> started;
  std::string late;
  bool timedOut = false, idled = false;
  const auto idleBound = std::chrono::duration_cast<Clock::duration>(job.idle.Chrono());
  {
    std::unique_lock lock(mu_);
    while (!finished_) {
      const Clock::time_point now = Clock::now();
      if (!started && (answered || startedWorker(pid_, job.word))) started = now;
      if (!started && now - begun >= limits.start.Chrono()) {
        late = base::Sprintf("runuser had not started the worker within %s: its session set-up as %s had not finished",
                             limits.start.String(), user_);
        break;
      }
      if (job.deadline && now >= *job.deadline) {
        timedOut = true;
        break;
      }
      if (started && job.idle.ns > 0 &&
          now - std::max(*started, Clock::time_point(Clock::duration(moved_.load()))) >= idleBound) {
        idled = true;
        break;
      }
      const bool answerLimited = started && job.answerWithin.ns > 0 && !answered;
      if (started && !answerLimited) {
        if (!job.deadline && job.idle.ns <= 0) return;  // nothing left to limit
        Clock::time_point next = job.deadline ? *job.deadline : Clock::time_point::max();
        if (job.idle.ns > 0) next = std::min(next, now + std::chrono::milliseconds(250));
        cv_.wait_until(lock, next);
        continue;
      }
      if (answerLimited && now - *started >= job.answerWithin.Chrono()) {
        late = base::Sprintf("the worker began no answer within %s of its start", job.answerWithin.String());
        break;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (finished_) return;
  }
  end.late = std::move(late);
  end.timedOut = timedOut;
  end.idled = idled;
  stop();
}

WorkerEnd AccountWorker::run(const WorkerJob& job) {
  WorkerEnd end;
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    end.done.err = base::Errno(errno);
    return end;
  }
  Fd inR(in[0]), inW(in[1]);
  (void)::fcntl(inW.get(), F_SETPIPE_SZ, 1 << 20);

  // Her slice has a group before runuser starts, and runuser enters it
  // before its exec, so nothing it starts runs outside her slice however
  // soon it starts it; the move after the start stays for a group it could
  // not enter.
  (void)sys::startAccountSlice(user_);
  std::thread writer, watcher;
  std::atomic<bool> answered = false;
  WorkerLines notes(job.note);
  sys::Command cmd{.program = "runuser",
                   .args = {"-s", "/bin/sh", user_, "-c", "exec " + workerProgram() + " " + std::string(job.word)},
                   .env = std::vector<std::string>{"HOME=/home/" + user_, "USER=" + user_,
                                                   std::string(sys::kAccountPath), "LANG=C.UTF-8"},
                   .input_fd = inR.get(),
                   .extra_fds = job.extraFds,
                   .out = sys::Stream::Capture,
                   .err = sys::Stream::Capture,
                   .dir = "/",
                   .resolve_only = job.resolveOnly,
                   .cgroups = sys::accountSliceProcs(user_),
                   .pipe_grace = kPipeGrace};
  // runuser stops itself when the worker stops: it is continued, so only the
  // job's bounds end a stalled worker.
  cmd.resume_stopped = true;
  cmd.started = [&](pid_t p) {
    pid_ = p;
    pidfd_ = pidfdOpen(p);
    sys::placeInAccountSlice(p, user_);
    // The child holds its end now: a write to a worker that is gone fails
    // instead of blocking.
    inR.reset();
    watcher = std::thread([&] { watch(job, answered, end); });
    writer = std::thread([&] {
      sys::PipeSignalGuard guard;
      if (!(end.writeErr = sys::WriteAll(inW.get(), job.request)) && job.payload) {
        std::vector<char> buf(1 << 20);
        while (true) {
          auto n = job.payload(buf.data(), buf.size());
          if (!n) {
            // A cut body: the worker must never see the end of its input,
            // or it would take what it got for the whole upload. The input
            // stays open until the worker is gone.
            end.writeErr = n.error();
            end.cut = true;
            stop();
            return;
          }
          if (*n == 0 || (end.writeErr = sys::WriteAll(inW.get(), {buf.data(), *n}))) break;
          moved();
        }
      }
      inW.reset();
    });
    if (job.started) job.started(p);
  };
  cmd.out_sink = [&](std::string_view data) {
    answered = true;
    moved();
    if (job.output) job.output(data);
  };
  cmd.err_sink = [&](std::string_view data) {
    moved();
    if (job.errors)
      job.errors(data);
    else
      notes.feed(data);
  };
  end.done = sys::Execute(cmd);
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
  if (watcher.joinable()) watcher.join();
  notes.end();
  if (writer.joinable()) writer.join();
  inW.reset();  // after a cut body only now, with the worker gone
  sys::removeAccountSliceScope(user_);
  end.started = pid_ > 0;
  return end;
}

}  // namespace kelvra::files
