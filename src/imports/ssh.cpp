#include "imports/ssh.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "homedoor/opennamed.hpp"
#include "opreg/failure.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "sys/sshtrust.hpp"
#include "textfmt/text.hpp"

namespace kelvra::imports {

namespace {

base::Error unreachable(std::string message) {
  return opreg::Fail("source_unreachable", "source", std::move(message));
}

bool loginChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool hostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (size_t start = 0; start <= h.size();) {
    size_t dot = h.find('.', start);
    if (dot == std::string_view::npos) dot = h.size();
    const std::string_view label = h.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    start = dot + 1;
    if (dot == h.size()) break;
  }
  return true;
}

}  // namespace

base::Error validSSHTarget(std::string_view target) {
  const auto refuse = [&] {
    return opreg::Fail("invalid_parameter", "source",
                       base::Sprintf("%q is not an SSH target (user@host or host)", opreg::Clip(target)));
  };
  std::string_view host = target;
  if (const size_t at = target.find('@'); at != std::string_view::npos) {
    const std::string_view user = target.substr(0, at);
    if (user.empty() || user.size() > 64 || user.front() == '-') return refuse();
    for (char c : user)
      if (!loginChar(c)) return refuse();
    host = target.substr(at + 1);
  }
  const std::string h(host);
  unsigned char addr[16];
  if (::inet_pton(AF_INET, h.c_str(), addr) == 1 || ::inet_pton(AF_INET6, h.c_str(), addr) == 1) return nullptr;
  if (!hostName(host)) return refuse();
  return nullptr;
}

std::string sshDetail(std::string_view errout) {
  for (std::string_view rest = errout; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = textfmt::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // ssh's notes on a shared connection it could not ride (it then
    // connects on its own), and the one on the host key it learnt at a first
    // contact, say nothing of the command.
    if (line.empty() || line.starts_with("mux_client_") ||
        (line.starts_with("ControlSocket ") && line.ends_with("disabling multiplexing")) ||
        (line.starts_with("Warning: Permanently added ") && line.ends_with(" to the list of known hosts.")))
      continue;
    return " — " + std::string(line);
  }
  return "";
}

std::string shellQuote(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::map<std::string, std::string> parseTabbed(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    out[std::string(line.substr(0, tab))] = std::string(textfmt::TrimSpace(line.substr(tab + 1)));
  }
  return out;
}

// ---- shared connections ---------------------------------------------------------

namespace {

// ssh binds the master's socket under a temporary name 17 bytes longer
// before it renames it into place; both must fit a socket address.
constexpr size_t kControlPathMax = sizeof(sockaddr_un{}.sun_path) - 18;

}  // namespace

base::Error sshShare::makeDir() {
  if (!dir_.empty()) return nullptr;
  if (broken_) return base::New("the directory of the job's ssh connections could not be made");
  const std::string parent = paths::Run();
  if (base::Error e = base::MkdirAll(parent, 0755)) {
    broken_ = true;
    return e;
  }
  std::string tmpl = parent + "/ssh-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {  // 0700
    broken_ = true;
    return base::PathError("mkdtemp", tmpl, errno);
  }
  dir_ = tmpl;
  return nullptr;
}

base::Result<std::string> sshShare::stage(const std::string& name, std::string_view content) {
  std::lock_guard<std::mutex> l(mu_);
  if (base::Error e = makeDir()) return base::Fail(e);
  const std::string path = dir_ + "/" + name;
  if (auto w = base::WriteFileAtomic(path, content, 0600); !w) return base::Fail(w.error());
  staged_.push_back(path);
  return path;
}

std::string sshShare::knownHosts() {
  std::lock_guard<std::mutex> l(mu_);
  if (makeDir()) return "";
  known_ = true;
  return dir_ + "/known_hosts";
}

std::string sshShare::controlPath(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  if (auto it = sockets_.find(key); it != sockets_.end()) return it->second;
  if (makeDir()) return "";
  std::string path = dir_ + "/c" + std::to_string(sockets_.size());
  if (path.size() > kControlPathMax || path.find('%') != std::string::npos) return "";
  sockets_[key] = path;
  return path;
}

