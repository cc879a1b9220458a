#include "testsupport/testsupport.hpp"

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

#include "base/paths.hpp"
#include "base/paths_testing.hpp"

namespace kelvra::testing {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvra-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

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

}  // namespace kelvra::testing
