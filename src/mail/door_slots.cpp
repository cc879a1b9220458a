/*
 * Decides whether a new connection gets a slot, from tallies kept per uid and per party. admit
 * changes nothing: the caller removes the evicted pid and adds the newcomer itself. Both tallies
 * mirror byPID_, so they must change along with it.
 */
#include "mail/door_slots.hpp"

namespace kelvra::mail {

namespace {

int countOf(const auto& counts, const auto& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

doorAdmission doorSlots::admit(uid_t uid, const std::string& party) const {
  if (countOf(byUID_, uid) >= perUID_) return {doorAdmission::UIDFull, 0};
  if (held() < total_) return {doorAdmission::Serve, 0};
  // A connection of the party holding most: its oldest still arriving,
  // else its oldest whose message has arrived.
  const slot* victim = nullptr;
  pid_t victimPID = 0;
  int victimHolds = 0;
  for (const auto& [pid, s] : byPID_) {
    const int holds = countOf(byParty_, s.party);
    // The larger party wins; within equal holdings, one still arriving goes before one arrived,
    // then the lower order.
    const bool before = !victim || holds > victimHolds ||
                        (holds == victimHolds && (s.arrived != victim->arrived ? !s.arrived : s.order < victim->order));
    if (before) {
      victim = &s;
      victimPID = pid;
      victimHolds = holds;
    }
  }
  // The +1 is the newcomer: 4 against 2 evicts (4 > 3) and leaves 3 each, while 3 against 2 is
  // Busy.
  if (victim && victimHolds > countOf(byParty_, party) + 1) return {doorAdmission::Serve, victimPID};
  return {doorAdmission::Busy, 0};
}

void doorSlots::add(pid_t pid, uid_t uid, const std::string& party) {
  // A pid still listed is dropped first, or its old counts would stay behind.
  remove(pid);
  byPID_[pid] = slot{uid, party, next_++};
  byUID_[uid]++;
  byParty_[party]++;
}

void doorSlots::arrived(pid_t pid) {
  if (auto it = byPID_.find(pid); it != byPID_.end()) it->second.arrived = true;
}

void doorSlots::named(pid_t pid, const std::string& party) {
  auto it = byPID_.find(pid);
  if (it == byPID_.end()) return;
  // The old party is uncounted before its name is overwritten; renaming to the same party ends at
  // the same count.
  if (--byParty_[it->second.party] == 0) byParty_.erase(it->second.party);
  it->second.party = party;
  it->second.arrived = true;
  byParty_[party]++;
}

void doorSlots::remove(pid_t pid) {
  auto it = byPID_.find(pid);
  if (it == byPID_.end()) return;
  if (--byUID_[it->second.uid] == 0) byUID_.erase(it->second.uid);
  if (--byParty_[it->second.party] == 0) byParty_.erase(it->second.party);
  byPID_.erase(it);
}

int doorSlots::heldBy(const std::string& party) const { return countOf(byParty_, party); }

std::string doorSlots::partyOf(pid_t pid) const {
  auto it = byPID_.find(pid);
  return it == byPID_.end() ? "" : it->second.party;
}

uid_t doorSlots::uidOf(pid_t pid) const {
  auto it = byPID_.find(pid);
  // No uid held: the highest uid_t value stands for none.
  return it == byPID_.end() ? uid_t(-1) : it->second.uid;
}

}  // namespace kelvra::mail
