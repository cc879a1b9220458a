// Test-only: a TCP listener on 127.0.0.1 that answers every connection with
// one fixed reply, or the reply a function makes of the request (an empty
// one closes it without a word). When it answers is its turn: after reading
// what the client sent up to a blank line (HTTP), after each read of the
// client's (a command protocol such as Redis's, the connection kept until
// the client closes it), or at once, before the client says a word (a
// banner such as SSH's). It serves from a thread of its own until it is
// destroyed, and records the requests it read.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kelvra::testing {

// A listening TCP socket on 127.0.0.1:`port` (0: any free one), `backlog`
// connections deep, or on another loopback address `host` (host order);
// the port it took goes to `bound`.
inline int ListenLoopback(int port, int& bound, int backlog = 8, uint32_t host = INADDR_LOOPBACK) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(host);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  (void)::listen(fd, backlog);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  bound = ntohs(sa.sin_port);
  return fd;
}

// A loopback port nothing listens on, for a server started after this
// (often another process) to bind. It is not one the kernel hands out by
// itself: a port of its ephemeral range can go to another socket's connect
// or bind(0) between this check and that server's bind, and on a busy
// machine, with many tests connecting and slow starts, it sometimes does.
// Ports below that range are tried at random until one binds.
inline int freePort() {
  int low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  constexpr int kFirst = 10000;
  std::minstd_rand pick(std::random_device{}());
  for (int tries = 0; low - kFirst >= 1000 && tries < 100; tries++) {
    const int port = kFirst + int(pick() % unsigned(low - kFirst));
    int bound = 0;
    ::close(ListenLoopback(port, bound));
    if (bound == port) return port;
  }
  int bound = 0;
  ::close(ListenLoopback(0, bound));
  return bound;
}

// Whether something on 127.0.0.1:`port` takes a connection.
inline bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// When a LoopbackServer answers.
enum class LoopbackTurn {
  Request,   // after a blank line (or the client's silence for 2 s)
  EachRead,  // after every read, until the client closes (or is silent for 2 s)
  First,     // at once, the request empty; then waits up to 200 ms for the client to close
};

class LoopbackServer {
 public:
  // Port 0: any free one; `host` another loopback address (host order).
  explicit LoopbackServer(std::string reply, int port = 0, LoopbackTurn turn = LoopbackTurn::Request,
                          uint32_t host = INADDR_LOOPBACK)
      : LoopbackServer([reply = std::move(reply)](const std::string&) { return reply; }, port, turn, host) {}
  explicit LoopbackServer(std::function<std::string(const std::string& request)> reply, int port = 0,
                          LoopbackTurn turn = LoopbackTurn::Request, uint32_t host = INADDR_LOOPBACK)
      : reply_(std::move(reply)), turn_(turn), host_(host) {
    fd_ = ListenLoopback(port, port_, 8, host);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string address() const {
    in_addr a{htonl(host_)};
    char text[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port_);
  }
  std::string url(const std::string& path) const { return "http://" + address() + path; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  // Up to `ms` for something to read; what came (empty: nothing, or closed).
  static std::string readSome(int c, int ms) {
    char buf[4096];
    pollfd q{c, POLLIN, 0};
    if (::poll(&q, 1, ms) <= 0) return "";
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  static void sendAll(int c, const std::string& reply) {
    for (size_t sent = 0; sent < reply.size();) {
      ssize_t n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  void record(const std::string& got) {
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(got);
  }

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (turn_ == LoopbackTurn::First) {
        sendAll(c, reply_(""));
        (void)readSome(c, 200);
      } else if (turn_ == LoopbackTurn::EachRead) {
        for (std::string got; !(got = readSome(c, 2000)).empty();) {
          record(got);
          sendAll(c, reply_(got));
        }
      } else {
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos) {
          std::string more = readSome(c, 2000);
          if (more.empty()) break;
          got += more;
        }
        record(got);
        sendAll(c, reply_(got));
      }
      ::close(c);
    }
  }

  std::function<std::string(const std::string&)> reply_;
  LoopbackTurn turn_;
  uint32_t host_ = INADDR_LOOPBACK;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace kelvra::testing
