// Real tool runs through the account's door: `su -s /bin/sh <user>` starts
// this test program as the tool worker inside a private node (mount
// namespace with copies of the user database, tmpfs over /home, /etc/kelvra,
// /run/kelvra and /sys/fs/cgroup). The private node has no pam_namespace, so
// the cage's marker (/run/kelvra/cage/user) is written by the test where the
// session's cage script would leave it; the cage itself is built for real in
// the isolation_webpool_bed suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "files/tool.hpp"
#include "files/worker_testing.hpp"
#include "testsupport/failure_text.hpp"
#include "testsupport/privnode.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::files {
namespace {

// This program doubles as the worker: su runs it as "<program> tool-worker".
const bool servedAsTool = testing::ServedAsWorker("tool-worker", RunToolWorker);

using testing::homeOf;
using testing::said;
constexpr testing::NodeUser kTool{"kvtool01", 4311};

class ToolProc : public testing::WorkerProcTest {
 protected:
  static void SetUpTestSuite() { EnterNodeWith({kTool}); }
  // The marker a cage built for `user` leaves; none for "".
  static void cage(const std::string& user) {
    std::filesystem::remove_all("/run/kelvra/cage");
    if (!user.empty()) testing::WriteFile("/run/kelvra/cage/user", user + "\n");
  }
  // A shell script as the tool, with a fixed environment, in the home.
  static sys::Command tool(const std::string& script) {
    return sys::Command{.program = "sh",
                        .args = {"-c", script},
                        .env = std::vector<std::string>{"HOME=" + homeOf(kTool), "USER=kvtool01", "PATH=/usr/bin:/bin",
                                                        "LANG=C.UTF-8", "SECRET=s3cr3t"},
                        .out = sys::Stream::Capture,
                        .err = sys::Stream::Capture,
                        .dir = homeOf(kTool)};
  }
};

// What the tests know of a tool's run comes from what it prints, never from
// reading the account's home as root.
TEST_F(ToolProc, RefusedWithoutTheAccountsCageAndNeverStarted) {
  for (const std::string marker : {"", "kvother1"}) {
    SCOPED_TRACE(marker);
    cage(marker);
    sys::Completed done = runAccountTool(kTool.name, true, tool("echo ran"));
    EXPECT_EQ(said(done.err),
              "cage_missing/: this node isolates accounts, but no cage was built for kvtool01 — an administrator can "
              "repair it with `kelvctl reconcile`");
    EXPECT_EQ(done.out, "") << "the tool did not start";
  }
  cage(kTool.name);
  sys::Completed done = runAccountTool(kTool.name, true, tool("echo ran"));
  EXPECT_FALSE(done.err) << said(done.err);
  EXPECT_EQ(done.out, "ran\n");
}

TEST_F(ToolProc, RunsAsItsCommandSaysInsideTheCage) {
  cage(kTool.name);
  // Exactly the command's environment (su's own variables dropped), its
  // directory, the account's uid, its input after the request line, output
  // and error kept apart, and the tool's exit status.
  sys::Command cmd = tool("tr '\\0' '\\n' </proc/$$/environ; pwd; id -u; cat; echo oops >&2; exit 3");
  cmd.input = std::string_view("first\nsecond");
  sys::Completed done = runAccountTool(kTool.name, true, cmd);
  EXPECT_EQ(done.out, "HOME=" + homeOf(kTool) + "\nUSER=kvtool01\nPATH=/usr/bin:/bin\nLANG=C.UTF-8\nSECRET=s3cr3t\n" +
                          homeOf(kTool) + "\n4311\nfirst\nsecond");
  EXPECT_EQ(done.errout, "oops\n");
  EXPECT_EQ(said(done.err), "exit status 3");
  EXPECT_FALSE(done.timed_out);

  // Input from a descriptor, output to a sink.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::write(p[1], "piped\n", 6), 6);
  ::close(p[1]);
  std::string sunk;
  cmd = tool("cat");
  cmd.input_fd = p[0];
  cmd.out_sink = [&](std::string_view d) { sunk.append(d); };
  done = runAccountTool(kTool.name, true, cmd);
  ::close(p[0]);
  EXPECT_FALSE(done.err) << said(done.err);
  EXPECT_EQ(sunk, "piped\n");
  EXPECT_EQ(done.out, "");

  // A program the tool's own PATH does not have, as sys::Execute words it.
  cmd = tool("");
  cmd.program = "no-such-tool-here";
  EXPECT_EQ(said(runAccountTool(kTool.name, true, cmd).err),
            "exec: \"no-such-tool-here\": executable file not found in $PATH");
}

TEST_F(ToolProc, TheDeadlineStopsTheToolAndWhatItStarted) {
  cage(kTool.name);
  sys::Command cmd = tool("sleep 60 & echo $!; sleep 60");
  const auto begun = std::chrono::steady_clock::now();
  cmd.deadline = begun + std::chrono::seconds(2);
  sys::Completed done = runAccountTool(kTool.name, true, cmd);
  EXPECT_TRUE(done.timed_out);
  EXPECT_TRUE(done.err);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
  const std::string bg = done.out;
  ASSERT_FALSE(bg.empty()) << "the tool printed its child's pid before the deadline";
  // Gone, or dead and not yet reaped by whoever inherited it. A killed
  // process still runs its exit in the kernel for a moment (state R), longer
  // on a loaded machine, so it gets a few seconds to finish dying.
  const std::string proc = "/proc/" + bg.substr(0, bg.find('\n')) + "/stat";
  auto dead = [&](std::string& stat) {
    stat = testing::ReadFile(proc);
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  };
  std::string stat;
  for (int i = 0; i < 100 && !dead(stat); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(dead(stat)) << "the tool's own child went with it: " << stat;
}

}  // namespace
}  // namespace kelvra::files
