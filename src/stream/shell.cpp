#include "stream/shell.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "stream/frame.hpp"
#include "sys/account.hpp"
#include "base/oserror.hpp"
#include "sys/process.hpp"

namespace kelvra::stream {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 32768;

// The account-name pattern ^[a-z][a-z0-9]{2,15}$.
bool validAccountName(std::string_view n) {
  if (n.size() < 3 || n.size() > 16 || n[0] < 'a' || n[0] > 'z') return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

struct shellCommand {
  std::string program;  // a path, or a name found through PATH
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string dir;      // empty: the daemon's own
  std::string account;  // the account's user name, or empty
  void cleanup() const {
    if (!account.empty()) sys::removeAccountSliceScope(account);
  }
};

base::Result<shellCommand> command(const ShellRequest& req) {
  std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                  "TERM=xterm-256color", "LANG=C.UTF-8", "KELVRA_SESSION=panel"};
  if (!req.Account.empty()) {
    auto a = state::LoadAccount(req.Account);
    if (!a)
      return base::Fail(
          opreg::Fail("account_not_found", "account", base::Sprintf("no account named %q on this node", req.Account)));
    if (a->State == "suspended")
      return base::Fail(
          opreg::Fail("account_suspended", "account", base::Sprintf("account %s is suspended", a->Username)));
    if (!validAccountName(a->Username))
      return base::Fail(
          opreg::Fail("invalid_parameter", "account", base::Sprintf("%q is not a valid account name", a->Username)));
    return shellCommand{"su", {"su", "-l", a->Username}, env, "", a->Username};
  }
  struct stat st;
  std::string sh = ::stat("/bin/bash", &st) == 0 ? "/bin/bash" : "/bin/sh";
  for (const char* v : {"HOME=/root", "USER=root", "LOGNAME=root", "PS1=[kelvra \\h \\W]# "}) env.push_back(v);
  return shellCommand{sh, {sh, "-l"}, env, "/root", ""};
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct pty {
  int master = -1, slave = -1;
  base::Error Close() {
    closeFd(slave);
    int rc = ::close(master);
    master = -1;
    return rc == 0 ? nullptr : base::Errno(errno);
  }
};

base::Result<pty> openPTY() {
  pty p;
  p.master = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.master < 0) return base::Fail(base::Errorf("open /dev/ptmx: %w", base::Errno(errno)));
  int unlock = 0, num = 0;
  base::Error err;
  if (::ioctl(p.master, TIOCSPTLCK, &unlock) != 0)
    err = base::Errorf("unlock the terminal: %w", base::Errno(errno));
  else if (::ioctl(p.master, TIOCGPTN, &num) != 0)
    err = base::Errorf("name the terminal: %w", base::Errno(errno));
  else if ((p.slave = ::open(base::Sprintf("/dev/pts/%d", num).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0)
    err = base::Errorf("open the terminal: %w", base::Errno(errno));
  if (err) {
    closeFd(p.master);
    return base::Fail(err);
  }
  return p;
}

// A size outside 1..10000 becomes its default (80 columns, 24 rows).
base::Error resize(int master, int64_t cols, int64_t rows) {
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols >= 1 && cols <= 10000 ? cols : 80);
  ws.ws_row = static_cast<unsigned short>(rows >= 1 && rows <= 10000 ? rows : 24);
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return base::Errno(errno);
  return nullptr;
}

// "input/output error" (EIO) or a text that says so: the terminal's end.
bool isEIO(const base::Error& err) {
  return base::ErrnoOf(err) == EIO || err.Message().find("input/output error") != std::string::npos;
}

struct child {
  pid_t pid = -1;
  int pidfd = -1;
};

// Starts the command on the terminal side as a new session leader; an
// account's shell joins the account's control group before it runs.
base::Result<child> start(const shellCommand& c, int slave) {
  std::string path = c.program;
  if (path.find('/') == std::string::npos) {
    auto found = sys::LookPath(path);
    if (!found) return base::Fail(found.error());
    path = *found;
  }
  std::vector<char*> argv, envp;
  for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : c.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* dir = c.dir.empty() ? nullptr : c.dir.c_str();

  int go[2], report[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return base::Fail(base::Errno(errno));
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(go[0]);
    ::close(go[1]);
    return base::Fail(base::Errno(e));
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::close(go[1]);
    ::close(report[0]);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; s++) ::sigaction(s, &dfl, nullptr);
    int failure[2] = {0, 0};  // step (1 session, 2 terminal, 3 chdir, 4 exec), errno
    if (::setsid() < 0) failure[0] = 1;
    else if (::ioctl(slave, TIOCSCTTY, 0) != 0) failure[0] = 2;
    else if (::dup2(slave, 0) < 0 || ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0) failure[0] = 2;
    else if (dir && ::chdir(dir) != 0) failure[0] = 3;
    if (!failure[0]) {
      char b;
      while (::read(go[0], &b, 1) < 0 && errno == EINTR) {
      }
      ::execve(path.c_str(), argv.data(), envp.data());
      failure[0] = 4;
    }
    failure[1] = errno;
    (void)!::write(report[1], failure, sizeof failure);
    ::_exit(127);
  }
  int fork_errno = errno;
  ::close(go[0]);
  ::close(report[1]);
  if (pid < 0) {
    ::close(go[1]);
    ::close(report[0]);
    return base::Fail(base::Errorf("fork/exec %s: %w", path, base::Errno(fork_errno)));
  }
  int pidfd = shellPidfdOpen(pid);
  if (!c.account.empty()) sys::placeInAccountSlice(pid, c.account);
  (void)!::write(go[1], "x", 1);
  ::close(go[1]);
  int failure[2] = {0, 0};
  ssize_t n;
  while ((n = ::read(report[0], failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) ::close(pidfd);
    base::Error cause = base::Errno(failure[1]);
    if (failure[0] == 3) return base::Fail(base::Errorf("chdir %s: %w", c.dir, cause));
    if (failure[0] == 4) return base::Fail(base::Errorf("fork/exec %s: %w", path, cause));
    return base::Fail(base::Errorf("set up the terminal: %w", cause));
  }
  return child{pid, pidfd};
}

// The input reader's side of a session: it alone reads the connection.
struct inputReader {
  http::Stream& conn;
  int master;
  int wake;  // eventfd, written once when the reader ends
  std::atomic<bool> stop{false};
  std::mutex mu;  // guards last
  Clock::time_point last;
  base::Error err;  // why the reader ended; read after `wake` fired

  Clock::time_point lastInput() {
    std::lock_guard l(mu);
    return last;
  }

  // The payload to the terminal; waits for room while the session runs.
  base::Error writeAll(std::string_view p) {
    while (!p.empty()) {
      ssize_t n = ::write(master, p.data(), p.size());
      if (n > 0) {
        p.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return base::Errno(errno);
      if (stop) return ErrEndOfStream();
      struct pollfd pf {master, POLLOUT, 0};
      ::poll(&pf, 1, 100);
    }
    return nullptr;
  }

  void run() {
    for (;;) {
      auto f = ReadShellFrame(conn);
      if (!f) {
        err = f.error();
        break;
      }
      if (f->Type == FrameData) {
        {
          std::lock_guard l(mu);
          last = Clock::now();
        }
        if (auto e = writeAll(f->Payload)) {
          err = e;
          break;
        }
      } else if (f->Type == FrameResize) {
        ShellSize sz;
        if (base::UnmarshalJSON(f->Payload, sz)) (void)resize(master, sz.Cols, sz.Rows);
      }
    }
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
};

// The processes of session `sid`, from /proc.
std::vector<pid_t> sessionMembers(pid_t sid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    int fd = ::open(base::Sprintf("/proc/%d/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = 0;
    // "pid (comm) state ppid pgrp session ..."; comm may hold anything.
    const char* rp = std::strrchr(buf, ')');
    long ppid, pgrp, session;
    char state;
    if (rp && std::sscanf(rp + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) == 4 && session == sid)
      out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

// One running session: the poll loop of the caller's thread.
class session {
 public:
  session(const ShellLimits& lim, http::Stream& conn, pty& p, child c)
      : lim_(lim), conn_(conn), pty_(p), child_(c) {}

  // Pumps until the session ends; returns the closing status.
  ShellStatus pump(const base::Context& ctx) {
    auto started = Clock::now();
    auto deadline = started + lim_.Session.Chrono();
    auto period = lim_.CheckEvery.Chrono();
    auto next_check = started + period;
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    inputReader in{conn_, pty_.master, wake};
    in.last = started;
    std::thread reader([&in] { in.run(); });

    std::string reason;
    while (reason.empty()) {
      auto now = Clock::now();
      if (now >= next_check) {
        if (now - in.lastInput() > lim_.Idle.Chrono())
          reason = base::Sprintf("closed after %s without input", lim_.Idle.String());
        else if (now > deadline)
          reason = base::Sprintf("closed after the %s session limit", lim_.Session.String());
        next_check = now + period;
        if (!reason.empty()) break;
      }
      struct pollfd fds[4] = {{pty_.master, POLLIN, 0}, {child_.pidfd, POLLIN, 0}, {wake, POLLIN, 0},
                              {ctx.Fd(), POLLIN, 0}};
      int wait_ms = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(next_check - now).count() + 1);
      int rc = ::poll(fds, 4, wait_ms);
      if (rc < 0 && errno != EINTR) {
        reason = "the session ended: " + base::Errno(errno).Message();
        break;
      }
      if (rc <= 0) continue;
      if (fds[0].revents) {
        if (auto end = forward()) reason = *end;
      }
      if (reason.empty() && fds[1].revents) {
        reap(false);
        drain();
        reason = "session ended";
      }
      if (reason.empty() && fds[2].revents) reason = "the panel closed the session";
      if (reason.empty() && fds[3].revents) reason = "the connection to the panel was lost";
    }

    kill();
    reapWithin(lim_.ExitWait);
    ShellStatus st{reason, 0};
    if (reaped_ && WIFEXITED(status_)) st.Code = WEXITSTATUS(status_);
    if (reaped_ && WIFSIGNALED(status_)) st.Code = -1;
    (void)WriteShellJSONOf(conn_, FrameStatus, st);
    in.stop = true;
    conn_.Interrupt();
    reader.join();
    conn_.Close();
    ::close(wake);
    if (child_.pidfd >= 0) ::close(child_.pidfd);
    return st;
  }

 private:
  // Reads what the terminal has (up to one chunk) and sends it as a data
  // frame; the end reason when output is over.
  std::optional<std::string> forward() {
    std::string buf(kChunk, '\0');
    size_t got = 0;
    base::Error rerr;
    bool eof = false;
    while (got < kChunk) {
      ssize_t n = ::read(pty_.master, buf.data() + got, kChunk - got);
      if (n > 0) {
        got += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n == 0) eof = true;
      else rerr = base::Errno(errno);
      break;
    }
    if (got > 0) {
      buf.resize(got);
      if (auto e = WriteShellFrame(conn_, FrameData, buf)) return "the session ended: " + e.Message();
    }
    if (eof || (rerr && isEIO(rerr))) return "session ended";
    if (rerr) return "the session ended: " + rerr.Message();
    return std::nullopt;
  }

  // Output the shell left behind when it exited (bounded).
  void drain() {
    for (int i = 0; i < 32; i++) {
      struct pollfd pf {pty_.master, POLLIN, 0};
      if (::poll(&pf, 1, 50) <= 0) return;
      if (forward()) return;
    }
  }

  void reap(bool block) {
    if (reaped_) return;
    pid_t r;
    while ((r = ::waitpid(child_.pid, &status_, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == child_.pid) reaped_ = true;
  }

  // Reaps the killed shell once it has ended, waiting up to `wait` for
  // that: on its pidfd, or on its pid where no pidfd could be had.
  void reapWithin(base::Duration wait) {
    if (reaped_) return;
    if (child_.pidfd >= 0) {
      struct pollfd pf {child_.pidfd, POLLIN, 0};
      if (::poll(&pf, 1, static_cast<int>(wait.ns / 1000000)) > 0) reap(true);
      return;
    }
    for (auto until = Clock::now() + wait.Chrono();; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
      reap(false);
      if (reaped_ || Clock::now() >= until) return;
    }
  }

  // The shell's process group, the shell itself, and every other process
  // of its session (jobs that a job-control shell put into groups of their
  // own would otherwise outlive it).
  void kill() {
    ::kill(-child_.pid, SIGKILL);
    if (!reaped_) ::kill(child_.pid, SIGKILL);
    for (pid_t p : sessionMembers(child_.pid)) ::kill(p, SIGKILL);
  }

  const ShellLimits& lim_;
  http::Stream& conn_;
  pty& pty_;
  child child_;
  bool reaped_ = false;
  int status_ = 0;
};

base::Error status(http::Stream& conn, const std::string& message) {
  return WriteShellJSONOf(conn, FrameStatus, ShellStatus{message, 0});
}

}  // namespace

std::function<int(pid_t)> shellPidfdOpen = [](pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); };

base::Error ShellSessions::take() {
  std::lock_guard l(mu_);
  if (open_ >= limits_.MaxSessions)
    return opreg::Fail("too_many_sessions", "",
                       base::Sprintf("this node is already serving %d terminal sessions", limits_.MaxSessions));
  open_++;
  return nullptr;
}

void ShellSessions::release() {
  std::lock_guard l(mu_);
  open_--;
}

int ShellSessions::Open() const {
  std::lock_guard l(mu_);
  return open_;
}

base::Error ShellSessions::Attach(const base::Context& ctx, const ShellRequest& req, http::Stream& conn) {
  if (auto e = take()) {
    (void)status(conn, e.Message());
    return e;
  }
  struct releaser {
    ShellSessions* s;
    ~releaser() { s->release(); }
  } rel{this};

  auto cmd = command(req);
  if (!cmd) {
    (void)status(conn, cmd.error().Message());
    return cmd.error();
  }
  auto p = openPTY();
  if (!p) {
    (void)status(conn, "this node could not allocate a terminal");
    cmd->cleanup();
    return p.error();
  }
  (void)resize(p->master, req.Cols, req.Rows);
  auto c = start(*cmd, p->slave);
  if (!c) {
    (void)status(conn, "the session could not be started: " + c.error().Message());
    (void)p->Close();
    cmd->cleanup();
    return c.error();
  }
  closeFd(p->slave);
  ::fcntl(p->master, F_SETFL, ::fcntl(p->master, F_GETFL) | O_NONBLOCK);
  session(limits_, conn, *p, *c).pump(ctx);
  (void)p->Close();
  cmd->cleanup();
  return nullptr;
}

std::shared_ptr<ShellService> NewShellService() { return std::make_shared<ShellSessions>(); }

}  // namespace kelvra::stream
