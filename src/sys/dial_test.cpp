// The shared dial on loopback: what it hands the caller's words, and the
// socket it gives back.
#include "sys/dial.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "base/fmt.hpp"
#include "testsupport/loopback_server.hpp"

namespace kelvra::sys {
namespace {

using Kind = DialEvent::Kind;

// Rules whose words record every event and read "<kind> <code> <address>".
DialRules recording(std::vector<DialEvent>& seen) {
  return {.words = [&seen](const DialEvent& e) {
    seen.push_back(e);
    return base::Errorf("%d %d %s", static_cast<int>(e.kind), e.code, e.address);
  }};
}

TEST(Dial, RefusedAddressReachesTheWordsAsNumbers) {
  const int port = testing::freePort();
  std::vector<DialEvent> seen;
  auto fd = Dial("127.0.0.1", std::to_string(port), MonotonicNs() + 2'000'000'000, recording(seen));
  ASSERT_FALSE(fd);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, Kind::Connect);
  EXPECT_EQ(seen[0].code, ECONNREFUSED);
  EXPECT_EQ(seen[0].address, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(fd.error().Message(), base::Sprintf("%d %d 127.0.0.1:%d", static_cast<int>(Kind::Connect), ECONNREFUSED,
                                                port))
      << "the dial fails with what the words made of its last event";
}

TEST(Dial, LookupFailureReachesTheWordsWithoutAnAddress) {
  std::vector<DialEvent> seen;
  auto fd = Dial("127.0.0.1", "smtp", 0, recording(seen));  // a service name where a number must stand
  ASSERT_FALSE(fd);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, Kind::Lookup);
  EXPECT_NE(seen[0].code, 0);
  EXPECT_EQ(seen[0].address, "");
}

TEST(Dial, GivesANonBlockingCloseOnExecSocketOfTheKindAsked) {
  testing::LoopbackServer server("");
  for (const bool datagram : {false, true}) {
    std::vector<DialEvent> seen;
    DialRules rules = recording(seen);
    rules.datagram = datagram;
    auto fd = Dial("127.0.0.1", std::to_string(server.port()), MonotonicNs() + 2'000'000'000, rules);
    ASSERT_TRUE(fd) << fd.error().Message();
    EXPECT_TRUE(seen.empty());
    int type = 0;
    socklen_t len = sizeof type;
    ::getsockopt(*fd, SOL_SOCKET, SO_TYPE, &type, &len);
    EXPECT_EQ(type, datagram ? SOCK_DGRAM : SOCK_STREAM);
    EXPECT_TRUE(::fcntl(*fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
    ::close(*fd);
  }
}

}  // namespace
}  // namespace kelvra::sys
