// A program run as an account beside the caller: it reads what the caller
// writes after its start, and a kill ends it with what it started.
#include "db/stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sys/run.hpp"

namespace kelvra::db {
namespace {

TEST(ChildAsAccount, ReadsWhatIsWrittenAfterItsStartAndAKillEndsIt) {
  // No account of that name has a slice or a cage: the program starts
  // directly, through the same door.
  sys::Command cat{.program = "/bin/cat", .out = sys::Stream::Capture};
  auto child = Child::Start(cat, false, true, "nobodyhere");
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_FALSE(sys::WriteAll((*child)->in(), "first line\n"));
  ASSERT_FALSE(sys::WriteAll((*child)->in(), "second line\n"));
  sys::Completed done = (*child)->Wait();
  EXPECT_FALSE(done.err) << done.err.Message();
  EXPECT_EQ(done.out, "first line\nsecond line\n");

  const auto begin = std::chrono::steady_clock::now();
  sys::Command sleeper{.program = "/bin/sh", .args = {"-c", "sleep 30 & sleep 30"}};
  auto held = Child::Start(sleeper, false, true, "nobodyhere");
  ASSERT_TRUE(held) << held.error().Message();
  (*held)->Kill();
  EXPECT_TRUE((*held)->Wait().err);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10)) << "the background sleep went too";

  EXPECT_FALSE(Child::Start(cat, true, false, "nobodyhere")) << "its output is not piped";
}

}  // namespace
}  // namespace kelvra::db
