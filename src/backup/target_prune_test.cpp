// The retention pass against real restic (Debian's 0.14) on repositories in
// a temporary root: snapshots dated in the past with --time, each client's
// prune key added as a second password. The runner seam runs restic as the
// test's own user with the pass's five environment entries; running it as
// kelvra-restic is the bed's part (backup_target_bedtest.cpp).
#include "backup/target_prune.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "backup/restic_testing.hpp"
#include "backup/target.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "sys/process.hpp"
#include "testsupport/restic_key.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::backup {
namespace {

using testing::codeOf;

constexpr const char* kRepoPass = "repo pass of the client";

// restic as this user with the pass's environment.
PruneSeams realResticSeams(const std::string& cache, base::Time now) {
  return {.runner =
              [cache](const std::string& repo, const std::string& key, const std::string&) -> TargetRunner {
            return [=](const std::vector<std::string>& args) {
              return resticInCache(repo, key, cache, -1, -1, "", args);
            };
          },
          .now = [now] { return now; }};
}

// Runs a shell script with the repository password; fails the test otherwise.
void sh(const std::string& script) {
  sys::Command cmd{.program = "sh",
                   .args = {"-c", "set -e; export RESTIC_PASSWORD='" + std::string(kRepoPass) + "'; " + script},
                   .out = sys::Stream::Capture,
                   .err = sys::Stream::Merge};
  sys::Completed done = sys::Execute(cmd);
  ASSERT_FALSE(done.err) << script << "\n" << done.out;
}

class TargetPrune : public ::testing::Test {
 protected:
  void SetUp() override {
    // Noon of today (UTC): the snapshots an hour either side of it fall on
    // one day at whatever time the test runs.
    now_ = base::Time::Unix(base::Time::Now().Unix() / 86400 * 86400 + 12 * 3600);
    ASSERT_FALSE(SaveBackupTarget(config_));
    sh("mkdir -p " + paths::At("/srv/data") + " " + paths::At("/cache") + "; echo x > " + paths::At("/srv/data/f"));
  }
  // A repository with the prune key as its second password and snapshots at
  // these offsets from now.
  struct Repo {
    std::string name, key;
    std::vector<base::Duration> ago;
  };
  // Each a copy of one repository this process made, its key with cheap
  // parameters, and the prune key added with them (testsupport/restic_key.hpp):
  // the backups here and the pass's runs open the repositories in
  // milliseconds, and no restic init derives a key at the calibrated cost.
  void repos(const std::vector<Repo>& all) {
    for (const Repo& r : all) {
      const std::string dir = paths::At("/srv/restic/" + r.name);
      testing::copyTemplateRepository(dir, kRepoPass);
      if (HasFatalFailure()) return;
      ASSERT_FALSE(kelvra::testing::AddResticKey(dir, kRepoPass, r.key));
    }
    // The repositories side by side, the snapshots of each one after another.
    auto eachRepo = [&](const std::function<std::string(const Repo&, const std::string& dir)>& steps) {
      std::string script = "pids=;";
      for (const Repo& r : all)
        script += " ( " + steps(r, paths::At("/srv/restic/" + r.name)) + " ) & pids=\"$pids $!\";";
      sh(script + " for p in $pids; do wait $p; done");
    };
    eachRepo([&](const Repo& r, const std::string& dir) {
      std::string steps = "true";
      for (base::Duration d : r.ago)
        steps += "; restic -q --no-cache -r " + dir + " backup --tag node --time '" +
                 now_.Add(base::Duration(0) - d).Format("2006-01-02 15:04:05") + "' " + paths::At("/srv/data") +
                 " >/dev/null";
      return steps;
    });
    for (const Repo& r : all) kelvra::testing::WriteFile(pruneKeyPath(r.name), r.key + "\n");
  }
  kelvra::testing::ScopedRoot root_;
  base::Time now_;
  state::BackupTargetConfig config_;
};

constexpr base::Duration hours(int64_t n) { return base::Duration(n * base::Duration::Hour); }

TEST_F(TargetPrune, EachClientWithItsKeyAndTheRowsRecorded) {
  // a: two snapshots on one day ten days ago, one an hour ago and one 59
  // minutes ahead (not refused); b: keep_weekly 2 and keep_last 3; c: no
  // repository yet; d: a key that does not open its repository; e: a
  // snapshot two hours ahead.
  repos({{"a", "prune-key-of-a-0123456789",
          {hours(240), hours(241), hours(1), base::Duration(0) - base::Duration(59 * base::Duration::Minute)}},
         {"b", "prune-key-of-b-0123456789", {hours(1)}},
         {"d", "prune-key-of-d-0123456789", {hours(1)}},
         {"e", "prune-key-of-e-0123456789", {hours(1), hours(-2)}}});
  kelvra::testing::WriteFile(pruneKeyPath("d"), "not-the-key-of-d-0123456789\n");
  config_.Clients = {{.Name = "a"},
                     {.Name = "b", .Retention = {.KeepWeekly = 2, .KeepLast = 3}},
                     {.Name = "c"},
                     {.Name = "d"},
                     {.Name = "e"}};
  ASSERT_FALSE(SaveBackupTarget(config_));
  state::BackupTargetState before;
  before.PanelWatch.LastOK = "2026-01-01T00:00:00Z";
  ASSERT_FALSE(SaveBackupTargetState(before));
  const std::string stateBefore = kelvra::testing::ReadFile(paths::At(kTargetStateFile));

  std::vector<std::string> log;
  int offers = 0;
  opreg::Ctx ctx{.Actor = "cli"};
  ctx.Log = [&](const std::string& l) { log.push_back(l); };
  ctx.Offer = [&] {
    offers++;
    return base::Error();
  };
  const PruneSeams seams = realResticSeams(paths::At("/cache"), now_);

  BackupTargetPruneResult rows;
  auto dry = backupTargetPruneWith(ctx, {.DryRun = true}, seams, &rows);
  ASSERT_FALSE(dry);
  EXPECT_EQ(offers, 4) << "between the five clients";
  EXPECT_EQ(kelvra::testing::ReadFile(paths::At(kTargetStateFile)), stateBefore) << "a dry run writes nothing";
  ASSERT_EQ(rows.Clients.size(), 5u);
  EXPECT_EQ(rows.Clients[0].Before, 4);
  // restic keeps the newest of each day and week: the hour-old snapshot and
  // one of the day ten days back go.
  EXPECT_EQ(rows.Clients[0].Removed, 2);
  EXPECT_EQ(rows.Clients[0].After, 2);
  EXPECT_EQ(log.front(), "a: --keep-within-daily 7d --keep-within-weekly 28d --keep-within-monthly 6m");
  EXPECT_EQ(log[1], "b: --keep-within-daily 7d --keep-within-weekly 14d --keep-within-monthly 6m --keep-last 3");
  EXPECT_TRUE(rows.Text().starts_with("retention on the backup server (dry run — nothing was removed)\n  a ")) << rows.Text();

  auto real = backupTargetPruneWith(ctx, {}, seams, &rows);
  ASSERT_FALSE(real);
  const std::string text =
      "retention on the backup server\n"
      "  a                4 → 2 snapshots (2 removed)\n"
      "  b                1 → 1 snapshots (0 removed)\n"
      "  c                skipped: no repository yet (the client has not run `kelvctl backup init`)\n"
      "  d                FAILED: the prune key does not open this repository — on d: kelvctl backup target-key add "
      "--password-stdin\n"
      "  e                FAILED: a snapshot is dated " +
      base::Time::Unix(now_.Add(hours(2)).Unix()).Format("2006-01-02T15:04:05Z") +
      ", in the future: retention is refused for this repository until that snapshot is looked at (it may be forged)";
  EXPECT_EQ(rows.Text(), text);
  EXPECT_EQ(codeOf(real.error()), "prune_failed/: retention failed for d, e:\n" + text);
  auto st = LoadBackupTargetState();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->PanelWatch.LastOK, "2026-01-01T00:00:00Z") << "the watch's state stays";
  ASSERT_EQ(st->Prune.Clients.size(), 5u);
  EXPECT_EQ(st->Prune.Clients[0].After, 2);
  EXPECT_TRUE(st->Prune.StartedAt.ends_with("Z"));
  EXPECT_EQ(st->Prune.Clients[4].Before, 2);
  EXPECT_EQ(st->Prune.Clients[4].Removed, 0) << "nothing forgotten";

