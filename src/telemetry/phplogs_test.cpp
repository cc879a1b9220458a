// An account's PHP error logs lie in a directory the account owns: a link,
// a FIFO or another user's file put there must never make the node read or
// wait on something of the account's choosing. Runs in a private node (a
// mount namespace with a copy of the user database and a tmpfs over /home).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "logtail/files.hpp"
#include "state/account.hpp"
#include "sys/account.hpp"
#include "sys/run.hpp"
#include "telemetry/append_testing.hpp"
#include "telemetry/tail.hpp"
#include "testsupport/privnode.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::telemetry {
namespace {

constexpr const char* kUser = "phpmend";

class PHPLogs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!kelvra::testing::EnterPrivateNode({}, why_)) return;
    paths::SetRootForTesting("");
    if (base::Error err = sys::RunQ("useradd", {"--create-home", kUser})) why_ = err.Message();
  }
  // The private node lasts as long as the process, so a repeat of the suite
  // would meet the user again. Forced: userdel refuses a user while any
  // process of its uid runs, and /proc shows the machine's processes, where
  // other tests' users of the same uid come and go.
  static void TearDownTestSuite() {
    if (!why_.empty()) return;
    EXPECT_EQ(sys::RunQ("userdel", {"--force", "--remove", kUser}), nullptr);
  }
  void SetUp() override {
    ASSERT_TRUE(why_.empty()) << why_;
    paths::SetRootForTesting("");
    kelvra::testing::WriteFile("/etc/kelvra/node.yaml", "hostname: n1.host.test\nroles: [web]\n");
    state::Account a;
    a.Username = kUser;
    ASSERT_TRUE(a.Save());
    auto ids = sys::userIDs(kUser);
    ASSERT_TRUE(ids);
    uid_ = ids->uid;
    std::filesystem::remove_all(std::string("/home/") + kUser + "/logs");
    logs_ = std::string("/home/") + kUser + "/logs";
    ASSERT_EQ(::mkdir(logs_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(logs_.c_str(), uid_, uid_), 0);
    kelvra::testing::WriteFile("/etc/kelvra/secrets/panel.key", "TOPSECRET\n");
    ::chmod("/etc/kelvra/secrets/panel.key", 0600);
  }
  void own(const std::string& name, const std::string& text, int uid) {
    const std::string path = logs_ + "/" + name;
    kelvra::testing::WriteFile(path, text);
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
  }
  static base::Result<logPlan> plan() {
    opreg::Ctx ctx;
    ctx.Actor = std::string("user:") + kUser;
    return planLogRead(ctx, {.Source = "php"});
  }
  static std::string why_;
  int uid_ = 0;
  std::string logs_;
};
std::string PHPLogs::why_;

std::vector<std::string> texts(const std::vector<logtail::LogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Text);
  return out;
}

TEST_F(PHPLogs, OnlyTheAccountsOwnRegularFilesAreRead) {
  ASSERT_EQ(::symlink("/etc/kelvra/secrets/panel.key", (logs_ + "/php-83.error.log").c_str()), 0);
  ASSERT_EQ(::mkfifo((logs_ + "/php-82.error.log").c_str(), 0644), 0);
  own("php-81.error.log", "[16-Dec-2026 10:00:00 UTC] PHP Warning:  own line\n", uid_);
  own("php-80.error.log", "[16-Dec-2026 10:00:01 UTC] PHP Warning:  a stranger's line\n", uid_ + 4242);
  own("php-74.error.log", "[16-Dec-2026 10:00:02 UTC] PHP Notice:  written by root\n", 0);
  // A hard link to a root file would need fs.protected_hardlinks off; the
  // symbolic link and the FIFO are what an account can always make.

  auto p = plan();
  ASSERT_TRUE(p) << p.error().Message();
  const auto start = std::chrono::steady_clock::now();
  auto got = p->reader->Tail(base::Context::Background(), p->query);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(texts(*got), (std::vector<std::string>{"[16-Dec-2026 10:00:00 UTC] PHP Warning:  own line",
                                                   "[16-Dec-2026 10:00:02 UTC] PHP Notice:  written by root"}));
  EXPECT_LT(took, std::chrono::seconds(1));

  // A follow reopens every file the same way on each tick: a line appended
  // to the account's own file comes through; the link and the FIFO never
  // hold it up.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::Duration(1500 * base::Duration::Millisecond));
  std::vector<std::string> seen;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    append(logs_ + "/php-81.error.log", "[16-Dec-2026 10:00:03 UTC] PHP Warning:  later\n");
    // The secret grows too: still not read.
    append("/etc/kelvra/secrets/panel.key", "MORE\n");
  });
  base::Error err = p->reader->Follow(ctx, p->query, [&](const logtail::LogEntry& e) {
    seen.push_back(e.Text);
    return base::Error();
  });
  writer.join();
  cancel();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(seen, (std::vector<std::string>{"[16-Dec-2026 10:00:03 UTC] PHP Warning:  later"}));
}

