// Test-only: a file server over HTTPS on 127.0.0.1 for the clients that
// download documents. Paths map to answers with a chosen status line, an
// optional delay before the answer (a slow server) and any body size. GET
// and HEAD are answered; every request line is logged. Its certificate is
// made at start by a test CA whose certificate caFile() names, for the
// client's ca_file. One connection at a time, on a thread of its own, until
// the object goes away. It ignores SIGPIPE in the test process, so a client
// that gives up mid-answer does not end it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport/tls_loopback.hpp"

namespace kelvra::testing {

class HttpsFiles {
 public:
  struct Answer {
    std::string body;
    std::string status = "200 OK";
    int delay_ms = 0;
  };
  HttpsFiles();
  ~HttpsFiles();
  HttpsFiles(const HttpsFiles&) = delete;
  HttpsFiles& operator=(const HttpsFiles&) = delete;

  // "https://127.0.0.1:<port>".
  std::string base() const;
  std::string caFile() const { return dir_ + "/ca.pem"; }
  // Serves `path` (from "/") with the answer; an unknown path is "404 Not Found".
  void Put(const std::string& path, Answer a);
  void Put(const std::string& path, std::string body) { Put(path, Answer{.body = std::move(body)}); }
  void Remove(const std::string& path);
  // "GET /path" for every request read, in order.
  std::vector<std::string> Requests();
  void ClearRequests();

 private:
  void answer(ssl_st* ssl, int fd);
  std::string dir_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards files_ and requests_
  std::map<std::string, Answer> files_;
  std::vector<std::string> requests_;
  std::unique_ptr<TlsLoopback> server_;
};

}  // namespace kelvra::testing
