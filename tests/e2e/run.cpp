/*
 * Starts programs for the tests and gathers their output and exit status. RunProgram and RunAs are
 * one-shot: a Child with no input pipe, run to its end by Wait. When a test drives a Child step by
 * step, Printed and Wait both fill ran_ through collect, so text read while looking for a marker
 * still appears in the final result. Wait moves ran_ out, so it has to be the last call. Daemon
 * takes another route: its standard error goes to a file that Logged rereads.
 */
#include "run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "testsupport/testsupport.hpp"

extern char** environ;

namespace kelvra::e2e {

std::string Kelvctl() { return testing::BuildDir() + "/src/app/kelvctl"; }
std::string Testbed() { return testing::BuildDir() + "/src/app/kelvctl-testbed"; }

Ran RunProgram(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return Child(path, args, env, Child::Input::Null).Wait();
}

Ran RunAs(int uid, std::vector<std::string> args) {
  std::vector<std::string> argv{"setpriv", "--reuid", std::to_string(uid), "--regid", std::to_string(uid),
                                "--clear-groups"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram("/usr/bin/setpriv", argv);
}

Child::Child(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
             Input input) {
  int in[2] = {-1, -1}, out[2], err[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child, which would otherwise hold its own
  // input's write end open and never see end of file. The dup2 actions below give descriptors 0 to
  // 2 without that flag.
  if ((input == Input::Pipe && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (input == Input::Pipe)
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);

  std::vector<std::string> envs;
  for (char** e = environ; *e; e++) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  // Both lists point into args and envs, so envs must not grow from here until the spawn is done.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops its copies of the child's ends; while it held a write end, the output pipes
  // would never report end of file.
  if (in[0] >= 0) ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  fds_[0] = out[0];
  fds_[1] = err[0];
  // A throwing constructor gets no destructor call, so the descriptors are closed here.
  if (rc != 0) {
    pid_ = -1;
    CloseInput();
    for (int& f : fds_) ::close(f);
    throw std::runtime_error("spawn " + path);
  }
}

Child::~Child() {
  CloseInput();
  for (int& f : fds_)
    if (f >= 0) ::close(f);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Child::Send(const std::string& bytes) {
  if (in_ < 0) return;
  // A child that has gone makes the write fail, not the test runner: SIGPIPE
  // is blocked around it and a pending one taken back.
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, &old);
  if (::write(in_, bytes.data(), bytes.size()) < 0 && errno == EPIPE) {
    timespec now{};
    ::sigtimedwait(&pipe, nullptr, &now);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void Child::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

bool Child::collect(int timeout_ms) {
  // poll skips a negative descriptor and leaves its revents at 0, so a stream already closed is
  // ignored.
  pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
  if (::poll(p, 2, timeout_ms) <= 0) return false;
  std::string* sinks[2] = {&ran_.out, &ran_.err};
  for (int i = 0; i < 2; i++) {
    // POLLHUP may come without POLLIN once the writer is gone; the read of 0 bytes then marks the
    // stream closed.
    if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
    char buf[8192];
    ssize_t n = ::read(p[i].fd, buf, sizeof buf);
    if (n > 0) {
      sinks[i]->append(buf, static_cast<size_t>(n));
    } else {
      ::close(fds_[i]);
      fds_[i] = -1;
    }
  }
  return true;
}

bool Child::Printed(const std::string& text, std::chrono::seconds wait) {
  using Clock = std::chrono::steady_clock;
  auto until = Clock::now() + wait;
  // Searching everything collected so far finds text split over two reads, but also matches text
  // printed before this call.
  while (ran_.out.find(text) == std::string::npos && ran_.err.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || (fds_[0] < 0 && fds_[1] < 0)) return false;
    collect(static_cast<int>(left));
  }
  return true;
}

Ran Child::Wait() {
  CloseInput();
  // Draining comes before waitpid, since a child blocked on a full pipe would never exit.
  while (fds_[0] >= 0 || fds_[1] >= 0) {
    // The doctor prints nothing until its probes are done, which on a loaded
    // machine takes well over ten seconds.
    if (!collect(60000)) break;
  }
  for (int& f : fds_) {
    if (f >= 0) ::close(f);
    f = -1;
  }
  int ws = 0;
  if (pid_ > 0) ::waitpid(pid_, &ws, 0);
  pid_ = -1;
  // A child ended by SIGKILL (9) gives 137.
  ran_.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return std::move(ran_);
}

Daemon::Daemon(const std::string& path, const std::vector<std::string>& args, const std::string& log) : log_(log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork");
}

Daemon::~Daemon() { Stop(); }

bool Daemon::Logged(const std::string& text, std::chrono::seconds wait) const {
  // The log is read before the deadline is checked, so even a zero wait looks once.
  for (auto until = std::chrono::steady_clock::now() + wait;; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    if (testing::ReadFile(log_).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > until) return false;
  }
}

int Daemon::Stop() {
  // After the first Stop pid_ is -1, so the destructor does not signal a pid that may have been
  // reused.
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

}  // namespace kelvra::e2e
