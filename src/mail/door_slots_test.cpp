// The mail door's slots: who is served, who waits, and whose slot a full
// door gives to a party holding less. The door itself runs in the daemon
// test bed (tests/isolation/mail_bedtest.cpp).
#include "mail/door_slots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mail/send_door.hpp"

namespace kelvra::mail {
namespace {

struct held {
  pid_t pid;
  uid_t uid;
  std::string party;
  bool arrived = false;
};

// A door of 2 per uid and 6 in all, holding `holding` (oldest first), and a
// newcomer.
TEST(DoorSlots, SharesAndEviction) {
  struct Case {
    std::string what;
    std::vector<held> holding;
    uid_t uid;
    std::string party;
    doorAdmission::Verdict verdict;
    pid_t evict;
  };
  const std::vector<held> resellerFull = {{1, 11, "rea"}, {2, 11, "rea"}, {3, 12, "rea"},
                                          {4, 12, "rea"}, {5, 13, "rea"}, {6, 13, "rea"}};
  auto arrived = [](std::vector<held> h, std::vector<pid_t> pids) {
    for (held& s : h)
      if (std::find(pids.begin(), pids.end(), s.pid) != pids.end()) s.arrived = true;
    return h;
  };
  const std::vector<Case> cases = {
      {"room at the door", {{1, 11, "ali"}, {2, 11, "ali"}}, 20, "bob", doorAdmission::Serve, 0},
      {"her uid holds its two", {{1, 11, "ali"}, {2, 11, "ali"}}, 11, "ali", doorAdmission::UIDFull, 0},
      {"her uid holds its two, the door full", resellerFull, 11, "rea", doorAdmission::UIDFull, 0},
      {"a reseller holds all: bob takes her oldest", resellerFull, 20, "bob", doorAdmission::Serve, 1},
      {"her oldest has arrived: the next oldest goes", arrived(resellerFull, {1, 2}), 20, "bob", doorAdmission::Serve,
       3},
      {"all of hers have arrived: bob takes her oldest", arrived(resellerFull, {1, 2, 3, 4, 5, 6}), 20, "bob",
       doorAdmission::Serve, 1},
      {"an arrived one of the party holding most, before one arriving of another",
       arrived({{1, 11, "rea"}, {2, 11, "rea"}, {3, 12, "rea"}, {4, 20, "bob"}, {5, 30, "carol"}, {6, 30, "carol"}},
               {1, 2, 3}),
       40, "dan", doorAdmission::Serve, 1},
      {"a party holding two arrived loses none to one holding one",
       arrived({{1, 11, "ali"}, {2, 11, "ali"}, {3, 20, "bob"}, {4, 30, "carol"}, {5, 31, "carol"}, {6, 40, "dan"}},
               {1, 2, 4, 5}),
       21, "bob", doorAdmission::Busy, 0},
      {"another account of hers takes nothing from her party", resellerFull, 14, "rea", doorAdmission::Busy, 0},
      {"a party holding two loses none to one holding one",
       {{1, 11, "ali"}, {2, 11, "ali"}, {3, 20, "bob"}, {4, 30, "carol"}, {5, 31, "carol"}, {6, 40, "dan"}},
       21, "bob", doorAdmission::Busy, 0},
      {"a party holding most gives to one holding nothing",
       {{1, 11, "ali"}, {2, 20, "bob"}, {3, 30, "carol"}, {4, 31, "carol"}, {5, 32, "carol"}, {6, 40, "dan"}},
       50, "erin", doorAdmission::Serve, 3},
      {"equal parties: the oldest of them goes",
       {{1, 11, "ali"}, {2, 11, "ali"}, {3, 20, "bob"}, {4, 20, "bob"}, {5, 30, "carol"}, {6, 30, "carol"}},
       50, "erin", doorAdmission::Serve, 1},
      {"six parties of one each: the seventh waits",
       {{1, 11, "ali"}, {2, 20, "bob"}, {3, 30, "carol"}, {4, 40, "dan"}, {5, 50, "erin"}, {6, 60, "finn"}},
       70, "gus", doorAdmission::Busy, 0},
      {"one more of a party holding one, from four of another",
       {{1, 11, "rea"}, {2, 11, "rea"}, {3, 12, "rea"}, {4, 12, "rea"}, {5, 20, "bob"}, {6, 30, "carol"}},
       21, "bob", doorAdmission::Serve, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    doorSlots slots(2, 6);
    for (const held& h : c.holding) {
      slots.add(h.pid, h.uid, h.party);
      if (h.arrived) slots.arrived(h.pid);
    }
    const doorAdmission a = slots.admit(c.uid, c.party);
    EXPECT_EQ(a.verdict, c.verdict);
    EXPECT_EQ(a.evict, c.evict);
  }
}

// With the door's own figures: sixteen accounts of one reseller holding
// four each fill it; bob's four connections are each served in turn, her
// accounts' new ones are refused while they hold more, and what ends gives
// its slot back.
TEST(DoorSlots, ASellersSixteenAccountsKeepNoneFromBob) {
  doorSlots slots(kSendDoorPerUID, kSendDoorConnections);
  pid_t next = 100;
  for (uid_t uid = 2000; uid < 2016; uid++)
    for (int i = 0; i < kSendDoorPerUID; i++) slots.add(next++, uid, "rea");
  ASSERT_EQ(slots.held(), kSendDoorConnections);
  EXPECT_EQ(slots.admit(2000, "rea").verdict, doorAdmission::UIDFull);
  std::vector<pid_t> evicted;
  for (int i = 0; i < kSendDoorPerUID; i++) {
    const doorAdmission a = slots.admit(3000, "bob");
    ASSERT_EQ(a.verdict, doorAdmission::Serve) << i;
    ASSERT_NE(a.evict, 0) << i;
    EXPECT_EQ(slots.partyOf(a.evict), "rea");
    evicted.push_back(a.evict);
    slots.remove(a.evict);
    slots.add(next++, 3000, "bob");
    // The account that lost a slot may not take it back.
    EXPECT_EQ(slots.admit(2000, "rea").verdict, doorAdmission::Busy);
  }
  // Oldest first: her first account's.
  EXPECT_EQ(evicted, (std::vector<pid_t>{100, 101, 102, 103}));
  EXPECT_EQ(slots.admit(3000, "bob").verdict, doorAdmission::UIDFull);
  EXPECT_EQ(slots.admit(2000, "rea").verdict, doorAdmission::Busy);
  EXPECT_EQ(slots.heldBy("rea"), kSendDoorConnections - kSendDoorPerUID);
  // alice comes too and takes one of hers, not one of bob's.
  const doorAdmission alice = slots.admit(3100, "alice");
  ASSERT_EQ(alice.verdict, doorAdmission::Serve);
  EXPECT_EQ(slots.partyOf(alice.evict), "rea");
  // One of bob's ends: its slot is free for anyone.
  slots.remove(alice.evict);
  slots.add(next++, 3100, "alice");
  slots.remove(next - 2);
  EXPECT_EQ(slots.admit(2000, "rea").verdict, doorAdmission::Serve);
  EXPECT_EQ(slots.admit(2000, "rea").evict, 0);
}

// The submission service's table: Postfix's one uid asks for every party,
// each question counting for Postfix until its request names the login's
// party. Her 70 sessions asking at once fill it: bob's next question is
// still served, in the slot of her oldest, as is each of bob's until he
// would hold as many as she; a question not yet read gives its slot only
// to one that holds fewer still.
TEST(DoorSlots, AFullPolicyTableTakesTheSlotOfThePartyAskingMost) {
  const uid_t postfix = 107;
  doorSlots table(kSendDoorConnections + 1, kSendDoorConnections);
  pid_t next = 100;
  for (int i = 0; i < kSendDoorConnections; i++) {
    ASSERT_EQ(table.admit(postfix, "uid 107").verdict, doorAdmission::Serve) << i;
    table.add(next, postfix, "uid 107");
    table.named(next++, "ali");
  }
  EXPECT_EQ(table.heldBy("ali"), kSendDoorConnections);
  const doorAdmission bob = table.admit(postfix, "uid 107");
  ASSERT_EQ(bob.verdict, doorAdmission::Serve);
  EXPECT_EQ(bob.evict, 100) << "her oldest";
  table.remove(bob.evict);
  table.add(next, postfix, "uid 107");
  table.named(next++, "bob");
  EXPECT_EQ(table.heldBy("bob"), 1);
  EXPECT_EQ(table.heldBy("ali"), kSendDoorConnections - 1);
  // A question still unread, of whoever asks, counts for Postfix's uid.
  const doorAdmission unread = table.admit(postfix, "uid 107");
  ASSERT_EQ(unread.verdict, doorAdmission::Serve);
  EXPECT_EQ(table.partyOf(unread.evict), "ali");
  table.named(999, "bob");  // one that is gone already changes nothing
  EXPECT_EQ(table.heldBy("bob"), 1);
}

}  // namespace
}  // namespace kelvra::mail
