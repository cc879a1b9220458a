// Who answers a local connection: a listener another user holds on a
// loopback port is named, and a client that wants root or its daemon's user
// sends it nothing.
#include "sys/sockowner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/fmt.hpp"
#include "testsupport/foreign_listener.hpp"
#include "testsupport/loopback_server.hpp"

namespace kelvra::sys {
namespace {

// The caller closes the returned descriptor. A failed socket call also ends in -1, because connect
// then fails on the bad descriptor.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SockOwner, AnotherUsersListenerIsNamedAndRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  testing::ForeignListener nobody(65534);
  ASSERT_GT(nobody.port(), 0);
  const int fd = connectTo(nobody.port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(peerOwner(fd), std::optional<uid_t>(65534));
  // An unknown name matches no uid but still appears in the expected message, after root, which is
  // accepted without being listed.
  base::Error err = requirePeerOwner(fd, {"no-such-user"}, "the key");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), base::Sprintf("127.0.0.1:%d is answered by uid 65534 (nobody), not by root or "
                                         "no-such-user: the key is not sent",
                                         nobody.port()));
  EXPECT_FALSE(requirePeerOwner(fd, {"nobody"}, "the key")) << "the daemon's own user passes";
  ::close(fd);
  // Only the prefix is compared, since the process name after the last parenthesis depends on how
  // the helper runs.
  EXPECT_TRUE(tcpPortHolder(nobody.port()).starts_with("uid 65534 (nobody), pid " + std::to_string(nobody.pid()) + " ("));
  EXPECT_EQ(tcpPortHolder(nobody.port(), {"nobody"}), "") << "the daemon's own user holds no port away from it";
  // Checked after both the refused and the accepted call, so it shows that neither check writes to
  // the connection itself.
  EXPECT_EQ(nobody.received(), "");
}

TEST(SockOwner, RootsOwnListenerAndUnixPeersPass) {
  int port = 0;
  const int s = testing::ListenLoopback(0, port);
  ASSERT_GT(port, 0);
  const int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(peerOwner(fd), std::optional<uid_t>(::geteuid()));
  // Run by root, the listener is root's and passes although pdns does not own it. Under another
  // uid the same call could be refused, so it is skipped.
  if (::geteuid() == 0) {
    EXPECT_FALSE(requirePeerOwner(fd, {"pdns"}, "the key"));
  }
  ::close(fd);
  ::close(s);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // This process created both ends of the pair, so the peer credentials carry its own effective
  // uid.
  EXPECT_EQ(peerOwner(pair[0]), std::optional<uid_t>(::geteuid()));
  ::close(pair[0]);
  ::close(pair[1]);
  // Holds only while the machine running the test has no listener on TCP port 1.
  EXPECT_EQ(tcpPortHolder(1), "") << "nobody listens there";
}

}  // namespace
}  // namespace kelvra::sys
