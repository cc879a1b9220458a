#include "sys/runas.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kelvra::sys {
namespace {

// A stop from another thread ends the program with what it started, and a
// stop that came before the start ends the run as soon as it starts.
TEST(RunStop, EndsTheWholeGroupEarlyOrLate) {
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "stopped before the start" : "stopped while it runs");
    RunStop stop;
    if (early) stop.Stop();
    Command cmd{.program = "/bin/sh",
                     .args = {"-c", "sleep 30 & sleep 30; echo not stopped"},
                     .out = Stream::Capture,
                     .new_group = true,
                     .pipe_grace = base::Duration(5 * base::Duration::Second)};
    std::thread stopper;
    if (!early) stopper = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop.Stop();
    });
    const auto begin = std::chrono::steady_clock::now();
    Completed done = runUncaged("", cmd, &stop);
    if (stopper.joinable()) stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5)) << "the background sleep went too";
    EXPECT_TRUE(done.err);
    EXPECT_EQ(done.out, "");
  }
}

// Without a runner in the slot the program starts directly.
TEST(RunAsAccountUser, WithoutTheSlotStartsDirectly) {
  const AccountRunner saved = accountRunner();
  accountRunner() = {};
  Completed done = runAsAccountUser("nobodyhere", Command{.program = "/bin/echo", .args = {"hi"},
                                                                     .out = Stream::Capture});
  accountRunner() = saved;
  EXPECT_FALSE(done.err);
  EXPECT_EQ(done.out, "hi\n");
}

}  // namespace
}  // namespace kelvra::sys
