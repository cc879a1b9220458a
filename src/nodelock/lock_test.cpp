/*
 * Exercises the lock within one process and between forked ones, then the wording of holder
 * records. The children use the same flocks and record file as the parent, and pipes put the steps
 * in order, so that a child surely holds the lock before the parent reads or waits. Some tests
 * also write the record by hand to imitate a dead holder or a damaged file. The yield tests rely
 * on sleeps where registering as a waiter sends no signal of its own.
 */
#include "nodelock/lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/paths.hpp"
#include "sys/run.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::nodelock {
namespace {

using namespace std::chrono_literals;
using base::Duration;

// A pipe for one-byte messages between a test and its forked child.
struct Channel {
  int fd[2];
  Channel() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0); }
  ~Channel() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  void Send(char c = 'x') { EXPECT_EQ(::write(fd[1], &c, 1), 1); }
  char Receive() {
    char c = 0;
    // 0 stands for nothing received, so a test that expects 'x' fails instead of going on.
    return ::read(fd[0], &c, 1) == 1 ? c : 0;
  }
};

// Runs fn in a forked process; Wait() answers its exit status.
class Child {
 public:
  explicit Child(const std::function<int()>& fn) {
    pid_ = ::fork();
    // _exit ends the child without running the destructors of the test objects it copied from the
    // parent. The locals of fn are gone by then, so a Handle held there has already been released.
    if (pid_ == 0) ::_exit(fn());
  }
  int Wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // Death by a signal becomes 128 plus its number, as in 137 for SIGKILL, so it cannot pass for
    // success.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

unsigned mode_of(const std::string& p) {
  struct stat st;
  // 0 means that stat failed; the mask keeps the permission bits and drops the file type.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

Duration ms(int64_t n) { return Duration(n * Duration::Millisecond); }

class Lock : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so the scoped root exists before
  // paths::Tasks() is asked for the directory.
  testing::ScopedRoot root;
  std::string dir = paths::Tasks();
};

TEST_F(Lock, FreshMachine) {
  auto peek = Peek(dir);
  ASSERT_FALSE(peek);
  EXPECT_EQ(peek.error().Message(), "the task directory " + dir + " is missing");
  std::filesystem::create_directories(dir);
  peek = Peek(dir);
  ASSERT_TRUE(peek);
  // The result holds a value, but that value is no holder: a directory without .lock reads as a
  // free lock.
  EXPECT_FALSE(*peek);
  EXPECT_FALSE(std::filesystem::exists(dir + "/.lock"));  // Peek creates nothing

  // Takes away an empty directory only, which it still is because Peek left nothing there.
  // AcquireWait must then create it with its own mode.
  std::filesystem::remove(dir);
  auto h = AcquireWait(dir, Duration());
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir + "/.lock"), 0600u);
  EXPECT_EQ(mode_of(dir + "/.lock.holder"), 0600u);
}

TEST_F(Lock, TwoHandlesOfOneProcessExclude) {
  auto first = AcquireWait(dir, Duration());
  ASSERT_TRUE(first);
  int hooked = 0;
  auto start = std::chrono::steady_clock::now();
  auto second = AcquireWait(dir, ms(300), [&] { ++hooked; });
  ASSERT_FALSE(second);
  // `start` is taken before the call and the deadline is set inside it, so the full 300 ms must
  // have passed here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(hooked, 1);
  EXPECT_TRUE(base::Is(second.error(), ErrBusy()));
  EXPECT_EQ(second.error().Message(), "the node write lock is held by another process (waited 300ms)");
  (*first)->Release();
  EXPECT_TRUE(AcquireWait(dir, ms(300)));
}

TEST_F(Lock, WaitsForAnotherProcessShowingTheHolder) {
  Channel up, down;
  Child child([&] {
    auto h = AcquireWait(dir, Duration());
    if (!h) return 1;
    (*h)->Describe(Holder{.Op = "ssl.renew", .Task = "t-1", .Actor = "cli"});
    (*h)->Progress("3 of 9 sites");
    up.Send();
    // Without this pause the child would return and its Handle would free the lock before the
    // parent had looked at the record.
    down.Receive();  // hold until the parent waits
    return 0;
  });
  ASSERT_EQ(up.Receive(), 'x');

  auto seen = Read(dir);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->PID, child.pid());
  EXPECT_EQ(seen->Op, "ssl.renew");
  EXPECT_EQ(seen->Progress, "3 of 9 sites");
  auto peeked = Peek(dir);
  ASSERT_TRUE(peeked && *peeked);
  EXPECT_EQ((*peeked)->Task, "t-1");
  // The running time differs from run to run, so the comparison stops after 37 characters, at the
  // r of "running".
  EXPECT_EQ(Describe(seen, base::Time::Now()).substr(0, 37), "ssl.renew (task t-1), 3 of 9 sites, r");

  std::string shown;
  auto h = AcquireWait(dir, Duration(), [&] {
    // The record must be read before the child is told to go on; otherwise it could release the
    // lock first and there would be no holder to show.
    shown = Describe(Read(dir), base::Time::Now());
    down.Send();
  });
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_TRUE(shown.starts_with("ssl.renew (task t-1)")) << shown;
  EXPECT_EQ(child.Wait(), 0);
  // This handle was never described, so the PID comes from the record that take wrote on winning
  // the lock.
  EXPECT_EQ(Read(dir)->PID, ::getpid());
}

