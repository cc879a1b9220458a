// The mail door's slots: which connections it serves at once, and who gives
// one up when the door is full.
//
// A connection belongs to the uid of its peer and to that uid's party: a
// reseller and the accounts she owns are one party, every other account is
// a party of its own (state::ShareParty). One uid holds at most `perUID`
// connections and the door at most `total`. A full door still takes a
// connection of a party that holds fewer than the party holding most, by
// more than one: that party's oldest connection still arriving gives up
// its slot, else its oldest whose message has arrived (Postfix's step runs
// as the account, so she may stop it: her slot is hers to lose, never the
// door's to keep). So sixteen accounts of one reseller holding every slot,
// arrived or not, keep none from bob, and a party never loses a slot to
// one that would then hold more than it.
//
// Not thread-safe: the door's one loop owns it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace kelvra::mail {

struct doorAdmission {
  enum Verdict { Serve, UIDFull, Busy };
  Verdict verdict = Busy;
  pid_t evict = 0;  // with Serve: the connection that gives up its slot, or 0
};

class doorSlots {
 public:
  doorSlots(int perUID, int total) : perUID_(perUID), total_(total) {}

  // What becomes of a new connection of `uid` in `party`.
  doorAdmission admit(uid_t uid, const std::string& party) const;
  void add(pid_t pid, uid_t uid, const std::string& party);
  // The connection's message has arrived: it is evicted after those still
  // arriving.
  void arrived(pid_t pid);
  // The connection's request has named the party it is for, which it counts
  // for from now on; as one whose message has arrived.
  void named(pid_t pid, const std::string& party);
  // The connection ended or was evicted; an unknown pid is ignored.
  void remove(pid_t pid);

  int held() const { return int(byPID_.size()); }
  int heldBy(const std::string& party) const;
  // The party and uid of a connection held ("" for none).
  std::string partyOf(pid_t pid) const;
  uid_t uidOf(pid_t pid) const;

 private:
  struct slot {
    uid_t uid;
    std::string party;
    uint64_t order;  // lower: older
    bool arrived = false;
  };
  int perUID_, total_;
  uint64_t next_ = 0;
  std::map<pid_t, slot> byPID_;
  std::map<uid_t, int> byUID_;
  std::map<std::string, int> byParty_;
};

}  // namespace kelvra::mail
