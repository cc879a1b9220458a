/*
 * Exercises contexts through their public calls: cancellation, deadlines, waiting, descriptors,
 * callbacks and release. Contexts are built from Background or from each other, ended by a
 * CancelFunc, a deadline or a parent, and then observed through Err, Wait, Fd or a callback. A
 * CancelFunc runs the whole chain on the calling thread, so results can be checked right after it
 * returns. Deadlines a little ahead fire on the timer thread, so those tests wait first.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <fcntl.h>

#include <atomic>
#include <thread>

namespace kelvra::base {
namespace {

using namespace std::chrono_literals;

// A timeout of 0 only samples the state. Nothing is read from fd, so a readable descriptor stays
// readable for later calls; a timeout or a failed poll gives false.
bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_EQ(bg.Fd(), -1);
  EXPECT_FALSE(bg.Wait(Duration(1ms)));
  EXPECT_FALSE(Context().Done());
}

TEST(Context, CancelSetsSentinelOnceAndReachesChildren) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  // Two levels below the cancelled context, with a timer of its own that is still an hour away.
  auto [grandchild, gc_cancel] = WithTimeout(child, Duration(1h));
  EXPECT_FALSE(grandchild.Err());
  cancel();
  cancel();  // idempotent
  for (const Context* c : {&parent, &child, &grandchild}) {
    ASSERT_TRUE(c->Err());
    EXPECT_TRUE(Is(c->Err(), Canceled()));
    EXPECT_EQ(c->Err().Message(), "context canceled");
  }
  gc_cancel();  // a later cause does not replace the first
  EXPECT_TRUE(Is(grandchild.Err(), Canceled()));
}

TEST(Context, ChildCancelLeavesParentRunning) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(Context, ChildOfDoneParentIsDoneAtOnce) {
  // The deadline is already a second past, so the context is done before WithTimeout returns and
  // no timer is involved.
  auto [parent, cancel] = WithTimeout(Context::Background(), Duration(-1s));
  EXPECT_TRUE(Is(parent.Err(), DeadlineExceeded()));
  auto [child, child_cancel] = WithCancel(parent);
  EXPECT_TRUE(Is(child.Err(), DeadlineExceeded()));
  EXPECT_EQ(child.Err().Message(), "context deadline exceeded");
}

TEST(Context, DeadlineFiresWithoutPolling) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), Duration(30ms));
  std::atomic<bool> ran{false};
  ctx.OnDone([&] { ran = true; });
  const auto start = Context::Clock::now();
  EXPECT_TRUE(Is(ctx.Wait(Duration(5s)), DeadlineExceeded()));
  // The deadline was computed before start was taken, so the measured wait can fall slightly under
  // 30ms; 25ms leaves room for that.
  EXPECT_GE(Context::Clock::now() - start, 25ms);
  // The callback runs on the firing thread right after the error is set.
  for (int i = 0; i < 200 && !ran; i++) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran);
}

TEST(Context, ChildDeadlineIsTheEarlierOne) {
  auto [parent, cancel] = WithTimeout(Context::Background(), Duration(200ms));
  // The parent's 200ms comes before 1h, so this child takes over the parent's deadline, arms no
  // timer and ends through the parent's callback.
  auto [later, c1] = WithTimeout(parent, Duration(1h));
  auto [sooner, c2] = WithTimeout(parent, Duration(10ms));
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  ASSERT_TRUE(sooner.Deadline());
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());
  EXPECT_TRUE(Is(sooner.Wait(Duration(5s)), DeadlineExceeded()));
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(Is(later.Wait(Duration(5s)), DeadlineExceeded()));
  // The parent's error is set before its callbacks cancel the child, so no wait is needed here.
  EXPECT_TRUE(parent.Done());
}

TEST(Context, WaitTimesOutWhileRunning) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Wait(Duration(5ms)));
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_TRUE(Is(ctx.Wait(), Canceled()));
  t.join();
}

TEST(Context, FdBecomesReadableWhenDone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int fd = ctx.Fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ctx.Fd(), fd);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(readable(fd, 0));
  cancel();
  EXPECT_TRUE(readable(fd, 0));

  // Asked for after the end: readable from the start.
  auto [late, late_cancel] = WithTimeout(Context::Background(), Duration(1ms));
  late.Wait();
  EXPECT_TRUE(readable(late.Fd(), 0));

  // Woken by a deadline while in poll.
  auto [timed, timed_cancel] = WithTimeout(Context::Background(), Duration(20ms));
  EXPECT_TRUE(readable(timed.Fd(), 5000));
}

TEST(Context, CallbacksRunOnceAndCanBeUnregistered) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Plain ints suffice: cancel and OnDone run these callbacks on this thread.
  int a = 0, b = 0;
  ctx.OnDone([&] { a++; });
  uint64_t id = ctx.OnDone([&] { b++; });
  ctx.Unregister(id);
  cancel();
  cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  int c = 0;
  ctx.OnDone([&] { c++; });  // already done: runs at once
  EXPECT_EQ(c, 1);
}

TEST(Context, DroppedContextsReleaseEverything) {
  auto [parent, cancel] = WithCancel(Context::Background());
  std::weak_ptr<int> alive;
  {
    // The CancelFunc shares ownership of the state, so both bindings must go before the child is
    // destroyed.
    auto [child, child_cancel] = WithTimeout(parent, Duration(1h));
    auto token = std::make_shared<int>(1);
    alive = token;
    child.OnDone([token] {});
    (void)child.Fd();
  }  // dropped without cancel
  // The callback held the last reference to the token, so expiry shows that the child's state was
  // destroyed with its callbacks.
  EXPECT_TRUE(alive.expired());
  cancel();  // the parent no longer reaches the dropped child
  // Dropping a context with a short deadline before it fires is harmless too.
  { auto c = WithTimeout(Context::Background(), Duration(5ms)); }
  std::this_thread::sleep_for(20ms);
}

TEST(Context, ConcurrentCancelAndChildren) {
  auto [root, cancel] = WithCancel(Context::Background());
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&, r = root] {
      for (int j = 0; j < 200; j++) {
        // With 0ms the child is done on return; with 1ms the timer, the root's cancel and, for odd
        // j, cc compete to end it.
        auto [c, cc] = WithTimeout(r, Duration(j % 3 == 0 ? 0ms : 1ms));
        if (j % 2) cc();
        if (c.Wait(Duration(50ms))) done++;
      }
    });
  cancel();
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 8 * 200);
}

}  // namespace
}  // namespace kelvra::base
