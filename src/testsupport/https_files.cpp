/*
 * Serves an in-memory map of paths to answers over TLS, using a throwaway CA and certificate made
 * with the openssl command line in a temporary directory. The constructor makes the files first
 * and then starts the server, which calls back into answer() with a connection. The test's thread
 * edits the map and reads the log while answer() uses both, so one mutex guards them.
 */
#include "testsupport/https_files.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace kelvra::testing {
namespace {

// The command's output is discarded, so the exception carries only the command line.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

HttpsFiles::HttpsFiles() {
  // A client that gives up mid-answer must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/kelvra-https-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  // A test CA and a certificate for 127.0.0.1 it signs.
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  run("openssl req -x509" + ec + " -keyout " + dir_ + "/ca.key -out " + dir_ +
      "/ca.pem -days 2 -subj /CN=kelvra-test-ca");
  run("openssl req" + ec + " -keyout " + dir_ + "/key.pem -out " + dir_ + "/req.pem -subj /CN=127.0.0.1");
  run("printf 'subjectAltName=IP:127.0.0.1\\n' > " + dir_ + "/ext && openssl x509 -req -in " + dir_ +
      "/req.pem -CA " + dir_ + "/ca.pem -CAkey " + dir_ + "/ca.key -CAcreateserial -days 2 -extfile " + dir_ +
      "/ext -out " + dir_ + "/cert.pem");
  server_ = std::make_unique<TlsLoopback>(dir_ + "/cert.pem", dir_ + "/key.pem",
                                          [this](ssl_st* ssl, int fd) { answer(ssl, fd); }, 5);
}

HttpsFiles::~HttpsFiles() {
  // Raised first, so that an answer still in its delay loop leaves it within about 20 ms.
  stop_ = true;
  server_.reset();
  run("rm -rf " + dir_);
}

std::string HttpsFiles::base() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }

void HttpsFiles::Put(const std::string& path, Answer a) {
  std::lock_guard l(mu_);
  files_[path] = std::move(a);
}

void HttpsFiles::Remove(const std::string& path) {
  std::lock_guard l(mu_);
  files_.erase(path);
}

std::vector<std::string> HttpsFiles::Requests() {
  std::lock_guard l(mu_);
  return requests_;
}

void HttpsFiles::ClearRequests() {
  std::lock_guard l(mu_);
  requests_.clear();
}

void HttpsFiles::answer(SSL* ssl, int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  std::string line = head.substr(0, head.find("\r\n"));
  std::string method = line.substr(0, line.find(' '));
  // "GET /a HTTP/1.1" gives the method "GET" and the path "/a". A line without a space leaves the
  // path empty, as substr past the end would throw.
  std::string path = line.size() > method.size() ? line.substr(method.size() + 1) : "";
  path = path.substr(0, path.find(' '));
  Answer a{.status = "404 Not Found"};
  {
    std::lock_guard l(mu_);
    requests_.push_back(method + " " + path);
    // Copied under the lock, so the delay and the sending run without it and a later Put does not
    // change this answer.
    if (auto it = files_.find(path); it != files_.end()) a = it->second;
  }
  if (a.delay_ms > 0) {
    // A slow server: wait unless the client gives up first.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(a.delay_ms);
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char b;
        // Peeking leaves the bytes for the TLS layer; zero or less means the client closed or the
        // connection failed.
        if (::recv(fd, &b, 1, MSG_PEEK) <= 0) break;
      }
    }
  }
  std::string out = "HTTP/1.1 " + a.status + "\r\nContent-Length: " + std::to_string(a.body.size()) +
                    "\r\nConnection: close\r\n\r\n";
  // HEAD still announces the full body's length.
  if (method != "HEAD") out += a.body;
  for (size_t sent = 0; sent < out.size();) {
    // At most 1 MiB a call, which keeps the length within SSL_write's int.
    int n = SSL_write(ssl, out.data() + sent, static_cast<int>(std::min<size_t>(out.size() - sent, 1 << 20)));
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace kelvra::testing
