// Lanes: one first-in first-out line of waiting work per account, served in
// turn. `Next` takes the front of the first account in the turn that may go
// on, and puts that account at the back of the turn when it has more waiting:
// an account's burst waits behind every other account's next item, never in
// front of it. Not thread-safe: the runner guards its lanes with its own lock.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvra::task {

template <class T>
class Lanes {
 public:
  size_t Size() const { return size_; }
  size_t Count(const std::string& account) const {
    auto it = lanes_.find(account);
    return it == lanes_.end() ? 0 : it->second.size();
  }
  void Push(const std::string& account, T item) {
    auto& lane = lanes_[account];
    if (lane.empty()) turn_.push_back(account);
    lane.push_back(std::move(item));
    size_++;
  }
  // The next item in turn among the accounts for which `may` holds.
  std::optional<T> Next(const std::function<bool(const std::string&)>& may) {
    for (auto it = turn_.begin(); it != turn_.end(); ++it) {
      if (!may(*it)) continue;
      std::string account = std::move(*it);
      turn_.erase(it);
      auto lane = lanes_.find(account);
      T item = std::move(lane->second.front());
      lane->second.pop_front();
      size_--;
      if (lane->second.empty())
        lanes_.erase(lane);
      else
        turn_.push_back(std::move(account));
      return item;
    }
    return std::nullopt;
  }
  // Everything still waiting, in no particular order; the lanes are empty after.
  std::vector<T> TakeAll() {
    std::vector<T> out;
    for (auto& [account, lane] : lanes_)
      for (auto& item : lane) out.push_back(std::move(item));
    lanes_.clear();
    turn_.clear();
    size_ = 0;
    return out;
  }

 private:
  std::map<std::string, std::deque<T>> lanes_;
  std::deque<std::string> turn_;  // accounts with something waiting, in the order they are served
  size_t size_ = 0;
};

}  // namespace kelvra::task
