#include "http/client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace kelvra::http {
namespace {

// A request for a name that does not resolve reaches the address given, with
// the name as its host; a redirect is the answer, not followed.
TEST(Call, ConnectsToTheAddressGivenAndStopsAtARedirect) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);
  std::string got;
  std::thread server([&] {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    std::string answer = "HTTP/1.1 302 Found\r\nLocation: http://elsewhere.invalid/\r\nContent-Length: 0\r\n\r\n";
    (void)!::write(c, answer.data(), answer.size());
    ::close(c);
  });
  auto r = Call({.url = "http://site.invalid:" + std::to_string(port) + "/",
                 .timeout = std::chrono::seconds(5),
                 .connect_address = "127.0.0.1",
                 .connect_timeout = std::chrono::seconds(3)});
  server.join();
  ::close(fd);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 302);
  EXPECT_NE(got.find("\r\nHost: site.invalid:" + std::to_string(port) + "\r\n"), std::string::npos) << got;
}

}  // namespace
}  // namespace kelvra::http
