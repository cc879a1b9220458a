#include "account/ftp_waiting.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvra::account {
namespace {

using ::testing::ElementsAreArray;

// Which waiting connections go: a caller's oldest past its share, then the
// node's oldest past its bound; one from elsewhere (no caller) is judged by
// the node's bound alone.
TEST(WaitingToDrop, TheOldestGoFirst) {
  auto ali = std::optional<uid_t>(1001), bob = std::optional<uid_t>(1002), outside = std::optional<uid_t>();
  struct Case {
    const char* name;
    std::vector<waitingSession> sessions;
    int perCaller, nodeWide;
    std::vector<pid_t> dropped;
  } cases[] = {
      {"within both", {{10, 1, ali}, {11, 2, bob}, {12, 3, outside}}, 2, 5, {}},
      {"a caller past her share loses her oldest", {{13, 5, ali}, {10, 1, ali}, {11, 2, bob}, {12, 3, ali}}, 2, 9,
       {10}},
      {"the node past its bound loses its oldest", {{20, 4, outside}, {21, 2, outside}, {22, 3, bob}}, 5, 2, {21}},
      {"both", {{30, 1, ali}, {31, 2, ali}, {32, 3, ali}, {33, 4, outside}, {34, 5, bob}, {35, 6, outside}}, 2, 3,
       {30, 31, 32}},
      {"equal starts by pid", {{41, 7, outside}, {40, 7, outside}}, 1, 1, {40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(waitingToDrop(c.sessions, c.perCaller, c.nodeWide), ElementsAreArray(c.dropped));
  }
}

}  // namespace
}  // namespace kelvra::account
