// InFreshProcess (child.hpp): the one piece of child.hpp that needs
// GoogleTest, kept apart so the benchmark drivers' copy of the test support
// builds RunInChild without it.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport/child.hpp"
#include "testsupport/child_wait.hpp"

extern char** environ;

namespace kelvra::testing {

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
  const std::string out = pid > 0 ? ReadAll(fds[0]) : "";
  ::close(fds[0]);
  int status = -1;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "no fresh run of " << test << ": " << std::strerror(errno);
    return false;
  }
  EXPECT_EQ(ExitCode(status), 0) << "fresh run of " << test << "\n" << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  return false;
}

}  // namespace kelvra::testing