bool sshShare::take() {
  std::lock_guard<std::mutex> l(mu_);
  if (riding_ >= kSSHSharedSessions) return false;
  ++riding_;
  return true;
}

void sshShare::give() {
  std::lock_guard<std::mutex> l(mu_);
  --riding_;
}

sshShare::~sshShare() {
  for (const auto& [key, path] : sockets_) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;  // no master, or it ended by itself
    sys::Command cmd{.program = "ssh", .args = {"-F", "/dev/null", "-o", "ControlPath=" + path, "-O", "exit", "--",
                                                "kelvra-share"}};
    cmd.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    cmd.pipe_grace = base::Duration::Seconds(1);
    (void)sys::Execute(cmd);
    (void)::unlink(path.c_str());  // a master that was killed leaves its socket
  }
  for (const std::string& path : staged_) (void)::unlink(path.c_str());
  if (known_)
    for (const char* name : {"/known_hosts", "/known_hosts.old"}) (void)::unlink((dir_ + name).c_str());
  if (!dir_.empty()) (void)::rmdir(dir_.c_str());
}

namespace {

// What an import's connection may take from an account's ssh_config: how
// the bytes travel to the host the administrator named, nothing that
// chooses the host, the login, the port, the key or the trust, nor anything
// that runs, reads, writes, forwards or outlasts the node's own bounds.
//   Host                  scopes the lines below it to names that match the
//                         administrator's destination; it names no host;
//   AddressFamily         IPv4 or IPv6 for the name the administrator gave;
//   Ciphers, MACs, KexAlgorithms, HostKeyAlgorithms, PubkeyAcceptedAlgorithms
//   (and its old name PubkeyAcceptedKeyTypes), RequiredRSASize
//                         which algorithms are spoken (an old source may need
//                         ssh-rsa); the host key is still checked against
//                         the job's own known-hosts file, and no key or
//                         authority is added to any trust;
//   Compression, IPQoS, RekeyLimit, TCPKeepAlive
//                         how the stream is packed and marked.
// The node's own settings (batch mode, time-outs, keep-alives, log level,
// the key, the known-hosts file) stand on the command line, which ssh
// prefers to any file.
bool sshOptionKept(const std::string& keyword) {
  static const std::set<std::string> kept = {
      "host",        "addressfamily",         "ciphers",    "macs",       "kexalgorithms",
      "hostkeyalgorithms", "pubkeyacceptedalgorithms", "pubkeyacceptedkeytypes", "requiredrsasize",
      "compression", "ipqos",                 "rekeylimit", "tcpkeepalive"};
  return kept.contains(keyword);
}

// The keyword of one ssh_config line: up to white space or "=".
std::string_view sshKeyword(std::string_view line) {
  const size_t end = line.find_first_of(" \t=");
  return line.substr(0, end);
}

}  // namespace

std::string reduceSSHConfig(std::string_view text, std::vector<std::string>& dropped) {
  std::string out;
  std::set<std::string> told;
  const auto drop = [&](std::string_view keyword) {
    if (told.insert(base::ascii::ToLower(keyword)).second) dropped.emplace_back(keyword);
  };
  bool inMatch = false;  // a Match block is left out whole, its options with it
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::string_view trimmed = textfmt::TrimSpace(line);
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    const std::string_view keyword = sshKeyword(trimmed);
    const std::string lower = base::ascii::ToLower(keyword);
    if (lower == "match") {
      inMatch = true;
      drop(keyword);
      continue;
    }
    if (lower == "host") inMatch = false;
    if (inMatch) continue;
    // A line with a control character in it is no option of ours.
    const bool plain = std::all_of(trimmed.begin(), trimmed.end(),
                                   [](char c) { return static_cast<unsigned char>(c) >= 0x20 || c == '\t'; });
    if (!plain || !sshOptionKept(lower)) {
      drop(keyword.empty() ? trimmed.substr(0, 16) : keyword);
      continue;
    }
    out.append(trimmed);
    out += '\n';
  }
  return out;
}

