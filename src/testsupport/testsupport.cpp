/*
 * Gives tests temporary directories and roots that clean up after themselves, whole-file reads and
 * writes, and probes for how a socket ended or whether a process has gone quiet. ScopedRoot builds
 * on TempDir; the other helpers are free functions that keep no state between calls.
 */
#include "testsupport/testsupport.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/paths.hpp"
#include "base/paths_testing.hpp"

namespace kelvra::testing {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvra-test-XXXXXX";
  // mkdtemp replaces the six X in place, so tmpl holds the real name only after it.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// dir_ is declared first, so it exists before the root points at it. The destructor's body
// restores the old root before dir_ is destroyed and its directory removed.
ScopedRoot::ScopedRoot() : previous_(paths::Root()) { paths::SetRootForTesting(dir_.path()); }
ScopedRoot::~ScopedRoot() { paths::SetRootForTesting(previous_); }

std::string BuildDir() {
  const char* d = std::getenv("KELVRA_BUILD_DIR");
  return d && *d ? d : std::filesystem::current_path().string();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The receive timeout stays set on the caller's socket. A server silent for 5 s gives the text of
// EAGAIN, neither "end" nor "reset".
std::string HowItEnds(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) continue;
    if (r == 0) return "end";
    return errno == ECONNRESET ? "reset" : std::strerror(errno);
  }
}

bool EndedByServer(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) continue;
    return r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

bool ThreadsAsleep(pid_t pid) {
  const std::string dir = pid ? "/proc/" + std::to_string(pid) + "/task" : "/proc/self/task";
  const std::string self = pid ? "" : std::to_string(::gettid());
  int quiet = 0;
  // At most 2000 rounds of 5 ms, ten seconds of sleeping; one running thread sets the count back
  // to 0.
  for (int i = 0; i < 2000 && quiet < 2; i++) {
    bool asleep = true, any = false;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
      any = true;
      if (task.path().filename() == self) continue;
      // A thread that ended meanwhile reads as nothing.
      std::string stat(512, '\0');
      const int fd = ::open((task.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
      const ssize_t n = fd < 0 ? 0 : ::read(fd, stat.data(), stat.size());
      if (fd >= 0) ::close(fd);
      stat.resize(size_t(n > 0 ? n : 0));
      // The state follows the thread's name, which may itself hold parentheses: in "42 (a) R) S 1"
      // the last ") " leads to S, the first to a wrong R.
      const size_t at = stat.rfind(") ");
      if (at != std::string::npos && at + 2 < stat.size() && stat[at + 2] == 'R') asleep = false;
    }
    if (!any) return false;
    quiet = asleep ? quiet + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return quiet >= 2;
}

}  // namespace kelvra::testing
