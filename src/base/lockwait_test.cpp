#include "base/lockwait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testsupport/testsupport.hpp"

namespace kelvra::base {
namespace {

using std::chrono::milliseconds;

// A held lock is waited for as long as asked and no longer, and taken as
// soon as its holder lets go within that time.
TEST(AcquireWithin, WaitsAsLongAsAskedForAHeldLock) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/.lock";
  auto first = AcquireWithin(path, milliseconds(0));
  ASSERT_TRUE(first && *first) << "a free lock is taken at once";

  const auto start = std::chrono::steady_clock::now();
  auto busy = AcquireWithin(path, milliseconds(300));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);
  EXPECT_GE(waited, milliseconds(300));
  EXPECT_LT(waited, milliseconds(3000));
  EXPECT_FALSE(*AcquireWithin(path, milliseconds(0))) << "a zero wait tries once";

  std::thread letGo([&] {
    std::this_thread::sleep_for(milliseconds(200));
    first->reset();
  });
  auto taken = AcquireWithin(path, milliseconds(10000));
  letGo.join();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken) << "taken once its holder let go";

  EXPECT_FALSE(AcquireWithin(dir.path() + "/missing/.lock", milliseconds(0))) << "an unopenable lock is an error";
}

}  // namespace
}  // namespace kelvra::base
