/*
 * Runs external programs: it finds the executable, starts it with vfork and exec, moves data
 * through its pipes and reports how it ended. Execute prepares what the child needs in a
 * ChildSetup beforehand, because child_exec runs on the parent's memory. One poll loop then feeds
 * the input, gathers the output, watches for the exit and applies the deadline, idle and grace
 * limits. A child that was started is waited for before Execute returns.
 */
#include "sys/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "base/fd.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "base/oserror.hpp"

extern char** environ;

namespace kelvra::sys {

namespace {

using Clock = std::chrono::steady_clock;

// Go's names of the Linux signals, as "signal: %s" prints them.
const char* signal_name(int sig) {
  // The index is the signal number, so 9 gives "killed". Numbers past the table, such as real-time
  // signals, give null and the caller prints the number instead.
  static const char* const names[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(names))) return names[sig];
  return nullptr;
}

using base::Fd;

// O_CLOEXEC keeps both ends out of the started program; only the copies made with dup2 in the
// child survive exec.
bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r = Fd(p[0]);
  w = Fd(p[1]);
  return true;
}

// Returns 0 when the file can be run, else an errno number. `stat_error` is set only when stat
// itself failed, which lets LookPath name the operation in that case.
int find_executable(const std::string& path, std::string* stat_error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    if (stat_error) *stat_error = "stat";
    return e;
  }
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return 0;
  int e = errno;
  // ENOSYS and EPERM are taken to mean that the check could not be made, not that access is
  // denied, so the mode bits decide.
  if (e != ENOSYS && e != EPERM) return e;
  return (st.st_mode & 0111) ? 0 : EACCES;
}

// The descriptor becomes readable when the process ends, so a single poll can cover the exit and
// the pipes. With -1 Execute asks for the exit every 20 ms instead.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // always close-on-exec
#else
  return -1;
#endif
}

// What the child does between vfork and exec.
struct ChildSetup {
  // The pointers are borrowed from Execute's locals and its Command, which have to outlive the
  // call to spawn.
  const char* path = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  int fds[3] = {-1, -1, -1};  // copied to 0, 1, 2; -1 keeps the descriptor
  const int* extra = nullptr;  // copied to 3, 4, ...
  int n_extra = 0;
  bool new_group = false;
  bool new_session = false;
  // -1 keeps the user as it is, and the two group fields then have no effect.
  int uid = -1;
  int gid = -1;
  int supplementary_gid = -1;
  const char* dir = nullptr;
  const char* hosts = nullptr;     // bound over /etc/hosts in a mount namespace of the child's own
  const char* nsswitch = nullptr;  // and over /etc/nsswitch.conf
  const char* const* cgroups = nullptr;  // cgroup.procs files it enters, while still root
  int n_cgroups = 0;
};

// The files a child that resolves only the names it is given sees as
// /etc/hosts and /etc/nsswitch.conf, in a directory of their own; removed
// with this (the child's bind mounts keep what they show).
struct ResolveFiles {
  std::string dir, hosts, nsswitch;
  ResolveFiles() = default;
  // Not copyable, because the destructor of a copy would remove the directory while the other
  // object still needs it.
  ResolveFiles(const ResolveFiles&) = delete;
  ResolveFiles& operator=(const ResolveFiles&) = delete;
  ~ResolveFiles() {
    // `dir` is set only once mkdtemp has succeeded. After a later failure a file may be missing,
    // and its unlink then simply fails.
    if (dir.empty()) return;
    ::unlink(hosts.c_str());
    ::unlink(nsswitch.c_str());
    ::rmdir(dir.c_str());
  }
};

