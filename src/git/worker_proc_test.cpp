// Real git workers: `runuser -s /bin/sh <user>` starts this test program as the
// git worker inside a private node (mount namespace with copies of the user
// database, tmpfs over /home, /etc/kelvra, /run/kelvra and /sys/fs/cgroup),
// so nothing reaches the machine's own files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths_testing.hpp"
#include "git/user_testing.hpp"
#include "git/worker.hpp"
#include "opreg/failure.hpp"
#include "sys/process.hpp"
#include "files/worker_testing.hpp"
#include "testsupport/privnode.hpp"
#include "testsupport/failure_text.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::git {
namespace {

// This program doubles as the worker: runuser runs it as "<program> git-worker".
const bool servedAsWorker = testing::ServedAsWorker("git-worker", RunGitWorker);

using testing::said;

constexpr TestUser kMain{"kvgit001", 4401}, kOdd{"kvgit002", 4402}, kRootish{"kvgitrt1", 0};

class GitWorkerProc : public testing::WorkerProcTest {
 protected:
  static void SetUpTestSuite() { EnterNodeWith({kMain, kOdd, kRootish}); }

  static gitRequest request(const TestUser& u, std::string mode, std::string path = "") {
    return gitRequest{.Mode = std::move(mode), .Account = u.name, .Home = homeOf(u), .Path = std::move(path)};
  }
  static void prelude(const std::string& text) {
    const std::string p = homeOf(kOdd) + "/" + std::string(testing::kWorkerPrelude);
    testing::WriteFile(p, text);
    (void)!::chown(p.c_str(), kOdd.uid, kOdd.uid);
  }
  // git-worker run directly as the user (no login shell): its standard
  // output and error and its exit status.
  static sys::Completed direct(const TestUser& u, std::string_view input) {
    return sys::Execute(sys::Command{.program = "/proc/self/exe",
                                     .args = {"git-worker"},
                                     .env = std::vector<std::string>{"PATH=/usr/bin:/bin"},
                                     .input = input,
                                     .out = sys::Stream::Capture,
                                     .err = sys::Stream::Capture,
                                     .uid = u.uid,
                                     .gid = u.uid});
  }
};

TEST_F(GitWorkerProc, ThroughSu) {
  struct Case {
    TestUser user;
    const char* prelude;  // what the account runs in front of the worker
    const char* mode;
    std::string want;  // a failure, or "git version" for a served probe
  } cases[] = {
      {kRootish, nullptr, "probe",
       "git_worker_failed/: the git operation for kvgitrt1 failed: kelvctl: git-worker must not run as root; it is "
       "started by kelvctl through su"},
      {kMain, nullptr, "status", R"(invalid_parameter/mode: "status" is not a git operation)"},
      {kMain, nullptr, "probe", "git version"},
      {kOdd, "exit 0\n", "probe",
       "git_worker_failed/: the git operation for kvgit002 failed: the git worker produced no answer"},
      {kOdd, "exit 3\n", "probe", "git_worker_failed/: the git operation for kvgit002 failed: exit status 3"},
      // The answer is the account's word: a path outside the home is refused.
      {kOdd, "echo '{\"caged\":false,\"path\":\"/etc/kelvra\",\"version\":\"git version 9\"}'; exit 0\n", "probe",
       "git_worker_failed/: the git worker answered a path outside the home"},
      {kOdd, "echo '{\"caged\":false,\"path\":\"/home/kvgit002/../kvgit001\"}'; exit 0\n", "probe",
       "git_worker_failed/: the git worker answered a path outside the home"},
  };
  for (const Case& c : cases) {
    if (c.prelude) prelude(c.prelude);
    std::vector<std::string> warnings;
    opreg::Ctx ctx;
    ctx.Warn = [&](std::string_view w) { warnings.emplace_back(w); };
    auto got = runGitWorker(&ctx, state::Account{.Username = c.user.name}, request(c.user, c.mode));
    if (c.want == "git version") {
      ASSERT_TRUE(got) << said(got.error());
      EXPECT_TRUE(got->Version.starts_with("git version 2.")) << got->Version;
      EXPECT_FALSE(got->Caged);
    } else {
      ASSERT_FALSE(got) << c.mode;
      EXPECT_EQ(said(got.error()), c.want);
    }
    if (c.user.uid == 0) {
      ASSERT_FALSE(warnings.empty());
      EXPECT_EQ(warnings.back(), "git: kelvctl: git-worker must not run as root; it is started by kelvctl through su");
    }
  }
  prelude("");
  auto probe = gitProbe(nullptr, state::Account{.Username = kOdd.name}, request(kOdd, "fetch"));
  EXPECT_TRUE(probe.second);
  EXPECT_TRUE(probe.first.starts_with("git version"));
}

TEST_F(GitWorkerProc, DirectProtocol) {
  sys::Completed empty = direct(kMain, "");
  EXPECT_TRUE(empty.out.empty());
  EXPECT_EQ(empty.errout, "kelvctl: git-worker: no request on stdin: EOF\n");

  sys::Completed bad = direct(kMain, "{nope\n");
  EXPECT_TRUE(bad.errout.starts_with("kelvctl: git-worker: malformed request: ")) << bad.errout;

  // A request without a final line feed is served.
  sys::Completed served = direct(kMain, base::ToJSON(request(kMain, "probe")));
  ASSERT_FALSE(served.err) << served.errout;
  EXPECT_TRUE(served.out.starts_with("{\"caged\":false,\"version\":\"git version 2.")) << served.out;

  // The cage is required and missing.
  gitRequest caged = request(kMain, "probe");
  caged.RequireCage = true;
  EXPECT_NE(direct(kMain, base::ToJSON(caged) + "\n").out.find("\"code\":\"cage_missing\""), std::string::npos);

  // A locking mode beside a held lock answers at once; a reading one runs.
  const std::string locks = homeOf(kMain) + "/.kelvra-git/locks";
  gitRequest fetch = request(kMain, "fetch", "/repos/site/");
  direct(kMain, base::ToJSON(fetch) + "\n");  // makes the lock directory and file
  struct stat st {};
  ASSERT_EQ(::stat(locks.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(static_cast<int>(st.st_uid), kMain.uid);
  ASSERT_EQ(::stat((locks + "/repos_site.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  int held = ::open((locks + "/repos_site.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  std::string busy = direct(kMain, base::ToJSON(fetch) + "\n").out;
  EXPECT_NE(busy.find("\"code\":\"repository_busy\""), std::string::npos) << busy;
  gitRequest probe = request(kMain, "probe", "repos/site");
  EXPECT_NE(direct(kMain, base::ToJSON(probe) + "\n").out.find("git version"), std::string::npos);
  // Key and token modes share keys.lock, which is not held.
  std::string keys = direct(kMain, base::ToJSON(request(kMain, "keygen")) + "\n").out;
  EXPECT_EQ(keys.find("repository_busy"), std::string::npos) << keys;
  ::close(held);
  EXPECT_EQ(::stat((locks + "/keys.lock").c_str(), &st), 0);
}

}  // namespace
}  // namespace kelvra::git
