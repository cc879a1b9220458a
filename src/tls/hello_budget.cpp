#include "tls/hello_budget.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace kelvra::tls {
namespace {

// Each level's most a second: a family, a wide prefix, a narrow one, a
// source.
constexpr double kRate[4] = {HUGE_VAL, 256, 64, 16};
// A party has sent hellos of late while its decaying count of them is at
// least this (one hello, about a second and a half ago).
constexpr double kActive = 0.2;

// The family of a wide prefix (SourcePrefixes): IPv6's are written with
// colons; IPv4's, and the server's own keys (a local user's), without.
size_t familyOf(const std::string& wide) { return wide.find(':') != std::string::npos ? 1 : 0; }

}  // namespace

void HelloBudget::decay(Spent& s, int64_t now_ns) {
  if (now_ns > s.at) {
    const double f = std::exp(-double(now_ns - s.at) / 1e9);
    s.taken *= f;
    s.fresh *= f;
    s.offered *= f;
  }
  s.at = std::max(s.at, now_ns);
}

void HelloBudget::Judge(double busy, double taken_per_second, double waited) {
  if (busy >= kFull) {
    // Spent: strangers get half of what was taken, then half of that.
    all_rate_ = std::max(kLeast, tight_ ? all_rate_ / 2 : std::min(kMost, taken_per_second) / 2);
    tight_ = true;
  } else if (waited >= kQueued || crowded_) {
    // Callers wait, or a party crowds the others: the shares bind. A wait
    // also brings the whole down to what the server took meanwhile: on a
    // machine busy with other work the cores it may run on are not the
    // ones it gets, and a share above what it can take holds nothing back.
    // Never below a wide prefix's most, though: what a loaded server takes
    // in a tenth of a second says little, and only spent cores shrink the
    // shares below the levels' own.
    if (waited >= kQueued) all_rate_ = std::min(all_rate_, std::max(kRate[1], taken_per_second));
    tight_ = true;
  } else if (tight_ && busy <= kEased && waited < kQueued / 2) {
    all_rate_ = std::min(kMost, all_rate_ * 1.25);
    // It ends only once no party asks more than its level's most: a flood
    // that goes on is held to its share, not let in whole again at each
    // look that finds the cores it no longer spends eased.
    if (all_rate_ >= kMost && !heavy_) {
      tight_ = false;
      all_rate_ = kMost;
      all_ = {};
      families_ = {};
    }
  }
}

bool HelloBudget::Take(const std::array<std::string, 3>& prefixes, int64_t now_ns) {
  std::array<Spent*, 5> chain{&all_, &families_[familyOf(prefixes[0])]};
  // A newcomer: a source not remembered, that sent nothing for some seconds
  // at least (Prune forgets it then).
  bool newcomer = false;
  for (size_t i = 0; i < 3; i++) {
    auto& level = levels_[i];
    auto it = level.find(prefixes[i]);
    if (it == level.end()) {
      if (level.size() >= kRemembered) return !tight_;
      it = level.emplace(prefixes[i], Spent{.at = now_ns, .whole = i == 0 ? "" : prefixes[i - 1]}).first;
      newcomer = i == 2;
    }
    chain[i + 2] = &it->second;
  }
  for (size_t i = 0; i < chain.size(); i++) {
    decay(*chain[i], now_ns);
    // A part not counted among its whole's parties (new, or quiet at the
    // last count) is counted now.
    if (i > 0 && !chain[i]->counted) chain[i - 1]->active++, chain[i]->counted = true;
  }
  const Spent& source = *chain[4];
  for (Spent* s : chain) s->offered += 1;
  // Untight, a hello is only counted as sent: what parties take is counted
  // from the budget's start.
  if (!tight_) return true;
  if (all_.taken >= 2 * all_rate_) return false;
  // Each level's share: its whole's, in equal parts; the source's held
  // against all it took, a prefix's against what newcomers, or the others,
  // took of it.
  double share = all_rate_;
  for (size_t i = 1; i < chain.size(); i++) {
    share = std::min(kRate[i - 1], share / double(std::max<size_t>(1, chain[i - 1]->active)));
    const Spent& s = *chain[i];
    const double spent = &s == &source ? s.taken : newcomer ? s.fresh : s.taken - s.fresh;
    if (spent >= share) return false;
  }
  for (Spent* s : chain) s->taken += 1, s->fresh += newcomer;
  return true;
}

void HelloBudget::Prune(int64_t now_ns) {
  decay(all_, now_ns);
  all_.active = 0;
  for (Spent& family : families_) decay(family, now_ns), family.active = 0, family.counted = false;
  for (auto& level : levels_)
    for (auto& [key, s] : level) decay(s, now_ns), s.active = 0, s.counted = false;
  for (size_t i = 0; i < levels_.size(); i++)
    for (auto it = levels_[i].begin(); it != levels_[i].end();) {
      Spent& s = it->second;
      if (s.offered < kActive / 16 && s.taken < kActive / 16) {
        it = levels_[i].erase(it);
        continue;
      }
      if (s.offered >= kActive) {
        s.counted = true;
        if (i == 0) {
          families_[familyOf(it->first)].active++;
        } else if (auto whole = levels_[i - 1].find(s.whole); whole != levels_[i - 1].end()) {
          whole->second.active++;
        }
      }
      ++it;
    }
  for (Spent& family : families_)
    if (family.offered >= kActive) family.counted = true, all_.active++;
  // A crowd: a part that sent more than its level's most of late, and more
  // than an equal part of what its whole sent. A party alone is no crowd,
  // but still heavy.
  crowded_ = heavy_ = false;
  for (size_t i = 0; i < levels_.size() && !crowded_; i++)
    for (const auto& [key, s] : levels_[i]) {
      if (s.offered <= kRate[i + 1]) continue;
      heavy_ = true;
      const Spent* whole = &families_[familyOf(key)];
      if (i > 0) {
        auto w = levels_[i - 1].find(s.whole);
        if (w == levels_[i - 1].end()) continue;
        whole = &w->second;
      }
      if (whole->active >= 2 && s.offered > whole->offered / double(whole->active)) {
        crowded_ = true;
        break;
      }
    }
}

size_t HelloBudget::Size() const { return levels_[0].size() + levels_[1].size() + levels_[2].size(); }

}  // namespace kelvra::tls