TEST_F(Lock, TimeOutAgainstAnotherProcess) {
  Channel up, down;
  Child child([&] {
    auto h = AcquireWait(dir, Duration());
    // Sent even if the lock was not taken, so the parent does not hang; the exit status reports
    // that failure instead.
    up.Send();
    down.Receive();
    return h ? 0 : 1;
  });
  ASSERT_EQ(up.Receive(), 'x');
  auto h = AcquireWait(dir, ms(250));
  // Comes before the assertion, which would leave the test and the child waiting for its message.
  down.Send();
  ASSERT_FALSE(h);
  EXPECT_TRUE(base::Is(h.error(), ErrBusy()));
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(Lock, StaleAndGarbledHolderRecords) {
  std::filesystem::create_directories(dir);
  // Files without a flock on them are what a dead holder leaves behind, so the record naming pid 7
  // must not count.
  testing::WriteFile(dir + "/.lock", "");
  testing::WriteFile(dir + "/.lock.holder", R"({"pid":7,"op":"dead"})");
  ASSERT_TRUE(Peek(dir));
  EXPECT_FALSE(*Peek(dir));
  EXPECT_TRUE(std::filesystem::exists(dir + "/.lock.holder"));  // Peek leaves it
  EXPECT_FALSE(Read(dir));
  EXPECT_FALSE(std::filesystem::exists(dir + "/.lock.holder"));  // Read removes it

  auto h = AcquireWait(dir, Duration());
  ASSERT_TRUE(h);
  // Now the flock is really held and only the record is unreadable, so Read must still report a
  // holder, though an empty one with PID 0.
  testing::WriteFile(dir + "/.lock.holder", "{garbage");
  auto seen = Read(dir);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->PID, 0);
  EXPECT_EQ(Describe(seen, base::Time::Now()), "another process (pid 0)");
  std::filesystem::remove(dir + "/.lock.holder");
  EXPECT_EQ(Read(dir)->PID, 0);
}

TEST_F(Lock, RecordFormatAndLifecycle) {
  auto h = AcquireWait(dir, Duration());
  ASSERT_TRUE(h);
  // Before Describe: the process id and the time of the write.
  auto first = Read(dir);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->PID, ::getpid());
  EXPECT_TRUE(base::ParseRFC3339(first->Since)) << first->Since;

  (*h)->Describe(Holder{.PID = 1, .Op = "a<b&c", .Actor = "cli", .Yields = true, .Since = "2024-01-02T03:04:05Z"});
  EXPECT_EQ(testing::ReadFile(dir + "/.lock.holder"),
            "{\"pid\":" + std::to_string(::getpid()) +
                ",\"op\":\"a\\u003cb\\u0026c\",\"actor\":\"cli\",\"yields\":true,\"since\":\"2024-01-02T03:04:05Z\"}");
  (*h)->Release();
  EXPECT_FALSE(std::filesystem::exists(dir + "/.lock.holder"));
  (*h)->Progress("1 of 2 sites");
  // Progress still stores its text after the release, but with `held_` false nothing is written.
  EXPECT_FALSE(std::filesystem::exists(dir + "/.lock.holder"));
  (*h)->Release();
  EXPECT_FALSE(Read(dir));
}

TEST_F(Lock, YieldWithNobodyWaiting) {
  auto h = AcquireWait(dir, Duration());
  ASSERT_TRUE(h);
  (*h)->Describe(Holder{.Op = "batch", .Since = "2024-01-02T03:04:05Z"});
  struct stat before, after;
  ::stat((dir + "/.lock.holder").c_str(), &before);
  EXPECT_FALSE((*h)->Yield({}, Duration(30 * Duration::Second)));
  ::stat((dir + "/.lock.holder").c_str(), &after);
  // Each write renames a new file into place, which would change the inode; the same inode shows
  // that Yield neither dropped the lock nor published again.
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten

  // With a hook the lock is free while the hook runs, and taken back after.
  bool free_in_hook = false;
  EXPECT_FALSE((*h)->Yield([&] { free_in_hook = !Read(dir); }, Duration(30 * Duration::Second)));
  EXPECT_TRUE(free_in_hook);
  auto again = Read(dir);
  ASSERT_TRUE(again);
  // The second take writes the record from `who_`, so operation and start time outlive the
  // handover.
  EXPECT_EQ(again->Op, "batch");
  EXPECT_EQ(again->Since, "2024-01-02T03:04:05Z");
}