namespace {

constexpr int64_t kSSHConfigCap = 256 << 10;
constexpr int64_t kSSHKeyCap = 64 << 10;

}  // namespace

base::Error stageSSHFiles(importSSH& ssh, std::vector<std::string>& notes) {
  const auto bad = [](const char* field, const base::Error& err) {
    return opreg::Fail("invalid_parameter", field, err.Message());
  };
  if (!ssh.Identity.empty()) {
    auto key = homedoor::OpenNamed(ssh.Identity, kSSHKeyCap);
    if (!key) return bad("identity", key.error());
    if (key->account) {
      if (!ssh.Share) return bad("identity", base::Errorf("%s is an account's file and there is nowhere to copy it", key->path));
      auto text = homedoor::ReadOpened(key->fd.get(), ssh.Identity, kSSHKeyCap);
      if (!text) return bad("identity", text.error());
      auto staged = ssh.Share->stage("identity", *text);
      if (!staged) return bad("identity", staged.error());
      ssh.Identity = *staged;
    }
  }
  if (!ssh.Config.empty()) {
    auto conf = homedoor::OpenNamed(ssh.Config, kSSHConfigCap);
    if (!conf) return bad("ssh_config", conf.error());
    if (conf->account) {
      if (!ssh.Share) return bad("ssh_config", base::Errorf("%s is an account's file and there is nowhere to copy it", conf->path));
      auto text = homedoor::ReadOpened(conf->fd.get(), ssh.Config, kSSHConfigCap);
      if (!text) return bad("ssh_config", text.error());
      std::vector<std::string> dropped;
      const std::string reduced = reduceSSHConfig(*text, dropped);
      if (!dropped.empty())
        notes.push_back(base::Sprintf("%s is an account's file; of it only the connection settings are used (left "
                                      "out: %s)",
                                      conf->path, textfmt::Join(dropped, ", ")));
      auto staged = ssh.Share->stage("config", reduced);
      if (!staged) return bad("ssh_config", staged.error());
      ssh.Config = *staged;
    }
  }
  return nullptr;
}

namespace {

// The options of the transport; with `shared`, those that ride the share's
// connection for this destination come before the caller's own, so none of
// the caller's can point it elsewhere.
std::vector<std::string> optionsOf(const importSSH& s, bool shared) {
  // LogLevel=ERROR: the first contact's "Permanently added" warning would
  // otherwise stand where the remote's own reason belongs.
  std::vector<std::string> a = {"-o", "BatchMode=yes"};
  // The host keys of this source live in a file of the job's own.
  const std::string known = !s.KnownHosts.empty() ? s.KnownHosts : s.Share ? s.Share->knownHosts() : "";
  for (std::string& o : sys::KnownHostsOptions(known)) a.push_back(std::move(o));
  a.insert(a.end(), {"-o", "LogLevel=ERROR", "-o", "ConnectTimeout=" + std::to_string(kSSHConnectTimeout), "-o",
                     "ServerAliveInterval=30", "-o", "ServerAliveCountMax=6"});
  if (!s.Config.empty()) a.insert(a.end(), {"-F", s.Config});
  if (s.Port > 0) a.insert(a.end(), {"-p", std::to_string(s.Port)});
  if (!s.Identity.empty()) a.insert(a.end(), {"-i", s.Identity, "-o", "IdentitiesOnly=yes"});
  if (shared && s.Share) {
    std::string key = s.Target + '\0' + std::to_string(s.Port) + '\0' + s.Identity + '\0' + s.Config;
    for (const auto& o : s.Options) key += '\0' + o;
    if (const std::string path = s.Share->controlPath(key); !path.empty())
      a.insert(a.end(), {"-o", "ControlMaster=auto", "-o", "ControlPath=" + path, "-o",
                         "ControlPersist=" + std::to_string(kSSHSharePersist)});
  }
  for (const auto& o : s.Options) a.insert(a.end(), {"-o", o});
  return a;
}

}  // namespace

std::vector<std::string> importSSH::sshArgs() const { return optionsOf(*this, true); }