// The name goes into a hosts line as it is, so a space or a newline in it would add names or whole
// lines.
bool resolveNameOK(std::string_view name) {
  return !name.empty() && name.size() <= 253 && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

bool resolveAddressOK(std::string_view addr) {
  unsigned char buf[16];
  const std::string text(addr);
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// All pairs are checked before anything is created. If a later step fails, `f` already knows its
// directory and its destructor removes what was made.
base::Error writeResolveFiles(const std::vector<std::pair<std::string, std::string>>& names, ResolveFiles& f) {
  std::string hosts;
  for (const auto& [name, addr] : names) {
    if (!resolveNameOK(name)) return base::Errorf("%q is no host name to resolve", name);
    if (!resolveAddressOK(addr)) return base::Errorf("%q is no address for %s", addr, name);
    hosts += addr + " " + name + "\n";
  }
  char tmpl[] = "/tmp/kelvra-resolve-XXXXXX";
  if (!::mkdtemp(tmpl)) return base::PathError("mkdtemp", tmpl, errno);
  f.dir = tmpl;
  f.hosts = f.dir + "/hosts";
  f.nsswitch = f.dir + "/nsswitch.conf";
  // With "hosts: files" alone the C library asks no name server, so the hosts file is the complete
  // list of names it resolves.
  const std::pair<const std::string*, std::string> files[] = {
      {&f.hosts, hosts}, {&f.nsswitch, "passwd: files\ngroup: files\nshadow: files\nhosts: files\n"}};
  for (const auto& [path, text] : files) {
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return base::PathError("open", *path, errno);
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int e = errno;
    ::close(fd);
    // A short write sets no errno, so it is reported as EIO.
    if (n != static_cast<ssize_t>(text.size())) return base::PathError("write", *path, n < 0 ? e : EIO);
  }
  return {};
}

// The kernel's sigaction record, so that every signal (also those the C
// library keeps for itself) goes back to its default.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// Runs in the vfork child on the parent's memory, so it must not return, and what it stores in
// `start_errno` is seen by the parent. A fatal step stores errno and leaves with _exit, which runs
// none of the parent's exit handlers.
[[noreturn]] void child_exec(const ChildSetup& s, volatile int* start_errno) {
  KernelSigaction dfl = {SIG_DFL, 0, nullptr, 0};
  // The call fails for SIGKILL and SIGSTOP, whose action cannot be changed, and that result is
  // ignored.
  for (int sig = 1; sig <= 64; ++sig) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(uint64_t));
  // A new session already makes the child the leader of its own process group, so setpgid is
  // needed only without one.
  if (s.new_session)
    ::setsid();
  else if (s.new_group)
    ::setpgid(0, 0);
  for (int target = 0; target < 3; ++target) {
    int fd = s.fds[target];
    if (fd < 0) continue;
    // Copying a descriptor onto itself would leave close-on-exec set, so the flag is cleared by
    // hand. A copy made by dup2 has it clear from the start.
    if (fd == target) {
      ::fcntl(fd, F_SETFD, 0);
    } else if (::dup2(fd, target) < 0) {
      *start_errno = errno;
      ::_exit(127);
    }
  }
  if (s.n_extra > 0) {
    // Lift every source above the targets first, so placing one never
    // overwrites another still to be placed; the lifted copies close at exec.
    int lifted[16];
    for (int i = 0; i < s.n_extra; ++i) {
      // For extras {4, 3} the copies start at 5. Placing 4 on 3 directly would have overwritten
      // the second source before its turn.
      lifted[i] = ::fcntl(s.extra[i], F_DUPFD_CLOEXEC, 3 + s.n_extra);
      if (lifted[i] < 0) {
        *start_errno = errno;
        ::_exit(127);
      }
    }
    for (int i = 0; i < s.n_extra; ++i) {
      if (::dup2(lifted[i], 3 + i) < 0) {
        *start_errno = errno;
        ::_exit(127);
      }
    }
  }
  // Its groups, while it is still root: "0" is the writer itself.
  for (int i = 0; i < s.n_cgroups; ++i) {
    const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, s.cgroups[i], O_WRONLY | O_CLOEXEC));
    // A group file that cannot be opened is skipped, and the program still starts.
    if (fd < 0) continue;
    (void)::syscall(SYS_write, fd, "0", 1);
    ::syscall(SYS_close, fd);
  }
  // The names it may resolve, while it is still root.
  if (s.hosts) {
    // The order matters: first a mount namespace of the child's own, then all mounts made private
    // so that nothing spreads back to the host, and only then the two files laid over the
    // system's.
    if (::syscall(SYS_unshare, CLONE_NEWNS) != 0 ||
        ::syscall(SYS_mount, "none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::syscall(SYS_mount, s.hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        ::syscall(SYS_mount, s.nsswitch, "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
      *start_errno = errno;
      ::_exit(127);
    }
  }
  // Raw system calls: the C library's set*id would try to reach the
  // parent's other threads from this vfork child.
  if (s.uid >= 0) {
    // Groups go first and the user last, because after setresuid the child may no longer change
    // its groups. Without a supplementary group the list is emptied, so none of the parent's
    // groups remain.
    gid_t groups[1] = {static_cast<gid_t>(s.supplementary_gid)};
    if (::syscall(SYS_setgroups, s.supplementary_gid >= 0 ? 1 : 0, s.supplementary_gid >= 0 ? groups : nullptr) != 0 || ::syscall(SYS_setresgid, s.gid, s.gid, s.gid) != 0 ||
        ::syscall(SYS_setresuid, s.uid, s.uid, s.uid) != 0) {
      *start_errno = errno;
      ::_exit(127);
    }
  }
  // After the change of user, so the directory is entered with that user's rights.
  if (s.dir && ::chdir(s.dir) != 0) {
    *start_errno = errno;
    ::_exit(127);
  }
  // exec keeps the signal mask, and spawn has blocked all signals, so without this the program
  // would start with them blocked.
  uint64_t empty = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, sizeof empty);
  ::execve(s.path, s.argv, s.envp);
  *start_errno = errno;
  ::_exit(127);
}

