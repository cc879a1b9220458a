// backup.status, backup.configure and backup.credential in a private node
// root: the view over a real restic repository behind rclone's REST server,
// the settings merge with its refusals (node.yaml untouched by each), and
// the secrets file. A successful configure runs the node reconcile, which
// writes systemd units; that path runs in the bed (backup_bedtest.cpp).
#include "backup/policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backup/repository.hpp"
#include "backup/restic.hpp"
#include "backup/restic_testing.hpp"
#include "backup/secrets.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::backup {
namespace {

using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;
using testing::codeOf;

// Every test gets its own root, so node.yaml, the status file and the secrets file of one test are
// not there for the next. Log lines and warnings are gathered separately over the whole test,
// which lets a test compare the complete text and so notice an extra line.
class BackupPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.Log = [this](const std::string& l) { logs += l + "\n"; };
    ctx.Warn = [this](const std::string& l) { warnings += l + "\n"; };
  }
  // node.yaml with these roles and backup section.
  static void node(const state::BackupConfig& b, std::vector<std::string> roles = {"web", "backup"}) {
    state::NodeState n{.Hostname = "web1.example.com", .Roles = std::move(roles)};
    n.Backup = b;
    // A failed assertion here returns from node() alone; the calling test carries on with whatever
    // node.yaml holds.
    ASSERT_TRUE(n.Save());
  }
  // The raw text, not the parsed state, so that a rewrite with the same meaning but other bytes
  // also counts as a change.
  static std::string nodeYAML() { return ReadFile(paths::At("/etc/kelvra/node.yaml")); }
  // A failed call is recorded without ending the test: the caller gets a default view and its own
  // checks go on.
  BackupView status() {
    auto v = backupStatus(ctx, {});
    EXPECT_TRUE(v) << v.error().Message();
    return v ? *v : BackupView{};
  }

  kelvra::testing::ScopedRoot root;
  opreg::Ctx ctx;
  std::string logs, warnings;
};

TEST_F(BackupPolicy, AnUnconfiguredNodeShowsTheDefaultsAndRunsNothing) {
  node({}, {"web"});
  // An unclosed YAML list. The view must come out whole although the status file cannot be parsed.
  WriteFile(paths::At(kBackupStatusFile), "node: [\n");
  sys::StandIns standins;
  for (const char* tool : {"systemctl", "restic", "systemd-analyze"}) standins.AddPrinter(tool);
  BackupView v = status();
  EXPECT_EQ(standins.Calls(), "") << "no command for an unconfigured node";
  // The whole string is compared, which pins the key order and which keys are left out: there is
  // no target or newest key, while false and 0, as in timers_ok and node_snapshots, are written.
  EXPECT_EQ(base::ToJSON(v),
            R"({"configured":false,"accounts":true,"node_schedule":"*-*-* 01:00:00",)"
            R"("account_schedule":"*-*-* 02:30:00","prune_schedule":"Sun 04:00",)"
            R"("retention":"7 daily, 4 weekly, 6 monthly","timers_ok":false,"keep_daily":7,"keep_weekly":4,)"
            R"("keep_monthly":6,"repository_ok":false,"node_snapshots":0,"account_snapshots":0,)"
            R"("restore_test":true,"restore_test_schedule":"Sun 05:00"})");
  EXPECT_EQ(v.Text(),
            "backup    not configured (kelvctl role add backup --target sftp --endpoint <user@host> --repo <path>)");

  // A target and a repo count as configured without the role.
  node({.Target = "sftp", .Endpoint = "u@h", .Repo = "/r"}, {"web"});
  // policyView is handed the backup section alone, so the node's roles cannot reach its answer.
  EXPECT_TRUE(policyView(state::LoadNode()->Backup).Configured);
}

TEST_F(BackupPolicy, StoredSchedulesAndCountsAsTheViewShowsThem) {
  // Only two-digit hours and minutes in range are widened to a daily calendar: 03:30 becomes *-*-*
  // 03:30:00. 24:00 is past the last hour and 3:30 has a single digit, so both are shown as
  // stored, and Mon 01:00 just loses its outer spaces.
  struct Case {
    std::string stored, shown;
  } cases[] = {{"03:30", "*-*-* 03:30:00"}, {"  Mon 01:00 ", "Mon 01:00"}, {"24:00", "24:00"}, {"3:30", "3:30"}};
  for (const Case& c : cases) EXPECT_EQ(policyView({.Schedule = {.Node = c.stored}}).NodeSchedule, c.shown);
  // A count of -1 means none are kept and stays -1 in the view, where a count left unset shows its
  // default, as the 4 weekly do here.
  BackupView v = policyView({.Retention = {.KeepDaily = -1, .KeepLast = 3}, .Accounts = false, .RestoreTest = false});
  EXPECT_EQ(v.KeepDaily, -1);
  EXPECT_EQ(v.KeepWeekly, 4);
  EXPECT_EQ(v.KeepLast, 3);
  EXPECT_TRUE(v.Retention.starts_with("no daily")) << v.Retention;
  EXPECT_FALSE(v.Accounts);
  EXPECT_EQ(v.AcctSchedule, "*-*-* 02:30:00") << "the schedule is shown while account backups are off";
  EXPECT_FALSE(v.RestoreTest);
}

