// The restore drill against real restic and a REST server on loopback
// (rclone's "serve restic"), with the paths module rooted in a temporary
// directory: the node's /etc/kelvra and /var/lib/kelvra are the test's own.
#include "backup/drill.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "backup/restic.hpp"
#include "backup/restic_testing.hpp"
#include "backup/status.hpp"
#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::backup {
namespace {

using kelvra::testing::WriteFile;
using testing::codeOf;

// Three regular files count, one of them empty: 5 + 3 + 0 bytes make 8. Two links and a pipe lie
// beside them and must add nothing.
TEST(RestoredTree, CountsOnlyRegularFilesAndFollowsNoLink) {
  kelvra::testing::TempDir d;
  const std::string root = d.path() + "/root";
  WriteFile(root + "/a", "12345");
  WriteFile(root + "/sub/b", "123");
  WriteFile(root + "/sub/deeper/c", "");
  // Large enough that following either link would show at once in the byte total.
  WriteFile(d.path() + "/outside/big", std::string(1000, 'x'));
  ASSERT_EQ(::symlink((d.path() + "/outside").c_str(), (root + "/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((d.path() + "/outside/big").c_str(), (root + "/filelink").c_str()), 0);
  // Opening a pipe for reading could block, so it matters that the walk only looks at its type.
  ASSERT_EQ(::mkfifo((root + "/sub/pipe").c_str(), 0600), 0);

  auto t = restoredTree(root);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->files, 3);
  EXPECT_EQ(t->bytes, 8);

  // One file fewer against a listing, and more bytes with the same count.
  ::unlink((root + "/sub/deeper/c").c_str());
  // Removing the empty file changes the count but not the bytes, which is why the drill compares
  // both.
  EXPECT_EQ(restoredTree(root)->files, 2);
  WriteFile(root + "/sub/b", "longer than before");
  // The new text has 18 bytes, and with the 5 of `a` that makes 23.
  EXPECT_EQ(restoredTree(root)->bytes, 23);

  // A missing root is a success with zero totals; the drill turns that into a failure through its
  // count comparison.
  auto missing = restoredTree(d.path() + "/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->files, 0);
  EXPECT_EQ(missing->bytes, 0);
  // Even as the root itself a link is not followed, so the file behind it is not counted.
  auto link = restoredTree(root + "/dirlink");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->files, 0);
  // A root that is one file counts as that file; below a file, nothing.
  auto single = restoredTree(root + "/a");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->files, 1);
  EXPECT_EQ(single->bytes, 5);
  // Both the open and the lstat fail with ENOTDIR here, which is treated like a path that is gone.
  auto belowFile = restoredTree(root + "/a/b");
  ASSERT_TRUE(belowFile);
  EXPECT_EQ(belowFile->files, 0);
}

// Gives each test a repository that is set up but holds no snapshots, and helpers that take
// snapshots and run the real handler against them.
class Drill : public testing::RestRepoTest {
 protected:
  void SetUp() override {
    RestRepoTest::SetUp();
    testing::seedRepository(*server, b);
    // A fatal failure in SetUp makes the framework skip the test body, so no drill runs against a
    // repository that is not there.
    ASSERT_TRUE(ensureRepo(ctx, b));
  }
  // A node snapshot of the node's configuration as it stands.
  void snapshot() {
    resticSummary s;
    // The "node" tag is what lets the drill find this snapshot. resticBackup returns an error
    // object, so false means success.
    ASSERT_FALSE(resticBackup(ctx, b, {paths::At("/etc/kelvra")}, {"kelvra", "node"}, {}, false, s));
  }
  // A snapshot whose node.yaml holds `yaml`; the live one stays as it was.
  void snapshotWithNodeYaml(const std::string& yaml) {
    const std::string live = paths::At("/etc/kelvra/node.yaml");
    const std::string kept = kelvra::testing::ReadFile(live);
    WriteFile(live, yaml);
    snapshot();
    // Runs even when the snapshot fails, because a fatal assertion returns only from the helper it
    // stands in.
    WriteFile(live, kept);
  }
  // Expects the operation itself to succeed, which a failed drill also does. If a gate refuses,
  // the test is marked failed and goes on with an empty result.
  RestoreTestResult run(BackupRestoreTestParams p) {
    auto r = backupRestoreTest(ctx, p);
    EXPECT_TRUE(r) << codeOf(r.error());
    return r ? *r : RestoreTestResult{};
  }
  // A missing directory counts as empty, since a drill that fails early never creates it.
  bool drillDirEmpty() const {
    const std::string dir = paths::At(kDrillDir);
    return !std::filesystem::exists(dir) || std::filesystem::is_empty(dir);
  }
};

TEST_F(Drill, DefaultSamplePassesReadsNodeYamlRecordsAndCleansUp) {
  WriteFile(paths::At("/etc/kelvra/sites/a.yaml"), "name: a\n");
  snapshot();
  ::setenv("KELVRA_BACKUP_TRIGGER", "timer", 1);
  // The variable is set for this one run only; the trigger ends up in the status entry checked
  // below, and other tests rely on the default.
  RestoreTestResult r = run({});
  ::unsetenv("KELVRA_BACKUP_TRIGGER");
  EXPECT_TRUE(r.OK) << r.Error << "\n" << logs;
  EXPECT_EQ(r.Path, "/etc/kelvra");
  EXPECT_EQ(r.ExpectedFiles, 3);  // node.yaml, the secrets file, sites/a.yaml
  EXPECT_EQ(r.RestoredFiles, 3);
  EXPECT_EQ(r.RestoredBytes, r.ExpectedBytes);
  // Keep is off, so the note about a sample left behind must be absent.
  EXPECT_EQ(r.Notes, std::vector<std::string>{"the restored node.yaml parses"});
  EXPECT_EQ(r.Snapshot.size(), 8u);
  EXPECT_TRUE(r.SnapshotAt.ends_with("Z")) << r.SnapshotAt;
  // Only the scratch directory is removed; its parent stays and is examined at the end of the
  // test.
  EXPECT_TRUE(drillDirEmpty());
  EXPECT_NE(logs.find("restore test passed: 3 file(s), "), std::string::npos) << logs;
  EXPECT_TRUE(r.Text().starts_with("restore test passed (/etc/kelvra)\nsnapshot      " + r.Snapshot + " (")) << r.Text();

  LoadedBackupStatus st = LoadBackupStatus();
  ASSERT_FALSE(st.err);
  ASSERT_TRUE(st.status.RestoreTest);
  EXPECT_EQ(st.status.RestoreTest->Trigger, "timer");
  EXPECT_EQ(st.status.RestoreTest->SnapshotID, r.Snapshot);
  EXPECT_EQ(st.status.RestoreTest->Bytes, r.RestoredBytes);
  EXPECT_EQ(st.status.RestoreTest->Error, "");
  struct stat sb{};
  ASSERT_EQ(::stat(paths::At(kDrillDir).c_str(), &sb), 0);
  // The mask covers the setuid, setgid and sticky bits too, so the directory must be open to its
  // owner and carry nothing else.
  EXPECT_EQ(sb.st_mode & 07777, 0700u);
}

// A sample that is a single file restores as that one file, and the pass
// is what the status file records.
TEST_F(Drill, ASingleFilePasses) {
  // Lies outside /etc/kelvra, so the snapshot below has to name it as a second path.
  WriteFile(paths::At("/etc/hostname"), "node1\n");
  resticSummary s;
  ASSERT_FALSE(resticBackup(ctx, b, {paths::At("/etc/kelvra"), paths::At("/etc/hostname")}, {"kelvra", "node"}, {},
                            false, s));
  RestoreTestResult r = run({.Path = "/etc/hostname"});
  EXPECT_TRUE(r.OK) << r.Error << "\n" << logs;
  EXPECT_EQ(r.ExpectedFiles, 1);
  EXPECT_EQ(r.RestoredFiles, 1);
  // "node1" and its newline are 6 bytes.
  EXPECT_EQ(r.RestoredBytes, 6);
  LoadedBackupStatus st = LoadBackupStatus();
  ASSERT_FALSE(st.err);
  ASSERT_TRUE(st.status.RestoreTest);
  EXPECT_EQ(st.status.RestoreTest->Error, "");
}

TEST_F(Drill, TrailingSlashSkipsTheNodeYamlTestAndKeepLeavesTheSample) {
  snapshotWithNodeYaml("- a list\n");  // would fail the node.yaml test
  // The blanks are trimmed but the slash stays, so the path no longer equals the default and the
  // list in node.yaml goes unnoticed.
  RestoreTestResult r = run({.Path = " /etc/kelvra/ ", .Keep = true});
  EXPECT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Path, "/etc/kelvra/");
  const std::string scratch = paths::At(kDrillDir) + "/" + r.Snapshot;
  EXPECT_EQ(r.Notes, std::vector<std::string>{"the restored sample was left in " + scratch});
  // The sample sits below its full path, the temporary root included, because that is how the
  // snapshot stores it.
  EXPECT_TRUE(std::filesystem::exists(scratch + paths::At("/etc/kelvra/node.yaml")));
  // The first line has 34 characters; the newline and the first letter of the next line make 36.
  EXPECT_EQ(RestoreTestResult(r).Text().substr(0, 36), "restore test passed (/etc/kelvra/)\ns");
}

TEST_F(Drill, NodeYamlEmptyPassesAListFailsAndKeepAddsNoNoteOnFailure) {
  // An empty file parses to null and passes. The list parses but is no mapping, while the unclosed
  // bracket fails in the parser itself, which adds the "yaml: " part.
  struct Case {
    const char* yaml;
    bool ok;
    const char* error;
  } cases[] = {
      {"", true, ""},
      {"- a\n- b\n", false, "the restored node.yaml does not parse: "},
      {"key: [unclosed\n", false, "the restored node.yaml does not parse: yaml: "},
  };
  for (const Case& c : cases) {
    snapshotWithNodeYaml(c.yaml);
    RestoreTestResult r = run({.Keep = true});
    EXPECT_EQ(r.OK, c.ok) << c.yaml << r.Error;
    // The expected prefix of the passing case is empty and matches any text, so there the OK flag
    // carries the test.
    EXPECT_TRUE(r.Error.starts_with(c.error)) << c.yaml << r.Error;
    if (c.ok) {
      // One note says that node.yaml parses, the other where the sample was left.
      EXPECT_EQ(r.Notes.size(), 2u);
    } else {
      EXPECT_TRUE(r.Notes.empty());
      EXPECT_TRUE(std::filesystem::exists(paths::At(kDrillDir) + "/" + r.Snapshot)) << "kept after a failure";
      auto st = LoadBackupStatus();
      ASSERT_TRUE(st.status.RestoreTest);
      EXPECT_EQ(st.status.RestoreTest->Error, r.Error);
    }
  }
}

TEST_F(Drill, FailuresAreResultsNotOperationErrors) {
  // No snapshot has been taken yet, so the drill ends while resolving "latest".
  RestoreTestResult none = run({});
  EXPECT_FALSE(none.OK);
  EXPECT_EQ(none.Error, "the repository holds no node snapshots yet");
  // Even so early a failure is recorded. Without the environment variable the trigger is "cli".
  EXPECT_EQ(LoadBackupStatus().status.RestoreTest->Trigger, "cli");

  snapshot();
  const std::string absent = "/etc/kelvra/not-there";
  RestoreTestResult r = run({.Path = absent});
  EXPECT_FALSE(r.OK);
  // The outer part of the message shows the path as it was asked for, the inner part the one below
  // the temporary root that was looked up in the snapshot.
  EXPECT_TRUE(r.Error.starts_with("cannot read " + absent + " out of snapshot " + r.Snapshot + ": no files under " +
                                  paths::At(absent) + " in snapshot "))
      << r.Error;
  EXPECT_TRUE(r.Text().find("\nerror: cannot read ") != std::string::npos) << r.Text();
  // The listing failed before a scratch directory was made.
  EXPECT_TRUE(drillDirEmpty());

  RestoreTestResult unknown = run({.Snapshot = "00000000"});
  EXPECT_FALSE(unknown.OK);
  EXPECT_EQ(unknown.Error, "no snapshot \"00000000\" in this repository (kelvctl backup list)");
}

// Saves one status entry per case and judges it against a fixed clock, so no real time has to
// pass.
TEST(CheckRestoreTest, TheRowsInTheirOrderWithAClockOfTheTest) {
  kelvra::testing::ScopedRoot root;
  const base::Time started = *base::ParseRFC3339("2026-03-09T05:00:00Z");
  // The row shows local time, so the expected text is built the same way and holds in any time
  // zone.
  const std::string when = started.Local().Format("2006-01-02 15:04");
  state::NodeState on{.Roles = {"backup"}};
  on.Backup = {.Target = "rest", .Endpoint = "http://127.0.0.1:1", .Repo = "r"};
  state::NodeState off = on;
  off.Backup.RestoreTest = false;
  const BackupRunStatus passed{.StartedAt = started.RFC3339(), .Bytes = 2048};
  const auto at = [&](int64_t seconds) { return started.Add(base::Duration(seconds * base::Duration::Second)); };
  // An empty `detail` or `n` means that this part is not compared.
  struct Case {
    const char* name;
    state::NodeState node;
    std::optional<BackupRunStatus> entry;
    base::Time now;
    bool ok;
    std::vector<std::string> keys;
    std::string detail;
    std::string n;
  } cases[] = {
      {"no role", state::NodeState{}, passed, at(60), true, {"check.detail.backup-role-absent"},
       "no backup role on this node", ""},
      {"switched off", off, std::nullopt, at(60), true, {"check.detail.restoretest-off"},
       "the periodic restore test is switched off for this machine", ""},
      {"never", on, std::nullopt, at(60), false, {"check.detail.restoretest-never"},
       "no backup has ever been restored from this repository — nothing has proved it can be (kelvctl backup "
       "restoretest)",
       ""},
      {"failed", on, BackupRunStatus{.StartedAt = "yesterday", .Error = "boom"}, at(60), false,
       {"check.detail.restoretest-failed"}, "the last restore test (yesterday) failed: boom", ""},
      {"not RFC 3339", on, BackupRunStatus{.StartedAt = "yesterday"}, at(60), true, {"check.detail.restoretest-at"},
       "last restore test yesterday", ""},
      {"just now, also from the future", on, passed, at(-30), true, {"check.detail.restoretest-last-now"},
       "last restore test " + when + " (just now), 2.0 KiB", ""},
      {"47 hours", on, passed, at(47 * 3600), true, {"check.detail.restoretest-last-hours"},
       "last restore test " + when + " (47 hours ago), 2.0 KiB", "47"},
      {"48 hours", on, passed, at(48 * 3600), true, {"check.detail.restoretest-last-days"},
       "last restore test " + when + " (2 days ago), 2.0 KiB", "2"},
      {"exactly 21 days", on, passed, at(504 * 3600), true, {"check.detail.restoretest-last-days"}, "", "21"},
      {"21 days and one second", on, passed, at(504 * 3600 + 1), false,
       {"check.detail.restoretest-last-days", "check.detail.restoretest-stale"},
       "last restore test " + when + " (21 days ago), 2.0 KiB — no restore has been proved in three weeks", "21"},
  };
  for (const Case& c : cases) {
    BackupStatus st;
    st.RestoreTest = c.entry;
    // Replaces the entry of the case before. The cases without the role or with the test switched
    // off are decided before it is read.
    ASSERT_FALSE(st.Save());
    advisor::NodeCheck row = checkRestoreTest(c.node, c.now);
    EXPECT_EQ(row.Name, "restore test");
    EXPECT_EQ(row.OK, c.ok) << c.name;
    std::vector<std::string> keys;
    for (const opreg::Message& m : row.DetailMsgs) keys.push_back(m.Key);
    EXPECT_EQ(keys, c.keys) << c.name;
    if (!c.detail.empty()) {
      EXPECT_EQ(row.Detail, c.detail) << c.name;
    }
    if (!c.n.empty()) {
      // The number shown in the age: 47 hours stay hours, 48 hours become 2 days.
      EXPECT_EQ(row.DetailMsgs[0].Args.at("n"), c.n) << c.name;
      EXPECT_EQ(row.DetailMsgs[0].Args.at("size"), "2.0 KiB") << c.name;
    }
  }
  // An unreadable status file counts as no drill.
  WriteFile(paths::At(kBackupStatusFile), "restore_test: [unclosed\n");
  // The last case saved a passed entry that would be fine at 60 seconds, so only the broken file
  // can turn this row.
  EXPECT_FALSE(checkRestoreTest(on, at(60)).OK);
}

}  // namespace
}  // namespace kelvra::backup
