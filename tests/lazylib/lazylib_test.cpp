#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "probe.hpp"
#include "testsupport/child.hpp"

namespace kelvra::lazylib {
namespace {

bool zlibMapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream all;
  all << maps.rdbuf();
  return all.str().find("/libz.so") != std::string::npos;
}

// A process makes its first call once, so the test runs in a fresh run of
// this executable each time: every thread makes its first zlib call at the
// same moment, and all of them must reach the real functions with their
// arguments intact.
TEST(LazyLib, OpensOnTheFirstCallFromManyThreadsAtOnce) {
  if (!testing::InFreshProcess()) return;
  ASSERT_FALSE(zlibMapped()) << "zlib was loaded at start";

  const std::string text(100000, 'k');
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  constexpr int kThreads = 8;
  std::vector<std::string> got(kThreads);
  std::vector<unsigned long> sums(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      ready++;
      while (!go) {
      }
      std::string mine = text + std::to_string(t);
      sums[t] = Checksum(mine);
      got[t] = RoundTrip(mine);
    });
  }
  while (ready < kThreads) {
  }
  go = true;
  for (auto& th : threads) th.join();

  for (int t = 0; t < kThreads; t++) {
    std::string mine = text + std::to_string(t);
    EXPECT_EQ(got[t], mine) << "thread " << t;
    EXPECT_NE(sums[t], 0u);
  }
  // The checksum is zlib's: the same text gives the same sum on a warm call.
  EXPECT_EQ(Checksum("123456789"), 0xcbf43926u);
  EXPECT_TRUE(zlibMapped());
}

}  // namespace
}  // namespace kelvra::lazylib
