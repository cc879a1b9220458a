/*
 * Checks the context with its sinks absent, with recording sinks, and with the command-line sinks
 * writing to real pipes. Recording sinks capture locals of the test by reference, so those locals
 * must outlive the context's last use. In the pipe tests data runs from Logf or Warnf through
 * CLIContext's escaping to FdWriter, and drain reads it back.
 */
#include "opreg/ctx.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <string>
#include <vector>

#include "base/context.hpp"

namespace kelvra::opreg {
namespace {

TEST(Ctx, AbsentSinksAndContextDoNothing) {
  Ctx empty;
  empty.Logf("dropped %d", 1);
  empty.Warnf("dropped %s", "x");
  empty.Progress(1, 2, "sites");
  EXPECT_FALSE(empty.Err());
  EXPECT_FALSE(empty.Yield());
  EXPECT_FALSE(empty.Context().Err());
  EXPECT_FALSE(empty.Context().Deadline());

  const Ctx* none = nullptr;
  Logf(none, "dropped %d", 1);
  Warnf(none, "dropped");
  Progress(none, 1, 2, "x");
  EXPECT_FALSE(Yield(none));
  EXPECT_FALSE(Err(none));
  EXPECT_FALSE(ContextOf(none).Err());
}

TEST(Ctx, SinksReceiveFormattedText) {
  std::vector<std::string> log, warn;
  std::string progress;
  Ctx c;
  c.Log = [&](const std::string& l) { log.push_back(l); };
  c.Warn = [&](const std::string& l) { warn.push_back(l); };
  c.Count = [&](int64_t done, int64_t total, const std::string& unit) {
    progress = std::to_string(done) + "/" + std::to_string(total) + " " + unit;
  };
  // One call gives one entry: the newline inside the text stays and none is added at the end.
  c.Logf("wrote %s (%d bytes)\nand more", "a.conf", 12);
  c.Warnf("warning: %q", "x");
  c.Progress(3, 7, "sites");
  EXPECT_EQ(log, (std::vector<std::string>{"wrote a.conf (12 bytes)\nand more"}));
  EXPECT_EQ(warn, (std::vector<std::string>{"warning: \"x\""}));
  EXPECT_EQ(progress, "3/7 sites");
}

TEST(Ctx, YieldPrefersCancellationOverOffer) {
  int offers = 0;
  auto [clock, cancel] = base::WithCancel(base::Context::Background());
  Ctx c;
  c.Clock = clock;
  c.Offer = [&] {
    offers++;
    return base::New("lock lost");
  };
  EXPECT_EQ(c.Yield().Message(), "lock lost");
  EXPECT_EQ(offers, 1);
  cancel();
  EXPECT_TRUE(base::Is(c.Err(), base::Canceled()));
  EXPECT_TRUE(base::Is(c.Yield(), base::Canceled()));
  // Still 1 from the call made before cancel(): this time Yield returned the cancellation before
  // it reached Offer.
  EXPECT_EQ(offers, 1);
  EXPECT_TRUE(c.Context().Err());
}

// Reads what a pipe received so far.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(Ctx, CLIContextWritesWholeLines) {
  int out[2], err[2];
  // Non-blocking, since the write ends stay open: once a pipe is empty, read gives -1 and drain
  // ends instead of waiting for more.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC | O_NONBLOCK), 0);
  std::vector<std::string> writes;
  // Notes each text before passing it on, so writes shows that a line arrives in one call, which
  // the bytes in the pipe alone can't show.
  auto record = [&](int fd) {
    return WriteFn([&writes, w = FdWriter(fd)](std::string_view s) {
      writes.emplace_back(s);
      w(s);
    });
  };
  Ctx c = CLIContext(record(out[1]), record(err[1]));
  EXPECT_EQ(c.Actor, "cli");
  EXPECT_FALSE(c.Count);
  EXPECT_FALSE(c.Offer);
  EXPECT_FALSE(c.Clock);
  c.Logf("wrote %s", "x.conf");
  c.Warnf("warning: %v", base::New("disk low"));
  EXPECT_EQ(writes, (std::vector<std::string>{"[kelvra] wrote x.conf\n", "warning: disk low\n"}));
  EXPECT_EQ(drain(out[0]), "[kelvra] wrote x.conf\n");
  EXPECT_EQ(drain(err[0]), "warning: disk low\n");
  // What a line carries of an account's reaches the terminal escaped.
  writes.clear();
  // Only the control bytes change: ESC becomes the four characters \x1b and BEL becomes \x07,
  // while ]0;owned stays as it is.
  c.Logf("attached %s", "ali\x1b]0;owned\x07");
  c.Warnf("warning: %s", "bad\rname");
  EXPECT_EQ(writes, (std::vector<std::string>{"[kelvra] attached ali\\x1b]0;owned\\x07\n", "warning: bad\\x0dname\n"}));
  for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
}

TEST(Ctx, WriterToAClosedPipeLosesTheLine) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  // By default SIGPIPE would end the test process; ignored, it lets write fail with EPIPE, which
  // FdWriter drops.
  signal(SIGPIPE, SIG_IGN);
  Ctx c = CLIContext(FdWriter(p[1]));
  c.Logf("lost");  // must neither fail nor hang
  ::close(p[1]);
}

}  // namespace
}  // namespace kelvra::opreg
