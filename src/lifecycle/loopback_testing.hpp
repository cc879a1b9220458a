// Test-only: a private network and mount namespace to run a body in, files
// bound over system ones inside it, sockets on loopback, and a panel that
// answers HTTPS on loopback with a canned response and records what it got.
// Used by the preflight's and the join's tests; never included by shipped
// code.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "testsupport/testsupport.hpp"
#include "testsupport/tls_loopback.hpp"

namespace kelvra::lifecycle {

inline int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Runs body in a child inside fresh network and mount namespaces with
// loopback up; what it returns comes back through a file as JSON.
template <class T>
T InNamespaces(const std::function<T()>& body) {
  testing::TempDir out;
  const std::string report = out.path() + "/result.json";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The loopback panel writes its answer whether or not the client still
    // reads it; a client that hung up early must not kill the child.
    ::signal(SIGPIPE, SIG_IGN);
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(78);
    if (sh("ip link set lo up") != 0) ::_exit(79);
    T result = body();
    testing::WriteFile(report, base::ToJSON(result));
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "namespace child ended with status " << status;
    return {};
  }
  T result;
  if (auto r = base::UnmarshalJSON(testing::ReadFile(report), result); !r) ADD_FAILURE() << r.error().Message();
  return result;
}

// Binds a private copy of `content` over `target` (in the child's mount namespace).
inline bool OverMount(const std::string& dir, const std::string& target, const std::string& content) {
  std::string copy = dir + "/" + std::to_string(std::hash<std::string>{}(target));
  testing::WriteFile(copy, content);
  return ::mount(copy.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

inline int Listen(int type, const char* addr, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr, &sin.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return -1;
  if (type == SOCK_STREAM && ::listen(fd, 16) != 0) return -1;
  return fd;
}

inline int PortOf(int fd) {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  return ntohs(sin.sin_port);
}

// Makes a test CA (ca.crt, ca.key) and a server certificate for 127.0.0.1
// (srv.crt, srv.key) in dir; whether openssl succeeded.
inline bool MakeLoopbackCerts(const std::string& dir) {
  return sh("cd " + dir +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=kv-test-ca"
            " -keyout ca.key -out ca.crt"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=panel -keyout srv.key "
            "-out srv.csr && printf 'subjectAltName=IP:127.0.0.1\\n' > ext"
            " && openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile ext "
            "-out srv.crt") == 0;
}

// A panel over TLS on loopback, answering each request with the current
// canned response and recording every request (head and body).
class LoopbackPanel {
 public:
  LoopbackPanel(const std::string& cert, const std::string& key)
      : server_(cert, key, [this](SSL* ssl, int) { exchange(ssl); }, 5) {}
  std::string URL() const { return base::Sprintf("https://127.0.0.1:%d", server_.port()); }
  void Answer(std::string statusLine, std::string body) {
    std::lock_guard lock(mu_);
    response_ = "HTTP/1.1 " + statusLine + "\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
  std::string LastRequestLine() {
    std::lock_guard lock(mu_);
    return requests_.empty() ? "" : requests_.back().substr(0, requests_.back().find("\r\n"));
  }
  // Every request so far, head and body as received.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  static size_t contentLength(const std::string& head) {
    for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
      size_t at = head.find(name);
      if (at != std::string::npos) return std::strtoul(head.c_str() + at + std::strlen(name), nullptr, 10);
    }
    return 0;
  }

  void exchange(SSL* ssl) {
    std::string req;
    char buf[2048];
    size_t end;
    while ((end = req.find("\r\n\r\n")) == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, n);
    }
    if (end != std::string::npos) {
      const size_t want = end + 4 + contentLength(req.substr(0, end + 2));
      while (req.size() < want) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, n);
      }
    }
    std::string resp;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      resp = response_;
    }
    SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
  }

  std::mutex mu_;  // guards response_ and requests_
  std::string response_;
  std::vector<std::string> requests_;
  testing::TlsLoopback server_;  // last: gone first, while what it serves from is there
};

}  // namespace kelvra::lifecycle
