// Test-only helpers of the firewall tests: work inside a network namespace
// of the test's own, and shell commands with their output.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "testsupport/testsupport.hpp"

namespace kelvra::firewall {

// Runs body in a child process inside a network namespace of its own; the
// body returns "" on success or what went wrong.
inline void InNetns(const std::function<std::string()>& body) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft missing";
  testing::TempDir out;
  std::string report = out.path() + "/report";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    testing::WriteFile(report, body());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespaces here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testing::ReadFile(report), "");
}

// Runs a shell command; its output, or a failure text naming it.
struct Shell {
  int status;
  std::string out;
};
inline Shell Sh(const std::string& cmd) {
  Shell r{-1, ""};
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

}  // namespace kelvra::firewall
