// Kills a child process in the middle of its saves, at a moment that adapts
// to the machine: the child reports every completed save on a pipe, and the
// kill lands at a random point within twice the time its last save took,
// after at least two saves. A fixed delay would kill a slow build's child
// (a sanitizer build, a loaded machine) before it ever finished a save.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>

#include <gtest/gtest.h>

namespace kelvra::testing {

// Calls `saves` in a forked child, which must call `saved` after each
// completed save and never return; kills the child as above, then calls
// `check` with the round number, `rounds` times. A child that reports no
// save within two minutes, or that ends before the kill (a failed save),
// fails the test.
inline void KillDuringSaves(int rounds, const std::function<void(unsigned, const std::function<void()>&)>& saves,
                            const std::function<void(int)>& check) {
  using Clock = std::chrono::steady_clock;
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < rounds; round++) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      int out = fds[1];
      saves(static_cast<unsigned>(round), [out] {
        char c = 1;
        (void)!::write(out, &c, 1);
      });
      ::_exit(0);
    }
    ::close(fds[1]);
    // Waits for one report; false when none came in time or the child ended.
    auto report = [&] {
      pollfd p{fds[0], POLLIN, 0};
      char c;
      return ::poll(&p, 1, 120000) == 1 && ::read(fds[0], &c, 1) == 1;
    };
    bool first = report();
    auto t0 = Clock::now();
    bool second = first && report();
    auto period = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    if (second) {
      std::uniform_int_distribution<long> delay_us(0, 2 * period + 100);
      ::usleep(static_cast<useconds_t>(delay_us(rng)));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(fds[0]);
    ASSERT_TRUE(second) << "round " << round << ": the child reported no completed save";
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the child stopped by itself, status " << status;
    check(round);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace kelvra::testing
