// Who calls over loopback: the owner of the client's socket.
#include "tls/local_peer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kelvra::tls {
namespace {

TEST(LocalPeer, LoopbackAddresses) {
  for (auto [host, loopback] : {std::pair{"127.0.0.1", true}, {"127.3.2.1", true}, {"::1", true}, {"[::1]", true},
                                {"::ffff:127.0.0.5", true}, {"128.0.0.1", false}, {"::ffff:10.0.0.1", false},
                                {"2001:db8::1", false}, {"localhost", false}, {"", false}})
    EXPECT_EQ(IsLoopback(host), loopback) << host;
}

// A connection accepted from this machine names the uid of its client's
// socket, over loopback's IPv4, over a dual-stack listener that IPv4 client
// too, and from an address of the machine that is no loopback's (one the
// panel may be listed by); one whose client lies elsewhere names none. The
// machine's own address is one of a network namespace of the case's own.
TEST(LocalPeer, TheOwnerOfTheClientsSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to call as another user";
  struct Case {
    const char* what;
    int family;
    const char* address;  // the listener's and the client's
  } cases[] = {{"IPv4", AF_INET, "127.0.0.1"}, {"dual-stack", AF_INET6, "127.0.0.1"},
               {"the machine's own address", AF_INET, "203.0.113.5"}};
  // The test's thread in its own network until the case ends, whatever
  // happens in it.
  struct OwnNetwork {
    int saved = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    bool entered = saved >= 0 && ::unshare(CLONE_NEWNET) == 0;
    ~OwnNetwork() {
      if (entered && ::setns(saved, CLONE_NEWNET) != 0) std::abort();
      if (saved >= 0) ::close(saved);
    }
  } net;
  ASSERT_TRUE(net.entered) << std::strerror(errno);
  const int made = std::system("ip link set lo up && ip addr add 203.0.113.5/24 dev lo");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(made, 0) << "the case's network";
    in_addr address{};
    ASSERT_EQ(::inet_pton(AF_INET, c.address, &address), 1);
    const int l = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(l, 0);
    sockaddr_storage at{};
    socklen_t len;
    if (c.family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&at);
      a->sin_family = AF_INET, a->sin_addr = address;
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
      to.sin_family = AF_INET, to.sin_port = port, to.sin_addr = address;
      if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(2);
      char b;
      (void)!::read(done[0], &b, 1);
      ::_exit(0);
    }
    const int fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(LocalOwner(fd), std::optional<uint32_t>(65534));
    (void)!::write(done[1], "x", 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    ::close(fd), ::close(l), ::close(done[0]), ::close(done[1]);
  }
  EXPECT_EQ(LocalOwner(-1), std::nullopt);
}

}  // namespace
}  // namespace kelvra::tls
