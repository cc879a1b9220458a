// Cross-process behaviour: a child process (this test binary started again
// in child mode) runs a real store and runner over a shared directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "nodelock/lock.hpp"
#include "opreg/registry.hpp"
#include "task/runner.hpp"
#include "task/testbed_ops.hpp"
#include "testsupport/testsupport.hpp"

extern char** environ;

namespace kelvra::task {
namespace {

using namespace std::chrono_literals;

// Child mode: run one long locked task and print its id.
const bool child = [] {
  const char* dir = std::getenv("KELVRA_TASK_CHILD_DIR");
  if (!dir) return false;
  registerTaskTestOps();
  auto store = NewStore(dir);
  if (!store) _exit(3);
  Runner runner(**store);
  runner.Start(base::Context::Background());
  auto s = runner.SubmitWith(*opreg::Lookup("testbed.task.sleep"), base::Any::Of(TestParams{60000, ""}), "child", {}, "");
  if (!s) _exit(4);
  std::printf("%s\n", s->task.ID.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}();

TEST(Process, SigkillLeavesTheTaskInterruptedAndTheLockFree) {
  kelvra::testing::TempDir tmp;
  std::string dir = tmp.path() + "/tasks";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string env = "KELVRA_TASK_CHILD_DIR=" + dir;
  std::vector<char*> envp{env.data()};
  for (char** e = environ; *e; e++) envp.push_back(*e);
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(spawned, 0);
  ::close(out[1]);
  char buf[64] = {};
  ssize_t n = ::read(out[0], buf, sizeof buf - 1);
  ::close(out[0]);
  ASSERT_GT(n, 1);
  std::string id(buf, static_cast<size_t>(n - 1));
  std::optional<nodelock::Holder> h;
  // The lock is taken a moment before its holder record is written, and the
  // record names the task a moment after it names the process.
  for (int i = 0; i < 500 && !((h = nodelock::Read(dir)) && h->PID != 0 && !h->Task.empty()); i++)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->PID, pid);
  EXPECT_EQ(h->Task, id);
  {
    auto other = std::move(*NewStore(dir));  // the other daemon opens while the child lives
    auto t = other->Get(id);
    ASSERT_TRUE(t);
    EXPECT_NE(t->State, Interrupted);
    Runner r(*other);
    EXPECT_EQ(r.Busy()->PID, pid);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto after = std::move(*NewStore(dir));
  EXPECT_EQ(after->Get(id)->State, Interrupted);
  EXPECT_FALSE(nodelock::Read(dir));
  auto lock = nodelock::AcquireWait(dir, base::Duration(base::Duration::Second));
  EXPECT_TRUE(lock);
}

}  // namespace
}  // namespace kelvra::task
