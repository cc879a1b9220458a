// The proc tests of the file and git workers start their own test program
// as the worker, through the real launcher (su as the account). To play a
// worker that lies, the account's ~/.kv-worker-prelude runs in front of it
// with the worker's own input and output, as shell code: one that exits ends
// the worker there with that status, one that falls through lets it serve.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/paths_testing.hpp"
#include "homedoor/door.hpp"
#include "homedoor/make.hpp"
#include "testsupport/privnode.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::testing {

inline constexpr std::string_view kWorkerPrelude = ".kv-worker-prelude";

// Runs the prelude of $HOME when there is a non-empty one; returns only when
// it fell through.
inline void RunWorkerPrelude() {
  const char* home = std::getenv("HOME");
  if (!home) return;
  const std::string script = std::string(home) + "/" + std::string(kWorkerPrelude);
  struct stat st {};
  if (::stat(script.c_str(), &st) != 0 || st.st_size == 0) return;
  constexpr int kFellThrough = 200;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", ". \"$0\"; exit 200", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) ::_exit(126);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kFellThrough) return;
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// True (and the process ends inside) when this program was started as
// "<program> <word>": the prelude, then `serve` on the standard streams; its
// error ends the process as kelvctl's would.
inline bool ServedAsWorker(std::string_view word, base::Error (*serve)(int, int, int)) {
  std::string cmdline = ReadFile("/proc/self/cmdline");
  size_t first = cmdline.find('\0');
  if (first == std::string::npos || cmdline.compare(first + 1, std::string::npos, std::string(word) + '\0'))
    return false;
  paths::SetRootForTesting("");
  RunWorkerPrelude();
  if (base::Error err = serve(0, 1, 2)) {
    std::string line = "kelvctl: " + err.Message() + "\n";
    (void)!::write(2, line.data(), line.size());
    ::_exit(1);
  }
  ::_exit(0);
}

// The fixture of a proc test that starts real workers: the private node
// (cgroups included) entered once per process, as root only, with the
// suite's users added; each test skipped without root and failed when the
// node could not be entered. Every test starts from a bare node: the homes
// of the suite's users empty and the node's state directories empty, so no
// test sees what an earlier one (or an earlier run of itself) left behind;
// a fixture furnishes what its tests share in its own SetUp.
class WorkerProcTest : public ::testing::Test {
 protected:
  // For SetUpTestSuite: whether the node was entered and the users added
  // (each once per process, however often the suite is set up).
  static bool EnterNodeWith(std::initializer_list<NodeUser> users) {
    if (::geteuid() != 0) return false;
    entered_ = EnterPrivateNode({"/sys/fs/cgroup"}, reason_);
    if (!entered_) return false;
    users_.assign(users.begin(), users.end());
    for (const NodeUser& u : users)
      if (ReadFile("/etc/passwd").find("\n" + std::string(u.name) + ":") == std::string::npos) AddNodeUsers({u});
    return true;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "real workers need root (su, a private mount namespace)";
    ASSERT_TRUE(entered_) << reason_;
    ClearNode();
  }
  static const std::vector<NodeUser>& NodeUsers() { return users_; }

 private:
  static void ClearNode() {
    namespace fs = std::filesystem;
    for (const char* d : {"/etc/kelvra", "/var/lib/kelvra", "/run/kelvra"})
      for (const fs::directory_entry& e : fs::directory_iterator(d)) fs::remove_all(e.path());
    // Each user's home afresh, through the door on the node's /home: what a
    // test left there is the account's and may be a link or a FIFO.
    auto homes = homedoor::Door::Open("/home", homedoor::kAnyOwner);
    ASSERT_TRUE(homes) << homes.error().Message();
    for (const NodeUser& u : users_) {
      ASSERT_EQ(homes->RemoveTree(u.name), nullptr) << homeOf(u);
      auto made = homedoor::MakeDirs(*homes, u.name, u.uid, u.uid, 0700);
      ASSERT_TRUE(made) << made.error().Message();
    }
  }

  static inline bool entered_ = false;
  static inline std::string reason_;
  static inline std::vector<NodeUser> users_;
};

}  // namespace kelvra::testing
