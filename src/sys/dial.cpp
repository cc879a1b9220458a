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
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

namespace {

struct sockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// The resolver's addresses of one family (AF_UNSPEC: all), or its error text.
base::Result<std::vector<sockAddr>> lookup(const std::string& host, const std::string& port, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return base::Fail(base::New(::gai_strerror(rc)));
  std::vector<sockAddr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    sockAddr a;
    std::memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

// lookup under a deadline. The thread keeps the shared state alive when the
// caller has given up on it.
base::Result<std::vector<sockAddr>> lookupUntil(const std::string& host, const std::string& port, int family,
                                                int64_t until_ns) {
  struct shared {
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;
    base::Result<std::vector<sockAddr>> result = std::vector<sockAddr>{};
  };
  auto st = std::make_shared<shared>();
  try {
    std::thread([st, host, port, family] {
      auto r = lookup(host, port, family);
      std::lock_guard lock(st->mu);
      st->result = std::move(r);
      st->finished = true;
      st->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return lookup(host, port, family);
  }
  std::unique_lock lock(st->mu);
  while (!st->finished) {
    const int64_t left = until_ns - MonotonicNs();
    if (left <= 0) return base::Fail(base::New("i/o timeout"));
    st->done.wait_for(lock, std::chrono::nanoseconds(left));
  }
  return std::move(st->result);
}

// A v4-mapped IPv6 address as the IPv4 address it stands for.
sockAddr unmapped(const sockAddr& a) {
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
  sockAddr out;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&out.ss);
  in4->sin_family = AF_INET;
  in4->sin_port = in6->sin6_port;
  std::memcpy(&in4->sin_addr, &in6->sin6_addr.s6_addr[12], 4);
  out.len = sizeof(sockaddr_in);
  return out;
}

bool mapped(const sockAddr& a) {
  return a.ss.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_addr);
}

// A connection to the first address that takes one; errors "<op>: ...".
base::Result<int> connectAny(const std::vector<sockAddr>& addrs, const std::string& op, int64_t until_ns) {
  base::Error last;
  for (const sockAddr& a : addrs) {
    int fd = ::socket(a.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = base::Errorf("%s: socket: %v", op, base::Errno(errno));
      continue;
    }
    int err = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.ss), a.len) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        if (base::Error w = PollUntil(fd, POLLOUT, until_ns, op)) {
          ::close(fd);
          last = w;
          break;
        }
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    last = base::Errorf("%s: connect: %v", op, base::Errno(err));
  }
  return base::Fail(last ? last : base::Errorf("%s: no address", op));
}

}  // namespace

base::Result<int> DialTCP(const std::string& host, const std::string& port, const std::string& address,
                          int64_t until_ns) {
  const std::string op = "dial tcp " + address;
  auto addrs = until_ns > 0 ? lookupUntil(host, port, AF_UNSPEC, until_ns) : lookup(host, port, AF_UNSPEC);
  if (!addrs) return base::Fail(base::Errorf("%s: %v", op, addrs.error()));
  return connectAny(*addrs, op, until_ns);
}

base::Result<int> DialNetwork(std::string_view network, const std::string& host, const std::string& port,
                              const std::string& address, int64_t until_ns) {
  const std::string op = base::Sprintf("dial %s %s", network, address);
  if (network != "tcp4" && network != "tcp6") return base::Fail(base::Errorf("%s: unknown network", op));
  const bool v4 = network == "tcp4";
  auto found = lookupUntil(host, port, AF_UNSPEC, until_ns);
  if (!found) return base::Fail(base::Errorf("%s: %v", op, found.error()));
  std::vector<sockAddr> addrs;
  for (const sockAddr& a : *found) {
    if (v4 && a.ss.ss_family == AF_INET) addrs.push_back(a);
    else if (v4 && mapped(a)) addrs.push_back(unmapped(a));
    else if (!v4 && a.ss.ss_family == AF_INET6 && !mapped(a)) addrs.push_back(a);
  }
  if (addrs.empty()) return base::Fail(base::Errorf("%s: no suitable address found", op));
  return connectAny(addrs, op, until_ns);
}

}  // namespace kelvra::sys