std::string importSSH::rsyncShell() const {
  std::string out = "ssh";
  for (const auto& a : sshArgs()) out += " " + shellQuote(a);
  return out;
}

// ---- the ssh process ------------------------------------------------------------

// One ssh process run by a thread of its own. Its standard output goes to a
// sink, called on that thread; its standard error is read by a second
// thread, the first kSSHErrorMax bytes kept. The process is signalled
// through a pidfd, so a signal never reaches a recycled process id.
//
// The ssh that starts a shared connection leaves a master behind, and the
// master keeps a copy of that first command's standard error: its end never
// comes while the job's connection lives. So once ssh has exited its errors
// are read for kSSHErrorGrace more and no longer: what the command said came
// before ssh ended.
constexpr std::chrono::milliseconds kSSHErrorGrace{2000};

struct sshStream::Proc {
  std::thread runner, errReader;
  int errR = -1, errW = -1, pidfd = -1;
  std::mutex mu;  // guards pidfd against the end of the run
  std::atomic<bool> exited{false};  // ssh itself has ended
  sys::Completed done;
  std::string errout;
  bool errOver = false;      // more than kSSHErrorMax came; the rest was dropped
  bool killOnErrOver = false;  // and the process is stopped for it
  // The bounds of the command: stopped once `deadline` passes, or once
  // nothing came on either output for `idle` (zero: no such bound); which
  // one stopped it is kept for the caller's message.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::chrono::nanoseconds idle{0};
  std::atomic<int64_t> lastHeard{0};  // steady clock, in nanoseconds
  // A chunk is being handed to the reader: time the reader takes is not the
  // source's silence.
  std::atomic<bool> handing{false};
  enum class Stall { none, deadline, idle };
  std::atomic<Stall> stalled{Stall::none};

  ~Proc() {
    kill();
    join();
    if (errR >= 0) ::close(errR);
    if (errW >= 0) ::close(errW);
  }
  void kill() {
    std::lock_guard<std::mutex> l(mu);
    if (pidfd >= 0) (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  }
  void join() {
    if (runner.joinable()) runner.join();
    if (errReader.joinable()) errReader.join();
  }
  static int64_t now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
  void heard() { lastHeard = now(); }
  // Stops a command past its bounds; run by the error reader as it polls.
  void watch() {
    if (exited.load() || stalled.load() != Stall::none) return;
    const auto t = std::chrono::steady_clock::now();
    Stall why = Stall::none;
    if (t >= deadline)
      why = Stall::deadline;
    else if (idle.count() > 0 && !handing.load() && t.time_since_epoch().count() - lastHeard.load() >= idle.count())
      why = Stall::idle;
    if (why == Stall::none) return;
    stalled = why;
    kill();
  }

  // Starts ssh; the start error when it never ran.
  base::Error start(std::vector<std::string> args, std::function<void(std::string_view)> sink) {
    auto path = sys::LookPath("ssh");
    if (!path) return path.error();
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return base::Errorf("pipe: %s", base::ErrnoText(errno));
    errR = p[0];
    errW = p[1];
    heard();
    errReader = std::thread([this] {
      char buf[16 << 10];
      std::chrono::steady_clock::time_point endsBy{};
      bool open = true;  // standard error has not ended yet
      for (;;) {
        watch();
        pollfd pf{open ? errR : -1, POLLIN, 0};
        const int ready = ::poll(&pf, 1, 100);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || !open) {
          if (!exited.load()) continue;
          if (!open) break;
          const auto now = std::chrono::steady_clock::now();
          if (endsBy == std::chrono::steady_clock::time_point{}) endsBy = now + kSSHErrorGrace;
          if (now >= endsBy) break;
          continue;
        }
        const ssize_t n = ::read(errR, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          open = false;  // the bounds are still watched until ssh ends
          continue;
        }
        heard();
        if (errout.size() + static_cast<size_t>(n) <= kSSHErrorMax) {
          errout.append(buf, static_cast<size_t>(n));
          continue;
        }
        errout.append(buf, kSSHErrorMax - errout.size());
        if (!errOver && killOnErrOver) kill();
        errOver = true;
      }
    });
    auto began = std::make_shared<std::promise<bool>>();
    std::future<bool> ran = began->get_future();
    runner = std::thread([this, args = std::move(args), sink = std::move(sink), began] {
      sys::Command cmd;
      cmd.program = "ssh";
      cmd.args = args;
      cmd.out = sys::Stream::Capture;
      cmd.out_sink = [this, &sink](std::string_view chunk) {
        handing = true;
        sink(chunk);
        heard();
        handing = false;
      };
      cmd.err = sys::Stream::File;
      cmd.file = errW;
      bool told = false;
      cmd.started = [&](pid_t pid) {
        {
          std::lock_guard<std::mutex> l(mu);
          pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
          ::close(errW);
          errW = -1;
        }
        told = true;
        began->set_value(true);
      };
      sys::Completed c = sys::Execute(cmd);
      {
        std::lock_guard<std::mutex> l(mu);
        if (pidfd >= 0) ::close(pidfd);
        pidfd = -1;
        if (errW >= 0) ::close(errW);  // never started: the reader ends
        errW = -1;
      }
      done = std::move(c);
      exited = true;
      if (!told) began->set_value(false);
    });
    if (!ran.get()) {
      join();
      return done.err ? done.err : base::New("ssh did not start");
    }
    return nullptr;
  }
};

