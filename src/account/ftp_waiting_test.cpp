#include "account/ftp_waiting.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fmt.hpp"

namespace kelvra::account {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Which waiting connections go, and who may open no more: a holder's
// past its share, a prefix's or party's past its own (an IPv6 /32's wider
// than a /48's), then the heaviest's while the node is past its bound (one
// held before weighing one more), down the prefixes to one holder, judged
// ones before young ones, oldest first. Held are a holder or prefix that lost one,
// one at its share, once the node is at its bound the widest keeping as
// many as the one that keeps most (unless that is one), and one held before
// while it keeps any. A connection whose origin is unknown is a holder of
// its own, and neither it nor a peer is held.
TEST(WaitingToDrop, TheHeaviestGivesUpItsOldestJudgedConnectionFirst) {
  const auto caller = [](uid_t uid, bool young = false, std::string party = "") {
    return [uid, young, party](pid_t pid, uint64_t started) {
      return waitingSession{pid, started, uid, "", young, false, party};
    };
  };
  const auto from = [](std::string source, bool young = false, bool peer = false) {
    return [source, young, peer](pid_t pid, uint64_t started) {
      return waitingSession{pid, started, std::nullopt, source, young, peer};
    };
  };
  const auto ali = caller(1001), bob = caller(1002), aliYoung = caller(1001, true);
  const auto outside = from(""), one = from("192.0.2.7"), oneYoung = from("192.0.2.7", true),
             near = from("192.0.2.8"), other = from("198.51.100.8"), prefix = from("2001:db8:0:1::/64"),
             panel = from("192.0.2.9", false, true);
  // `n` connections, pids from `pid` on, started from `started` on, each
  // from the /64 `n` of 2001:db8:1::/48 (`spread`) or all from one source.
  const auto many = [&](int n, pid_t pid, uint64_t started, bool spread, const std::string& source = "") {
    std::vector<waitingSession> out;
    for (int i = 0; i < n; i++)
      out.push_back(from(spread ? base::Sprintf("2001:db8:1:%x::/64", i) : source)(pid + i, started + uint64_t(i)));
    return out;
  };
  const auto join = [](std::vector<waitingSession> a, const std::vector<waitingSession>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Twenty holders, one connection each, of twenty /24s of one /16, judged
  // (pids 600 on); the same with the first of them dropped and back, young
  // (620).
  std::vector<waitingSession> twenty, twenty0;
  for (int i = 0; i < 20; i++) twenty.push_back(from(base::Sprintf("10.0.%d.2", i))(600 + i, 10 + uint64_t(i)));
  twenty0.assign(twenty.begin() + 1, twenty.end());
  twenty0.push_back(from("10.0.0.2", true)(620, 50));
  // Twelve local users of one reseller, one connection each.
  std::vector<waitingSession> party;
  for (int i = 0; i < 12; i++) party.push_back(caller(uid_t(2000 + i), false, "res")(700 + i, 60 + uint64_t(i)));
  std::vector<pid_t> fifty;
  for (pid_t p = 200; p < 250; p++) fifty.push_back(p);
  struct Case {
    const char* name;
    std::vector<waitingSession> sessions;
    int perCaller, perPrefix, nodeWide;
    std::vector<pid_t> dropped;
    std::vector<uid_t> heldCallers;
    std::vector<std::string> heldSources;
    waitingHolders before;
    std::map<uid_t, std::string> partyBefore;
  } cases[] = {
      {"within every bound", {ali(10, 1), bob(11, 2), outside(12, 3)}, 2, 4, 5, {}, {}, {}},
      {"a caller at her share is held", {ali(10, 1), ali(11, 2), bob(12, 3)}, 2, 4, 5, {}, {1001}, {}},
      {"a caller past her share loses her oldest", {ali(13, 5), ali(10, 1), bob(11, 2), ali(12, 3)}, 2, 4, 9, {10},
       {1001}, {}},
      {"the node past its bound: the heaviest gives up its oldest, though another's is older",
       {bob(20, 1), ali(21, 2), ali(22, 3), ali(23, 4)}, 5, 10, 3, {21}, {1001}, {}},
      {"a lone connection goes last, however old",
       {bob(30, 1), one(31, 2), one(32, 3), other(33, 4), other(34, 5), one(35, 6), other(36, 7)}, 5, 10, 4,
       {31, 32, 33}, {}, {"192.0.2.0/24", "198.51.100.0/24"}},
      {"a holder's judged connections go before its young one, however old",
       {oneYoung(40, 1), one(41, 2), one(42, 3)}, 2, 4, 9, {41}, {}, {"192.0.2.7"}},
      {"of two holders with as many, the one with a judged connection gives up first",
       {aliYoung(45, 1), bob(46, 2)}, 5, 10, 1, {46}, {1002}, {}},
      {"of two holders with as many, the one whose oldest is older",
       {one(50, 5), other(51, 2), one(52, 6), other(53, 3)}, 5, 10, 3, {51}, {}, {"192.0.2.0/24", "198.51.100.0/24"}},
      {"a node at its bound holds no holder of one", {ali(55, 1), bob(56, 2), one(57, 3), outside(58, 4)}, 5, 10, 4,
       {}, {}, {}},
      {"connections of unknown origin are holders of one, never held",
       {outside(60, 1), outside(61, 2), outside(62, 3), ali(63, 4)}, 1, 4, 2, {60, 61}, {1001}, {}},
      {"equal starts by pid", {one(71, 7), one(70, 7)}, 1, 4, 9, {70}, {}, {"192.0.2.7"}},
      {"a source past its share loses its oldest, another of its /24 keeps its own",
       {one(80, 1), near(81, 2), one(82, 3), one(83, 4), near(84, 5), bob(85, 6)}, 2, 4, 9, {80}, {},
       {"192.0.2.0/24", "192.0.2.7", "192.0.2.8"}},
      {"a /64 is one source", {prefix(90, 1), prefix(91, 2), prefix(92, 3), bob(93, 4)}, 2, 4, 9, {90}, {},
       {"2001:db8:0:1::/64"}},
      {"a /24 past its bound: its heaviest address gives up first, though another's is older",
       {near(95, 1), one(96, 2), one(97, 3), one(98, 4), near(99, 5)}, 5, 4, 9, {96}, {}, {"192.0.2.0/24"}},
      {"sixty /64s of one /48 give up their oldest fifty, and a visitor of another prefix keeps its login",
       join(many(60, 200, 10, true), {oneYoung(300, 5)}), 5, 10, 20, fifty, {}, {"2001:db8:1::/48"}},
      {"a /32 keeps more than one /48 of it can: a /48 at its bound holds it not",
       join(many(10, 400, 1, true), {from("2001:db8:2::/64")(420, 30), from("2001:db8:3::/64")(421, 31)}), 5, 10, 20,
       {}, {}, {"2001:db8:1::/48"}},
      {"twenty holders of twenty /24s and a young visitor: the oldest holder goes, the visitor stays",
       join(twenty, {oneYoung(500, 40)}), 5, 10, 20, {600}, {}, {"10.0.0.0/24"}},
      {"one held before that came back weighs one more: its newcomer goes before the visitor, young or not",
       join(twenty0, {one(500, 40)}), 5, 10, 20, {620}, {}, {"10.0.0.0/24"}, {.sources = {"10.0.0.0/24"}}},
      {"a reseller's accounts are one party: past its bound its oldest go, and each of its users is held",
       party, 5, 10, 20, {700, 701}, {2000, 2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008, 2009, 2010, 2011}, {}},
      {"a party held keeps holding the users it held before whose connections went; another's is let go",
       std::vector<waitingSession>(party.begin() + 2, party.end()), 5, 10, 20, {},
       {2000, 2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008, 2009, 2010, 2011}, {},
       {.callers = {2000, 2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008, 2009, 2010, 2011, 3000}},
       {{2000, "res"}, {2001, "res"}, {3000, "other"}}},
      {"a peer keeps its share, is never held, and lies in no prefix",
       {panel(110, 1), panel(111, 2), panel(112, 3), near(113, 4), near(114, 5)}, 2, 3, 9, {110}, {},
       {"192.0.2.8"}},
      {"one held before stays held while it keeps any, and is let go once it keeps none",
       {ali(120, 1), bob(121, 2)}, 5, 10, 9, {}, {1001}, {}, {.callers = {1001, 1003}, .sources = {"192.0.2.7"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const waitingVerdict v = waitingToDrop(c.sessions, c.perCaller, c.perPrefix, c.nodeWide, c.before, c.partyBefore);
    EXPECT_THAT(v.dropped, ElementsAreArray(c.dropped));
    EXPECT_THAT(v.held.callers, ElementsAreArray(c.heldCallers));
    EXPECT_THAT(v.held.sources, ElementsAreArray(c.heldSources));
  }
}

// A group that opens again what it lost weighs one more for each, while
// it keeps any: clients that reopen every dropped connection at once are
// always younger than a slow login, yet they go first. What a group opens
// while it owes connections counts as opened again, up to what it owes;
// what each group lost is counted, every level of it that may be held.
TEST(WaitingToDrop, AGroupThatReopensWhatItLostWeighsMore) {
  const auto from = [](std::string source, pid_t pid, uint64_t started, bool young = false, bool fresh = false) {
    waitingSession w{pid, started, std::nullopt, source, young};
    w.fresh = fresh;
    return w;
  };
  // Twenty holders of twenty /24s, one connection each, judged (pids 600
  // on), and a slow login older than all of them (pid 500).
  std::vector<waitingSession> twenty;
  for (int i = 0; i < 20; i++) twenty.push_back(from(base::Sprintf("10.0.%d.2", i), 600 + i, 10 + uint64_t(i)));
  const waitingSession slow = from("192.0.2.7", 500, 5);
  // The first holder's connection opened again, young, of one it lost.
  std::vector<waitingSession> back = twenty;
  back[0] = from("10.0.0.2", 620, 50, true, true);
  back.push_back(slow);
  std::vector<waitingSession> besides = twenty;
  besides.push_back(slow);
  struct Case {
    const char* name;
    std::vector<waitingSession> sessions;
    waitingHistory history;
    std::vector<pid_t> dropped;
    waitingHistory added;
  } cases[] = {
      {"with no history the slow login goes, the oldest judged", besides, {}, {500},
       {.owed = {{"192.0.2.0/24", 1}, {"192.0.2.7", 1}}}},
      {"one that reopened lately goes before it, though the slow login is older",
       besides, {.reopened = {{"10.0.7.0/24", 3}}}, {607}, {.owed = {{"10.0.7.0/24", 1}, {"10.0.7.2", 1}}}},
      {"a fresh connection of one that owes is reopened, and goes before it, young or not", back,
       {.owed = {{"10.0.0.0/24", 2}}}, {620},
       {.owed = {{"10.0.0.0/24", 1}, {"10.0.0.2", 1}}, .reopened = {{"10.0.0.0/24", 1}}}},
      {"a fresh connection of one that owes nothing is a newcomer: the slow login goes", back, {}, {500},
       {.owed = {{"192.0.2.0/24", 1}, {"192.0.2.7", 1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const waitingVerdict v = waitingToDrop(c.sessions, 5, 10, 20, {}, {}, c.history);
    EXPECT_THAT(v.dropped, ElementsAreArray(c.dropped));
    EXPECT_EQ(v.added.owed, c.added.owed);
    EXPECT_EQ(v.added.reopened, c.added.reopened);
  }
}

// The gate carries what each pass adds to the next: what a group opened
// again is taken off what it owes, and counts against it from then on.
TEST(WaitingGate, RemembersWhatGroupsLostAndOpenedAgain) {
  waitingGate gate;
  gate.remember({.owed = {{"192.0.2.0/24", 2}, {"192.0.2.7", 2}}});
  gate.remember({.owed = {{"198.51.100.0/24", 1}}, .reopened = {{"192.0.2.0/24", 1}}});
  gate.remember({.reopened = {{"192.0.2.0/24", 1}, {"192.0.2.7", 1}}});
  EXPECT_EQ(gate.history(), (waitingHistory{.owed = {{"192.0.2.7", 1}, {"198.51.100.0/24", 1}},
                                            .reopened = {{"192.0.2.0/24", 2}, {"192.0.2.7", 1}}}));
}

// A stranger's source lies in its /24, or its /48 and /32.
TEST(WaitingToDrop, SourcesLieInTheirWiderPrefixes) {
  using V = std::vector<std::string>;
  for (const auto& [source, wider] : std::vector<std::pair<std::string, V>>{
           {"192.0.2.7", {"192.0.2.0/24"}},
           {"2001:db8:0:1::/64", {"2001:db8::/48", "2001:db8::/32"}},
           {"2001:db8:abcd:1234::/64", {"2001:db8:abcd::/48", "2001:db8::/32"}},
           {"", {}},
           {"192.0.2.7/64", {}},
           {"2001:db8::1", {}},
       })
    EXPECT_THAT(widerPrefixes(source), ElementsAreArray(wider)) << source;
}

// The node keeps room for logins beside the sessions logged in, and some
// waiting connections however many there are.
TEST(WaitingBound, LeavesRoomBesideTheSessionsLoggedIn) {
  for (auto [loggedIn, bound] : {std::pair{0, 20}, {5, 20}, {6, 19}, {10, 15}, {20, 5}, {25, 5}, {40, 5}})
    EXPECT_EQ(waitingBound(loggedIn), bound) << loggedIn;
}

// Those held complete no more handshakes until the next pass than the
// daemon's instances leave beside the room kept for logins.
TEST(WaitingRoom, IsWhatTheDaemonLeavesBesideTheRoomForLogins) {
  for (auto [forks, room] : {std::pair{0, 10}, {15, 10}, {16, 9}, {20, 5}, {25, 0}, {30, 0}, {41, 0}})
    EXPECT_EQ(waitingRoom(forks), room) << forks;
}

// The table refuses new connections to port 21 of the local users held, by
// their socket's owner towards the node's own addresses only, and paces a
// stranger's source or prefix held by its final ACKs that answer the node's
// SYN-ACK, each source's own share first, the peers passed first; with no
// one held, it is only removed. Its entries alone can be replaced.
TEST(WaitingGate, RefusesLocalUsersAndPacesStrangersOnlyTheirCompletedHandshakesToPort21) {
  const std::string none = waitingGateRuleset({});
  EXPECT_EQ(none, "table inet kelvra_ftp_waiting {}\ndelete table inet kelvra_ftp_waiting\n");
  const waitingHolders held{.callers = {0, 1001},
                            .sources = {"192.0.2.0/24", "192.0.2.7", "2001:db8::/32", "2001:db8::/48",
                                        "2001:db8:0:1::/64"}};
  const std::string some = waitingGateRuleset(held, {"203.0.113.5", "2001:db8:ffff::/48"});
  EXPECT_TRUE(some.starts_with(none)) << some;
  for (const char* want : {
           "set callers { typeof meta skuid; flags timeout; timeout 40s; elements = { 0, 1001 }; }",
           "set peers4 { type ipv4_addr; flags interval; elements = { 203.0.113.5/32 }; }",
           "set peers6 { type ipv6_addr; flags interval; elements = { 2001:db8:ffff::/48 }; }",
           "set answered4 { typeof ip saddr . tcp sport . tcp sequence; size 131071; flags dynamic,timeout; timeout "
           "120s; }",
           "set sources4 { type ipv4_addr; flags timeout; timeout 40s; elements = { 192.0.2.7 }; }",
           "set prefixes4 { type ipv4_addr; flags timeout; timeout 40s; elements = { 192.0.2.0 }; }",
           "set sources6 { type ipv6_addr; flags timeout; timeout 40s; elements = { 2001:db8:0:1:: }; }",
           "set prefixes6_48 { type ipv6_addr; flags timeout; timeout 40s; elements = { 2001:db8:: }; }",
           "set prefixes6_32 { type ipv6_addr; flags timeout; timeout 40s; elements = { 2001:db8:: }; }",
           "set pace_prefixes6_48 { type ipv6_addr; size 65535; flags dynamic,timeout; timeout 40s; }",
           // The room the last pass saw free: all of it by default.
           "set room { typeof tcp sport . tcp ackseq; size 10; flags dynamic; }",
           "  chain admit {\n    tcp sport . tcp ackseq @room return\n    add @room { tcp sport . tcp ackseq } return\n"
           "    drop\n  }\n",
           // Peers first; then a final ACK that answers the node's SYN-ACK
           // takes its place in the room or is dropped, and is counted
           // against its source's pace and share and its prefixes' paces;
           // the SYN of a source over its pace, or over its share in a
           // prefix over its pace, is dropped, and spends nothing.
           "    tcp dport 21 ip saddr @peers4 accept\n"
           "    tcp dport 21 ip6 saddr @peers6 accept\n"
           "    tcp dport 21 tcp flags & (fin | syn | rst | ack) == ack ip saddr . tcp sport . tcp ackseq & 0xffff0000 "
           "@answered4 jump admit\n"
           "    tcp dport 21 tcp flags & (fin | syn | rst | ack) == ack ip6 saddr . tcp sport . tcp ackseq & 0xffff0000 "
           "@answered6 jump admit\n"
           "    tcp dport 21 tcp flags & (fin | syn | rst | ack) == ack ip saddr . tcp sport . tcp ackseq & 0xffff0000 "
           "@answered4 update @own4 { ip saddr limit rate over 2/second burst 4 packets } add @over_own4 { ip saddr }\n"
           "    tcp dport 21 tcp flags & (fin | syn | rst | ack) == ack ip saddr . tcp sport . tcp ackseq & 0xffff0000 "
           "@answered4 update @share4 { ip saddr limit rate over 12/minute burst 2 packets } add @over_share4 { ip "
           "saddr }\n",
           "tcp dport 21 tcp flags & (fin | syn | rst | ack) == ack ip6 saddr & ffff:ffff:ffff:: @prefixes6_48 ip6 saddr "
           ". tcp sport . tcp ackseq & 0xffff0000 @answered6 update @pace_prefixes6_48 { ip6 saddr & ffff:ffff:ffff:: "
           "limit rate over 4/second burst 8 packets } add @over_prefixes6_48 { ip6 saddr & ffff:ffff:ffff:: }\n",
           "update @pace_prefixes6_32 { ip6 saddr & ffff:ffff:: limit rate over 8/second burst 16 packets }",
           // What the shares let in past the prefix's pace counts once
           // more, and the prefix past that too is dropped whole.
           "tcp dport 21 tcp flags & (fin | syn | rst | ack) == ack ip6 saddr & ffff:ffff:ffff:: @prefixes6_48 ip6 saddr "
           "& ffff:ffff:ffff:: @over_prefixes6_48 ip6 saddr . tcp sport . tcp ackseq & 0xffff0000 @answered6 update "
           "@shares_prefixes6_48 { ip6 saddr & ffff:ffff:ffff:: limit rate over 4/second burst 8 packets } add "
           "@over_shares_prefixes6_48 { ip6 saddr & ffff:ffff:ffff:: }\n",
           "tcp dport 21 tcp flags & (syn | ack) == syn ip saddr & 255.255.255.0 @prefixes4 ip saddr & 255.255.255.0 "
           "@over_shares_prefixes4 drop\n",
           "tcp dport 21 tcp flags & (fin | syn | rst | ack) == ack ip saddr . tcp sport . tcp ackseq & 0xffff0000 "
           "@answered4 delete @answered4 { ip saddr . tcp sport . tcp ackseq & 0xffff0000 }\n",
           "tcp dport 21 tcp flags & (syn | ack) == syn ip saddr @sources4 ip saddr @over_own4 drop\n"
           "    tcp dport 21 tcp flags & (syn | ack) == syn ip saddr & 255.255.255.0 @prefixes4 ip saddr @over_own4 drop\n",
           "tcp dport 21 tcp flags & (syn | ack) == syn ip saddr & 255.255.255.0 @prefixes4 ip saddr & 255.255.255.0 "
           "@over_prefixes4 ip saddr @over_share4 drop\n",
           "set over_share6 { type ipv6_addr; size 65535; flags dynamic,timeout; timeout 5s; }",
           // The node's SYN-ACK to someone held is kept in the answered
           // set, or dropped when the set is full. A held stranger's SYN
           // goes on the share of the narrowest held its source lies in,
           // and is dropped past it.
           "set answered6 { typeof ip6 saddr . tcp sport . tcp sequence; size 131071; flags dynamic,timeout; timeout "
           "120s; }",
           "set answering_prefixes4 { type ipv4_addr; size 65535; flags dynamic,timeout; timeout 40s; }",
           "  chain answering {\n"
           "    ip saddr @sources4 update @answering_sources4 { ip saddr limit rate over 150/second burst 300 packets } "
           "drop\n"
           "    ip saddr @sources4 return\n"
           "    ip saddr & 255.255.255.0 @prefixes4 update @answering_prefixes4 { ip saddr & 255.255.255.0 limit rate "
           "over 150/second burst 300 packets } drop\n"
           "    ip saddr & 255.255.255.0 @prefixes4 return\n"
           "    ip6 saddr & ffff:ffff:ffff:ffff:: @sources6 update",
           "    ip6 saddr & ffff:ffff:: @prefixes6_32 return\n  }\n",
           "tcp dport 21 tcp flags & (syn | ack) == syn ip6 saddr & ffff:ffff:: @prefixes6_32 ip6 saddr & ffff:ffff:: "
           "@over_shares_prefixes6_32 drop\n"
           "    tcp dport 21 tcp flags & (syn | ack) == syn jump answering\n  }\n",
           "tcp sport 21 tcp flags & (fin | syn | rst | ack) == syn | ack ip6 daddr & ffff:ffff:ffff:: @prefixes6_48 "
           "update @answered6 { ip6 daddr . tcp dport . tcp sequence & 0xffff0000 } accept\n",
           "tcp sport 21 tcp flags & (fin | syn | rst | ack) == syn | ack ip6 daddr & ffff:ffff:ffff:ffff:: @sources6 "
           "drop\n",
           "tcp dport 21 tcp flags & (syn | ack) == syn fib daddr type local meta skuid @callers reject with tcp reset",
       })
    EXPECT_THAT(some, HasSubstr(want));
  // Nothing is charged at its SYN.
  EXPECT_THAT(some, Not(HasSubstr("== syn update")));
  const std::string sourcesOnly = waitingGateRuleset({.sources = {"192.0.2.7"}});
  EXPECT_THAT(sourcesOnly, HasSubstr("set callers { typeof meta skuid; flags timeout; timeout 40s; }"));
  EXPECT_THAT(sourcesOnly, Not(HasSubstr("elements = { }")));
  EXPECT_EQ(waitingGateEntries({.callers = {1001}, .sources = {"192.0.2.7", "2001:db8::/48"}}),
            "flush set inet kelvra_ftp_waiting callers\n"
            "add element inet kelvra_ftp_waiting callers { 1001 }\n"
            "flush set inet kelvra_ftp_waiting sources4\n"
            "add element inet kelvra_ftp_waiting sources4 { 192.0.2.7 }\n"
            "flush set inet kelvra_ftp_waiting prefixes4\n"
            "flush set inet kelvra_ftp_waiting sources6\n"
            "flush set inet kelvra_ftp_waiting prefixes6_48\n"
            "add element inet kelvra_ftp_waiting prefixes6_48 { 2001:db8:: }\n"
            "flush set inet kelvra_ftp_waiting prefixes6_32\n"
            "flush set inet kelvra_ftp_waiting room\n");
  // What is not free of the room is taken by placeholders no handshake
  // matches; none is free past MaxInstances.
  EXPECT_THAT(waitingGateEntries({.sources = {"192.0.2.7"}}, 7),
              HasSubstr("flush set inet kelvra_ftp_waiting room\n"
                        "add element inet kelvra_ftp_waiting room { 0 . 1, 0 . 2, 0 . 3 }\n"));
  EXPECT_THAT(waitingGateRuleset({.sources = {"192.0.2.7"}}, {}, -3),
              HasSubstr("set room { typeof tcp sport . tcp ackseq; size 10; flags dynamic; elements = { 0 . 1, 0 . 2, "
                        "0 . 3, 0 . 4, 0 . 5, 0 . 6, 0 . 7, 0 . 8, 0 . 9, 0 . 10 }; }"));
}

// The peers are the panel's addresses and the database peers', the
// unusable left out.
TEST(WaitingGate, PeersAreThePanelsAndTheDatabasePeers) {
  state::NodeState node;
  node.Agent.PanelIPs = {"203.0.113.5", " 2001:db8::/32 ", "not an address"};
  EXPECT_THAT(waitingPeers(node), ElementsAreArray({"203.0.113.5", "2001:db8::/32"}));
}

}  // namespace
}  // namespace kelvra::account
