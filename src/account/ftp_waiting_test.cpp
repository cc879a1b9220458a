#include "account/ftp_waiting.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvra::account {
namespace {

using ::testing::ElementsAreArray;

// Which waiting connections go: a caller's oldest past its share, as a
// stranger's source's oldest past the same share, then the node's oldest
// past its bound; one whose origin is unknown is judged by the node's bound
// alone.
TEST(WaitingToDrop, TheOldestGoFirst) {
  const auto ali = [](pid_t pid, uint64_t started) { return waitingSession{pid, started, 1001, ""}; };
  const auto bob = [](pid_t pid, uint64_t started) { return waitingSession{pid, started, 1002, ""}; };
  const auto from = [](const char* source) {
    return [source](pid_t pid, uint64_t started) { return waitingSession{pid, started, std::nullopt, source}; };
  };
  const auto outside = from(""), one = from("192.0.2.7"), other = from("192.0.2.8"),
             prefix = from("2001:db8:0:1::/64");
  struct Case {
    const char* name;
    std::vector<waitingSession> sessions;
    int perCaller, nodeWide;
    std::vector<pid_t> dropped;
  } cases[] = {
      {"within both", {ali(10, 1), bob(11, 2), outside(12, 3)}, 2, 5, {}},
      {"a caller past her share loses her oldest", {ali(13, 5), ali(10, 1), bob(11, 2), ali(12, 3)}, 2, 9, {10}},
      {"the node past its bound loses its oldest", {outside(20, 4), outside(21, 2), bob(22, 3)}, 5, 2, {21}},
      {"both", {ali(30, 1), ali(31, 2), ali(32, 3), outside(33, 4), bob(34, 5), outside(35, 6)}, 2, 3, {30, 31, 32}},
      {"equal starts by pid", {outside(41, 7), outside(40, 7)}, 1, 1, {40}},
      {"a source past its share loses its oldest, another source keeps its own",
       {one(50, 1), other(51, 2), one(52, 3), one(53, 4), other(54, 5), bob(55, 6)}, 2, 9, {50}},
      {"a prefix is one source", {prefix(60, 1), prefix(61, 2), prefix(62, 3), bob(63, 4)}, 2, 9, {60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(waitingToDrop(c.sessions, c.perCaller, c.nodeWide), ElementsAreArray(c.dropped));
  }
}

}  // namespace
}  // namespace kelvra::account
