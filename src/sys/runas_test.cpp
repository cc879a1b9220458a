#include "sys/runas.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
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

// A launcher that behaves as su and runuser do: when its child stops, it
// stops itself, and once continued it continues the child.
constexpr const char* kSuLike =
    "use POSIX ':sys_wait_h'; my $pid = fork(); if ($pid == 0) { exec @ARGV or exit 127 } "
    "while (1) { waitpid($pid, WUNTRACED); if (WIFSTOPPED(${^CHILD_ERROR_NATIVE})) { kill 'STOP', $$; "
    "kill 'CONT', $pid; next } exit($? >> 8) }";

Command suLike(std::string script) {
  return Command{.program = "perl", .args = {"-e", kSuLike, "sh", "-c", std::move(script)}, .out = Stream::Capture,
                 .err = Stream::Capture};
}

Completed runDirect(Command cmd) {
  const AccountRunner saved = accountRunner();
  accountRunner() = {};
  Completed done = runAsAccountUser("nobodyhere", cmd);
  accountRunner() = saved;
  return done;
}

bool goneSoon(pid_t pid) {
  for (int i = 0; i < 200; i++) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Her program stopping itself stops the launcher above it; the node's side
// continues it and goes on, and a program that keeps itself stopped is
// ended with its whole group by the idle bound, saying so.
TEST(RunAsAccountUser, AStoppedProgramNeverHoldsTheNodesSide) {
  const auto begin = std::chrono::steady_clock::now();
  Command once = suLike("kill -STOP $$; echo went on");
  once.deadline = begin + std::chrono::seconds(20);  // a fault shows as a time-out, not a hang
  Completed done = runDirect(once);
  EXPECT_FALSE(done.timed_out) << "the stopped launcher held the run";
  EXPECT_FALSE(done.err) << done.err.Message();
  EXPECT_EQ(done.out, "went on\n");

  Command always = suLike("echo $$; while :; do kill -STOP $$; done");
  always.idle = base::Duration(base::Duration::Second);
  always.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const auto started = std::chrono::steady_clock::now();
  done = runDirect(always);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_TRUE(done.idled);
  EXPECT_FALSE(done.timed_out);
  EXPECT_EQ(boundError(done, "sh as nobodyhere", always).Message(),
            "sh as nobodyhere made no progress for 1s and was stopped");
  const pid_t shell = static_cast<pid_t>(std::atoi(done.out.c_str()));
  ASSERT_GT(shell, 0) << done.out;
  EXPECT_TRUE(goneSoon(shell)) << "her program outlived the bound";
}

// What is kept of her program's output is bounded in total (both streams),
// by default at kAccountOutputMax; past it the program is ended.
TEST(RunAsAccountUser, OutputIsBoundedInTotal) {
  struct Case {
    const char* name;
    std::string script;
    size_t bound;  // 0: the default
    size_t expectKeptAtMost;
    std::string message;
  };
  const Case cases[] = {
      {"output past a small bound", "yes", 1 << 20, 1 << 20, "yes as her printed more than 1 MiB and was stopped"},
      {"both streams count together", "yes >&2 & yes", 1 << 20, 1 << 20,
       "yes as her printed more than 1 MiB and was stopped"},
      {"the default bound", "head -c 33554433 /dev/zero; sleep 30", 0, kAccountOutputMax,
       "yes as her printed more than 32 MiB and was stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd{.program = "sh", .args = {"-c", c.script}, .out = Stream::Capture, .err = Stream::Capture};
    cmd.capture_max = c.bound;
    cmd.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    Completed done = runDirect(cmd);
    EXPECT_TRUE(done.overflowed);
    EXPECT_FALSE(done.timed_out);
    EXPECT_LE(done.out.size() + done.errout.size(), c.expectKeptAtMost);
    EXPECT_EQ(boundError(done, "yes as her", cmd).Message(), c.message);
  }
  Completed small = runDirect(Command{.program = "sh", .args = {"-c", "echo fine"}, .out = Stream::Capture});
  EXPECT_FALSE(small.overflowed);
  EXPECT_EQ(small.out, "fine\n");
  EXPECT_FALSE(boundError(small, "sh", Command{}));
}

// Every program of hers runs in a group of its own, continued when stopped,
// with its output bounded and an end in time: her command's own, or the
// ceiling when it names neither a deadline nor an idle bound.
TEST(RunAsAccountUser, EveryRunHasItsBounds) {
  const auto now = std::chrono::steady_clock::now();
  const Command plain = boundedForAccount(Command{.program = "true"});
  EXPECT_TRUE(plain.new_group);
  EXPECT_TRUE(plain.resume_stopped);
  EXPECT_EQ(plain.capture_max, kAccountOutputMax);
  ASSERT_TRUE(plain.deadline);
  EXPECT_GE(*plain.deadline, now + kAccountRunCeiling.Chrono());
  EXPECT_LT(*plain.deadline, now + kAccountRunCeiling.Chrono() + std::chrono::minutes(1));

  Command own{.program = "true", .new_session = true};
  own.idle = base::Duration(base::Duration::Minute);
  own.capture_max = 10;
  const Command kept = boundedForAccount(own);
  EXPECT_FALSE(kept.new_group) << "a session of its own is a group of its own";
  EXPECT_FALSE(kept.deadline) << "an idle bound is its end";
  EXPECT_EQ(kept.capture_max, 10u);
}

// Once a bound killed the run, a descendant that left its group and holds
// its pipes keeps the caller for kKilledPipeGrace at most.
TEST(Execute, AKilledRunWaitsBrieflyForPipesLeftOpen) {
  const auto begin = std::chrono::steady_clock::now();
  Completed done = Execute(Command{.program = "sh",
                                   .args = {"-c", "setsid sleep 10 & sleep 30"},
                                   .out = Stream::Capture,
                                   .new_group = true,
                                   .deadline = begin + std::chrono::milliseconds(300)});
  EXPECT_TRUE(done.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kKilledPipeGrace.Chrono() + std::chrono::seconds(3));
}

}  // namespace
}  // namespace kelvra::sys
