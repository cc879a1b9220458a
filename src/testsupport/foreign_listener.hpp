// A TCP listener on 127.0.0.1 held by a process of another uid, as a local
// user's program that took a daemon's port: it accepts connections until it
// is destroyed and keeps every byte it was sent, which received() hands
// back. The child is ended (one pid, its own) and reaped by the destructor.
// Needs root (the child drops to `uid`).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "testsupport/loopback_server.hpp"

namespace kelvra::testing {

class ForeignListener {
 public:
  // On `port` (0: a free one the kernel picks).
  explicit ForeignListener(uid_t uid, int port = 0) {
    int ready[2], bytes[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(bytes, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(bytes[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
      int got = 0;
      const int s = ListenLoopback(port, got, 16);
      if (got == 0 || (port != 0 && got != port)) ::_exit(2);
      if (::write(ready[1], &got, sizeof got) != sizeof got) ::_exit(3);
      for (;;) {
        int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Whatever a client sends within a second of connecting.
        char buf[4096];
        pollfd p{c, POLLIN, 0};
        while (::poll(&p, 1, 1000) > 0) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          if (::write(bytes[1], buf, static_cast<size_t>(n)) != n) break;
        }
        ::close(c);
      }
    }
    ::close(ready[1]);
    ::close(bytes[1]);
    bytes_ = bytes[0];
    int got = 0;
    if (::read(ready[0], &got, sizeof got) == sizeof got) port_ = got;
    ::close(ready[0]);
  }
  ~ForeignListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (bytes_ >= 0) ::close(bytes_);
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  int port() const { return port_; }  // 0 when it could not listen
  pid_t pid() const { return pid_; }
  // Everything received so far.
  std::string received() {
    pollfd p{bytes_, POLLIN, 0};
    while (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = ::read(bytes_, buf, sizeof buf);
      if (n <= 0) break;
      seen_.append(buf, static_cast<size_t>(n));
    }
    return seen_;
  }

 private:
  pid_t pid_ = -1;
  int bytes_ = -1;
  int port_ = 0;
  std::string seen_;
};

}  // namespace kelvra::testing
