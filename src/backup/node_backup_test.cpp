// The six node backup operations against real restic and a REST server on
// loopback (rclone's "serve restic"), with the paths module rooted in a
// temporary directory: the node's /etc, /home and /var/lib/kelvra are the
// test's own. The customer engine's dump program is not installed here, so
// a db node's dump fails as a warning; the bed runs the real MariaDB dump.
#include "backup/node_backup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <filesystem>
#include <thread>

#include "backup/holes.hpp"
#include "backup/home_restore.hpp"
#include "backup/mode_testing.hpp"
#include "backup/readbound.hpp"
#include "backup/restic_testing.hpp"
#include "backup/status.hpp"
#include "base/fmt.hpp"
#include "base/lockwait.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "sys/process.hpp"
#include "testsupport/deeptree.hpp"
#include "testsupport/testsupport.hpp"
#include "testsupport/undo.hpp"
#include "base/utf8.hpp"
#include "homedoor/door.hpp"

namespace kelvra::backup {
namespace {

using Strings = std::vector<std::string>;
using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;

using testing::codeOf;
using testing::modeOf;

class NodeBackup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new testing::RestServer(); }
  static void TearDownTestSuite() { delete server; }
  void SetUp() override {
    b = {.Target = "rest", .Endpoint = server->endpoint(),
         .Repo = ::testing::UnitTest::GetInstance()->current_test_info()->name()};
    testing::backupNode(b);
    ctx.Log = [this](const std::string& l) { logs += l + "\n"; };
    ctx.Warn = [this](const std::string& l) { warnings += l + "\n"; };
    WriteFile(paths::At("/etc/hostname"), "web1\n");
    WriteFile(paths::At("/home/alice/public_html/index.html"), "<p>hi</p>");
    WriteFile(paths::At("/home/alice/tmp/session"), "scratch");
    WriteFile(paths::At("/var/lib/kelvra/restore/old/file"), "staged");
    WriteFile(paths::At("/var/lib/kelvra/tasks/t1.json"), "{}");
  }
  void TearDown() override { ::unsetenv("KELVRA_BACKUP_TRIGGER"); }
  // An account snapshot as the account backups take them.
  void accountSnapshot(const std::string& account) {
    resticSummary s;
    WriteFile(paths::At("/var/lib/kelvra/backup/accounts/" + account + ".tar"), account);
    ASSERT_FALSE(resticBackup(ctx, b, {paths::At("/var/lib/kelvra/backup/accounts")},
                              {"kelvra", "account", "account:" + account}, {}, false, s));
  }
  std::string repoDir() const { return server->dir() + "/" + b.Repo; }
  // Two files of `size` bytes of data in the node's own /etc, as many as
  // restic reads at once: they keep it busy there before it comes to the
  // homes.
  static void busyInEtc(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < data.size(); i += 8) std::memcpy(&data[i], &i, sizeof i);
    WriteFile(paths::At("/etc/big1"), data);
    data[0] = 'x';
    WriteFile(paths::At("/etc/big2"), data);
  }

  static testing::RestServer* server;
  kelvra::testing::ScopedRoot root;
  state::BackupConfig b;
  opreg::Ctx ctx;
  std::string logs, warnings;
};
testing::RestServer* NodeBackup::server = nullptr;

