/*
 * Runs a function in a forked child that sends its text back through a pipe, which the parent
 * drains before it reaps the child.
 */
#include "testsupport/child.hpp"
#include "testsupport/child_wait.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>

namespace kelvra::testing {

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Death by SIGKILL (9) gives 137.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

ChildResult RunInChild(const std::function<std::string()>& body) {
  int fds[2];
  // Close-on-exec keeps the write end out of programs `body` starts, which could otherwise delay
  // end of file.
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
  // Read before waiting: a child whose text overfills the pipe blocks in write until someone
  // reads.
  r.out = ReadAll(fds[0]);
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid) r.status = ExitCode(status);
  return r;
}

}  // namespace kelvra::testing