// Starts the child with vfork (no copy of the address space). All signals
// are blocked around it, so no handler of ours ever runs in the child.
__attribute__((noinline)) pid_t spawn(const ChildSetup& setup, int& start_errno) {
  // Volatile because the child writes it through the shared memory and the parent must read it
  // anew after vfork.
  volatile int child_errno = 0;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  // The calling thread stands still until the child has executed the program or exited, so
  // child_errno is settled when the parent goes on.
  pid_t pid = ::vfork();
  if (pid == 0) child_exec(setup, &child_errno);
  int e = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    start_errno = e;
    return -1;
  }
  start_errno = child_errno;
  if (start_errno != 0) {
    int st;
    // The program never started, so the child is collected here and leaves no zombie for the
    // caller.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  return pid;
}

}  // namespace

// The limit counts everything kept through this object, and 0 means no limit. A chunk that would
// pass it is dropped whole, and so is all that follows: with a limit of 10 and 8 bytes kept, a
// chunk of 3 is refused and a later one of 1 too. total_ never passes a set limit, so the
// subtraction cannot wrap.
bool CaptureBound::Keep(std::string& into, std::string_view data) {
  if (passed_) return false;
  if (limit_ > 0 && data.size() > limit_ - total_) {
    passed_ = true;
    return false;
  }
  total_ += data.size();
  into.append(data);
  return true;
}

std::string ExitError::Message() const {
  if (WIFEXITED(status_)) return "exit status " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) {
    int sig = WTERMSIG(status_);
    const char* name = signal_name(sig);
    std::string text = "signal: " + (name ? std::string(name) : "signal " + std::to_string(sig));
    if (WCOREDUMP(status_)) text += " (core dumped)";
    return text;
  }
  return "exit status " + std::to_string(status_);
}

// -1 stands for a child that did not exit by itself, such as one ended by a signal.
int ExitError::ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

std::string ExecError::Message() const { return "exec: " + base::Quote(name_) + ": " + cause_.Message(); }

const base::Error& ErrNotFound() {
  static const base::Error e = base::New("executable file not found in $PATH");
  return e;
}