// What the tail leaves out of an account's logs it says, and why: the
// file's tail is read only to its 2 MiB, so a sparse file of any size or a
// line of megabytes costs no more, and the other files are read as ever.
TEST_F(PHPLogs, WhatIsLeftOutIsSaid) {
  const std::string mine = "[16-Dec-2026 10:00:00 UTC] PHP Warning:  own line";
  const std::string after = "[16-Dec-2026 10:00:05 UTC] PHP Notice:  after the long one";
  const std::string odd = logs_ + "/php-83.error.log";
  const struct {
    const char* what;
    std::function<void()> make;
    std::vector<std::string> lines, warnings;
  } cases[] = {
      {"a link to a secret",
       [&] { ASSERT_EQ(::symlink("/etc/kelvra/secrets/panel.key", odd.c_str()), 0); },
       {mine},
       {"left out " + odd + ": is a symbolic link; refusing to follow it out of the home directory"}},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(odd.c_str(), 0644), 0); }, {mine}, {"left out " + odd + ": is not a regular file"}},
      {"a sparse file of 64 GiB",
       [&] {
         this->own("php-83.error.log", "", uid_);
         ASSERT_EQ(::truncate(odd.c_str(), 64LL << 30), 0);
       },
       {mine},
       {odd + ": 2097152 zero bytes were left out (the holes of a sparse file read as zeros)"}},
      {"a line of 3 MB at the end",
       [&] { this->own("php-83.error.log", std::string(3 << 20, 'x') + "\n", uid_); },
       {mine},
       {odd + ": a line longer than 1 MiB was left out"}},
      {"a line over 1 MiB between others",
       [&] {
         this->own("php-83.error.log",
                   "[16-Dec-2026 10:00:04 UTC] PHP Notice:  before\n" + std::string(1536 << 10, 'y') + "\n" + after + "\n",
                   uid_);
       },
       {mine, "[16-Dec-2026 10:00:04 UTC] PHP Notice:  before", after},
       {odd + ": a line longer than 1 MiB was left out"}},
  };
  this->own("php-81.error.log", mine + "\n", uid_);
  opreg::Ctx ctx;
  ctx.Actor = std::string("user:") + kUser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(odd);
    c.make();
    const auto start = std::chrono::steady_clock::now();
    auto view = logsTail(ctx, {.Source = "php"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_TRUE(view) << view.error().Message();
    EXPECT_EQ(texts(view->Lines), c.lines);
    EXPECT_EQ(view->Warnings, c.warnings);
    EXPECT_NE(view->Text().find("\nwarning: " + c.warnings.front()), std::string::npos) << view->Text();
  }
  std::filesystem::remove(odd);
  auto plain = logsTail(ctx, {.Source = "php"});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->Warnings.empty()) << "a missing or ordinary file says nothing";
}

TEST_F(PHPLogs, ALinkedLogsDirectoryIsNotFollowed) {
  kelvra::testing::WriteFile("/etc/kelvra/secrets/php-1.error.log", "TOPSECRET\n");
  std::filesystem::remove_all(logs_);
  ASSERT_EQ(::symlink("/etc/kelvra/secrets", logs_.c_str()), 0);
  auto p = plan();
  ASSERT_TRUE(p) << p.error().Message();
  auto* files = dynamic_cast<const logtail::Files*>(p->reader.get());
  ASSERT_TRUE(files);
  EXPECT_EQ(files->Paths, (std::vector<std::string>{logs_ + "/php-error.log"}));  // no match through the link
  auto got = p->reader->Tail(base::Context::Background(), p->query);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace kelvra::telemetry