TEST_F(NodeBackup, InitTwiceThenADryRunAndRealRunsThatAreRecorded) {
  auto made = backupInit(ctx, {});
  ASSERT_TRUE(made) << codeOf(made.error());
  const std::string repo = "rest:" + server->endpoint() + "/" + b.Repo + "/";
  EXPECT_EQ(made->Text(), "repository created\n  keep a copy of the password in /etc/kelvra/secrets/backup.env off this node");
  EXPECT_EQ(made->Repository, repo);
  auto again = backupInit(ctx, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Text(), "repository ready\n  already initialised — nothing to do");
  EXPECT_NE(logs.find("repository ready: " + repo + "\n"), std::string::npos) << logs;

  testing::backupNode(b, {"web", "db", "backup"});
  logs.clear();
  auto dry = backupNode(ctx, {.DryRun = true});
  ASSERT_TRUE(dry) << codeOf(dry.error());
  EXPECT_EQ(dry->SnapshotID, "");
  EXPECT_GT(dry->Files, 2);
  EXPECT_TRUE(dry->DryRun);
  EXPECT_TRUE(dry->Text().starts_with("node backup (dry run — nothing was written)\ncontents      ")) << dry->Text();
  EXPECT_NE(logs.find("would dump each database and the mysql schema to " + paths::At(kNodeDumpDir) + "/databases\n"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("backing up " + paths::At("/etc") + " " + paths::At("/home") + " " + paths::At("/var/lib/kelvra") +
                      " to " + repo + "\n"),
            std::string::npos)
      << logs;
  EXPECT_EQ(ReadFile(paths::At(kBackupStatusFile)), "") << "a dry run records nothing";
  EXPECT_EQ(snapshots(b, {}).value().size(), 0u);

  auto run = backupNode(ctx, {});
  ASSERT_TRUE(run) << codeOf(run.error());
  EXPECT_EQ(run->SnapshotID.size(), 8u);
  ASSERT_EQ(run->Warnings.size(), 1u);
  EXPECT_TRUE(run->Warnings[0].starts_with("database dump failed: mysql: exec: ")) << run->Warnings[0];
  EXPECT_NE(warnings.find("warning: database dump failed: mysql: exec: "), std::string::npos) << warnings;
  EXPECT_NE(logs.find("snapshot " + run->SnapshotID + ": "), std::string::npos) << logs;
  EXPECT_EQ(modeOf(paths::At(kNodeDumpDir) + "/databases"), 0700u);
  EXPECT_EQ(run->Partial, (Strings{"the databases"}));
  EXPECT_NE(run->Text().find("\nnot taken     the databases\n"), std::string::npos) << run->Text();
  LoadedBackupStatus st = LoadBackupStatus();
  ASSERT_TRUE(st.status.Node);
  EXPECT_FALSE(st.status.Prune || st.status.Accounts);
  EXPECT_EQ(st.status.Node->Trigger, "cli");
  EXPECT_EQ(st.status.Node->SnapshotID, run->SnapshotID);
  EXPECT_EQ(st.status.Node->Bytes, run->Bytes);
  EXPECT_EQ(st.status.Node->Error, "");
  // The run that dumped no database is recorded partial with its warning.
  EXPECT_EQ(st.status.Node->Warnings, 1);
  ASSERT_EQ(st.status.Node->FirstWarnings.size(), 1u);
  EXPECT_TRUE(st.status.Node->FirstWarnings[0].starts_with("database dump failed: mysql: exec: "));
  EXPECT_EQ(st.status.Node->Partial, (Strings{"the databases"}));
  EXPECT_TRUE(backupRunOutcome(*st.status.Node).starts_with("partial, 1 warning (" + run->SnapshotID + "): not taken: the databases"))
      << backupRunOutcome(*st.status.Node);
  EXPECT_LE(st.status.Node->StartedAt, st.status.Node->FinishedAt);

  auto list = snapshots(b, {});
  ASSERT_EQ(list.value().size(), 1u);
  EXPECT_EQ(list->at(0).Tags, (Strings{"kelvra", "node", "host:web1.example.com"}));

  ::setenv("KELVRA_BACKUP_TRIGGER", "timer", 1);
  ASSERT_TRUE(backupNode(ctx, {}));
  EXPECT_EQ(LoadBackupStatus().status.Node->Trigger, "timer");

  // A failed run is recorded with the first line of its error, the earlier
  // success replaced whole.
  ::setenv("PATH", "/nonexistent", 1);
  auto failed = backupNode(ctx, {});
  ::setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
  ASSERT_FALSE(failed);
  st = LoadBackupStatus();
  EXPECT_EQ(st.status.Node->Error, "restic cat: exec: \"restic\": executable file not found in $PATH");
  EXPECT_EQ(st.status.Node->SnapshotID, "");

  // An unreadable status file is never overwritten.
  WriteFile(paths::At(kBackupStatusFile), "node: [unclosed\n");
  ASSERT_TRUE(backupNode(ctx, {}));
  EXPECT_EQ(ReadFile(paths::At(kBackupStatusFile)), "node: [unclosed\n");
}

TEST_F(NodeBackup, ListsNewestFirstWithAccountWinningOverNode) {
  EXPECT_FALSE(backupList(ctx, {})) << "no repository yet: listing makes none";
  ASSERT_TRUE(backupNode(ctx, {}));
  accountSnapshot("alice");
  accountSnapshot("bob");
  resticSummary other;
  ASSERT_FALSE(resticBackup(ctx, b, {paths::At("/etc")}, {"manual"}, {}, false, other));

  auto all = backupList(ctx, {});
  ASSERT_TRUE(all);
  Strings kinds;
  for (const BackupSnapshotView& v : all->Views) kinds.push_back(v.Kind + ":" + v.Account);
  EXPECT_EQ(kinds, (Strings{"other:", "account:bob", "account:alice", "node:"}));
  auto text = all->Text();
  EXPECT_TRUE(text.starts_with("ID         TIME                 KIND      ACCOUNT          PATH\n")) << text;
  EXPECT_NE(text.find(" other     -                " + paths::At("/etc")), std::string::npos) << text;
  EXPECT_EQ(all->Views[3].Time.size(), 19u);
  EXPECT_EQ(all->Views[3].Host, all->Views[0].Host);

  struct {
    BackupListParams p;
    Strings want;
  } cases[] = {
      {{.Node = true}, {"node:"}},
      {{.Account = "alice", .Node = true}, {"account:alice"}},
      {{.Last = 2}, {"other:", "account:bob"}},
      {{.Last = -1}, {"other:", "account:bob", "account:alice", "node:"}},
      {{.Account = "carol"}, {}},
  };
  for (const auto& c : cases) {
    auto l = backupList(ctx, c.p);
    ASSERT_TRUE(l);
    Strings got;
    for (const BackupSnapshotView& v : l->Views) got.push_back(v.Kind + ":" + v.Account);
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(backupList(ctx, {.Account = "carol"})->Text(), "no snapshots");
}

// The repositories of this test and the next are there from the start: a
// backup's making of a missing one is ListsNewestFirstWithAccountWinningOverNode's.
TEST_F(NodeBackup, PrunesPerGroupAndADryRunRemovesNothing) {
  testing::seedRepository(*server, b);
  b.Retention = {.KeepDaily = -1, .KeepWeekly = -1, .KeepMonthly = -1, .KeepLast = 1};
  testing::backupNode(b);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(backupNode(ctx, {}));
  accountSnapshot("alice");
  accountSnapshot("alice");
  const std::string recorded = ReadFile(paths::At(kBackupStatusFile));

  auto dry = backupPrune(ctx, {.DryRun = true});
  ASSERT_TRUE(dry) << codeOf(dry.error());
  EXPECT_EQ(dry->Removed, 3);
  EXPECT_EQ(dry->Notes, Strings{"Applying Policy: keep 1 latest snapshots"});
  EXPECT_EQ(dry->Text(), "retention (dry run — nothing was written)\nremoved       3 snapshot(s)\n"
                         "  Applying Policy: keep 1 latest snapshots");
  EXPECT_EQ(snapshots(b, {}).value().size(), 5u);
  EXPECT_EQ(ReadFile(paths::At(kBackupStatusFile)), recorded);

  logs.clear();
  auto run = backupPrune(ctx, {});
  ASSERT_TRUE(run) << codeOf(run.error());
  EXPECT_EQ(run->Removed, 3);
  EXPECT_NE(logs.find("applying retention: no daily, no weekly, no monthly, 1 most recent\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find("retention applied: 3 snapshot(s) removed, 2 left\n"), std::string::npos) << logs;
  Strings left;
  // Held in a variable: a loop over value() of the returned result would read
  // the list after the result is gone.
  auto listed = snapshots(b, {});
  ASSERT_TRUE(listed);
  for (const resticSnapshot& s : *listed) left.push_back(s.Tags[1]);
  EXPECT_EQ(left, (Strings{"node", "account"}));
  LoadedBackupStatus st = LoadBackupStatus();
  ASSERT_TRUE(st.status.Prune && st.status.Node);
  EXPECT_EQ(st.status.Prune->Error, "");

  b.Retention = {.KeepDaily = -1, .KeepWeekly = -1, .KeepMonthly = -1};
  testing::backupNode(b);
  EXPECT_TRUE(codeOf(backupPrune(ctx, {}).error()).starts_with("invalid_parameter/keep_daily: this retention policy keeps nothing"));
  testing::backupNode({.Target = "rest-append-only", .Endpoint = "https://127.0.0.1:1", .Repo = "r"});
  EXPECT_EQ(codeOf(backupPrune(ctx, {}).error()),
            "prune_on_target/: this machine writes to an append-only backup server (https://127.0.0.1:1), which applies "
            "the retention itself (kelvctl backup target prune, on that server); nothing here can remove a snapshot");
}

TEST_F(NodeBackup, StaleLocksAreSweptAndALiveOneIsLeftAlone) {
  testing::seedRepository(*server, b);
  ASSERT_TRUE(backupNode(ctx, {}));
  ASSERT_TRUE(backupNode(ctx, {}));
  const std::string locks = repoDir() + "/locks";
  {
    testing::LockHolder dead(b, locks);
    ASSERT_FALSE(std::filesystem::is_empty(locks)) << "the holder took a lock";
    dead.kill();
  }
  auto pruned = backupPrune(ctx, {});
  ASSERT_TRUE(pruned) << codeOf(pruned.error());
  EXPECT_EQ(pruned->Notes, Strings{"cleared a stale repository lock left by an earlier run"});
  EXPECT_NE(logs.find("a stale lock from an earlier run was cleared; trying again\n"), std::string::npos) << logs;
  EXPECT_TRUE(std::filesystem::is_empty(locks));

  {
    testing::LockHolder dead(b, locks);
    dead.kill();
  }
  auto unlocked = backupUnlock(ctx, {});
  ASSERT_TRUE(unlocked) << codeOf(unlocked.error());
  EXPECT_EQ(unlocked->Text(), "unlock\n  a stale lock was removed");
  EXPECT_EQ(backupUnlock(ctx, {})->Notes, Strings{"no stale lock to remove"});

  testing::LockHolder live(b, locks);
  live.signal(SIGSTOP);
  warnings.clear();
  EXPECT_EQ(backupUnlock(ctx, {})->Notes, Strings{"no stale lock to remove"});
  EXPECT_FALSE(std::filesystem::is_empty(locks));
  auto blocked = backupPrune(ctx, {});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(isResticLocked(blocked.error())) << blocked.error().Message();
  EXPECT_EQ(warnings,
            "the repository is locked by a run that is still alive; retention will be applied by the next pass\n");
  LoadedBackupStatus st = LoadBackupStatus();
  ASSERT_TRUE(st.status.Prune);
  EXPECT_TRUE(st.status.Prune->Error.starts_with("restic forget: exit status 1")) << st.status.Prune->Error;
}

// A file of the given apparent size whose first `data` bytes are written
// and the rest a hole.
void holed(const std::string& path, int64_t size, int64_t data = 0) {
  WriteFile(path, std::string(static_cast<size_t>(data), 'd'));
  std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
}

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kTiB = kMiB * kMiB;

// A path as the warnings name it.
std::string q(const std::string& path) { return base::Sprintf("%q", path); }

// Each byte restic's pattern matching or its pattern file would read as
// more than itself stands in a class of its own.
TEST(ResticLiteral, EscapesWhatResticReadsAsMore) {
  struct {
    std::string path, want;
  } cases[] = {
      {"/home/a/plain.txt", "/home/a/plain.txt"},
      {"/home/a/st*r?[x]", "/home/a/st[*]r[?][[]x]"},
      {"/home/a/$HOME${X}", "/home/a/[$]HOME[$]{X}"},
      {"/home/a/ends with ", "/home/a/ends[ ]with[ ]"},
      {"/home/a/back\\slash", "/home/a/back[\\\\]slash"},
      {"/home/a/new\nline\ttab", "/home/a/new[\t-\v]line[\t-\v]tab"},
  };
  for (const auto& c : cases) EXPECT_EQ(resticLiteral(c.path), c.want) << c.path;
}

// Every character restic's pattern file trims off a line's ends (Go's
// strings.TrimSpace): at a name's end it is written as its own class, so
// the line survives the trim whole; at a name's start (never a line's) it
// stays as it is.
TEST(ResticLiteral, ANameEndingInWhiteSpaceKeepsItThroughThePatternFile) {
  const std::string spaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680", "\u2000",
                                "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (const std::string& sp : spaces) {
    const std::string atEnd = resticLiteral("/home/a/end" + sp);
    EXPECT_EQ(base::utf8::TrimSpace(atEnd), atEnd) << "a line restic would trim: " << atEnd;
    EXPECT_TRUE(atEnd.ends_with("]")) << atEnd;
    if (sp.size() > 1) {
      EXPECT_EQ(atEnd, "/home/a/end[" + sp + "]");
    }
    const std::string atStart = resticLiteral("/home/a/" + sp + "start");
    EXPECT_EQ(base::utf8::TrimSpace(atStart), atStart) << atStart;
    if (sp.size() > 1) {
      EXPECT_EQ(atStart, "/home/a/" + sp + "start");
    }
  }
  // Two at the end: the last goes in a class, which the trim stops at.
  EXPECT_EQ(resticLiteral("/home/a/x\u00a0\u3000"), "/home/a/x\u00a0[\u3000]");
  // A last byte that is no character is no space.
  EXPECT_EQ(resticLiteral("/home/a/x\xc2"), "/home/a/x\xc2");
}

// Each home keeps at most kHomeHoles of holes in all: a file past it is
// left out by name, one home's files never cost another's, a home with
// more such files than the bound goes whole, tmp is not weighed and no
// link or FIFO is followed.
TEST(HoleWeighing, EachHomeKeepsItsOwnShareOfHoles) {
  kelvra::testing::TempDir dir;
  const std::string homes = dir.path() + "/home";
  holed(homes + "/alice/a-db", 40 * kMiB, 4096);        // kept: 40 MiB of holes
  holed(homes + "/alice/b-huge", kTiB);                 // left out
  holed(homes + "/alice/c-more", 40 * kMiB);            // left out: 80 MiB in all
  holed(homes + "/alice/d-slack", 60 * 1024);           // within the slack
  holed(homes + "/alice/tmp/huge", kTiB);               // not in the snapshot
  WriteFile(homes + "/alice/index.html", "<p>hi</p>");
  ASSERT_EQ(::mkfifo((homes + "/alice/fifo").c_str(), 0600), 0);
  holed(homes + "/bob/db", 40 * kMiB);                  // bob's own share
  std::filesystem::create_symlink(homes + "/alice/b-huge", homes + "/bob/link");
  for (size_t i = 0; i <= kLeftOutPerHome + 1; ++i) holed(homes + "/carol/f" + std::to_string(100 + i), 100 * kMiB);

  auto w = weighHomes(homes);
  ASSERT_TRUE(w) << w.error().Message();
  const std::string c = resticLiteral(homes);
  ASSERT_EQ(w->patterns.size(), 3u) << "alice's two, carol's home";
  EXPECT_EQ(w->warnings.size(), 2 + kLeftOutPerHome + 1);
  EXPECT_EQ(w->patterns[0], c + "/alice/b-huge");
  EXPECT_EQ(w->patterns[1], c + "/alice/c-more");
  EXPECT_EQ(w->patterns[2], c + "/carol");
  EXPECT_EQ(w->warnings.front(), "left out of the node snapshot: " + q(homes + "/alice/b-huge") +
                                     " (1.0 TiB long, 0 B on disk), since restic would read its holes as "
                                     "zero bytes and the files of the home of alice may keep 64.0 MiB of holes in "
                                     "all");
  EXPECT_NE(w->warnings[1].find(q(homes + "/alice/c-more") + " (40.0 MiB long"), std::string::npos) << w->warnings[1];
  EXPECT_EQ(w->warnings.back(), "left out of the node snapshot: " + q(homes + "/carol") +
                                    ", in the home of carol, whose files with holes past what it may keep and trees "
                                    "too deep are more than 32");
  // What the snapshot keeps, by part: alice's page and kept file at their
  // apparent sizes, bob's file; carol's home is left out whole.
  ASSERT_EQ(w->parts.size(), 2u);
  EXPECT_EQ(w->parts[0].path, homes + "/alice");
  EXPECT_EQ(w->parts[0].owner, "the home of alice");
  EXPECT_EQ(w->parts[0].bytes, 40 * kMiB + 60 * 1024 + 9);
  EXPECT_EQ(w->parts[1].bytes, 40 * kMiB);
  EXPECT_EQ(w->bytes, 80 * kMiB + 60 * 1024 + 9);
  for (const std::string& warning : w->warnings) EXPECT_EQ(warning.find("/bob/"), std::string::npos) << warning;

  // A path too long for a pattern of restic's (its names' bytes each a
  // class there) goes by its deepest directory whose pattern fits.
  const std::string level(200, '*');
  std::string deep = homes + "/dave";
  std::filesystem::create_directories(deep);
  int fd = ::open(deep.c_str(), O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(::mkdirat(fd, level.c_str(), 0700), 0);
    const int next = ::openat(fd, level.c_str(), O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
    if (resticLiteral(deep + "/" + level).size() <= kLongestPattern) deep += "/" + level;
  }
  const int file = ::openat(fd, "sparse", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::ftruncate(file, kTiB), 0);
  ::close(file);
  ::close(fd);
  auto deepW = weighHomes(homes);
  ASSERT_TRUE(deepW) << deepW.error().Message();
  ASSERT_EQ(deepW->patterns.size(), 4u);
  EXPECT_EQ(deepW->patterns[3], resticLiteral(deep));
  EXPECT_EQ(deepW->warnings.back(), "left out of the node snapshot with it: " + q(deep) +
                                        ", the deepest directory above that path whose name restic takes as a "
                                        "pattern");

  auto none = weighHomes(dir.path() + "/missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->patterns.empty() && none->warnings.empty());
}

// A chain at `top` of `depth` directories named `name` ("d" by default),
// whose paths pass PATH_MAX, removed again by descriptors when the scope
// ends.
struct Chain {
  std::string top;
  Chain(std::string path, int depth, const std::string& name = "d") : top(std::move(path)) {
    std::filesystem::create_directories(top);
    int fd = ::open(top.c_str(), O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; fd >= 0 && i < depth; ++i) {
      const int next = ::mkdirat(fd, name.c_str(), 0700) == 0 ? ::openat(fd, name.c_str(), O_DIRECTORY | O_CLOEXEC) : -1;
      ::close(fd);
      fd = next;
    }
    EXPECT_GE(fd, 0) << top;
    if (fd >= 0) ::close(fd);
  }
  ~Chain() {
    const std::string parent = std::filesystem::path(top).parent_path();
    if (auto door = homedoor::Door::Open(parent, homedoor::kAnyOwner)) {
      EXPECT_FALSE(door->RemoveTree(std::filesystem::path(top).filename().string()));
    }
  }
};

// The node's state is weighed by its parts as the homes are: an import
// run's staging of each source account holds its own share, a copy of an
// account's tree the node keeps (an application's restore points) its own;
// the node's own records (the top two levels) and what the snapshot
// excludes are not weighed. A chain in a home deeper than restic can name
// is left out by its deepest directory restic can.
TEST(HoleWeighing, TheNodeStateByItsPartsAndAChainPastPathMax) {
  kelvra::testing::TempDir dir;
  const std::string v = dir.path() + "/var/lib/kelvra";
  holed(v + "/kv-hole", kTiB);
  holed(v + "/apps/registry.json", kTiB);
  holed(v + "/migrations/m-1/payload/bob/home/db.img", kTiB);
  holed(v + "/migrations/m-1/payload/bob/home/small", 40 * kMiB);
  holed(v + "/migrations/m-1/payload/carl/small", 40 * kMiB);
  holed(v + "/apps/snapshots/x/site.img", kTiB);
  holed(v + "/wp/snapshots/s/huge", kTiB);
  auto w = weighNodeState(v, {v + "/wp/snapshots", dir.path() + "/home/*/tmp"});
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->paths, Strings({v + "/apps/snapshots/x/site.img", v + "/migrations/m-1/payload/bob/home/db.img"}));
  EXPECT_EQ(w->patterns, Strings({resticLiteral(w->paths[0]), resticLiteral(w->paths[1])}));
  ASSERT_EQ(w->warnings.size(), 2u);
  EXPECT_NE(w->warnings[0].find("the files of " + v + "/apps/snapshots may keep 64.0 MiB"), std::string::npos)
      << w->warnings[0];
  EXPECT_EQ(w->warnings[1], "left out of the node snapshot: " + q(v + "/migrations/m-1/payload/bob/home/db.img") +
                                " (1.0 TiB long, 0 B on disk), since restic "
                                "would read its holes as zero bytes and the files of the import run m-1 (its staging "
                                "of bob) may keep 64.0 MiB of holes in all");

  const std::string homes = dir.path() + "/home";
  WriteFile(homes + "/eve/page.html", "mine");
  // A tree whose depth alone costs restic (or whose paths it cannot name)
  // goes at its first level below the home, whatever lies deeper; one of
  // ordinary depth stays. Past kLeftOutPerHome such trees the home goes.
  const std::string longName(250, 'n');
  Chain deepest(homes + "/eve/deep", 2100), longest(homes + "/eve/long", 17, longName),
      ordinary(homes + "/eve/ok", kDeepestLevel - 10);
  std::vector<std::unique_ptr<Chain>> many;
  for (size_t i = 0; i <= kLeftOutPerHome; ++i)
    many.push_back(std::make_unique<Chain>(homes + "/frank/c" + std::to_string(10 + i), kDeepestLevel + 1));
  auto deep = weighHomes(homes);
  ASSERT_TRUE(deep) << deep.error().Message();
  EXPECT_EQ(deep->paths, Strings({homes + "/eve/deep", homes + "/eve/long", homes + "/frank"}));
  EXPECT_EQ(deep->warnings,
            Strings({"left out of the node snapshot: " + q(homes + "/eve/deep") +
                         ", in the home of eve, which holds a tree deeper than 256 levels",
                     "left out of the node snapshot: " + q(homes + "/eve/long") +
                         ", in the home of eve, whose entries' paths are longer than restic can read (4095 bytes)",
                     "left out of the node snapshot: " + q(homes + "/frank") +
                         ", in the home of frank, whose files with holes past what it may keep and trees too deep "
                         "are more than 32"}));
  // What was passed over whole is not walked.
  auto passed = weighHomes(homes, {homes + "/eve"});
  ASSERT_TRUE(passed) << passed.error().Message();
  EXPECT_EQ(passed->paths, Strings({homes + "/frank"}));
}

// A home's sparse files of terabytes are left out of the snapshot by name
// (restic never reads them), names restic would read as patterns among
// them, and everything else of the home is in it.
TEST_F(NodeBackup, LeavesOutTheHolesOfAHomeByName) {
  testing::seedRepository(*server, b);
  const std::string odd = paths::At("/home/alice/we$ird *[name] \n");
  holed(paths::At("/home/alice/hole"), 15 * kTiB);
  holed(odd, kTiB);
  WriteFile(paths::At("/home/alice/weXird *[name] "), "a namesake");
  auto run = backupNode(ctx, {});
  ASSERT_TRUE(run) << codeOf(run.error());
  ASSERT_EQ(run->Warnings.size(), 2u) << run->Text();
  EXPECT_TRUE(run->Warnings[0].starts_with("left out of the node snapshot: " + q(paths::At("/home/alice/hole")) +
                                           " (15.0 TiB long, 0 B on disk)"))
      << run->Warnings[0];
  EXPECT_TRUE(run->Warnings[1].starts_with("left out of the node snapshot: " + q(odd) + " (1.0 TiB long"))
      << run->Warnings[1];
  EXPECT_NE(warnings.find("warning: left out of the node snapshot: " + q(paths::At("/home/alice/hole"))),
            std::string::npos)
      << warnings;
  // Her name's line feed stays in its quotes: each warning is one line.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 2) << warnings;
  const std::string text = run->Text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
  EXPECT_LT(run->Bytes, kMiB) << "restic read no hole";
  ResticRun ls = restic(b, {"ls", run->SnapshotID});
  ASSERT_FALSE(ls.err) << ls.err.Message();
  EXPECT_EQ(ls.out.find(paths::At("/home/alice/hole")), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find(odd), std::string::npos) << ls.out;
  for (const char* kept : {"/home/alice/public_html/index.html", "/home/alice/weXird *[name] "})
    EXPECT_NE(ls.out.find(paths::At(kept) + "\n"), std::string::npos) << kept << "\n" << ls.out;
  for (const auto& e : std::filesystem::directory_iterator(paths::At(kNodeDumpDir)))
    EXPECT_FALSE(e.path().filename().string().starts_with(".left-out.")) << "the pattern file went: " << e.path();
}

// Names ending in any white space restic's pattern file would trim are
// left out as named (the namesakes without it kept), and the snapshot is
// asked for each: it holds none.
TEST_F(NodeBackup, NamesEndingInWhiteSpaceAreLeftOutAsWarned) {
  testing::seedRepository(*server, b);
  const std::string spaces[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2005", "\u200a", "\u2028",
                                "\u2029", "\u202f", "\u205f", "\u3000", " ",      "\t",     "\r"};
  Strings left;
  for (const std::string& sp : spaces) {
    // Each past what a home may keep, and small enough that a run which
    // read them would end soon and fail.
    left.push_back(paths::At("/home/alice/end" + sp));
    holed(left.back(), 2 * kHomeHoles);
    left.push_back(paths::At("/home/bob/" + sp + "start"));
    holed(left.back(), 2 * kHomeHoles);
  }
  WriteFile(paths::At("/home/alice/end"), "the namesake");
  WriteFile(paths::At("/home/bob/start"), "the namesake");
  auto run = backupNode(ctx, {});
  ASSERT_TRUE(run) << codeOf(run.error());
  EXPECT_EQ(run->Warnings.size(), left.size()) << run->Text();
  for (const std::string& w : run->Warnings) EXPECT_TRUE(w.starts_with("left out of the node snapshot: ")) << w;
  EXPECT_LT(run->Bytes, kMiB) << "restic read no hole";
  auto held = heldIn(b, run->SnapshotID, left);
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ(held->held, Strings{});
  const Strings kept = {paths::At("/home/alice/end"), paths::At("/home/bob/start"),
                        paths::At("/home/alice/public_html/index.html")};
  held = heldIn(b, run->SnapshotID, {kept[0], left[0], kept[1], kept[2] + "/", kept[0]});
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ(held->held, Strings({kept[0], kept[1], kept[2] + "/"})) << "each as asked, once";
  EXPECT_EQ(held->unchecked, Strings{});
  // Past its deadline nothing more is asked, and what was not is said.
  held = heldIn(b, run->SnapshotID, kept, std::chrono::steady_clock::now());
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ(held->held.size() + held->unchecked.size(), kept.size());
  EXPECT_FALSE(held->unchecked.empty());
}

// What restic cannot read costs the run nothing: a chain in a home past
// PATH_MAX is left out beforehand by name; one in the node's own tree,
// which restic meets (its exit status 3, the snapshot saved), is named in a
// warning, and the run is recorded done.
TEST_F(NodeBackup, WhatResticCannotReadIsNamedAndTheRunIsDone) {
  testing::seedRepository(*server, b);
  // Long names, so restic (whose work grows with a chain's depth) meets
  // PATH_MAX within a few levels.
  const std::string name(250, 'd');
  Chain inHome(paths::At("/home/alice/deep"), 17, name), inEtc(paths::At("/etc/deep"), 17, name);
  auto run = backupNode(ctx, {});
  ASSERT_TRUE(run) << codeOf(run.error());
  EXPECT_EQ(run->SnapshotID.size(), 8u);
  ASSERT_EQ(run->Warnings.size(), 2u) << run->Text();
  EXPECT_EQ(run->Warnings[0], "left out of the node snapshot: " + q(paths::At("/home/alice/deep")) +
                                  ", in the home of alice, whose entries' paths are longer than restic can read (4095 "
                                  "bytes)");
  EXPECT_TRUE(run->Warnings[1].starts_with("not in the node snapshot: \"" + paths::At("/etc/deep/") + name))
      << run->Warnings[1];
  EXPECT_TRUE(run->Warnings[1].ends_with(name + "\", which restic could not read (lstat: file name too long)"))
      << run->Warnings[1];
  EXPECT_NE(warnings.find("warning: not in the node snapshot: "), std::string::npos) << warnings;
  LoadedBackupStatus st = LoadBackupStatus();
  ASSERT_TRUE(st.status.Node);
  EXPECT_EQ(st.status.Node->Error, "");
  EXPECT_EQ(st.status.Node->SnapshotID, run->SnapshotID);
  const Strings rest = {paths::At("/etc/deep/") + name};
  auto held = heldIn(b, run->SnapshotID, {paths::At("/home/alice/deep"), rest[0]});
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ(held->held, rest) << "the rest is in it, nothing of her chain";
}

// restic's JSON error messages name what it could not read: each path
// once, the first kUnreadNamed named, all counted.
TEST(ResticUnread, NamesEachPathOnceAndCountsThem) {
  std::string err;
  for (int i = 0; i < 12; ++i)
    for (const char* during : {"scan", "archival"})
      err += base::Sprintf(R"({"message_type":"error","error":{"Op":"lstat","Path":"/etc/f%d","Err":%d},"during":"%s","item":"/etc/f%d"})",
                           i, i == 0 ? 36 : 2, during, i) +
             "\n";
  err += R"({"message_type":"error","error":{},"during":"archival","item":"/home/a/gone"})" "\nWarning: at least one source file could not be read\n";
  resticSummary s;
  parseResticUnread(err, s);
  EXPECT_EQ(s.UnreadCount, 13);
  ASSERT_EQ(s.Unread.size(), kUnreadNamed);
  EXPECT_EQ(s.Unread[0].path, "/etc/f0");
  EXPECT_EQ(s.Unread[0].cause, "lstat: file name too long");
  EXPECT_EQ(s.Unread[1].cause, "lstat: no such file or directory");
}

// Two node runs never overlap: one that finds another's dumps under way
// fails at once, a dry run (which writes neither) goes on.
TEST_F(NodeBackup, ANodeRunBesideAnotherFailsAndADryRunGoesOn) {
  testing::seedRepository(*server, b);
  std::filesystem::create_directories(paths::At(kNodeDumpDir));
  auto held = base::AcquireWithin(paths::At(kNodeDumpDir) + "/.lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(held && *held);
  state::NodeState node{.Hostname = "web1.example.com", .Roles = {"backup"}};
  auto busy = runNodeBackup(ctx, node, false, b);
  ASSERT_FALSE(busy);
  EXPECT_EQ(codeOf(busy.error()), "conflict/: another node backup is running");
  EXPECT_TRUE(runNodeBackup(ctx, node, true, b));
}

// A read is charged to the file read: a file no one changed since the
// weighing began is read up to the size the weighing saw and never over,
// however large or holed; a changed one costs its part its holes (each
// file once, at the most it was seen with), never its data; a file swapped
// at the name restic gave is charged to that name's part; the node's own
// files and restic's own open files (its cache) cost no one anything.
TEST(ReadBoundTest, ChargesTheHolesOfTheChangedFileRead) {
  kelvra::testing::ScopedRoot root;
  constexpr int64_t kGiB = int64_t{1} << 30;
  const std::string ali = paths::At("/home/ali"), bob = paths::At("/home/bob");
  const struct timespec since{.tv_sec = 1000, .tv_nsec = 0};
  // A regular file: its inode, size, what its blocks hold, changed or not.
  const auto file = [](ino_t ino, int64_t size, int64_t held, bool changed) {
    struct stat st{};
    st.st_mode = S_IFREG | 0644;
    st.st_dev = 7;
    st.st_ino = ino;
    st.st_size = size;
    st.st_blocks = held / 512;
    st.st_ctim = {.tv_sec = changed ? 1000 : 999, .tv_nsec = changed ? 0 : 999999999};
    return st;
  };
  const struct stat late = file(1, 4 * kTiB, 4096, true), page = file(2, 5, 4096, false),
                    kept = file(3, kTiB, 0, false), photos = file(4, 2 * kGiB, 2 * kGiB, true),
                    some = file(5, 40 * kMiB, 0, true), more = file(6, 40 * kMiB, 0, true),
                    small = file(7, 10, 4096, true), cache = file(8, kTiB, 0, true);
  struct Report {
    Strings reading;
    std::vector<resticOpen> open;
  };
  struct {
    const char* what;
    std::map<std::string, struct stat> at;  // what lies at each name now
    std::vector<Report> reports;
    Strings over;  // the files named, one per part over
  } cases[] = {
      {"her file made during the run, terabytes of holes",
       {{ali + "/late.bin", late}}, {{{ali + "/late.bin"}, {late}}}, {ali + "/late.bin"}},
      {"her grown file beside his ordinary one", {{ali + "/late.bin", late}, {bob + "/page.html", page}},
       {{{bob + "/page.html", ali + "/late.bin"}, {page, late}}}, {ali + "/late.bin"}},
      {"a file unchanged since the weighing, holes and all", {{bob + "/kept.img", kept}},
       {{{bob + "/kept.img"}, {kept}}}, {}},
      {"new data, however much", {{ali + "/photos.tar", photos}}, {{{ali + "/photos.tar"}, {photos}}}, {}},
      {"holes within what a changed part may hold, each file counted once",
       {{ali + "/a", some}, {ali + "/b", more}},
       {{{ali + "/a"}, {some}}, {{ali + "/a"}, {some}}, {{ali + "/a"}, {some}}}, {}},
      {"the holes of her changed files add up", {{ali + "/a", some}, {ali + "/b", more}},
       {{{ali + "/a"}, {some}}, {{ali + "/b"}, {more}}}, {ali + "/b"}},
      {"swapped for a small file at its name", {{ali + "/late.bin", small}},
       {{{ali + "/late.bin"}, {page, {late, ali + "/late.bin"}}}}, {ali + "/late.bin"}},
      {"moved away from its name, his unchanged file not open yet", {{bob + "/page.html", page}},
       {{{ali + "/late.bin", bob + "/page.html"}, {{late, ali + "/old/late.bin"}}}}, {ali + "/late.bin"}},
      {"the node's own files", {{paths::At("/etc/big"), late}}, {{{paths::At("/etc/big")}, {late}}}, {}},
      {"restic's own open files beside unchanged ones", {{bob + "/page.html", page}},
       {{{bob + "/page.html"}, {page, cache}}}, {}},
  };
  for (const auto& c : cases) {
    ReadBound bound(since, [&](const std::string& path) -> std::optional<struct stat> {
      auto it = c.at.find(path);
      if (it == c.at.end()) return std::nullopt;
      return it->second;
    });
    bool stopped = false;
    for (const Report& r : c.reports) stopped = bound.Take({.CurrentFiles = r.reading, .Open = r.open});
    EXPECT_EQ(stopped, !c.over.empty()) << c.what;
    Strings named;
    for (const ReadBound::Over& o : bound.over()) named.push_back(o.file);
    EXPECT_EQ(named, c.over) << c.what;
  }
  ReadBound bound(since, [&](const std::string&) { return std::optional<struct stat>(late); });
  ASSERT_TRUE(bound.Take({.CurrentFiles = {ali + "/site/late.bin"}, .Open = {late}}));
  ASSERT_EQ(bound.over().size(), 1u);
  EXPECT_EQ(bound.over()[0].part, ali);
  EXPECT_EQ(bound.over()[0].owner, "the home of ali");
  EXPECT_EQ(bound.over()[0].size, 4 * kTiB);
  EXPECT_EQ(bound.over()[0].held, 4096);
}

// A file restic holds at no name it gave is charged to its own part: the
// part of the name a report first found it at (while the same account's
// file holds its inode), else the swapped name it was removed or moved
// from, or one in the part of the account whose file it is. A name of
// another part swapped beside it (her deploy replacing a file while
// restic read it) is charged nothing, and the warning gives the grown
// file's own figures.
TEST(ReadBoundTest, ChargesAFileAtNoNameItsOwnPartOnly) {
  kelvra::testing::ScopedRoot root;
  const std::string ali = paths::At("/home/ali"), alice = paths::At("/home/alice");
  const uid_t aliUid = 1001, aliceUid = 1000;
  const struct timespec since{.tv_sec = 1000, .tv_nsec = 0};
  // A changed regular file: its inode, owner, size and what its blocks hold.
  const auto file = [&](ino_t ino, uid_t uid, int64_t size, int64_t held) {
    struct stat st{};
    st.st_mode = S_IFREG | 0644;
    st.st_dev = 7;
    st.st_ino = ino;
    st.st_uid = uid;
    st.st_size = size;
    st.st_blocks = held / 512;
    st.st_ctim = {.tv_sec = 1000, .tv_nsec = 0};
    return st;
  };
  const auto dir = [](uid_t uid) {
    struct stat st{};
    st.st_mode = S_IFDIR | 0750;
    st.st_uid = uid;
    return st;
  };
  const struct stat grown = file(1, aliUid, 4 * kTiB, 4096), small = file(1, aliUid, kMiB, kMiB),
                    oldBig = file(2, aliceUid, 300 * kMiB, 300 * kMiB),
                    newBig = file(3, aliceUid, 300 * kMiB, 300 * kMiB), page = file(9, aliceUid, 5, 4096),
                    reused = file(9, aliUid, 4 * kTiB, 4096);
  const std::string late = ali + "/zz/late.bin", big = alice + "/media/big.bin";
  using At = std::map<std::string, struct stat>;
  const At homes{{ali, dir(aliUid)}, {alice, dir(aliceUid)}};
  const auto with = [&](At more) {
    more.insert(homes.begin(), homes.end());
    return more;
  };
  struct Report {
    At at;  // what lies at each name then
    Strings reading;
    std::vector<resticOpen> open;
  };
  struct {
    const char* what;
    std::vector<Report> reports;
    Strings over;
  } cases[] = {
      {"her file moved within her home beside alice's replaced one",
       {{with({{big, newBig}}), {big, late}, {{oldBig, big}, {grown, ali + "/zz/.moved"}}}},
       {late}},
      {"her file removed at its name beside alice's replaced one",
       {{with({{big, newBig}}), {late, big}, {{oldBig, big}, {grown, late}}}},
       {late}},
      {"her file moved out of every home: whose it is",
       {{with({{big, newBig}}), {big, late}, {{oldBig, big}, {grown, paths::At("/var/tmp/x")}}}},
       {late}},
      {"paired at her name, then grown and moved out of every home",
       {{with({{late, small}}), {late}, {{small, late}}},
        {with({{big, newBig}}), {big}, {{oldBig, big}, {grown, paths::At("/var/tmp/x")}}}},
       {late}},
      {"alice's name alone swapped beside a file of no one's it pairs with",
       {{with({{big, newBig}}), {big}, {{oldBig, big}, {grown, paths::At("/var/tmp/x")}}}},
       {}},
      {"alice's inode given to her file once alice's was removed",
       {{with({{alice + "/page.html", page}}), {alice + "/page.html"}, {{page, alice + "/page.html"}}},
        {with({{late, reused}}), {late}, {{reused, late}}}},
       {late}},
  };
  for (const auto& c : cases) {
    const At* now = nullptr;
    ReadBound bound(since, [&](const std::string& path) -> std::optional<struct stat> {
      auto it = now->find(path);
      if (it == now->end()) return std::nullopt;
      return it->second;
    });
    for (const Report& r : c.reports) {
      now = &r.at;
      bound.Take({.CurrentFiles = r.reading, .Open = r.open});
    }
    Strings named;
    for (const ReadBound::Over& o : bound.over()) {
      named.push_back(o.file);
      EXPECT_EQ(o.part, ali) << c.what;
      EXPECT_EQ(o.size, 4 * kTiB) << c.what << ": her file's own figures";
    }
    EXPECT_EQ(named, c.over) << c.what;
  }
}

// What lies at a name is looked at without following a link anywhere on
// the way: a link she puts in place of a directory shows nothing.
TEST(ReadBoundTest, LooksAtANameWithoutFollowingLinks) {
  kelvra::testing::ScopedRoot root;
  WriteFile(paths::At("/home/ali/site/page.html"), "mine");
  WriteFile(paths::At("/home/bob/big"), std::string(kMiB, 'b'));
  ASSERT_EQ(::symlink(paths::At("/home/bob").c_str(), paths::At("/home/ali/via").c_str()), 0);
  auto page = ReadBound::LookNoFollow(paths::At("/home/ali/site/page.html"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->st_size, 4);
  EXPECT_FALSE(ReadBound::LookNoFollow(paths::At("/home/ali/via/big")));
  EXPECT_FALSE(ReadBound::LookNoFollow(paths::At("/home/ali/none")));
}

// A file an account makes, and one she grows, while restic reads: the run
// stops where her part's bound is passed, leaves what she holds out and
// backs the rest up again, the holes unread. restic is kept busy in the
// node's own /etc first (two files of data, as many as it reads at once),
// so both are in place before it comes to the homes.
TEST_F(NodeBackup, WhatAnAccountMakesOrGrowsDuringTheRunIsNotRead) {
  testing::seedRepository(*server, b);
  busyInEtc(96 * kMiB);
  WriteFile(paths::At("/home/ali/zz/page.html"), "mine");
  WriteFile(paths::At("/home/bob/grow"), std::string(kMiB, 'g'));
  const std::string late = paths::At("/home/ali/zz/late.bin"), grown = paths::At("/home/bob/grow");
  int tries = 0;
  SetNodeBackupReadingHookForTesting([&] {
    if (tries++ > 0) return;
    holed(late, 4 * kTiB);
    ASSERT_EQ(::truncate(grown.c_str(), 4 * kTiB), 0);
  });
  kelvra::testing::Undo clear([] { SetNodeBackupReadingHookForTesting(nullptr); });
  auto run = backupNode(ctx, {});
  ASSERT_TRUE(run) << codeOf(run.error()) << "\n" << warnings;
  EXPECT_GE(tries, 2) << "restic was stopped and run again";
  EXPECT_LT(run->Bytes, kTiB) << run->Text();
  const std::string text = run->Text();
  for (const std::string& path : {late, grown})
    EXPECT_NE(text.find(q(path)), std::string::npos) << path << "\n" << text;
  EXPECT_NE(text.find(", in the home of ali, whose file " + q(late) + " grew during the run past what this run "
                      "weighed of it (4.0 TiB long, "),
            std::string::npos)
      << text;
  // Her home goes, and his when restic met his grown file in the same try
  // (else the next weighing leaves it out by name); alice's is never
  // charged.
  ASSERT_FALSE(run->Partial.empty());
  EXPECT_EQ(run->Partial[0], "the home of ali");
  for (const std::string& lacking : run->Partial)
    EXPECT_TRUE(lacking == "the home of ali" || lacking == "the home of bob") << lacking;
  EXPECT_EQ(text.find("which this run meant to leave out"), std::string::npos) << text;
  ResticRun ls = restic(b, {"ls", run->SnapshotID});
  ASSERT_FALSE(ls.err) << ls.err.Message();
  EXPECT_EQ(ls.out.find(late), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find(grown + "\n"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find(paths::At("/etc/big2") + "\n"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find(paths::At("/home/alice/public_html/index.html") + "\n"), std::string::npos) << ls.out;
}

// Five accounts, each growing her file in a try of its own (as a watch of
// hers on restic's open would): each try leaves out the home met, and the
// run takes its snapshot of every other home and the node's own files,
// each grown home named, however many tries they cost. restic is kept busy
// in /etc at first in each try, as above.
TEST_F(NodeBackup, AccountsGrowingFilesOneTryAfterAnotherCostOnlyTheirHomes) {
  testing::seedRepository(*server, b);
  busyInEtc(48 * kMiB);
  Strings grown;
  for (int i = 1; i <= 5; ++i) {
    grown.push_back(paths::At(base::Sprintf("/home/acct%d/late.bin", i)));
    WriteFile(grown.back(), std::string(kMiB, 'g'));
  }
  size_t tries = 0;
  SetNodeBackupReadingHookForTesting([&] {
    if (tries < grown.size()) {
      ASSERT_EQ(::truncate(grown[tries].c_str(), 4 * kTiB), 0);
    }
    ++tries;
  });
  kelvra::testing::Undo clear([] { SetNodeBackupReadingHookForTesting(nullptr); });
  auto run = backupNode(ctx, {});
  ASSERT_TRUE(run) << codeOf(run.error()) << "\n" << warnings;
  EXPECT_EQ(tries, grown.size() + 1) << "a try for each account, and the one that took the snapshot";
  const std::string text = run->Text();
  Strings partial;
  for (int i = 1; i <= 5; ++i) {
    const std::string home = base::Sprintf("the home of acct%d", i);
    partial.push_back(home);
    EXPECT_NE(text.find(", in " + home + ", whose file " + q(grown[i - 1]) + " grew during the run"), std::string::npos)
        << text;
  }
  EXPECT_EQ(run->Partial, partial);
  EXPECT_LT(run->Bytes, kTiB) << text;
  ResticRun ls = restic(b, {"ls", run->SnapshotID});
  ASSERT_FALSE(ls.err) << ls.err.Message();
  EXPECT_NE(ls.out.find(paths::At("/home/alice/public_html/index.html") + "\n"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find(paths::At("/etc/big2") + "\n"), std::string::npos) << ls.out;
  for (const std::string& path : grown) EXPECT_EQ(ls.out.find(path), std::string::npos) << ls.out;
}

// Her file under a lease she holds (here the test's own): restic's open of
// it waits until she gives it up, or the kernel takes it after 45 seconds,
// a file at a time. restic is not left waiting: her home is left out at
// once, named with the file, and the rest is in the snapshot.
TEST_F(NodeBackup, AFileThatHoldsResticAtItsOpenCostsItsHomeOnly) {
  testing::seedRepository(*server, b);
  const std::string leased = paths::At("/home/ali/site/leased.db");
  WriteFile(leased, "mine");
  WriteFile(paths::At("/home/ali/site/page.html"), "hers");
  testing::HeldLease lease(leased);
  const auto start = std::chrono::steady_clock::now();
  auto run = backupNode(ctx, {});
  ASSERT_TRUE(run) << codeOf(run.error()) << "\n" << warnings;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40)) << "restic waited for the lease";
  const std::string text = run->Text();
  EXPECT_NE(text.find("left out of the node snapshot: " + q(paths::At("/home/ali")) +
                      ", in the home of ali, where restic was held at its open of " + q(leased)),
            std::string::npos)
      << text;
  EXPECT_EQ(run->Partial, Strings{"the home of ali"});
  ResticRun ls = restic(b, {"ls", run->SnapshotID});
  ASSERT_FALSE(ls.err) << ls.err.Message();
  EXPECT_NE(ls.out.find(paths::At("/home/alice/public_html/index.html") + "\n"), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find(paths::At("/home/ali/")), std::string::npos) << ls.out;
}

// A restore is weighed at its files' full sizes (restic 0.14 writes holes
// back as zero bytes), the selection's own, and refused where they would
// not fit.
TEST_F(NodeBackup, WeighsARestoreAtItsFilesFullSizes) {
  testing::seedRepository(*server, b);
  holed(paths::At("/var/lib/kelvra/kv-hole"), 64 * kMiB);  // root's: in the snapshot, holes and all
  WriteFile(paths::At("/var/lib/kelvra/kv-small"), "small");
  ASSERT_TRUE(backupNode(ctx, {}));
  auto snap = resolveSnapshot("latest", {"node"}, b);
  ASSERT_TRUE(snap) << codeOf(snap.error());
  auto all = weighRestore(b, *snap, "");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_GT(all->bytes, 64 * kMiB);
  ASSERT_EQ(all->largest.size(), kLargestNamed);
  EXPECT_EQ(all->largest[0].path, paths::At("/var/lib/kelvra/kv-hole"));
  EXPECT_EQ(all->largest[0].size, 64 * kMiB);
  EXPECT_GE(all->largest[1].size, all->largest[2].size);
  auto one = weighRestore(b, *snap, paths::At("/var/lib/kelvra/kv-small"));
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(one->bytes, 5);
  ASSERT_EQ(one->largest.size(), 1u);

  EXPECT_FALSE(refuseWithoutRoom(*one, {root.path() + "/not/made/yet"}));
  base::Error refused = refuseWithoutRoom({.bytes = int64_t{1} << 62, .largest = all->largest},
                                          {root.path() + "/not/made/yet"});
  ASSERT_TRUE(refused);
  const std::string text = codeOf(refused);
  EXPECT_TRUE(text.starts_with("insufficient_space/: this restore would write 4.0 EiB, its files at their full sizes "
                               "(this restic has no restore --sparse, so it writes holes as zero bytes), and " +
                               root.path() + " has "))
      << text;
  EXPECT_NE(text.find(" free; the largest: " + paths::At("/var/lib/kelvra/kv-hole") + " (64.0 MiB), "),
            std::string::npos)
      << text;
}

TEST_F(NodeBackup, RestoresANodeSnapshotBesideTheLiveSystem) {
  auto none = backupRestoreNode(ctx, {.Snapshot = "latest"});
  ASSERT_FALSE(none);
  // The init then finds the repository there (its making is the first test's).
  testing::seedRepository(*server, b);
  ASSERT_TRUE(backupInit(ctx, {}));
  none = backupRestoreNode(ctx, {.Snapshot = "latest"});
  EXPECT_EQ(codeOf(none.error()), "not_found/snapshot: the repository holds no node snapshots yet");
  auto first = backupNode(ctx, {});
  ASSERT_TRUE(first);
  WriteFile(paths::At("/etc/hostname"), "changed\n");
  auto second = backupNode(ctx, {});
  ASSERT_TRUE(second);
  accountSnapshot("alice");
  const std::string account = snapshots(b, {"account"}).value().at(0).ID;

  auto latest = backupRestoreNode(ctx, {.Snapshot = "latest"});
  ASSERT_TRUE(latest) << codeOf(latest.error());
  const std::string dir = paths::At(kRestoreDir) + "/" + second->SnapshotID;
  EXPECT_EQ(latest->Target, dir);
  // A restic whose restore cannot keep holes (Debian 12's 0.14) says so.
  const std::string sparseNote =
      sparseFlag().empty() ? "\nwarning: this restic cannot restore files sparse (its restore has no --sparse): a "
                             "file with holes is written whole, its holes as zero bytes, and takes its full size on "
                             "disk"
                           : "";
  EXPECT_EQ(latest->Text(), "node restore\nsnapshot      " + second->SnapshotID + "\nrestored to   " + dir +
                                "\n  restored beside the live system; copy what you need, or re-run with --in-place" +
                                sparseNote);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(ReadFile(dir + paths::At("/etc/hostname")), "changed\n");
  EXPECT_EQ(ReadFile(dir + paths::At("/home/alice/public_html/index.html")), "<p>hi</p>");
  for (const char* excluded : {"/home/alice/tmp/session", "/var/lib/kelvra/restore/old/file", "/var/lib/kelvra/tasks/t1.json"})
    EXPECT_FALSE(std::filesystem::exists(dir + paths::At(excluded))) << excluded;

  const std::string target = root.path() + "/picked";
  auto one = backupRestoreNode(ctx, {.Snapshot = first->SnapshotID, .Target = target, .Path = paths::At("/etc/hostname")});
  ASSERT_TRUE(one) << codeOf(one.error());
  EXPECT_EQ(one->SnapshotID, first->SnapshotID);
  EXPECT_EQ(ReadFile(target + paths::At("/etc/hostname")), "web1\n");
  EXPECT_FALSE(std::filesystem::exists(target + paths::At("/home")));

  // A path the snapshot does not hold restores nothing, and says so.
  auto missing = backupRestoreNode(ctx, {.Snapshot = "latest", .Target = target + "-none",
                                         .Path = paths::At("/home/alice/never-there")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(codeOf(missing.error()), "not_found/path: snapshot " + second->SnapshotID + " holds nothing at " +
                                         paths::At("/home/alice/never-there") + "; nothing was restored");
  EXPECT_FALSE(std::filesystem::exists(target + "-none" + paths::At("/home")));

  EXPECT_EQ(codeOf(backupRestoreNode(ctx, {.Snapshot = account.substr(0, 8)}).error()),
            "not_found/snapshot: no snapshot \"" + account.substr(0, 8) + "\" in this repository (kelvctl backup list)");
  EXPECT_EQ(codeOf(backupRestoreNode(ctx, {.Snapshot = "0000", .Target = target, .InPlace = true}).error()),
            "not_found/snapshot: no snapshot \"0000\" in this repository (kelvctl backup list)");
  EXPECT_EQ(codeOf(backupRestoreNode(ctx, {.Snapshot = "latest", .Target = target, .InPlace = true}).error()),
            "invalid_parameter/target: --in-place writes to the live filesystem; it cannot be combined with --target");
  auto picked = resolveSnapshot(second->SnapshotID.substr(0, 4), {"node"}, b);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->Short(), second->SnapshotID);
}

}  // namespace
}  // namespace kelvra::backup