TEST_F(BackupPolicy, StatusOverARealRepositoryWithItsLastRuns) {
  testing::RestServer server;
  const state::BackupConfig b{.Target = "rest", .Endpoint = server.endpoint(), .Repo = "web1",
                              .Accounts = false};
  testing::backupNode(b);
  testing::seedRepository(server, b);
  ASSERT_TRUE(ensureRepo(ctx, b));
  WriteFile(root.path() + "/data/f", "x");
  // One snapshot for each kind of tag set. The third is tagged neither node nor account, so of
  // three snapshots in the repository the view counts one and one. The account snapshot counts
  // even though account backups are off in these settings.
  for (const std::vector<std::string>& tags :
       {std::vector<std::string>{"kelvra", "node"}, {"kelvra", "account", "account:shop"}, {"kelvra", "other"}}) {
    resticSummary s;
    // The returned error is true when set, so ASSERT_FALSE means the backup worked; ensureRepo
    // above is the other way round and is true on success.
    ASSERT_FALSE(resticBackup(ctx, b, {root.path() + "/data"}, tags, {}, false, s));
  }
  // Four outcomes in one status file: a node run with warnings, a prune that failed, a restore
  // test section with nothing in it, and no section at all for the accounts run.
  BackupStatus runs;
  runs.Node = BackupRunStatus{.StartedAt = "2026-12-16T01:00:04+00:00",
                              .SnapshotID = "1a2b3c4d",
                              .Warnings = 2,
                              .FirstWarnings = {"not in the node snapshot: /home/ali/x", "left out: /home/bob/y"}};
  runs.Prune = BackupRunStatus{.StartedAt = "2026-12-13T04:00:00+00:00", .Error = "restic forget: exit status 1"};
  runs.RestoreTest = BackupRunStatus{};
  ASSERT_FALSE(runs.Save());

  BackupView v = status();
  EXPECT_TRUE(v.RepoOK) << v.RepoDetail;
  EXPECT_EQ(v.Repository, "rest:" + server.endpoint() + "/web1/");
  EXPECT_EQ(v.NodeSnapshots, 1);
  EXPECT_EQ(v.AcctSnapshots, 1);
  // Fatal, because the next check reads index 10, which a shorter string need not have.
  ASSERT_EQ(v.Newest.size(), 16u) << v.Newest;  // "2006-01-02 15:04"
  EXPECT_EQ(v.Newest[10], ' ');
  // 20 characters is the length of a UTC time to the second, such as 2006-01-02T15:04:05Z.
  ASSERT_EQ(v.NewestAt.size(), 20u) << v.NewestAt;
  EXPECT_TRUE(v.NewestAt.ends_with("Z")) << v.NewestAt;
  EXPECT_EQ(v.AppendOnly, "off");
  EXPECT_EQ(v.AppendOnlyDetail,
            server.endpoint() + "/web1 accepts deletes: this node's credentials can erase its own history");
  EXPECT_FALSE(v.TimersOK) << "no timer units on this machine";
  EXPECT_TRUE(v.Timers.empty());
  EXPECT_FALSE(v.LastAccounts);
  EXPECT_FALSE(v.LastRestoreTest) << "a section without a start time is no run";
  const std::string json = base::ToJSON(v);
  // The view's own keys are in snake case, but the run nested under last_node_run has capitalized
  // names, and its empty fields are written out rather than dropped.
  EXPECT_NE(json.find(R"("last_node_run":{"StartedAt":"2026-12-16T01:00:04+00:00","FinishedAt":"","Trigger":"",)"
                      R"("SnapshotID":"1a2b3c4d","Accounts":0,"Bytes":0,"Error":"","Warnings":2,)"
                      R"("FirstWarnings":["not in the node snapshot: /home/ali/x","left out: /home/bob/y"],"Partial":[]})"),
            std::string::npos)
      << json;
  EXPECT_EQ(ReadFile(paths::At(kBackupStatusFile)).find("StartedAt"), std::string::npos)
      << "the status file keeps its own names";

  const std::string text = v.Text();
  // The newest time depends on when the test runs, so it is taken from the view; the rest is
  // fixed. There is no line for the last accounts run or the last restore test, since neither has
  // a run to show.
  const std::string want =
      "target        rest " + server.endpoint() +
      "\n"
      "repository    rest:" +
      server.endpoint() +
      "/web1/\n"
      "reachable     reachable\n"
      "schedule      node *-*-* 01:00:00 · accounts off · prune Sun 04:00\n"
      "retention     7 daily, 4 weekly, 6 monthly\n"
      "timers        INCOMPLETE (kelvctl reconcile)\n"
      "snapshots     1 node · 1 account\n"
      "newest        " +
      v.Newest +
      "\n"
      "last node     2026-12-16T01:00:04+00:00 ok, 2 warnings (1a2b3c4d)\n"
      "last prune    2026-12-13T04:00:00+00:00 FAILED: restic forget: exit status 1\n"
      "\n"
      "The repository password is in /etc/kelvra/secrets/backup.env. Without it the snapshots\n"
      "cannot be read — keep a copy off this node.";
  EXPECT_EQ(text, want);
}