  // One client alone replaces the record whole.
  auto one = backupTargetPruneWith(ctx, {.Client = " b "}, seams, &rows);
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(LoadBackupTargetState()->Prune.Clients.size(), 1u);
  EXPECT_EQ(codeOf(backupTargetPruneWith(ctx, {.Client = "B"}, seams).error()),
            "not_found/client: no client called \"B\" on this backup server");
}

TEST_F(TargetPrune, AStaleLockIsClearedOnceAndACancelStopsBetweenClients) {
  repos({{"a", "prune-key-of-a-0123456789", {hours(1)}}, {"b", "prune-key-of-b-0123456789", {hours(1)}}});
  // A backup killed while it holds its lock leaves the lock of a process
  // that is gone.
  const std::string dir = paths::At("/srv/restic/a");
  const std::string fifo = paths::At("/stdin");
  sh("mkfifo " + fifo + "; restic --no-cache -r " + dir + " backup --stdin < " + fifo + " >/dev/null 2>&1 & pid=$!; "
     "exec 3>" + fifo + "; for i in $(seq 200); do ls " + dir + "/locks | grep -qE '^[0-9a-f]{64}$' && break; "
     "sleep 0.1; done; kill -9 $pid; wait $pid || true; exec 3>&-; ls " + dir + "/locks | grep -qE '^[0-9a-f]{64}$'");
  config_.Clients = {{.Name = "a"}, {.Name = "b"}};
  ASSERT_FALSE(SaveBackupTarget(config_));
  std::vector<std::string> log;
  opreg::Ctx ctx{.Actor = "cli"};
  ctx.Log = [&](const std::string& l) { log.push_back(l); };
  ctx.Offer = [] { return base::Errorf("context canceled"); };
  BackupTargetPruneResult rows;
  auto r = backupTargetPruneWith(ctx, {}, realResticSeams(paths::At("/cache"), now_), &rows);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
  ASSERT_EQ(rows.Clients.size(), 1u) << "the rows so far";
  EXPECT_EQ(rows.Clients[0].Error, "");
  EXPECT_EQ(std::count(log.begin(), log.end(), "cleared a stale repository lock"), 1);
  EXPECT_EQ(kelvra::testing::ReadFile(paths::At(kTargetStateFile)), "") << "no record after a cancel";
}

