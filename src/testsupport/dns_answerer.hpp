// Test-only: a UDP DNS answerer on 127.0.0.1 (on `port`, 0: any free one)
// that hands each question to a function and sends back what it makes of
// it; an empty reply sends nothing, as a silent server would. It serves from
// a thread of its own until it is destroyed, and records the names asked
// (the labels joined by ".", with a trailing dot).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvra::testing {

class DNSAnswerer {
 public:
  // The name asked, and the query up to the end of its question.
  using Answer = std::function<std::string(const std::string& name, const std::string& question)>;

  explicit DNSAnswerer(Answer answer, int port = 0) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DNSAnswerer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  DNSAnswerer(const DNSAnswerer&) = delete;
  DNSAnswerer& operator=(const DNSAnswerer&) = delete;

  bool bound() const { return bound_; }
  int port() const { return port_; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> asked() {
    std::lock_guard l(mu_);
    return asked_;
  }

  // The reply's start: the question with the header turned into an answer
  // (QR and AA set, RD copied) with that response code and answer count.
  static std::string ReplyHead(const std::string& question, int rcode, int answers) {
    std::string r = question;
    r[2] = static_cast<char>(0x84 | (question[2] & 0x01));
    r[3] = static_cast<char>(rcode);
    r[6] = 0, r[7] = static_cast<char>(answers);
    r[8] = r[9] = r[10] = r[11] = 0;
    return r;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 12) continue;
      // The question: labels up to the root, then type and class.
      size_t at = 12;
      std::string name;
      while (at < static_cast<size_t>(n) && q[at] != 0) {
        name += std::string(reinterpret_cast<char*>(q + at + 1), q[at]) + ".";
        at += q[at] + 1;
      }
      const size_t questionEnd = std::min(at + 5, static_cast<size_t>(n));
      {
        std::lock_guard l(mu_);
        asked_.push_back(name);
      }
      const std::string r = answer_(name, std::string(reinterpret_cast<char*>(q), questionEnd));
      if (!r.empty()) ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }
  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

}  // namespace kelvra::testing
