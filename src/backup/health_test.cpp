// The doctor's backup row: the steps that need no machine (role, target,
// repository string), the repository part over listings and status records
// with a clock of the test, and the listing of a real repository (rclone's
// "serve restic" on loopback). Timers under real systemd: backup_bed.
#include "backup/health.hpp"

#include <gtest/gtest.h>

#include "backup/repository.hpp"
#include "backup/restic_testing.hpp"
#include "sys/process.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::backup {
namespace {

// Keeps the messages' order, so comparing the result with a list checks which messages came and in
// what sequence; a surplus or missing one fails as well.
std::vector<std::string> keysOf(const advisor::check& c) {
  std::vector<std::string> out;
  for (const opreg::Message& m : c.msgs) out.push_back(m.Key);
  return out;
}

TEST(CheckBackup, RoleTargetAndRepositoryStringComeFirstAndRunNothing) {
  std::vector<std::string> ran;
  // The observer notes the program of each command run while it is set. It holds `ran` by
  // reference, so it has to be taken off before the test returns; the checks below are EXPECTs,
  // which do not leave the test early.
  sys::SetExecuteObserverForTesting([&](const sys::Command& c) { ran.push_back(c.program); });
  // "backups" is close to the role's name but not equal to it: the role must match whole. A node
  // without the role passes, since it has nothing to back up.
  state::NodeState none{.Roles = {"web", "backups"}};
  advisor::check c = checkBackup(none);
  EXPECT_EQ(c.name, "backup");
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.detail, "no backup role on this node (kelvctl role add backup)");
  EXPECT_EQ(keysOf(c), std::vector<std::string>{"check.detail.backup-no-role"});

  // Target and endpoint are set and only the repository path is empty, yet the answer is the same
  // as for no target at all.
  state::NodeState noRepo{.Roles = {"backup"}};
  noRepo.Backup = {.Target = "sftp", .Endpoint = "bk@host"};
  c = checkBackup(noRepo);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.detail, "the backup role has no target (kelvctl backup configure --target sftp --endpoint <user@host> "
                      "--repo <path>)");
  EXPECT_EQ(keysOf(c), std::vector<std::string>{"check.detail.backup-no-target"});

  // With a path present the row gets as far as building the repository string, which refuses this
  // relative sftp path. That error has no message key, so `detail` carries its text and `msgs`
  // stays empty.
  state::NodeState relative = noRepo;
  relative.Backup.Repo = "srv/repo";
  c = checkBackup(relative);
  EXPECT_FALSE(c.ok);
  EXPECT_NE(c.detail, "");
  EXPECT_TRUE(c.msgs.empty()) << "the error's text alone";
  sys::SetExecuteObserverForTesting(nullptr);
  EXPECT_TRUE(ran.empty());
}

// Each band is tried at its edges, and ages are cut to whole units: 48 * 3600 - 1 seconds is still
// 47 hours, one second more is 2 days. Days start at 48 hours, so "1 days" does not occur. A
// negative age, from a snapshot dated ahead of the clock, reads as "just now".
TEST(CheckBackup, NewestMessageBands) {
  // Takes seconds, whatever the unit of the band under test.
  const auto h = [](int64_t seconds) { return base::Duration(seconds * base::Duration::Second); };
  struct Case {
    base::Duration age;
    const char* key;
    const char* words;
    const char* n;
  } cases[] = {
      {h(-3600), "check.detail.backup-newest-now", "just now", nullptr},
      {h(59), "check.detail.backup-newest-now", "just now", nullptr},
      {h(60), "check.detail.backup-newest-minutes", "1 minutes ago", "1"},
      {h(3599), "check.detail.backup-newest-minutes", "59 minutes ago", "59"},
      {h(3600), "check.detail.backup-newest-hours", "1 hours ago", "1"},
      {h(48 * 3600 - 1), "check.detail.backup-newest-hours", "47 hours ago", "47"},
      {h(48 * 3600), "check.detail.backup-newest-days", "2 days ago", "2"},
      {h(21 * 86400 + 1), "check.detail.backup-newest-days", "21 days ago", "21"},
  };
  for (const Case& c : cases) {
    opreg::Message m = backupNewestMsg("2026-03-09 06:00", c.age);
    EXPECT_EQ(m.Key, c.key) << c.age.String();
    EXPECT_EQ(m.Text, std::string(", newest 2026-03-09 06:00 (") + c.words + ")");
    // The whole map is compared: `n` must be absent in the "just now" band, not merely empty, and
    // is the bare number in the others.
    std::map<std::string, std::string> args{{"when", "2026-03-09 06:00"}};
    if (c.n) args["n"] = c.n;
    EXPECT_EQ(m.Args, args) << c.age.String();
  }
}