TEST(TargetPruneParts, ForgetOutputsAndFutureTimes) {
  EXPECT_EQ(forgetRemoved("noise\n[not json\n[{\"remove\":[{},{}]},{\"remove\":[1]},{\"keep\":[1]}]\nmore"), 3);
  EXPECT_EQ(forgetRemoved("no list here"), 0);
  EXPECT_EQ(forgetRemoved(""), 0);
  const base::Time now = base::Time::Unix(1'800'000'000);
  EXPECT_FALSE(futureSnapshot({now.Add(hours(1))}, now)) << "exactly an hour ahead is not the future";
  auto f = futureSnapshot({now, now.Add(hours(2)), now.Add(hours(3))}, now);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Equal(now.Add(hours(2))));
  auto times = targetSnapshotTimes([](const std::vector<std::string>&) -> TargetResticRun { return {" [] ", {}}; });
  ASSERT_TRUE(times);
  EXPECT_TRUE(times->empty());
  times = targetSnapshotTimes([](const std::vector<std::string>&) -> TargetResticRun { return {"{", {}}; });
  ASSERT_FALSE(times);
  EXPECT_TRUE(times.error().Message().starts_with("cannot read restic snapshot list: ")) << times.error().Message();
}

TEST(TargetPruneParts, AllBucketsOffIsARowErrorWithoutRestic) {
  kelvra::testing::ScopedRoot root;
  kelvra::testing::WriteFile(paths::At("/srv/restic/a/config"), "x");
  kelvra::testing::WriteFile(pruneKeyPath("a"), "k\n");
  int runs = 0;
  PruneSeams seams{.runner = [&](const std::string&, const std::string&, const std::string&) -> TargetRunner {
                     return [&](const std::vector<std::string>&) -> TargetResticRun {
                       runs++;
                       return {};
                     };
                   },
                   .now = [] { return base::Time::Now(); }};
  opreg::Ctx ctx{.Actor = "cli"};
  auto row = pruneClient(ctx, {}, false, {.Name = "a", .Retention = {.KeepDaily = -1, .KeepWeekly = -1, .KeepMonthly = -1}},
                         seams);
  EXPECT_TRUE(row.Error.starts_with("an append-only repository is pruned by time windows")) << row.Error;
  EXPECT_EQ(runs, 0);
  row = pruneClient(ctx, {}, false, {.Name = "nokey"}, seams);
  EXPECT_EQ(row.Skipped, "no repository yet (the client has not run `kelvctl backup init`)");
  kelvra::testing::WriteFile(paths::At("/srv/restic/nokey/config"), "x");
  row = pruneClient(ctx, {}, false, {.Name = "nokey"}, seams);
  EXPECT_EQ(row.Error, "no prune key for nokey (kelvctl backup client add nokey)");
}

}  // namespace
}  // namespace kelvra::backup
