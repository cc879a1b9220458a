#include "tls/hello_budget.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace kelvra::tls {
namespace {

// Each level's most a second: a wide prefix, a narrow one, a source.
constexpr double kRate[3] = {256, 64, 16};
// A party has sent hellos of late while its decaying count of them is at
// least this (one hello, about a second and a half ago).
constexpr double kActive = 0.2;

}  // namespace

void HelloBudget::decay(Spent& s, int64_t now_ns) {
  if (now_ns > s.at) {
    const double f = std::exp(-double(now_ns - s.at) / 1e9);
    s.taken *= f;
    s.offered *= f;
  }
  s.at = std::max(s.at, now_ns);
}

void HelloBudget::Judge(double busy, double taken_per_second) {
  if (busy >= kFull) {
    // Spent: strangers get half of what was taken, then half of that.
    all_rate_ = std::max(kLeast, tight_ ? all_rate_ / 2 : std::min(kMost, taken_per_second) / 2);
    tight_ = true;
  } else if (tight_ && busy <= kEased) {
    all_rate_ *= 1.25;
    if (all_rate_ >= kMost) {
      tight_ = false;
      all_rate_ = kMost;
      all_ = {};
    }
  }
}

bool HelloBudget::Take(const std::array<std::string, 3>& prefixes, int64_t now_ns) {
  std::array<Spent*, 4> chain{&all_};
  decay(all_, now_ns);
  for (size_t i = 0; i < 3; i++) {
    auto& level = levels_[i];
    auto it = level.find(prefixes[i]);
    if (it == level.end()) {
      if (level.size() >= kRemembered) return false;
      it = level.emplace(prefixes[i], Spent{.at = now_ns, .whole = i == 0 ? "" : prefixes[i - 1]}).first;
    }
    chain[i + 1] = &it->second;
    decay(it->second, now_ns);
    // A part not counted among its prefix's parties (new, or quiet at the
    // last count) is counted now.
    if (!it->second.counted) chain[i]->active++, it->second.counted = true;
  }
  for (Spent* s : chain) s->offered += 1;
  // The source's share: its prefixes' equal parts, level by level.
  double share = all_rate_;
  for (size_t i = 1; i < chain.size(); i++)
    share = std::min(kRate[i - 1], share / double(std::max<size_t>(1, chain[i - 1]->active)));
  if (all_.taken >= all_rate_ || chain[3]->taken >= share) return false;
  for (Spent* s : chain) s->taken += 1;
  return true;
}

void HelloBudget::Prune(int64_t now_ns) {
  decay(all_, now_ns);
  all_.active = 0;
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
          all_.active++;
        } else if (auto whole = levels_[i - 1].find(s.whole); whole != levels_[i - 1].end()) {
          whole->second.active++;
        }
      }
      ++it;
    }
}

size_t HelloBudget::Size() const { return levels_[0].size() + levels_[1].size() + levels_[2].size(); }

}  // namespace kelvra::tls
