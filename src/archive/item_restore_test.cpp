// A single-item restore runs beside the node write lock: while its copy into
// the home is held, an administrator takes the lock at once, and the
// account's own staging lock stays taken (so a removal of the account
// refuses); before it writes anything, and for the steps that change the
// node, it waits for the lock and reads the account again under it. An account removed (or
// removed and made anew) meanwhile is refused with one clear error, and
// nothing of the item lands. "nobody" stands in for the account user: a real
// unix user whose files these are. The copy itself (rsync as the account)
// and the node's own steps past the refusal run in the bed suites.
#include "archive/item_restore.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "account/staging.hpp"
#include "archive/archive_testing.hpp"
#include "archive/restore.hpp"
#include "archive/writer.hpp"
#include "backup/restic_testing.hpp"
#include "base/paths.hpp"
#include "nodelock/lock.hpp"
#include "opreg/validator.hpp"
#include "state/account.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::archive {
namespace {

namespace fs = std::filesystem;
using backup::testing::codeOf;

constexpr const char* kRemoved =
    "not_found/account: account nobody was removed while this restore ran; the item was not restored";

class ItemRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    opreg::registerValidators();
    state::NodeState node{.Hostname = "web1.test", .Roles = {"web", "mail"}};
    ASSERT_TRUE(node.Save());
    saveAccount("2026-12-01T10:00:00Z");
    fs::create_directories(home);
    AccountMeta m;
    m.Format = std::string(kMetaFormat);
    m.SchemaVersion = 1;
    m.Account = {.Username = "nobody", .Type = "user", .State = "active"};
    m.Mailboxes = {{.Address = "ann@nobody.test", .Domain = "nobody.test", .LocalPart = "ann"}};
    kelvra::testing::WriteFile(tmp.path() + "/meta.json", metaJSON(m));
    makeTar(tar, "f('meta.json', open('" + tmp.path() + "/meta.json', 'rb').read())\nf('home/a.txt', b'archived')\n");
    ASSERT_EQ(::chown(tar.c_str(), 65534, 65534), 0);
    ctx.Actor = "user:nobody";
  }
  void saveAccount(const std::string& created) {
    state::Account a{.Username = "nobody", .Type = "user", .State = "active", .CreatedAt = created};
    ASSERT_TRUE(a.Save());
  }
  // Whether her staging lock is taken (by anyone, this process included).
  bool stagingLocked() {
    EXPECT_FALSE(makeStaging(accountStagingDir("nobody")));
    const std::string path = accountStagingDir("nobody") + "/.lock";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return taken;
  }
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(paths::At(kRestoreDir), ec))
      if (e.path().filename().string().starts_with("item-")) out.push_back(e.path().string());
    return out;
  }
  kelvra::testing::ScopedRoot root;
  kelvra::testing::TempDir tmp;
  const std::string home = paths::At("/home/nobody");
  const std::string tar = home + "/mine.tar";
  opreg::Ctx ctx;
};