base::Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  auto fail = [&](base::Error cause) { return base::Fail(base::MakeError<ExecError>(file, std::move(cause))); };
  if (file.find('/') != std::string::npos) {
    std::string op;
    int e = find_executable(file, &op);
    if (e == 0) return file;
    return fail(op.empty() ? base::Errno(e) : base::PathError(op, file, e));
  }
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env ? path_env : "";
  size_t start = 0;
  // An empty element means the current directory. The bound includes the end of the text, so the
  // empty element after the last colon of "/bin:" counts too, as does an empty PATH.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string dir(path.substr(start, end - start));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + file;
    if (find_executable(candidate, nullptr) == 0) return candidate;
    start = end + 1;
  }
  return fail(ErrNotFound());
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> ToolEnv(const std::vector<std::string>& extra) {
  // `extra` is merged last, so its entries win over these.
  return MergeEnv({"HOME=" + std::string(kToolHome), std::string(kAccountPath), "LANG=C.UTF-8"}, extra);
}

// For {"A=1", "B=2"} and the extra {"A=3"} the result is {"B=2", "A=3"}.
std::vector<std::string> MergeEnv(std::vector<std::string> env, const std::vector<std::string>& extra) {
  env.insert(env.end(), extra.begin(), extra.end());
  // Keep the last entry of each name, in the order of those last entries.
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < env.size(); ++i) {
    // The search begins at the second character, so a leading "=" belongs to the name.
    size_t eq = env[i].find('=', 1);
    if (eq != std::string::npos) last[env[i].substr(0, eq)] = i;
  }
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < env.size(); ++i) {
    size_t eq = env[i].find('=', 1);
    if (eq == std::string::npos) {
      // An entry without "=" has no name to compare and is kept even when repeated; empty ones are
      // dropped.
      if (!env[i].empty()) out.push_back(std::move(env[i]));
    } else if (last[env[i].substr(0, eq)] == i) {
      out.push_back(std::move(env[i]));
    }
  }
  return out;
}

// Writing to a pipe nobody reads raises SIGPIPE, which by default ends the process. While it is
// blocked in this thread, write just fails with EPIPE. A signal already waiting is remembered so
// that the destructor leaves it pending.
PipeSignalGuard::PipeSignalGuard() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, &old_);
  sigset_t pending;
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

