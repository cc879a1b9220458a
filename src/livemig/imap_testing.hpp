// Test-only: a scripted IMAP server on 127.0.0.1 for what a real server
// never sends (huge literals, continuation requests, silence). It accepts
// connections one after another and runs the script on each, on a thread of
// its own; every read waits at most five seconds.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testsupport/loopback_server.hpp"

namespace kelvra::livemig::testing {

class FakeIMAP {
 public:
  class Peer {
   public:
    explicit Peer(int fd, FakeIMAP* server) : fd_(fd), server_(server) {}
    void send(std::string_view text) {
      for (size_t off = 0; off < text.size();) {
        ssize_t n = ::send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    }
    // One command line without its CR LF; empty at the end of the stream.
    std::string line() {
      for (;;) {
        size_t lf = buf_.find("\r\n");
        if (lf != std::string::npos) {
          std::string l = buf_.substr(0, lf);
          buf_.erase(0, lf + 2);
          server_->note(l);
          return l;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return "";
        char chunk[4096];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return "";
        buf_.append(chunk, static_cast<size_t>(n));
      }
    }
    // The tag of a command line.
    static std::string tag(const std::string& line) { return line.substr(0, line.find(' ')); }
    // Waits until the client closes the connection (at most five seconds).
    void drain() {
      while (!line().empty()) {
      }
    }

   private:
    int fd_;
    FakeIMAP* server_;
    std::string buf_;
  };

  explicit FakeIMAP(std::function<void(Peer&)> script) : script_(std::move(script)) {
    fd_ = kelvra::testing::ListenLoopback(0, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeIMAP() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  FakeIMAP(const FakeIMAP&) = delete;
  FakeIMAP& operator=(const FakeIMAP&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_; }
  // Every command line received, in order.
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> l(mu_);
    return received_;
  }
  void note(const std::string& line) {
    std::lock_guard<std::mutex> l(mu_);
    received_.push_back(line);
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      accepted_++;
      Peer peer(c, this);
      script_(peer);
      ::close(c);
    }
  }

  std::function<void(Peer&)> script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> received_;
};

}  // namespace kelvra::livemig::testing