TEST_F(ItemRestore, TheCopyHoldsNeitherTheNodeNorAnAccountThatWentMeanwhile) {
  struct Case {
    const char* name;
    const char* createdAgain;  // nullptr: the account stays removed
  } cases[] = {{"removed", nullptr}, {"removed and made anew", "2026-12-29T05:00:00Z"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    saveAccount("2026-12-01T10:00:00Z");
    std::promise<void> copying, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
    itemCopyHook() = [&] {
      if (!entered.exchange(true)) copying.set_value();
      released.wait_for(std::chrono::seconds(20));
    };
    std::optional<base::Result<ItemRestoreResult>> got;
    std::thread restore(
        [&] { got = backupRestoreItem(ctx, {.Account = "nobody", .File = tar, .Kind = "file", .Name = "a.txt"}); });
    const bool began = copying.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(began) << "the copy never began";
    bool waited = false;
    auto admin = began ? nodelock::AcquireWait(paths::Tasks(), base::Duration(3 * base::Duration::Second),
                                               [&] { waited = true; })
                       : base::Result<std::unique_ptr<nodelock::Handle>>(base::Fail(base::New("no copy to hold")));
    EXPECT_FALSE(waited) << "the copy held the node write lock";
    EXPECT_TRUE(admin) << (admin ? "" : admin.error().Message());
    EXPECT_TRUE(stagingLocked()) << "her staging lock is hers while the restore runs";
    // A removal that comes now refuses rather than removing beside the copy.
    base::Error refused = account::refuseWhileStaging("nobody", "remove the account");
    EXPECT_EQ(codeOf(refused), "conflict/: a backup, move or restore of account nobody is running; remove the "
                               "account once it is done");
    // The administrator removes the account while the copy is held.
    fs::remove(paths::At("/etc/kelvra/accounts/nobody.yaml"));
    if (c.createdAgain) saveAccount(c.createdAgain);
    if (admin) (*admin)->Release();
    release.set_value();
    restore.join();
    itemCopyHook() = nullptr;
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(*got) << "the item was restored into an account that went meanwhile";
    EXPECT_EQ(codeOf(got->error()), kRemoved);
    EXPECT_FALSE(fs::exists(home + "/a.txt"));
    EXPECT_EQ(stages(), std::vector<std::string>{}) << "the stage is gone";
    EXPECT_FALSE(stagingLocked()) << "her staging lock went with the restore";
  }
}

// Before it writes anything of hers, a restore takes a turn under the node
// write lock: a removal of her account that holds the node is waited for (a
// "waiting for the node" line, no copy begun), and the account read again
// under it is gone. The same for the home and the node's own records.
TEST_F(ItemRestore, ARemovalHoldingTheNodeIsWaitedForBeforeAnythingIsWritten) {
  struct Case {
    const char* kind;
    const char* name;
  } cases[] = {{"file", "a.txt"}, {"mailbox", "ann@nobody.test"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    saveAccount("2026-12-01T10:00:00Z");
    auto admin = nodelock::AcquireWait(paths::Tasks(), base::Duration(3 * base::Duration::Second));
    ASSERT_TRUE(admin) << admin.error().Message();
    (*admin)->Describe({.Op = "account.remove", .Actor = "root"});
    std::promise<void> waiting;
    std::atomic<bool> said{false}, copied{false};
    ctx.Log = [&](const std::string& line) {
      if (line.starts_with("waiting for the node") && !said.exchange(true)) waiting.set_value();
    };
    itemCopyHook() = [&] { copied = true; };
    std::optional<base::Result<ItemRestoreResult>> got;
    std::atomic<bool> ended{false};
    std::thread restore([&] {
      got = backupRestoreItem(ctx, {.Account = "nobody", .File = tar, .Kind = c.kind, .Name = c.name});
      ended = true;
    });
    const bool waited = waiting.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(waited) << "the restore did not wait for the node write lock";
    EXPECT_FALSE(ended) << "the restore ended while the removal held the node";
    EXPECT_FALSE(copied) << "the copy began while the removal held the node";
    fs::remove(paths::At("/etc/kelvra/accounts/nobody.yaml"));
    (*admin)->Release();
    restore.join();
    itemCopyHook() = nullptr;
    ctx.Log = nullptr;
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(*got);
    EXPECT_EQ(codeOf(got->error()), kRemoved);
    EXPECT_FALSE(copied);
    EXPECT_FALSE(fs::exists(home + "/a.txt"));
    EXPECT_FALSE(stagingLocked());
  }
}

// A caller that waits a moment for the node (KELVCTL_LOCK_WAIT=1 on the
// command line) is told the node is busy, nothing of hers written.
TEST_F(ItemRestore, WithTheNodeHeldACallerWhoWaitsAMomentIsToldItIsBusy) {
  saveAccount("2026-12-01T10:00:00Z");
  auto admin = nodelock::AcquireWait(paths::Tasks(), base::Duration(3 * base::Duration::Second));
  ASSERT_TRUE(admin) << admin.error().Message();
  (*admin)->Describe({.Op = "account.suspend", .Actor = "root"});
  std::atomic<bool> copied{false};
  itemCopyHook() = [&] { copied = true; };
  ctx.LockWait = base::Duration(200 * base::Duration::Millisecond);
  auto got = backupRestoreItem(ctx, {.Account = "nobody", .File = tar, .Kind = "file", .Name = "a.txt"});
  ctx.LockWait.reset();
  itemCopyHook() = nullptr;
  (*admin)->Release();
  ASSERT_FALSE(got);
  EXPECT_TRUE(codeOf(got.error()).starts_with("node_busy/: this node is busy with account.suspend"))
      << codeOf(got.error());
  EXPECT_FALSE(copied);
  EXPECT_FALSE(fs::exists(home + "/a.txt"));
  EXPECT_FALSE(stagingLocked());
}

}  // namespace
}  // namespace kelvra::archive
