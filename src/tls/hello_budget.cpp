#include "tls/hello_budget.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace kelvra::tls {
namespace {

// Each level's budget a second and its burst: a wide prefix, a narrow one,
// a source.
constexpr double kRate[3] = {256, 64, 16};

}  // namespace

void HelloBudget::refill(Spent& s, double rate, double burst, int64_t now_ns) {
  if (!s.used) {
    s.used = true;
    s.tokens = burst;
  } else if (now_ns > s.at) {
    const double dt = double(now_ns - s.at) / 1e9;
    s.tokens = std::min(burst, s.tokens + dt * rate);
    s.recent *= std::exp2(-dt);
  }
  s.at = std::max(s.at, now_ns);
}

void HelloBudget::Judge(double busy, int64_t oldest_wait_ns, double taken_per_second) {
  if (busy >= kFull || oldest_wait_ns >= kBehind) {
    // Full: strangers get half of what was taken, then half of that.
    all_rate_ = std::max(kLeast, tight_ ? all_rate_ / 2 : std::min(kMost, taken_per_second) / 2);
    tight_ = true;
  } else if (tight_ && busy <= kEased && oldest_wait_ns <= kCaughtUp) {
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
  for (size_t i = 0; i < 3; i++) {
    auto& level = levels_[i];
    auto it = level.find(prefixes[i]);
    if (it == level.end()) {
      if (level.size() >= kRemembered) return false;
      it = level.emplace(prefixes[i], Spent{}).first;
    }
    chain[i + 1] = &it->second;
  }
  std::array<double, 4> burst{std::max(kLeast, all_rate_ / 4), kRate[0], kRate[1], kRate[2]};
  std::array<double, 4> rate{all_rate_, kRate[0], kRate[1], kRate[2]};
  for (size_t i = 0; i < chain.size(); i++) {
    refill(*chain[i], rate[i], burst[i], now_ns);
    chain[i]->recent += 1;  // offered, taken or not: a refused flood stays heavy
  }
  for (size_t i = 0; i < chain.size(); i++) {
    // A caller whose next narrower prefix is quiet may go a burst further.
    const bool quiet = i + 1 < chain.size() && chain[i + 1]->recent < kHeavy;
    if (chain[i]->tokens < (quiet ? 1 - burst[i] : 1)) return false;
  }
  for (Spent* s : chain) s->tokens -= 1;
  return true;
}

void HelloBudget::Prune(int64_t now_ns) {
  for (size_t i = 0; i < levels_.size(); i++)
    for (auto it = levels_[i].begin(); it != levels_[i].end();) {
      refill(it->second, kRate[i], kRate[i], now_ns);
      it = it->second.tokens >= kRate[i] && it->second.recent < 0.5 ? levels_[i].erase(it) : std::next(it);
    }
}

size_t HelloBudget::Size() const { return levels_[0].size() + levels_[1].size() + levels_[2].size(); }

}  // namespace kelvra::tls