TEST_F(BackupPolicy, UnreachableRepositoriesAndOtherSnapshots) {
  // Only snapshots tagged neither node nor account: read, counted nowhere.
  testing::RestServer server;
  const state::BackupConfig other{.Target = "rest", .Endpoint = server.endpoint(), .Repo = "other"};
  testing::backupNode(other);
  testing::seedRepository(server, other);
  ASSERT_TRUE(ensureRepo(ctx, other));
  WriteFile(root.path() + "/data/f", "x");
  resticSummary s;
  ASSERT_FALSE(resticBackup(ctx, other, {root.path() + "/data"}, {"kelvra"}, {}, false, s));
  BackupView v = status();
  EXPECT_TRUE(v.RepoOK);
  EXPECT_EQ(v.NodeSnapshots + v.AcctSnapshots, 0);
  // The repository does hold a snapshot, so an empty time shows that the newest is picked from the
  // node and account snapshots only.
  EXPECT_EQ(v.Newest, "");
  EXPECT_EQ(v.NewestAt, "");

  // A REST repository that does not answer shows no verdict.
  testing::backupNode({.Target = "rest", .Endpoint = "http://127.0.0.1:" + std::to_string(testing::freePort()),
                       .Repo = "web1"});
  // Nothing listens on the port, so restic itself fails and its exit status leads the detail.
  v = status();
  EXPECT_FALSE(v.RepoOK);
  EXPECT_TRUE(v.RepoDetail.starts_with("restic snapshots: exit status 1")) << v.RepoDetail;
  // Text() puts the detail on its reachable row, as the end of this test checks; a line break
  // would split that row.
  EXPECT_EQ(v.RepoDetail.find('\n'), std::string::npos);
  EXPECT_EQ(v.AppendOnly, "");
  EXPECT_EQ(v.AppendOnlyDetail, "");

  // An sftp repository that cannot be read still has no append-only mode.
  node({.Target = "sftp", .Endpoint = "bk@127.0.0.1", .Repo = "/srv/r"});
  // Takes away the secrets left from the REST settings above, so there is no stored password to
  // read the sftp repository with. It must succeed, or this case would run with the old secrets.
  ASSERT_EQ(::unlink(paths::At(kBackupEnv).c_str()), 0);
  v = status();
  EXPECT_FALSE(v.RepoOK);
  EXPECT_NE(v.RepoDetail, "");
  // For sftp the verdict follows from the kind of target, so it is there even when the repository
  // cannot be read; for REST it takes an answer from the server, and the case above shows none.
  EXPECT_EQ(v.AppendOnly, "unsupported");
  EXPECT_EQ(v.AppendOnlyDetail, "the sftp target has no append-only mode restic can use");
  EXPECT_TRUE(v.Text().find("reachable     unreachable — " + v.RepoDetail + "\n") != std::string::npos) << v.Text();
}

