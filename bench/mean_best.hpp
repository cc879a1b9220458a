// Times a piece of work ten times and prints its mean and best, for the
// benchmarks that measure one in-process call.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

namespace kelvra::bench {

inline void MeanAndBest(const char* what, const std::function<void()>& fn) {
  double total = 0, best = 1e18;
  for (int i = 0; i < 10; i++) {
    auto start = std::chrono::steady_clock::now();
    fn();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    total += took.count();
    best = std::min(best, took.count());
  }
  std::printf("%-36s mean %8.2f ms  best %8.2f ms\n", what, total / 10, best);
}

}  // namespace kelvra::bench
