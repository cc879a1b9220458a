// backup.restore.preflight against a real repository on loopback (rclone's
// "serve restic"): both scopes, a live lock, a scope without snapshots, a
// path without files, an unknown scope, and the headroom verdicts on tmpfs
// filesystems of known size in a mount namespace of this test's own.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "archive/preflight.hpp"
#include "backup/restic_testing.hpp"
#include "base/paths.hpp"
#include "state/account.hpp"
#include "textfmt/text.hpp"

namespace kelvra::archive {
namespace {

using backup::testing::codeOf;
using kelvra::testing::WriteFile;
constexpr int64_t kOneGiB = 1073741824;

class Preflight : public backup::testing::RestRepoTest {
 protected:
  void snapshot(const std::string& dir, std::vector<std::string> tags) {
    if (!seeded()) seed();
    ASSERT_TRUE(backup::ensureRepo(ctx, b));
    backup::resticSummary s;
    tags.insert(tags.begin(), "kelvra");
    ASSERT_FALSE(backup::resticBackup(ctx, b, {dir}, tags, {}, false, s));
  }
  void nodeAndAccountSnapshots() {
    WriteFile(paths::At("/srv/site/index.html"), std::string(4096, 'x'));
    std::filesystem::create_directories(paths::At("/srv/site/empty"));
    snapshot(paths::At("/srv"), {"node"});
    WriteFile(paths::At("/var/lib/kelvra/backup/accounts/carl/carl.tar"), std::string(2048, 'a'));
    snapshot(paths::At("/var/lib/kelvra/backup/accounts/carl"), {"account", "account:carl"});
    state::Account carl;
    carl.Username = "carl";
    ASSERT_TRUE(carl.Save());
  }
  base::Result<RestorePreflight> run(const BackupRestorePreflightParams& p) { return backupRestorePreflight(ctx, p); }
};

TEST_F(Preflight, NodeAndAccountScopes) {
  nodeAndAccountSnapshots();
  auto node = run({});
  ASSERT_TRUE(node) << codeOf(node.error());
  EXPECT_TRUE(node->OK && node->RepositoryOK && !node->Locked);
  EXPECT_EQ(node->RepositoryDetail, "1 snapshot(s) in this scope");
  EXPECT_EQ(node->Target, paths::At("/var/lib/kelvra/restore/" + node->Snapshot));
  EXPECT_GE(node->RequiredFiles, 1);  // restic counts the directories too
  EXPECT_EQ(node->RequiredBytes, 4096);
  EXPECT_TRUE(node->Account.empty());

  auto acct = run({.Scope = "account", .Account = "carl", .Target = "/elsewhere", .InPlace = true});
  ASSERT_TRUE(acct) << codeOf(acct.error());
  EXPECT_EQ(acct->Target, paths::At("/var/lib/kelvra/backup"));
  EXPECT_TRUE(acct->AccountExists);
  EXPECT_EQ(acct->RequiredBytes, 2048);
  EXPECT_EQ(acct->Warnings.front(),
            "this is the compressed archive; what the unpacked account needs is in the archive's own header and the "
            "dry run reports it");
  EXPECT_EQ(acct->Warnings.back(),
            "this writes over the live filesystem; run `kelvctl reconcile` afterwards, the state under the services "
            "has changed");
  EXPECT_NE(acct->Text().find("\naccount       carl exists — matching resources are overwritten\n"),
            std::string::npos)
      << acct->Text();

  // Node scope with an account names no account; account scope without one is refused.
  EXPECT_EQ(run({.Account = "carl"})->Text().find("account "), std::string::npos);
  EXPECT_EQ(codeOf(run({.Scope = "account"}).error()),
            "invalid_parameter/account: name the account to restore (--account <user>)");
  // The handler refuses what the registry's enum lets through from another caller.
  EXPECT_EQ(codeOf(run({.Scope = "files"}).error()), "invalid_parameter/scope: scope is \"node\" or \"account\"");
  auto blank = run({.Scope = "  "});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->Scope, "node");
}

TEST_F(Preflight, NoSnapshotsOfTheScopeAndAPathWithoutFiles) {
  nodeAndAccountSnapshots();
  auto none = run({.Scope = "account", .Account = "nobody"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->RepositoryOK);
  EXPECT_EQ(none->RepositoryDetail, "0 snapshot(s) in this scope");
  EXPECT_EQ(none->Blockers, std::vector<std::string>{"the repository holds no account:nobody snapshots yet"});
  EXPECT_FALSE(none->OK || none->AccountExists);
  EXPECT_TRUE(none->Snapshot.empty());

  const std::string empty = paths::At("/srv/site/empty");
  auto path = run({.Path = empty});
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->OK);
  EXPECT_EQ(path->Headroom, "unknown");
  ASSERT_EQ(path->Warnings.size(), 2u) << path->Text();
  EXPECT_TRUE(path->Warnings[0].starts_with("could not total the chosen path: no files under " + empty +
                                            " in snapshot " + path->Snapshot))
      << path->Warnings[0];
  EXPECT_EQ(path->Warnings[1], "how much room this needs was not measured; the free space above is what there is");
  auto site = run({.Path = paths::At("/srv/site")});
  EXPECT_EQ(site->RequiredBytes, 4096);
}

TEST_F(Preflight, ALiveLockBlocks) {
  nodeAndAccountSnapshots();
  // An exclusive lock held by a restic that is alive but stopped.
  backup::testing::LockHolder live(b, server->dir() + "/" + b.Repo + "/locks", {"key", "passwd"});
  live.signal(SIGSTOP);
  auto locked = run({});
  ASSERT_TRUE(locked) << codeOf(locked.error());
  EXPECT_TRUE(locked->Locked);
  EXPECT_FALSE(locked->RepositoryOK || locked->OK);
  EXPECT_TRUE(locked->Snapshot.empty());
  EXPECT_FALSE(locked->LockDetail.empty());
  EXPECT_EQ(locked->LockDetail, locked->RepositoryDetail);
  EXPECT_EQ(locked->Blockers,
            std::vector<std::string>{"another run holds this repository: clear a stale lock (kelvctl backup unlock) "
                                     "and try again, or wait for the run that is still alive"});
  EXPECT_NE(locked->Text().find("\nlock          " + locked->LockDetail + "\n"), std::string::npos)
      << locked->Text();
}

// The verdicts on real filesystems of known size: tmpfs mounts of 100 GiB and
// 10 GiB (nothing is allocated) in a mount namespace of this test's own, the
// snapshot's restore size given through the measuring seam.
TEST_F(Preflight, HeadroomOnATmpfsOfKnownSize) {
  nodeAndAccountSnapshots();
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "a mount namespace of its own: " << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  const struct {
    const char* size;
    int64_t total, margin;  // free bytes minus the required bytes
    const char* want;
  } cases[] = {
      {"100g", 100 * kOneGiB, 2 * kOneGiB, "tight"},          // under the 5 GiB threshold of 100 GiB
      {"100g", 100 * kOneGiB, 5 * kOneGiB, "fits"},           // exactly the threshold
      {"10g", 10 * kOneGiB, kOneGiB + kOneGiB / 2, "fits"},       // over the 1 GiB floor of 10 GiB
      {"10g", 10 * kOneGiB, kOneGiB / 2, "tight"},
      {"10g", 10 * kOneGiB, 0, "tight"},                  // free equal to required
      {"10g", 10 * kOneGiB, -1, "insufficient"},
  };
  for (const auto& c : cases) {
    const std::string dir = paths::At(std::string("/mnt/") + c.size);
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + c.size).c_str()), 0)
        << std::strerror(errno);
    preflightMeasures m = defaultPreflightMeasures();
    m.restoreSize = [&](const std::string&, const state::BackupConfig&) -> base::Result<std::pair<int64_t, int64_t>> {
      return std::pair<int64_t, int64_t>{filesystemRoom(dir).Free - c.margin, 1};
    };
    auto r = backupRestorePreflightWith(ctx, {.Target = dir + "/stage"}, m);
    ::umount2(dir.c_str(), MNT_DETACH);
    ASSERT_TRUE(r) << codeOf(r.error());
    EXPECT_EQ(r->Filesystem, dir);
    EXPECT_EQ(r->TotalBytes, c.total);
    EXPECT_EQ(r->MarginBytes, c.margin);
    EXPECT_EQ(r->Headroom, c.want) << c.size << " margin " << c.margin;
    const std::string want = c.want;
    EXPECT_EQ(r->OK, want != "insufficient");
    if (want == "insufficient")
      EXPECT_EQ(r->Blockers, std::vector<std::string>{"this restore needs 10.0 GiB and " + dir +
                                                      " has 10.0 GiB free — 1 B short"});
    else if (want == "tight")
      EXPECT_EQ(r->Warnings, std::vector<std::string>{"this restore leaves " + textfmt::humanBytes(c.margin) + " free on " +
                                                      dir});
    else
      EXPECT_TRUE(r->Warnings.empty() && r->Blockers.empty()) << r->Text();
  }
}

}  // namespace
}  // namespace kelvra::archive
