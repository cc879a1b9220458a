#include "testsupport/child.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

extern char** environ;

namespace kelvra::testing {

namespace {

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

ChildResult RunInChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    int status = 0;
    try {
      out = body();
    } catch (const std::exception& e) {
      out = e.what();
      status = 99;
    }
    for (size_t at = 0; at < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::_exit(status);
  }
  ::close(fds[1]);
  ChildResult r;
  r.out = readAll(fds[0]);
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid) r.status = exitCode(status);
  return r;
}

namespace {

constexpr const char* kFreshTest = "KELVRA_FRESH_TEST";

std::string currentTest() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

bool InFreshProcess() {
  const std::string test = currentTest();
  if (const char* fresh = std::getenv(kFreshTest); fresh && test == fresh) return true;
  // Everything the child needs is made before the fork: it only execs.
  std::vector<std::string> env;
  for (char** e = environ; *e; e++)
    if (std::strncmp(*e, kFreshTest, std::strlen(kFreshTest)) != 0) env.emplace_back(*e);
  env.push_back(std::string(kFreshTest) + "=" + test);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=" + test, once = "--gtest_repeat=1";
  char* argv[] = {self.data(), filter.data(), once.data(), nullptr};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return false;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  const std::string out = pid > 0 ? readAll(fds[0]) : "";
  ::close(fds[0]);
  int status = -1;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "no fresh run of " << test << ": " << std::strerror(errno);
    return false;
  }
  EXPECT_EQ(exitCode(status), 0) << "fresh run of " << test << "\n" << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  return false;
}

}  // namespace kelvra::testing
