// Test-only: a TLS listener on 127.0.0.1 for the tests' HTTPS servers. It
// serves one connection at a time from a thread of its own until it is
// destroyed: each connection gets reads and writes that time out, a
// handshake with the certificate chain and key of the files named, and
// once that succeeded `exchange`, after which it is shut down and closed.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

struct ssl_st;

namespace kelvra::testing {

class TlsLoopback {
 public:
  // `exchange` gets the connection and its socket.
  TlsLoopback(const std::string& certFile, const std::string& keyFile,
              std::function<void(ssl_st* ssl, int fd)> exchange, int timeoutSeconds);
  ~TlsLoopback();
  TlsLoopback(const TlsLoopback&) = delete;
  TlsLoopback& operator=(const TlsLoopback&) = delete;

  int port() const { return port_; }

 private:
  void serve();
  std::function<void(ssl_st*, int)> exchange_;
  int timeout_;
  void* ctx_ = nullptr;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kelvra::testing