namespace {

// The words for a command the bounds stopped, naming the source.
std::string stallText(const std::string& target, sshStream::Proc::Stall why, base::Duration deadline,
                      base::Duration idle) {
  if (why == sshStream::Proc::Stall::idle)
    return base::Sprintf("%s: the source sent nothing for %s; the remote command was stopped", target, idle.String());
  return base::Sprintf("%s: the remote command did not end within %s; it was stopped", target, deadline.String());
}

// The bounds of one command of the transport.
void bound(sshStream::Proc& p, base::Duration deadline, base::Duration idle) {
  if (deadline.ns > 0) p.deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(deadline.ns);
  if (idle.ns > 0) p.idle = std::chrono::nanoseconds(idle.ns);
}

}  // namespace

namespace {

std::vector<std::string> commandLine(const importSSH& s, bool shared, std::string_view command) {
  std::vector<std::string> args = optionsOf(s, shared);
  args.insert(args.end(), {"--", s.Target, std::string(command)});
  return args;
}

}  // namespace

// A place on the share's connection, held for one command.
struct sshStream::Seat {
  std::shared_ptr<sshShare> share;
  explicit Seat(const std::shared_ptr<sshShare>& s) {
    if (s && s->take()) share = s;
  }
  ~Seat() {
    if (share) share->give();
  }
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;
};

importSSH::Answer importSSH::Output(std::string_view command) const {
  Answer a;
  if (base::Error e = validSSHTarget(Target)) {
    a.err = e;
    return a;
  }
  sshStream::Seat seat(Share);
  bool over = false;
  sshStream::Proc p;
  p.killOnErrOver = true;
  bound(p, Deadline, base::Duration());
  base::Error started = p.start(commandLine(*this, seat.share != nullptr, command), [&](std::string_view chunk) {
    if (over) return;
    if (a.out.size() + chunk.size() > kSSHOutputMax) {
      over = true;
      p.kill();
      return;
    }
    a.out.append(chunk);
  });
  if (started) {
    a.err = unreachable(base::Sprintf("%s: %v", Target, started));
    return a;
  }
  p.join();
  if (const auto why = p.stalled.load(); why != sshStream::Proc::Stall::none) {
    a.err = unreachable(stallText(Target, why, Deadline, Idle));
    return a;
  }
  if (over) {
    a.err = unreachable(base::Sprintf(
        "%s: the remote command printed more than 16 MiB; only short answers are read this way", Target));
    return a;
  }
  if (p.errOver) {
    a.err = unreachable(base::Sprintf(
        "%s: the remote command printed more than 1 MiB of errors; only short answers are read this way", Target));
    return a;
  }
  if (p.done.err) a.err = unreachable(base::Sprintf("%s: %v%s", Target, p.done.err, sshDetail(p.errout)));
  return a;
}

