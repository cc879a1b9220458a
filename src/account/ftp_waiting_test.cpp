#include "account/ftp_waiting.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvra::account {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Which waiting connections go, and who may open no more: a holder's
// oldest past its share, then the heaviest holder's oldest while the node
// is past its bound. Held are a holder that lost one, one at its share,
// once the node is at its bound each keeping as many as the one that keeps
// most (unless that is one), and one held before while it keeps any. A
// connection whose origin is unknown is a holder of its own.
TEST(WaitingToDrop, TheHeaviestHolderGivesUpItsOldestFirst) {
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
    std::vector<uid_t> heldCallers;
    std::vector<std::string> heldSources;
    waitingHolders before;
  } cases[] = {
      {"within both", {ali(10, 1), bob(11, 2), outside(12, 3)}, 2, 5, {}, {}, {}},
      {"a caller at her share is held", {ali(10, 1), ali(11, 2), bob(12, 3)}, 2, 5, {}, {1001}, {}},
      {"a caller past her share loses her oldest", {ali(13, 5), ali(10, 1), bob(11, 2), ali(12, 3)}, 2, 9, {10},
       {1001}, {}},
      {"the node past its bound: the heaviest gives up its oldest, though another's is older",
       {bob(20, 1), ali(21, 2), ali(22, 3), ali(23, 4)}, 5, 3, {21}, {1001}, {}},
      {"a lone login under way goes last, however old",
       {bob(30, 1), one(31, 2), one(32, 3), other(33, 4), other(34, 5), one(35, 6), other(36, 7)}, 5, 4,
       {31, 32, 33}, {}, {"192.0.2.7", "192.0.2.8"}},
      {"of two holders with as many, the one whose oldest is older",
       {one(40, 5), other(41, 2), one(42, 6), other(43, 3)}, 5, 3, {41}, {}, {"192.0.2.7", "192.0.2.8"}},
      {"a node at its bound holds no holder of one",
       {ali(50, 1), bob(51, 2), one(52, 3), outside(53, 4)}, 5, 4, {}, {}, {}},
      {"connections of unknown origin are holders of one, never held",
       {outside(60, 1), outside(61, 2), outside(62, 3), ali(63, 4)}, 1, 2, {60, 61}, {1001}, {}},
      {"equal starts by pid", {one(71, 7), one(70, 7)}, 1, 1, {70}, {}, {"192.0.2.7"}},
      {"a source past its share loses its oldest, another source keeps its own",
       {one(80, 1), other(81, 2), one(82, 3), one(83, 4), other(84, 5), bob(85, 6)}, 2, 9, {80}, {},
       {"192.0.2.7", "192.0.2.8"}},
      {"a prefix is one source", {prefix(90, 1), prefix(91, 2), prefix(92, 3), bob(93, 4)}, 2, 9, {90}, {},
       {"2001:db8:0:1::/64"}},
      {"one held before stays held while it keeps any, and is let go once it keeps none",
       {ali(100, 1), bob(101, 2)}, 5, 9, {}, {1001}, {}, {.callers = {1001, 1003}, .sources = {"192.0.2.7"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const waitingVerdict v = waitingToDrop(c.sessions, c.perCaller, c.nodeWide, c.before);
    EXPECT_THAT(v.dropped, ElementsAreArray(c.dropped));
    EXPECT_THAT(v.held.callers, ElementsAreArray(c.heldCallers));
    EXPECT_THAT(v.held.sources, ElementsAreArray(c.heldSources));
  }
}

// The node keeps room for logins beside the sessions logged in, and some
// waiting connections however many there are.
TEST(WaitingBound, LeavesRoomBesideTheSessionsLoggedIn) {
  for (auto [loggedIn, bound] : {std::pair{0, 20}, {5, 20}, {6, 19}, {10, 15}, {20, 5}, {25, 5}, {40, 5}})
    EXPECT_EQ(waitingBound(loggedIn), bound) << loggedIn;
}

// The table refuses new connections to port 21 of the holders held, a
// local user by her socket's owner towards the node's own addresses only,
// a stranger by address or /64; with no one held, it is only removed.
TEST(WaitingGate, RefusesTheHeldOnlyTheirNewConnectionsToPort21) {
  const std::string none = waitingGateRuleset({});
  EXPECT_EQ(none, "table inet kelvra_ftp_waiting {}\ndelete table inet kelvra_ftp_waiting\n");
  const std::string some =
      waitingGateRuleset({.callers = {0, 1001}, .sources = {"192.0.2.7", "2001:db8:0:1::/64"}});
  EXPECT_TRUE(some.starts_with(none)) << some;
  EXPECT_THAT(some, HasSubstr("set callers { typeof meta skuid; flags timeout; timeout 40s; elements = { 0, 1001 }; }"));
  EXPECT_THAT(some, HasSubstr("set sources4 { type ipv4_addr; flags timeout; timeout 40s; elements = { 192.0.2.7 }; }"));
  EXPECT_THAT(some,
              HasSubstr("set sources6 { type ipv6_addr; flags timeout; timeout 40s; elements = { 2001:db8:0:1:: }; }"));
  EXPECT_THAT(some, HasSubstr("tcp dport 21 tcp flags & (syn | ack) == syn ip saddr @sources4 reject with tcp reset"));
  EXPECT_THAT(some, HasSubstr("ip6 saddr & ffff:ffff:ffff:ffff:: @sources6 reject"));
  EXPECT_THAT(some, HasSubstr("fib daddr type local meta skuid @callers reject"));
  const std::string sourcesOnly = waitingGateRuleset({.sources = {"192.0.2.7"}});
  EXPECT_THAT(sourcesOnly, HasSubstr("set callers { typeof meta skuid; flags timeout; timeout 40s; }"));
  EXPECT_THAT(sourcesOnly, Not(HasSubstr("elements = { }")));
}

}  // namespace
}  // namespace kelvra::account
