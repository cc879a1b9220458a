#include "http/client.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "base/files.hpp"
#include "testsupport/foreign_listener.hpp"
#include "testsupport/https_files.hpp"
#include "testsupport/loopback_server.hpp"
#include "testsupport/tls_loopback.hpp"

namespace kelvra::http {
namespace {

// A request for a name that does not resolve reaches the address given, with
// the name as its host; a redirect is the answer, not followed.
TEST(Call, ConnectsToTheAddressGivenAndStopsAtARedirect) {
  kelvra::testing::LoopbackServer server(
      "HTTP/1.1 302 Found\r\nLocation: http://elsewhere.invalid/\r\nContent-Length: 0\r\n\r\n");
  auto r = Call({.url = "http://site.invalid:" + std::to_string(server.port()) + "/",
                 .timeout = std::chrono::seconds(5),
                 .connect_address = "127.0.0.1",
                 .connect_timeout = std::chrono::seconds(3)});
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& got = requests[0];
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 302);
  EXPECT_NE(got.find("\r\nHost: site.invalid:" + std::to_string(server.port()) + "\r\n"), std::string::npos) << got;
}

// A request that names whose socket may answer sends nothing, its secret
// header included, to a listener another user took on the loopback, and the
// error names that user; the daemon's own (root's here) is asked as usual.
TEST(Call, SendsNothingToALoopbackListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  kelvra::testing::ForeignListener nobody(65534);
  ASSERT_GT(nobody.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(nobody.port()) + "/api";
  auto r = Call({.url = url, .headers = {{"X-API-Key", "the-secret"}}, .timeout = std::chrono::seconds(5),
                 .peer_owners = {"pdns"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "GET \"" + url + "\": 127.0.0.1:" + std::to_string(nobody.port()) +
                                     " is answered by uid 65534 (nobody), not by root or pdns: the request is not sent");
  EXPECT_EQ(nobody.received(), "");

  kelvra::testing::LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  auto ok = Call({.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/",
                  .headers = {{"X-API-Key", "the-secret"}}, .timeout = std::chrono::seconds(5),
                  .peer_owners = {"pdns"}});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->body, "ok");
}

// A server named by a path is spoken to over that unix socket.
TEST(Call, SpeaksOverAUnixSocket) {
  EXPECT_EQ(localServer("127.0.0.1:11334").base, "http://127.0.0.1:11334");
  EXPECT_EQ(localServer("127.0.0.1:11334").unix_socket, "");
  const LocalServer s = localServer("/run/x/controller.sock");
  EXPECT_EQ(s.base, "http://localhost");
  EXPECT_EQ(s.unix_socket, "/run/x/controller.sock");
  auto r = Call({.url = s.base + "/stat", .timeout = std::chrono::seconds(2), .unix_socket = "/nonexistent/x.sock"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("GET \"http://localhost/stat\": "), std::string::npos) << r.error().Message();
}

// An HTTPS server on 127.0.0.1 that answers as many requests on a connection
// as the client sends (until it is silent for half a second), each with the
// number of the connection it came on: "connection 2".
class KeepAliveHttps {
 public:
  KeepAliveHttps() {
    const std::string dir = base::DirOf(certs_.caFile());
    server_ = std::make_unique<kelvra::testing::TlsLoopback>(
        dir + "/cert.pem", dir + "/key.pem", [this](SSL* ssl, int fd) { serve(ssl, fd); }, 5);
  }
  std::string caFile() const { return certs_.caFile(); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(server_->port()) + "/"; }

 private:
  void serve(SSL* ssl, int fd) {
    const std::string body = "connection " + std::to_string(++connections_);
    for (;;) {
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (SSL_pending(ssl) == 0 && ::poll(&p, 1, 500) <= 0) return;
        char buf[4096];
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return;
        head.append(buf, static_cast<size_t>(n));
      }
      const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) return;
    }
  }

  kelvra::testing::HttpsFiles certs_;  // the test CA and the server's certificate
  std::atomic<int> connections_{0};
  std::unique_ptr<kelvra::testing::TlsLoopback> server_;  // last: gone first
};

// Every socket of the process that is not close-on-exec, by descriptor, as
// /proc tells it (the descriptor's link names a socket, the flags of its
// fdinfo lack O_CLOEXEC): the look uses no descriptor itself, so it never
// meets one the test server's thread is closing meanwhile.
std::vector<int> inheritableSockets() {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code gone;
    if (std::filesystem::read_symlink(e.path(), gone).string().rfind("socket:", 0) != 0 || gone) continue;
    const std::string fd = e.path().filename().string();
    auto info = base::ReadFile("/proc/self/fdinfo/" + fd);
    if (!info) continue;
    const size_t flags = info->find("flags:");
    if (flags != std::string::npos && !(std::stoul(info->substr(flags + 6), nullptr, 8) & O_CLOEXEC))
      out.push_back(std::stoi(fd));
  }
  return out;
}

// A second request to the same server with the same CA file rides the
// connection the first left open (no second handshake, no second load of
// the bundle); the same CA at another path, or a request that asks for a
// fresh connection, gets a connection of its own. The kept connection is
// close-on-exec, so no program started meanwhile inherits it.
TEST(Call, KeepsAConnectionOnlyForTheSameServerAndTLSSettings) {
  KeepAliveHttps server;
  const std::string otherCA = base::DirOf(server.caFile()) + "/same-ca-other-path.pem";
  std::filesystem::copy_file(server.caFile(), otherCA);
  struct Case {
    const char* what;
    std::string ca;
    bool fresh;
    const char* served;
  } cases[] = {
      {"first", server.caFile(), false, "connection 1"},
      {"same CA file", server.caFile(), false, "connection 1"},
      {"again", server.caFile(), false, "connection 1"},
      {"another CA file", otherCA, false, "connection 2"},
      {"fresh connection asked", server.caFile(), true, "connection 3"},
  };
  for (const Case& c : cases) {
    auto r = Call({.url = server.url(), .timeout = std::chrono::seconds(10), .ca_file = c.ca, .fresh_connect = c.fresh});
    ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
    EXPECT_EQ(r->body, c.served) << c.what;
    EXPECT_EQ(inheritableSockets(), std::vector<int>{}) << c.what;
  }
  // A CA that did not sign the server's certificate fails, kept connection or not.
  auto wrong = Call({.url = server.url(), .timeout = std::chrono::seconds(10), .ca_file = "/etc/ssl/certs/ca-certificates.crt"});
  EXPECT_FALSE(wrong);
}

}  // namespace
}  // namespace kelvra::http