TEST(CheckBackup, TheRepositoryPartWithAClockOfTheTest) {
  const base::Time now = *base::ParseRFC3339("2026-03-11T06:00:00Z");
  // A negative argument gives a time ahead of `now`: ago(-7200) is 08:00 on the same day, used for
  // the snapshot dated in the future.
  const auto ago = [&](int64_t seconds) { return now.Add(base::Duration(-seconds * base::Duration::Second)); };
  const auto snap = [](base::Time t, std::vector<std::string> tags) {
    return resticSnapshot{.ID = "abcdef0123456789", .Time = t, .Tags = std::move(tags)};
  };
  // Serves as text in the expected details; the listings are handed in ready-made.
  const std::string repo = "rest:http://127.0.0.1:1/web1";
  // The row shows local time, so the expected text is formatted the same way and holds in whatever
  // time zone the test runs.
  const auto when = [](base::Time t) { return t.Local().Format("2006-01-02 15:04"); };
  LoadedBackupStatus clean;
  LoadedBackupStatus nodeFailed;
  nodeFailed.status.Node = BackupRunStatus{.StartedAt = "2026-03-11T05:00:00Z", .Error = "restic backup: exit status 3"};
  // No error and a snapshot ID, so the run did finish; the names in `Partial` alone are enough to
  // turn the row to not ok.
  LoadedBackupStatus nodePartial;
  nodePartial.status.Node = BackupRunStatus{.StartedAt = "2026-03-11T05:00:00Z", .SnapshotID = "4f2a9c1e",
                                            .Partial = {"the home of ali", "shop_db (account shop)"}};
  LoadedBackupStatus othersFailed;
  othersFailed.status.Accounts = BackupRunStatus{.StartedAt = "x", .Error = "2 account(s) failed: a, b"};
  othersFailed.status.Prune = BackupRunStatus{.StartedAt = "x", .Error = "prune failed"};
  // Copied from the failed record on purpose: if the row looked at the record despite `err`, this
  // case would come out as backup-last-failed instead of ok.
  LoadedBackupStatus unreadable = nodeFailed;
  unreadable.err = base::New("yaml: bad");
  const std::string summary11 = repo + ", 1 node + 1 account snapshot(s)";
  // An unreachable repository outranks a failed node run, and only the first line of its error is
  // shown. Staleness is judged on the exact age, not on the words: 48 hours passes and 48 hours
  // and a second does not, though both read "2 days ago". An empty `detail` means the wording is
  // not compared for that case.
  struct Case {
    const char* name;
    base::Result<std::vector<resticSnapshot>> listed;
    LoadedBackupStatus status;
    bool ok;
    std::vector<std::string> keys;
    std::string detail;
  } cases[] = {
      {"unreachable", base::Fail(base::New("restic snapshots: exit status 1\nFatal: unable to open config file")),
       nodeFailed, false, {"check.detail.backup-unreachable"},
       repo + " unreachable: restic snapshots: exit status 1"},
      {"last node run failed beside a fresh snapshot", std::vector{snap(ago(60), {"kelvra", "node"})}, nodeFailed,
       false, {"check.detail.backup-last-failed"},
       "last node backup (2026-03-11T05:00:00Z) failed: restic backup: exit status 3"},
      {"last node run lacks a home and a dump beside a fresh snapshot", std::vector{snap(ago(60), {"node"})},
       nodePartial, false, {"check.detail.backup-last-partial"},
       "last node backup (2026-03-11T05:00:00Z) is partial: its snapshot lacks the home of ali, shop_db (account "
       "shop)"},
      {"account and prune failures do not count", std::vector{snap(ago(60), {"node"})}, othersFailed, true,
       {"check.detail.backup-summary", "check.detail.backup-newest-minutes"},
       repo + ", 1 node + 0 account snapshot(s), newest " + when(ago(60)) + " (1 minutes ago)"},
      {"an unreadable status file holds no record", std::vector{snap(ago(60), {"node"})}, unreadable, true,
       {"check.detail.backup-summary", "check.detail.backup-newest-minutes"}, ""},
      {"only account snapshots, an hour old", std::vector{snap(ago(3600), {"kelvra", "account", "account:shop"})},
       clean, true, {"check.detail.backup-summary", "check.detail.backup-newest-hours"},
       repo + ", 0 node + 1 account snapshot(s), newest " + when(ago(3600)) + " (1 hours ago)"},
      {"exactly 48 hours", std::vector{snap(ago(48 * 3600), {"node"}), snap(ago(50 * 3600), {"account"})}, clean,
       true, {"check.detail.backup-summary", "check.detail.backup-newest-days"},
       summary11 + ", newest " + when(ago(48 * 3600)) + " (2 days ago)"},
      {"a second more", std::vector{snap(ago(48 * 3600 + 1), {"node"}), snap(ago(50 * 3600), {"account"})}, clean,
       false, {"check.detail.backup-summary", "check.detail.backup-newest-days", "check.detail.backup-stale"},
       summary11 + ", newest " + when(ago(48 * 3600 + 1)) + " (2 days ago) — no snapshot in the last two days"},
      {"dated in the future", std::vector{snap(ago(-7200), {"node"})}, clean, true,
       {"check.detail.backup-summary", "check.detail.backup-newest-now"},
       repo + ", 1 node + 0 account snapshot(s), newest " + when(ago(-7200)) + " (just now)"},
      {"only other tags", std::vector{snap(ago(60), {"kelvra", "kelvra-probe"}), snap(ago(60), {})}, clean, false,
       {"check.detail.backup-summary", "check.detail.backup-nothing-yet"},
       repo + ", 0 node + 0 account snapshot(s) — nothing backed up yet (kelvctl backup node)"},
      {"the first kind tag decides; an untagged newer one is not the newest",
       std::vector{snap(ago(7200), {"account", "node"}), snap(ago(10), {"probe"})}, clean, true,
       {"check.detail.backup-summary", "check.detail.backup-newest-hours"},
       repo + ", 0 node + 1 account snapshot(s), newest " + when(ago(7200)) + " (2 hours ago)"},
  };
  for (const Case& c : cases) {
    advisor::check got = judgeSnapshots(repo, c.listed, c.status, now);
    EXPECT_EQ(got.name, "backup");
    EXPECT_EQ(got.ok, c.ok) << c.name;
    EXPECT_EQ(keysOf(got), c.keys) << c.name;
    if (!c.detail.empty()) {
      EXPECT_EQ(got.detail, c.detail) << c.name;
    }
    // `detail` must be the message texts joined with nothing between them, so each text brings its
    // own separator, such as the ", " before "newest". This also covers the case that gives no
    // detail.
    std::string joined;
    for (const opreg::Message& m : got.msgs) joined += m.Text;
    EXPECT_EQ(got.detail, joined) << c.name;
  }
  // The counts are passed as strings, and the node snapshots go under "machine", not "node".
  advisor::check summary = judgeSnapshots(repo, std::vector{snap(ago(60), {"node"})}, clean, now);
  EXPECT_EQ(summary.msgs[0].Args, (std::map<std::string, std::string>{{"repo", repo}, {"machine", "1"},
                                                                      {"accounts", "0"}}));
}