TEST_F(BackupPolicy, ApplyMergesTheSettings) {
  WriteFile(root.path() + "/ca.pem", "pem");
  state::BackupConfig b{.Target = "sftp", .Endpoint = "u@h", .Repo = "/r", .CACert = "/old.pem"};
  // The merge changes b in place and does not judge schedules: "not a calendar" goes through here,
  // while backupConfigure refuses such a value in the next test.
  ASSERT_FALSE(applyBackupConfig(b, {.NodeAt = " 03:30", .DrillAt = "not a calendar", .KeepDaily = -1,
                                     .KeepMonthly = 12, .Accounts = "off", .RestoreTest = "on"}));
  EXPECT_EQ(b.Schedule.Node, " 03:30") << "stored untrimmed";
  EXPECT_EQ(b.Schedule.RestoreTest, "not a calendar");
  EXPECT_EQ(b.Retention.KeepDaily, -1);
  EXPECT_EQ(b.Retention.KeepMonthly, 12);
  // Compared as optionals, so that an explicit off is told apart from a setting never made.
  EXPECT_EQ(b.Accounts, std::optional<bool>(false));
  EXPECT_EQ(b.RestoreTest, std::optional<bool>(true));
  EXPECT_EQ(b.CACert, "/old.pem") << "an empty bundle parameter keeps the stored one";
  // "maybe" is neither on nor off. It raises no error and leaves the stored false as it was.
  ASSERT_FALSE(applyBackupConfig(b, {.KeepDaily = 0, .Accounts = "maybe"}));
  EXPECT_EQ(b.Retention.KeepDaily, -1) << "0 changes nothing";
  EXPECT_EQ(b.Accounts, std::optional<bool>(false));
  // The path is trimmed and then cleaned by its text alone: the directory x is never created, yet
  // x/.. drops out and leaves the root's ca.pem.
  ASSERT_FALSE(applyBackupConfig(b, {.CACert = " " + root.path() + "//x/../ca.pem "}));
  EXPECT_EQ(b.CACert, root.path() + "/ca.pem");
  // An empty parameter means keep, so clearing the stored bundle needs a value of its own, the
  // dash.
  ASSERT_FALSE(applyBackupConfig(b, {.CACert = "-"}));
  EXPECT_EQ(b.CACert, "");

  // Each want is a prefix. The two that stop after "repo: " leave the wording to Repository(),
  // whose message is compared in full after the loop.
  struct Case {
    state::BackupConfig b;
    BackupConfigureParams p;
    std::string want;
  } cases[] = {
      {{}, {.KeepDaily = -1, .KeepWeekly = -1, .KeepMonthly = -1}, "invalid_parameter/keep_daily: daily, weekly"},
      {{}, {.CACert = "certs/ca.pem"}, R"(invalid_parameter/ca_cert: the CA bundle is an absolute path, got "certs/ca.pem")"},
      {{},
       {.CACert = "/no/such/ca.pem"},
       "invalid_parameter/ca_cert: the CA bundle /no/such/ca.pem cannot be read: stat /no/such/ca.pem: no such file or "
       "directory"},
      {{}, {.Target = "s3"}, "invalid_parameter/repo: "},
      {{}, {.Target = "sftp", .Endpoint = "u@h", .Repo = "relative/path"}, "invalid_parameter/repo: "},
  };
  // By non-const reference, since applyBackupConfig writes into the settings it is given.
  for (Case& c : cases) {
    base::Error err = applyBackupConfig(c.b, c.p);
    ASSERT_TRUE(err) << c.want;
    EXPECT_TRUE(codeOf(err).starts_with(c.want)) << codeOf(err);
  }
  // The refusal must carry exactly what Repository() says of the merged settings, so the same
  // merge is made by hand on a copy. The endpoint is what is missing here, yet the error is filed
  // under repo.
  state::BackupConfig s3;
  state::BackupConfig copy = s3;
  copy.Target = "s3";
  EXPECT_EQ(codeOf(applyBackupConfig(s3, {.Target = "s3"})),
            "invalid_parameter/repo: " + Repository(copy).error().Message());
}

