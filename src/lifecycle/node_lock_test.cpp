/*
 * Checks the lock view in two ways: first as a pure mapping from hand-made holders at a fixed
 * time, then through nodeLock against a real lock directory under a scoped root. The second test
 * walks one directory through free, held and missing, so its steps depend on their order.
 */
#include "lifecycle/node_lock.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/paths.hpp"
#include "nodelock/lock.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::lifecycle {
namespace {

TEST(NodeLockView, OfHolder) {
  base::Time now = *base::ParseRFC3339("2026-01-02T10:02:05Z");
  EXPECT_EQ(nodeLockViewOf(std::nullopt, now).Text(), "write lock  free — nothing is changing this node");
  nodelock::Holder h{.PID = 42, .Op = "ssl.renew", .Task = "t-1", .Actor = "panel:bob", .Yields = true,
                     .Progress = "3 of 9 sites", .Since = "2026-01-02T10:00:00Z"};
  NodeLockView v = nodeLockViewOf(h, now);
  EXPECT_EQ(v.State, "busy");
  EXPECT_EQ(v.HeldSeconds, 125);
  EXPECT_EQ(v.PID, 42);
  EXPECT_EQ(v.Text(),
            "write lock  held — ssl.renew (task t-1), 3 of 9 sites, running for 2m5s\n"
            "by          panel:bob\n"
            "yields      yes — a waiting change runs at the next boundary");
  // A start after `now` and one that is no timestamp both count as zero seconds, and the text then
  // drops its "running for" part.
  for (const char* since : {"2026-01-02T11:00:00Z", "yesterday"}) {
    v = nodeLockViewOf(nodelock::Holder{.PID = 7, .Op = "x", .Since = since}, now);
    EXPECT_EQ(v.HeldSeconds, 0);
    EXPECT_EQ(v.Text(), "write lock  held — x");
  }
  EXPECT_EQ(nodeLockViewOf(nodelock::Holder{}, now).Summary, "another process (pid 0)");
}

TEST(NodeLockView, PeeksWithoutWaiting) {
  testing::ScopedRoot root;
  opreg::Ctx ctx;
  // The directory has to exist before the first look, since a missing one is an error and not a
  // free lock.
  std::filesystem::create_directories(paths::Tasks());
  auto v = nodeLock(ctx, {});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->State, "free");
  auto held = nodelock::AcquireWait(paths::Tasks(), base::Duration::Seconds(1));
  ASSERT_TRUE(held);
  (*held)->Describe({.Op = "node.service.act", .Actor = "cli"});
  v = nodeLock(ctx, {});  // a second open file of this process sees it held
  ASSERT_TRUE(v);
  EXPECT_EQ(v->State, "busy");
  EXPECT_EQ(v->Op, "node.service.act");
  (*held)->Release();
  // With the directory gone the answer must be lock_unreadable; "free" would hide that nothing
  // could be read.
  std::filesystem::remove_all(paths::Tasks());
  v = nodeLock(ctx, {});
  ASSERT_FALSE(v);
  auto f = base::As<opreg::Failure>(v.error());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Code, "lock_unreadable");
  EXPECT_EQ(f->Message, "cannot read this node's write lock: the task directory " + paths::Tasks() + " is missing");
}

}  // namespace
}  // namespace kelvra::lifecycle
