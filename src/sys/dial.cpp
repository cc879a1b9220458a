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
#include <optional>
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

namespace {

// Waits for `events` on fd until `until_ns` (0: no deadline): 0 once they
// came, ETIMEDOUT once the deadline passed (poll itself never fails so), or
// poll's errno.
int waitUntil(int fd, short events, int64_t until_ns) {
  for (;;) {
    int wait_ms = -1;
    if (until_ns != 0) {
      const int64_t left = until_ns - MonotonicNs();
      if (left <= 0) return ETIMEDOUT;
      wait_ms = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 1 << 30));
    }
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = ::poll(&p, 1, wait_ms);
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return errno;
  }
}

}  // namespace

base::Error PollUntil(int fd, short events, int64_t until_ns, std::string_view op) {
  const int err = waitUntil(fd, events, until_ns);
  if (err == 0) return {};
  if (err == ETIMEDOUT) return base::Errorf("%s: i/o timeout", op);
  return base::Errorf("%s: %v", op, base::Errno(err));
}

namespace {

using Kind = DialEvent::Kind;

struct sockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// What the resolver said: its addresses of one family (AF_UNSPEC: all), or
// its code.
struct found {
  int code = 0;
  std::vector<sockAddr> addrs;
};

struct query {
  std::string host, port;
  int family = AF_UNSPEC;
  int socktype = SOCK_STREAM;
  bool numeric_port = true;
};

found lookup(const query& q) {
  addrinfo hints{};
  hints.ai_family = q.family;
  hints.ai_socktype = q.socktype;
  hints.ai_flags = q.numeric_port ? AI_NUMERICSERV : 0;
  addrinfo* res = nullptr;
  found out;
  if (out.code = ::getaddrinfo(q.host.c_str(), q.port.c_str(), &hints, &res); out.code != 0) return out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    sockAddr a;
    std::memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.addrs.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

// lookup under a deadline; nothing once it passed. The thread keeps the
// shared state alive when the caller has given up on it.
std::optional<found> lookupUntil(const query& q, int64_t until_ns) {
  struct shared {
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;
    found result;
  };
  auto st = std::make_shared<shared>();
  try {
    std::thread([st, q] {
      found r = lookup(q);
      std::lock_guard lock(st->mu);
      st->result = std::move(r);
      st->finished = true;
      st->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return lookup(q);
  }
  std::unique_lock lock(st->mu);
  while (!st->finished) {
    const int64_t left = until_ns - MonotonicNs();
    if (left <= 0) return std::nullopt;
    st->done.wait_for(lock, std::chrono::nanoseconds(left));
  }
  return std::move(st->result);
}

// The name's addresses as the rules look them up, or the error of what the
// lookup met.
base::Result<std::vector<sockAddr>> resolve(const query& q, int64_t until_ns, const DialRules& rules) {
  std::optional<found> got = rules.lookup_in_time && until_ns != 0 ? lookupUntil(q, until_ns) : lookup(q);
  if (!got) return base::Fail(rules.words({.kind = Kind::Timeout}));
  if (got->code != 0) return base::Fail(rules.words({.kind = Kind::Lookup, .code = got->code}));
  return std::move(got->addrs);
}

// An address as numbers, the IPv6 form in brackets.
std::string shown(const sockAddr& a) {
  char host[INET6_ADDRSTRLEN] = {};
  char serv[16] = {};
  ::getnameinfo(reinterpret_cast<const sockaddr*>(&a.ss), a.len, host, sizeof host, serv, sizeof serv,
                NI_NUMERICHOST | NI_NUMERICSERV);
  return a.ss.ss_family == AF_INET6 ? base::Sprintf("[%s]:%s", host, serv) : base::Sprintf("%s:%s", host, serv);
}

// A connection to the first address that takes one, as the rules go about it.
base::Result<int> connectEach(const std::vector<sockAddr>& addrs, int socktype, int64_t until_ns,
                              const DialRules& rules) {
  base::Error last;
  for (const sockAddr& a : addrs) {
    auto met = [&](Kind kind, int code) { last = rules.words({.kind = kind, .code = code, .address = shown(a)}); };
    int fd = ::socket(a.ss.ss_family, socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      met(Kind::Socket, errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.ss), a.len) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        if (int w = waitUntil(fd, POLLOUT, until_ns); w != 0) {
          ::close(fd);
          met(w == ETIMEDOUT ? Kind::Timeout : Kind::Wait, w);
          if (rules.next_after_timeout) continue;
          break;
        }
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) return fd;
    ::close(fd);
    met(Kind::Connect, err);
  }
  return base::Fail(last ? last : rules.words({.kind = Kind::NoAddress}));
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

// The words of DialTCP and DialNetwork: "<op>: ...".
DialRules opRules(std::string op) {
  DialRules rules;
  rules.words = [op = std::move(op)](const DialEvent& e) -> base::Error {
    switch (e.kind) {
      case Kind::Lookup: return base::Errorf("%s: %s", op, ::gai_strerror(e.code));
      case Kind::Socket: return base::Errorf("%s: socket: %v", op, base::Errno(e.code));
      case Kind::Connect: return base::Errorf("%s: connect: %v", op, base::Errno(e.code));
      case Kind::Timeout: return base::Errorf("%s: i/o timeout", op);
      case Kind::Wait: return base::Errorf("%s: %v", op, base::Errno(e.code));
      case Kind::NoAddress: break;
    }
    return base::Errorf("%s: no address", op);
  };
  return rules;
}

base::Result<int> withNoDelay(base::Result<int> fd) {
  if (fd) {
    int one = 1;
    ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

}  // namespace

base::Result<int> Dial(const std::string& host, const std::string& port, int64_t until_ns, const DialRules& rules) {
  const int socktype = rules.datagram ? SOCK_DGRAM : SOCK_STREAM;
  auto addrs = resolve({.host = host, .port = port, .socktype = socktype, .numeric_port = rules.numeric_port},
                       until_ns, rules);
  if (!addrs) return base::Fail(addrs.error());
  if (rules.first_address_only && addrs->size() > 1) addrs->resize(1);
  return connectEach(*addrs, socktype, until_ns, rules);
}

base::Result<int> DialTCP(const std::string& host, const std::string& port, const std::string& address,
                          int64_t until_ns) {
  return withNoDelay(Dial(host, port, until_ns, opRules("dial tcp " + address)));
}

base::Result<int> DialNetwork(std::string_view network, const std::string& host, const std::string& port,
                              const std::string& address, int64_t until_ns) {
  const std::string op = base::Sprintf("dial %s %s", network, address);
  if (network != "tcp4" && network != "tcp6") return base::Fail(base::Errorf("%s: unknown network", op));
  const bool v4 = network == "tcp4";
  const DialRules rules = opRules(op);
  auto found = resolve({.host = host, .port = port}, until_ns, rules);
  if (!found) return base::Fail(found.error());
  std::vector<sockAddr> addrs;
  for (const sockAddr& a : *found) {
    if (v4 && a.ss.ss_family == AF_INET) addrs.push_back(a);
    else if (v4 && mapped(a)) addrs.push_back(unmapped(a));
    else if (!v4 && a.ss.ss_family == AF_INET6 && !mapped(a)) addrs.push_back(a);
  }
  if (addrs.empty()) return base::Fail(base::Errorf("%s: no suitable address found", op));
  return withNoDelay(connectEach(addrs, SOCK_STREAM, until_ns, rules));
}

}  // namespace kelvra::sys