PipeSignalGuard::~PipeSignalGuard() {
  if (!was_pending_) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    struct timespec zero = {0, 0};
    // Signals raised in the meantime are taken off before the old mask returns, or they would be
    // delivered then. The zero timeout keeps this from waiting.
    while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

namespace {
ExecuteHook& executeHook() {
  static ExecuteHook hook;
  return hook;
}
ExecuteObserver& executeObserver() {
  static ExecuteObserver observer;
  return observer;
}
}  // namespace

void SetExecuteHookForTesting(ExecuteHook hook) { executeHook() = std::move(hook); }
void SetExecuteObserverForTesting(ExecuteObserver observer) { executeObserver() = std::move(observer); }

Completed Execute(const Command& cmd) {
  if (const ExecuteObserver& observer = executeObserver()) observer(cmd);
  if (const ExecuteHook& hook = executeHook()) {
    Completed answered = hook(cmd);
    // As in a real run, a sink takes the output and `out` stays empty.
    if (cmd.out_sink && !answered.out.empty()) cmd.out_sink(std::exchange(answered.out, {}));
    return answered;
  }
  Completed res;
  auto path = LookPath(cmd.program);
  if (!path) {
    res.err = path.error();
    return res;
  }

  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.get() < 0) {
    res.err = base::PathError("open", "/dev/null", errno);
    return res;
  }
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  // Merging standard error needs this pipe even when standard output itself goes elsewhere.
  bool need_out = cmd.out == Stream::Capture || cmd.err == Stream::Merge;
  // Given text comes before a descriptor, and a descriptor before the source, which is used only
  // when neither is set.
  const bool pulled = !cmd.input && cmd.input_fd < 0 && cmd.input_source;
  if (((cmd.input || pulled) && !make_pipe(in_r, in_w)) || (need_out && !make_pipe(out_r, out_w)) ||
      (cmd.err == Stream::Capture && !make_pipe(err_r, err_w))) {
    res.err = base::Errno(errno);
    return res;
  }

  auto source = [&](Stream s, int target) -> int {
    switch (s) {
      case Stream::Null: return devnull.get();
      case Stream::Inherit: return -1;
      case Stream::Capture: return target == 1 ? out_w.get() : err_w.get();
      case Stream::Merge: return out_w.get();
      case Stream::File: return cmd.file;
    }
    return -1;
  };
  Fd file_copy;
  int file_fd = cmd.file;
  if (file_fd >= 0 && file_fd < 3) {  // keep it clear of the descriptors it is copied to
    // If the file is descriptor 1 and only standard error goes to it, placing the child's output
    // on 1 first would lose the file.
    file_copy = Fd(::fcntl(file_fd, F_DUPFD_CLOEXEC, 3));
  }
  ChildSetup setup;
  setup.fds[0] = cmd.input || pulled ? in_r.get() : cmd.input_fd >= 0 ? cmd.input_fd : devnull.get();
  setup.fds[1] = source(cmd.out == Stream::Merge ? Stream::Capture : cmd.out, 1);
  setup.fds[2] = source(cmd.err, 2);
  for (int& fd : setup.fds) {
    if (fd == cmd.file && file_copy.get() >= 0) fd = file_copy.get();
  }
  setup.new_group = cmd.new_group;
  setup.new_session = cmd.new_session;
  setup.uid = cmd.uid;
  // Without a group the user's number serves as the group's too.
  setup.gid = cmd.uid >= 0 ? (cmd.gid >= 0 ? cmd.gid : cmd.uid) : -1;
  setup.supplementary_gid = cmd.uid >= 0 ? cmd.supplementary_gid : -1;
  setup.dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  // 16 is the size of `lifted` in child_exec, which does not check the count itself.
  if (cmd.extra_fds.size() > 16) {
    res.err = base::Errno(EMFILE);
    return res;
  }
  setup.extra = cmd.extra_fds.data();
  setup.n_extra = static_cast<int>(cmd.extra_fds.size());
  std::vector<const char*> cgroups;
  for (const std::string& g : cmd.cgroups) cgroups.push_back(g.c_str());
  setup.cgroups = cgroups.data();
  setup.n_cgroups = static_cast<int>(cgroups.size());
  // Lives until Execute returns. By then the child has bound the files, since spawn comes back
  // only after exec or a failure.
  ResolveFiles resolve;
  if (!cmd.resolve_only.empty()) {
    if (base::Error e = writeResolveFiles(cmd.resolve_only, resolve)) {
      res.err = e;
      return res;
    }
    setup.hosts = resolve.hosts.c_str();
    setup.nsswitch = resolve.nsswitch.c_str();
  }

  std::vector<char*> argv;
  // The program sees the name it was asked for as its first argument, not the path that was found.
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envv = environ;
  // A given environment replaces this process's own completely, even when it is empty.
  if (cmd.env) {
    for (auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envv = envp.data();
  }
  setup.path = path->c_str();
  setup.argv = argv.data();
  setup.envp = envv;

  int start_errno = 0;
  pid_t pid = spawn(setup, start_errno);
  if (pid < 0 || start_errno != 0) {
    res.err = base::PathError("fork/exec", *path, start_errno ? start_errno : errno);
    return res;
  }
  // The child's ends belong to the child now.
  in_r.reset();
  // While this process held a write end, its reads below would never reach the end of the output.
  out_w.reset();
  err_w.reset();
  devnull.reset();
  if (cmd.started) cmd.started(pid);

  PipeSignalGuard pipe_guard;
  std::string_view input = cmd.input ? *cmd.input : std::string_view();
  size_t written = 0;
  if (in_w.get() >= 0) {
    ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
    // An empty input still got a pipe; closing it at once gives the child its end of file.
    if (input.empty() && !pulled) in_w.reset();
  }
  // What input_source gave that the pipe has not taken yet.
  std::string pending;
  size_t pending_off = 0;
  bool source_done = false;
  Fd pidfd(open_pidfd(pid));
  bool exited = false, killed = false;
  int status = 0;
  // When the pipes are given up even if still open; unset means no limit. Later settings can only
  // move it earlier.
  std::optional<Clock::time_point> grace_end;
  Clock::time_point last_moved = Clock::now();
  CaptureBound kept(cmd.capture_max);

  auto reap = [&](bool block) {
    int r;
    do {
      r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // ECHILD means the child was already collected elsewhere. It counts as exited, or the loop
    // would wait for it without end.
    if (r == pid || (r < 0 && errno == ECHILD)) {
      exited = true;
      pidfd.reset();
      // Descendants may hold the pipes open after the child is gone, so the time left for draining
      // starts here. A negative grace sets no limit.
      if (cmd.pipe_grace.ns >= 0) {
        const Clock::time_point end = Clock::now() + cmd.pipe_grace.Chrono();
        if (!grace_end || *grace_end > end) grace_end = end;
      }
    }
  };
  auto kill_child = [&] {
    // What it leaves behind holding its pipes is not waited for long.
    const Clock::time_point cut = Clock::now() + kKilledPipeGrace.Chrono();
    if (!grace_end || *grace_end > cut) grace_end = cut;
    // A collected child is not signalled, because its number may already belong to another
    // process.
    if (killed || exited) return;
    killed = true;
    // The negative number reaches the whole group, and so the child's own helpers. It is used only
    // when the child leads a group of its own.
    if (cmd.new_group || cmd.new_session) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };
  // A stopped child is continued; a finished one is left for reap.
  auto resume_if_stopped = [&] {
    // Zeroed first because waitid with WNOHANG also returns 0 when nothing has stopped, and si_pid
    // then has to differ from the child's.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG) == 0 && info.si_pid == pid)
      ::kill(pid, SIGCONT);
  };

  char buf[65536];
  while (true) {
    bool pipes_open = in_w.get() >= 0 || out_r.get() >= 0 || err_r.get() >= 0;
    // Both are needed: output may still lie in the pipes after the exit, and a child may close its
    // pipes and run on.
    if (!pipes_open && exited) break;
    if (!pipes_open && pidfd.get() < 0 && !cmd.deadline) {
      reap(true);
      break;
    }
    auto now = Clock::now();
    if (cmd.deadline && !killed && !exited && now >= *cmd.deadline) kill_child();
    // Idle time runs from the last byte moved in either direction, not from the start.
    if (cmd.idle.ns > 0 && !killed && !exited && now - last_moved >= cmd.idle.Chrono()) {
      res.idled = true;
      kill_child();
    }
    if (cmd.resume_stopped && !exited) resume_if_stopped();
    if (grace_end && now >= *grace_end) break;  // a descendant holds the pipes: cut them off

    int timeout = -1;
    auto limit_to = [&](Clock::time_point t) {
      // Rounded up: 0.4 ms cut to 0 would make the loop spin until the moment came.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
      if (ms < 0) ms = 0;
      if (timeout < 0 || ms < timeout) timeout = static_cast<int>(ms);
    };
    if (cmd.deadline && !killed && !exited) limit_to(*cmd.deadline);
    if (cmd.idle.ns > 0 && !killed && !exited) limit_to(last_moved + cmd.idle.Chrono());
    if (cmd.resume_stopped && !exited) limit_to(now + std::chrono::milliseconds(250));
    if (grace_end) limit_to(*grace_end);
    if (!exited && pidfd.get() < 0) limit_to(now + std::chrono::milliseconds(20));  // no pidfd: poll for the exit

    // Three pipes and the pidfd at most. Closed ones are left out, and the indices record the slot
    // each got, with -1 for none.
    pollfd fds[4];
    int n = 0;
    int i_in = -1, i_out = -1, i_err = -1, i_pid = -1;
    if (in_w.get() >= 0) fds[i_in = n++] = {in_w.get(), POLLOUT, 0};
    if (out_r.get() >= 0) fds[i_out = n++] = {out_r.get(), POLLIN, 0};
    if (err_r.get() >= 0) fds[i_err = n++] = {err_r.get(), POLLIN, 0};
    if (!exited && pidfd.get() >= 0) fds[i_pid = n++] = {pidfd.get(), POLLIN, 0};
    int pr = ::poll(fds, n, timeout);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (i_in >= 0 && fds[i_in].revents && pulled) {
      // The source is asked again only when the pipe has taken everything before, so at most 64
      // KiB wait here. A result of 0 or less ends the input.
      if (pending_off == pending.size() && !source_done) {
        pending.resize(1 << 16);
        ssize_t got = cmd.input_source(pending.data(), pending.size());
        pending.resize(got > 0 ? static_cast<size_t>(got) : 0);
        pending_off = 0;
        if (got <= 0) source_done = true;
      }
      if (pending_off < pending.size()) {
        ssize_t w = ::write(in_w.get(), pending.data() + pending_off, pending.size() - pending_off);
        if (w > 0) {
          last_moved = Clock::now();
          pending_off += static_cast<size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          // The failure is noted apart from res.err, since the child may have finished well
          // without reading everything. Dropping the rest lets the pipe close below.
          res.input_err = base::Errno(errno);
          source_done = true;
          pending.clear();
          pending_off = 0;
        }
      }
      if (source_done && pending_off == pending.size()) in_w.reset();
    } else if (i_in >= 0 && fds[i_in].revents) {
      ssize_t w = ::write(in_w.get(), input.data() + written, std::min<size_t>(input.size() - written, 1 << 16));
      if (w > 0) {
        last_moved = Clock::now();
        written += static_cast<size_t>(w);
        if (written == input.size()) in_w.reset();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        in_w.reset();  // the child stopped reading (EPIPE): the rest is dropped
      }
    }
    auto drain = [&](Fd& fd, std::string& into) {
      // poll reported the pipe ready, so a single read does not block, and one buffer a round
      // gives the other pipes and the limits their turn.
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        last_moved = Clock::now();
        // The address of the target tells which stream this is. Data for a sink bypasses `kept`,
        // so capture_max bounds only what is held in `res`.
        if (&into == &res.out && cmd.out_sink)
          cmd.out_sink(std::string_view(buf, static_cast<size_t>(r)));
        else if (&into == &res.errout && cmd.err_sink)
          cmd.err_sink(std::string_view(buf, static_cast<size_t>(r)));
        else if (!kept.Keep(into, std::string_view(buf, static_cast<size_t>(r))) && !res.overflowed) {
          // Reading goes on after the kill and drops the data, until the pipes close or the grace
          // ends.
          res.overflowed = true;
          kill_child();
        }
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.reset();
      }
    };
    if (i_out >= 0 && fds[i_out].revents) drain(out_r, res.out);
    if (i_err >= 0 && fds[i_err].revents) drain(err_r, res.errout);
    // A readable pidfd means the child has ended, so this wait returns at once.
    if (i_pid >= 0 && fds[i_pid].revents) reap(true);
    if (!exited && pidfd.get() < 0) reap(false);
  }
  // The grace limit or a failed poll may have ended the loop before the child was collected.
  if (!exited) reap(true);

  if (cmd.deadline && Clock::now() >= *cmd.deadline) res.timed_out = true;
  // Anything but a plain exit with 0, including a kill from above, becomes an ExitError; the
  // output gathered so far stays beside it.
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) res.err = base::MakeError<ExitError>(status);
  return res;
}

}  // namespace kelvra::sys