base::Error importSSH::Run(std::string_view command) const { return Output(command).err; }

// ---- streams --------------------------------------------------------------------

base::Duration streamDeadline(int64_t bytes, base::Duration idle, base::Duration limit) {
  if (bytes <= 0) return limit;
  constexpr int64_t kSecond = base::Duration::Second;
  const int64_t most = kSSHStreamLongest.ns / kSecond;
  // Whole seconds, the part of one rounded up; no product can overflow.
  int64_t secs = bytes / kSSHFloorRate + (bytes % kSSHFloorRate != 0);
  secs += idle.ns / kSecond + (idle.ns % kSecond != 0);
  return secs >= most ? kSSHStreamLongest : base::Duration(secs * kSecond);
}

base::Result<std::unique_ptr<sshStream>> importSSH::Stream(std::string_view command, base::Duration deadline) const {
  if (base::Error e = validSSHTarget(Target)) return base::Fail(e);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Fail(base::Errorf("pipe: %s", base::ErrnoText(errno)));
  const int outR = p[0], outW = p[1];
  ::fcntl(outR, F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups; best effort
  auto seat = std::make_unique<sshStream::Seat>(Share);
  auto proc = std::make_unique<sshStream::Proc>();
  sshStream::Proc* raw = proc.get();
  // A stream keeps coming, and ends by its deadline.
  bound(*proc, deadline, Idle);
  // Standard output into the pipe the stream reads; once the reader has gone,
  // the remote command is stopped.
  auto writeEnd = std::make_shared<int>(outW);
  base::Error started = proc->start(commandLine(*this, seat->share != nullptr, command), [raw, writeEnd](std::string_view chunk) {
    if (*writeEnd < 0) return;
    sys::PipeSignalGuard quiet;
    if (sys::WriteAll(*writeEnd, chunk)) {
      ::close(*writeEnd);
      *writeEnd = -1;
      raw->kill();
    }
  });
  if (started) {
    ::close(outR);
    if (*writeEnd >= 0) ::close(*writeEnd);
    return base::Fail(started);
  }
  // The write end closes once the runner is done with it, so the reader sees
  // the end of the stream when ssh ends.
  std::thread closer;
  std::swap(closer, raw->runner);
  raw->runner = std::thread([c = std::move(closer), writeEnd]() mutable {
    c.join();
    if (*writeEnd >= 0) ::close(*writeEnd);
    *writeEnd = -1;
  });
  auto s = std::unique_ptr<sshStream>(new sshStream(std::move(proc), Target));
  s->deadline_ = deadline;
  s->idle_ = Idle;
  s->outR_ = outR;
  s->seat_ = std::move(seat);
  return s;
}

sshStream::sshStream(std::unique_ptr<Proc> p, std::string target) : p_(std::move(p)), target_(std::move(target)) {}

sshStream::~sshStream() { (void)Close(); }

base::Result<size_t> sshStream::Read(char* buf, size_t n) {
  if (closed_) return base::Fail(base::New("read of a closed ssh stream"));
  for (;;) {
    const ssize_t got = ::read(outR_, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Fail(base::Errorf("read: %s", base::ErrnoText(errno)));
    // A stream the bounds stopped ends in an error, never in a short file.
    if (got == 0 && n > 0 && p_->stalled.load() != Proc::Stall::none)
      return base::Fail(unreachable(stallText(target_, p_->stalled.load(), deadline_, idle_)));
    if (got == 0 && n > 0) eof_ = true;
    return static_cast<size_t>(got);
  }
}

base::Error sshStream::Close() {
  if (closed_) return result_;
  closed_ = true;
  ::close(outR_);
  outR_ = -1;
  if (!eof_) p_->kill();
  p_->join();
  seat_.reset();
  if (const auto why = p_->stalled.load(); why != Proc::Stall::none)
    result_ = base::New(stallText(target_, why, deadline_, idle_));
  else if (eof_ && p_->done.err)
    result_ = base::Errorf("%s: %v%s", target_, p_->done.err, sshDetail(p_->errout));
  return result_;
}

}  // namespace kelvra::imports