// The counts of a real repository's listing: node, account and probe
// snapshots taken with restic.
class CheckBackupRepo : public testing::RestRepoTest {};

TEST_F(CheckBackupRepo, CountsTheKindsOfARealListing) {
  testing::seedRepository(*server, b);
  ASSERT_TRUE(ensureRepo(ctx, b));
  kelvra::testing::WriteFile(paths::At("/srv/data/a"), "a");
  // Four snapshots, of which three count: two node, one account. The probe carries the shared
  // "kelvra" tag but neither kind tag, so it is left out of both numbers.
  for (const std::vector<std::string>& tags :
       {std::vector<std::string>{"kelvra", "node"}, {"kelvra", "node"}, {"kelvra", "account", "account:shop"},
        {"kelvra", "kelvra-probe"}}) {
    resticSummary s;
    ASSERT_FALSE(resticBackup(ctx, b, {paths::At("/srv/data")}, tags, {}, false, s));
  }
  const std::string repo = *Repository(b);
  // Restic stamps the snapshots with the real time, so the real clock is needed here; "just now"
  // below holds while the newest is less than 60 seconds old.
  advisor::check c = judgeSnapshots(repo, snapshots(b, {}), LoadBackupStatus(), base::Time::Now());
  EXPECT_TRUE(c.ok) << c.detail;
  EXPECT_TRUE(c.detail.starts_with(repo + ", 2 node + 1 account snapshot(s), newest ")) << c.detail;
  EXPECT_TRUE(c.detail.ends_with(" (just now)")) << c.detail;
}

}  // namespace
}  // namespace kelvra::backup