TEST_F(Lock, TwoYieldingBatchesAlternate) {
  std::string log = root.path() + "/units.log";
  auto unit = [&](const char* name) {
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_EQ(::write(fd, name, 2), 2);
    ::close(fd);
    // Long enough for the other side to register as a waiter even on a
    // loaded machine, so each yield finds it waiting.
    std::this_thread::sleep_for(120ms);
  };
  auto h = AcquireWait(dir, Duration());
  ASSERT_TRUE(h);
  Channel up;
  Child child([&] {
    // The hook fires after the first failed try but before the child is on the register, so the
    // parent has to allow some more time after this signal.
    auto b = AcquireWait(dir, Duration(), [&] { up.Send(); });
    if (!b) return 1;
    const char* names[] = {"B1", "B2", "B3"};
    for (int i = 0; i < 3; ++i) {
      unit(names[i]);
      // A Yield that fails gives a true error, and status 2 tells that apart from a failed first
      // lock.
      if (i < 2 && (*b)->Yield({}, Duration(30 * Duration::Second))) return 2;
    }
    return 0;
  });
  ASSERT_EQ(up.Receive(), 'x');
  std::this_thread::sleep_for(300ms);  // the child registers as a waiter
  const char* names[] = {"A1", "A2", "A3"};
  for (int i = 0; i < 3; ++i) {
    unit(names[i]);
    // After the last unit nobody yields: the parent's Release below is what lets B3 run.
    if (i < 2) {
      ASSERT_FALSE((*h)->Yield({}, Duration(30 * Duration::Second)));
    }
  }
  (*h)->Release();
  EXPECT_EQ(child.Wait(), 0);
  // A1 is written, the yield lets B1 in, B's yield returns the lock for A2, and so on. Two B units
  // in a row would mean that a yield had not let its waiter through.
  EXPECT_EQ(testing::ReadFile(log), "A1B1A2B2A3B3");
}

TEST_F(Lock, ChildProgramsNeverInheritTheLock) {
  std::string pidfile = root.path() + "/bg.pid";
  // A holder starts a program that leaves a background process behind, as
  // daemons do, and ends without releasing: the kernel must free the lock.
  Child holder([&] {
    // The child leaves through _exit, which skips ~Handle, so the lock can become free only when
    // the kernel closes the descriptor.
    auto h = AcquireWait(dir, Duration());
    if (!h) return 1;
    if (sys::RunQ("sh", {"-c", "sleep 30 >/dev/null 2>&1 & echo $! > " + pidfile})) return 2;
    ::_exit(0);
  });
  ASSERT_EQ(holder.Wait(), 0);
  // A flock lasts until the last copy of its descriptor is closed. Had the background sleep
  // inherited one, the lock would stay taken for up to 30 s and this 500 ms wait would time out.
  auto h = AcquireWait(dir, ms(500));
  EXPECT_TRUE(h);
  pid_t bg = std::stoi(testing::ReadFile(pidfile));
  ::kill(bg, SIGKILL);
}

TEST(Holder, HeldAndDescribe) {
  auto now = *base::ParseRFC3339("2024-05-01T10:02:05.4Z");
  Holder h{.PID = 42, .Op = "ssl.renew", .Task = "t-9", .Progress = "3 of 9 sites", .Since = "2024-05-01T10:00:00Z"};
  // From 10:00:00 to 10:02:05.4 is 125.4 s; Held keeps the fraction and only Describe rounds it,
  // to 2m5s.
  EXPECT_EQ(Held(h, now), Duration(125400 * Duration::Millisecond));
  EXPECT_EQ(Describe(h, now), "ssl.renew (task t-9), 3 of 9 sites, running for 2m5s");
  // The first case is held for 0.4 s, which is above zero and prints as 0s. A start in the future
  // or one that does not parse counts as zero, so the clause is left out.
  struct {
    Holder h;
    const char* want;
  } cases[] = {
      {Holder{.PID = 42, .Since = "2024-05-01T10:02:05Z"}, "another process (pid 42), running for 0s"},
      {Holder{.PID = 42, .Since = "2024-05-01T11:00:00Z"}, "another process (pid 42)"},  // in the future
      {Holder{.Op = "x", .Since = "yesterday"}, "x"},
  };
  for (auto& c : cases) EXPECT_EQ(Describe(c.h, now), c.want);
  EXPECT_EQ(Held(cases[1].h, now), Duration());
  EXPECT_EQ(Describe(std::nullopt, now), "another operation");
  EXPECT_EQ(Held(std::nullopt, now), Duration());
}

}  // namespace
}  // namespace kelvra::nodelock