TEST_F(BackupPolicy, ConfigureRefusalsLeaveNodeYAMLAlone) {
  // These settings are complete and the default roles include backup, so each refusal below comes
  // from the parameter and not from the node.
  node({.Target = "sftp", .Endpoint = "u@h", .Repo = "/srv/r"});
  const std::string before = nodeYAML();
  struct Case {
    BackupConfigureParams p;
    std::string want;
  } cases[] = {
      {{.NodeAt = "01:00\n02:00"}, "invalid_parameter/node_schedule: a schedule is one line"},
      {{.PruneAt = "every tuesday"}, "invalid_parameter/prune_schedule: Failed to parse calendar specification"},
      {{.Repo = "relative"}, "invalid_parameter/repo: "},
      {{.CACert = "ca.pem"}, "invalid_parameter/ca_cert: the CA bundle is an absolute path"},
      {{.KeepDaily = -1, .KeepWeekly = -1, .KeepMonthly = -1}, "invalid_parameter/keep_daily: "},
  };
  for (const Case& c : cases) {
    auto r = backupConfigure(ctx, c.p);
    ASSERT_FALSE(r) << c.want;
    EXPECT_TRUE(codeOf(r.error()).starts_with(c.want)) << codeOf(r.error());
    // Checked after each case rather than once at the end, so that a write is pinned to the
    // parameter that caused it.
    EXPECT_EQ(nodeYAML(), before) << c.want;
  }
  // s3 on settings without an endpoint: the repository does not form.
  node({});
  // node() has just rewritten the file, so the text to compare with is read again.
  const std::string empty = nodeYAML();
  auto r = backupConfigure(ctx, {.Target = "s3"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(codeOf(r.error()).starts_with("invalid_parameter/repo: ")) << codeOf(r.error());
  EXPECT_EQ(nodeYAML(), empty);

  node({.Target = "sftp", .Endpoint = "u@h", .Repo = "/srv/r"}, {"web"});
  const std::string noRole = nodeYAML();
  // The settings are complete and 3 is a valid count; the absent backup role is all that can
  // refuse this.
  r = backupConfigure(ctx, {.KeepDaily = 3});
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "role_required/: this node does not have the backup role (kelvctl role add backup)");
  EXPECT_EQ(nodeYAML(), noRole);
  ::unlink(paths::At("/etc/kelvra/node.yaml").c_str());
  // With node.yaml gone the roles cannot be read, so the error is the failed load and not
  // role_required.
  r = backupConfigure(ctx, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("node not set up")) << r.error().Message();
}

TEST_F(BackupPolicy, CredentialWritesTheSecretsFile) {
  // Neither the role nor a target is there, and storing still succeeds below: credentials may come
  // before the configuration, and the returned view says it is not configured.
  node({}, {"web"});
  const std::string path = paths::At(kBackupEnv);
  // A lone blank counts as nothing given. The last case pairs a good password with a bad one: the
  // good one must not reach the file either, so the values are all checked before the write.
  struct Case {
    BackupCredentialParams p;
    std::string want;
  } refused[] = {
      {{}, "parameter_required/repo_password: nothing to store (--repo-password-stdin, --access-key, "
           "--secret-key-stdin, --rest-user, --rest-password-stdin)"},
      {{.SecretKey = " "}, "parameter_required/repo_password: nothing to store"},
      {{.RepoPassword = "two\nlines"}, "invalid_parameter/repo_password: the value of RESTIC_PASSWORD cannot be stored"},
      {{.RepoPassword = "fine", .RESTPassword = "\"quoted\""},
       "invalid_parameter/rest_password: the value of KELVRA_REST_PASSWORD cannot be stored"},
  };
  for (const Case& c : refused) {
    auto r = backupCredential(ctx, c.p);
    ASSERT_FALSE(r) << c.want;
    EXPECT_TRUE(codeOf(r.error()).starts_with(c.want)) << codeOf(r.error());
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "nothing written: " << c.want;
  }

  // Outer spaces go and inner ones stay, giving "first pass". A blank given beside other values is
  // stored as an empty assignment, while a parameter not given gets no line.
  auto r = backupCredential(ctx, {.RepoPassword = "  first pass  ", .AccessKey = " ", .RESTUser = " web1 "});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Configured);
  const std::string header =
      "# Kelvra — generated by kelvctl. 0600, root.\n"
      "# The repository password decrypts every snapshot: keep a copy off this node.\n"
      "# Read by restic and by the kelvra-backup-*.service units (EnvironmentFile).\n";
  EXPECT_EQ(ReadFile(path), header + "AWS_ACCESS_KEY_ID=\nKELVRA_REST_USER=web1\nRESTIC_PASSWORD=first pass\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of those
  // may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(logs, "stored in /etc/kelvra/secrets/backup.env (0600, root); keep a copy of the repository password off "
                  "this node\n");
  // The first password replaces nothing, so there is nothing to warn of.
  EXPECT_EQ(warnings, "");

  // The second call merges into the file: the REST user and the empty access key stay, the secret
  // key is added in name order and the password is replaced. Warnings add up over the test, so the
  // exact text below also shows that just one was given.
  r = backupCredential(ctx, {.RepoPassword = "second", .SecretKey = "sk"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(warnings,
            "warning: replacing the repository password — snapshots written with the old one can no longer be read\n");
  EXPECT_EQ(ReadFile(path), header +
                                "AWS_ACCESS_KEY_ID=\nAWS_SECRET_ACCESS_KEY=sk\nKELVRA_REST_USER=web1\n"
                                "RESTIC_PASSWORD=second\n");
}

}  // namespace
}  // namespace kelvra::backup
