#include "sys/dial.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fmt.hpp"
#include "base/oserror.hpp"

namespace kelvra::sys {

int64_t MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

base::Error PollUntil(int fd, short events, int64_t until_ns, std::string_view op) {
  for (;;) {
    int wait_ms = -1;
    if (until_ns != 0) {
      const int64_t left = until_ns - MonotonicNs();
      if (left <= 0) return base::Errorf("%s: i/o timeout", op);
      wait_ms = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 1 << 30));
    }
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = ::poll(&p, 1, wait_ms);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return base::Errorf("%s: %v", op, base::Errno(errno));
  }
}

base::Result<int> DialTCP(const std::string& host, const std::string& port, const std::string& address,
                          int64_t until_ns) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return base::Fail(base::Errorf("dial tcp %s: %s", address, ::gai_strerror(rc)));
  base::Error last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = base::Errorf("dial tcp %s: socket: %v", address, base::Errno(errno));
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        if (base::Error w = PollUntil(fd, POLLOUT, until_ns, "dial tcp " + address)) {
          ::close(fd);
          last = w;
          break;
        }
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) {
      ::freeaddrinfo(res);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    last = base::Errorf("dial tcp %s: connect: %v", address, base::Errno(err));
  }
  ::freeaddrinfo(res);
  return base::Fail(last ? last : base::Errorf("dial tcp %s: no address", address));
}

}  // namespace kelvra::sys
