// Who calls over loopback: the owner of the client's socket.
#include "tls/local_peer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace kelvra::tls {
namespace {

TEST(LocalPeer, LoopbackAddresses) {
  for (auto [host, loopback] : {std::pair{"127.0.0.1", true}, {"127.3.2.1", true}, {"::1", true}, {"[::1]", true},
                                {"::ffff:127.0.0.5", true}, {"128.0.0.1", false}, {"::ffff:10.0.0.1", false},
                                {"2001:db8::1", false}, {"localhost", false}, {"", false}})
    EXPECT_EQ(IsLoopback(host), loopback) << host;
}

// A connection accepted on loopback names the uid of its client's socket,
// over IPv4, and over a dual-stack listener that IPv4 client too; one whose
// client lies elsewhere names none.
TEST(LocalPeer, TheOwnerOfTheClientsSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to call as another user";
  struct Case {
    const char* what;
    int family;
  } cases[] = {{"IPv4", AF_INET}, {"dual-stack", AF_INET6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int l = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(l, 0);
    sockaddr_storage at{};
    socklen_t len;
    if (c.family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&at);
      a->sin_family = AF_INET, a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      int off = 0;
      ::setsockopt(l, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      auto* a = reinterpret_cast<sockaddr_in6*>(&at);
      a->sin6_family = AF_INET6, a->sin6_addr = in6addr_any;
      len = sizeof *a;
    }
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&at), len), 0);
    ASSERT_EQ(::listen(l, 4), 0);
    ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&at), &len), 0);
    const uint16_t port = c.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&at)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&at)->sin6_port;
    int done[2];
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The client, as nobody, holds its connection until told.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET, to.sin_port = port, to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(2);
      char b;
      (void)!::read(done[0], &b, 1);
      ::_exit(0);
    }
    const int fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(LoopbackOwner(fd), std::optional<uint32_t>(65534));
    (void)!::write(done[1], "x", 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    ::close(fd), ::close(l), ::close(done[0]), ::close(done[1]);
  }
  EXPECT_EQ(LoopbackOwner(-1), std::nullopt);
}

}  // namespace
}  // namespace kelvra::tls
