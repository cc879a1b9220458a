// The restic runner against real restic (Debian's 0.14) and REST servers on
// loopback (rclone's "serve restic": plain, append-only, with a bcrypt login
// file, and over TLS from a test CA). No S3 server runs here: the s3 kind is
// checked through its repository string and environment only.
#include "backup/restic.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cerrno>

#include "backup/restic_testing.hpp"
#include "backup/role.hpp"
#include "backup/secrets.hpp"
#include "backup/status.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "sys/run.hpp"
#include "testsupport/testsupport.hpp"
#include "testsupport/undo.hpp"

namespace kelvra::backup {
namespace {

using Strings = std::vector<std::string>;
using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;

using testing::codeOf;
// The entries of `env` whose names are among `names`, in order.
Strings entries(const Strings& env, const Strings& names) {
  // The result keeps the order of `env` and repeats a name that occurs twice, so a comparison with
  // the result also catches a setting that was given more than once. The "=" is part of the match:
  // asking for RESTIC_PASSWORD does not return RESTIC_PASSWORD_COMMAND.
  Strings out;
  for (const std::string& e : env)
    for (const std::string& n : names)
      if (e.starts_with(n + "=")) out.push_back(e);
  return out;
}

TEST(BackupSecrets, ValuesThatWouldNotReadBackAreRefusedAndQuotedOnesLoseTheirQuotes) {
  kelvra::testing::ScopedRoot root;
  const std::string path = paths::At(kBackupEnv);
  // A quote or a space inside the value is accepted, since reading strips only the ends. The empty
  // login name is accepted too.
  ASSERT_FALSE(writeBackupEnv({{"RESTIC_PASSWORD", "pa\"ss word"}, {"KELVRA_REST_USER", ""}}, false));
  const std::string before = ReadFile(path);
  // The bad values cover each end of the value and each forbidden byte. The one with a line feed
  // would read back as two settings. The last is built with its length of 3, because a plain C
  // string would end at the NUL and arrive as the harmless "a".
  for (const std::string& bad : Strings{"pa\"", "'pa", " pa", "pa\t", "a\nRESTIC_PASSWORD_COMMAND=sh -c id", "a\rb",
                                std::string("a\0b", 3)}) {
    base::Error err = writeBackupEnv({{"RESTIC_PASSWORD", bad}}, true);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(),
              "the value of RESTIC_PASSWORD cannot be stored: it must not hold a line break or NUL, nor begin or end "
              "with a quote or white space");
    // A refused write must leave the file byte for byte as it was, even when the call was allowed
    // to replace the stored password.
    EXPECT_EQ(ReadFile(path), before);
  }
  EXPECT_EQ(envValues(*readEnvFile(path)).at("RESTIC_PASSWORD"), "pa\"ss word");

  // Files written by hand read as they always did.
  WriteFile(path, "A=\"quoted\"\nB='single'\nC=\"'mixed'\"\"\nEMPTY=\n# c\n\nnone\n");
  // Quotes come off both ends without being paired: C has two kinds in front and three characters
  // behind, and still reads as mixed. The comment, the blank line and the line without "=" are
  // dropped, while EMPTY stays as a setting with an empty value.
  auto lines = readEnvFile(path);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (Strings{"A=quoted", "B=single", "C=mixed", "EMPTY="}));
  EXPECT_EQ(envKeys(*lines), (std::set<std::string>{"A", "B", "C", "EMPTY"}));
  // With false as the second argument a name already in the file keeps its value, so A stays
  // "quoted" and only D is added. The calls that pass true replace what is stored.
  ASSERT_FALSE(writeBackupEnv({{"A", "new"}, {"D", "d"}}, false));
  EXPECT_EQ(envValues(*readEnvFile(path)), (std::map<std::string, std::string>{
                                                {"A", "quoted"}, {"B", "single"}, {"C", "mixed"}, {"D", "d"}, {"EMPTY", ""}}));
}

TEST(ResticEnvironment, LoginsOptionsAndTheOrderOfSources) {
  // A space becomes %20 and not "+", a literal "+" becomes %2B, and "ü" is escaped as its two
  // UTF-8 bytes, while "~._-" stay as they are. Without a password there is no colon before the
  // "@"; without a user the password is dropped as well, and an ftp address comes back unchanged.
  struct {
    std::string repo, user, password, want;
  } logins[] = {
      {"rest:https://h:8000/n/", "node one", "p:w", "rest:https://node%20one:p%3Aw@h:8000/n/"},
      {"rest:https://h/", "a+b", "c d+", "rest:https://a%2Bb:c%20d%2B@h/"},
      {"rest:http://h/n/", "u", "", "rest:http://u@h/n/"},
      {"rest:https://h/", "", "p", "rest:https://h/"},
      {"rest:ftp://h/", "u", "p", "rest:ftp://h/"},
      {"rest:https://h/", "ü@~._-", "a/b", "rest:https://%C3%BC%40~._-:a%2Fb@h/"},
  };
  for (const auto& l : logins)
    EXPECT_EQ(restRepoWithCredentials(l.repo, {{"KELVRA_REST_USER", l.user}, {"KELVRA_REST_PASSWORD", l.password}}),
              l.want);

  kelvra::testing::ScopedRoot root;
  state::BackupConfig sftp{.Target = "sftp", .Endpoint = "u@h", .Repo = "/r"};
  // These options let ssh run with nobody at a terminal: BatchMode makes it fail instead of
  // prompting, accept-new stores the key of a host it has not met but refuses a changed one, and
  // ConnectTimeout gives up on a silent host after 15 seconds.
  const std::string batch = "-o BatchMode=yes -o UserKnownHostsFile=" + paths::At(kSFTPKnownHosts) +
                            " -o StrictHostKeyChecking=accept-new -o ConnectTimeout=15";
  // Debian 12's restic 0.14 knows no sftp.args: the options go into the whole
  // ssh command, the target after "--".
  EXPECT_EQ(resticArgs(sftp, {"init"}), (Strings{"-o", "sftp.command=ssh " + batch + " -s -- u@h sftp", "init"}));
  // The mere presence of the key file adds "-i" and IdentitiesOnly; its content is not looked at
  // here, as "key" is no usable private key. IdentitiesOnly keeps ssh from offering other keys
  // that an agent may hold.
  WriteFile(paths::At(kSFTPKey), "key");
  EXPECT_EQ(resticArgs(sftp, {"init"}),
            (Strings{"-o", "sftp.command=ssh -i " + paths::At(kSFTPKey) + " -o IdentitiesOnly=yes " + batch + " -s -- u@h sftp",
                     "init"}));
  EXPECT_EQ(resticArgs({.Target = "s3"}, {"init"}), Strings{"init"});
  // Debian 12's restic 0.14 reads no RESTIC_CACERT: the bundle goes on the command line too.
  EXPECT_EQ(resticArgs({.Target = "rest", .CACert = "/ca.pem"}, {"init"}), (Strings{"--cacert", "/ca.pem", "init"}));
  EXPECT_EQ(resticArgs({.Target = "rest"}, {"init"}), Strings{"init"});

  // The failures, in their order.
  EXPECT_EQ(codeOf(resticEnv({.Target = "sftp", .Endpoint = "u@h", .Repo = "r"}).error()),
            "not_configured/repo: backup.repo must be an absolute path on the sftp target (got \"r\")");
  EXPECT_TRUE(codeOf(resticEnv(sftp).error())
                  .starts_with("not_configured/: cannot read /etc/kelvra/secrets/backup.env: open "))
      << codeOf(resticEnv(sftp).error());
  // A file that can be read but holds only another setting gets past the repository check and the
  // read, and so reaches the last of the three failures, the missing password.
  ASSERT_FALSE(writeBackupEnv({{"AWS_ACCESS_KEY_ID", "id"}}, false));
  EXPECT_EQ(codeOf(resticEnv(sftp).error()),
            "not_configured/: /etc/kelvra/secrets/backup.env has no RESTIC_PASSWORD (kelvctl backup credential set "
            "--repo-password-stdin)");

  // The file overrides the program's environment, the fixed names override the file.
  WriteFile(paths::At(kBackupEnv),
            "RESTIC_PASSWORD=\nAWS_SECRET_ACCESS_KEY=one\nAWS_SECRET_ACCESS_KEY=two\nRESTIC_REPOSITORY=elsewhere\n"
            "KELVRA_REST_USER=u\nRESTIC_CACERT=/file.pem\n");
  // These change the environment of the whole test process, which resticEnv starts from, so they
  // are taken back at the end of the test.
  setenv("AWS_ACCESS_KEY_ID", "from-the-program", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "from-the-program", 1);
  const Strings names{"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "RESTIC_PASSWORD", "RESTIC_REPOSITORY",
                      "RESTIC_CACHE_DIR", "RESTIC_CACERT"};
  // Each expected entry shows one rule. The access key comes from the program because the file
  // does not name it; the secret key is "two", the later line of the file; the file's
  // RESTIC_REPOSITORY loses to the one built from the target. RESTIC_CACERT stays at the file's
  // value, since CACert counts for REST targets only. An empty RESTIC_PASSWORD line is enough to
  // pass the check for one.
  auto s3 = resticEnv({.Target = "s3", .Endpoint = "s3.example.com", .Repo = "bucket/web1", .CACert = "/ca.pem"});
  ASSERT_TRUE(s3) << codeOf(s3.error());
  Strings got = entries(*s3, names);
  // Sorting takes the order of the entries out of the comparison. A name left in twice would still
  // fail it, as an extra element.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Strings{"AWS_ACCESS_KEY_ID=from-the-program", "AWS_SECRET_ACCESS_KEY=two", "RESTIC_CACERT=/file.pem",
                          "RESTIC_CACHE_DIR=" + paths::At(kResticCache), "RESTIC_PASSWORD=",
                          "RESTIC_REPOSITORY=s3:s3.example.com/bucket/web1"}));
  auto rest = resticEnv({.Target = "rest", .Endpoint = "h:8000", .Repo = "n", .CACert = "/ca.pem"});
  ASSERT_TRUE(rest);
  got = entries(*rest, {"RESTIC_REPOSITORY", "RESTIC_CACERT"});
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Strings{"RESTIC_CACERT=/ca.pem", "RESTIC_REPOSITORY=rest:https://u@h:8000/n/"}));
  unsetenv("AWS_ACCESS_KEY_ID");
  unsetenv("AWS_SECRET_ACCESS_KEY");
}

TEST(ResticOutput, SummariesAndTimestamps) {
  // The parser passes over the line that is not JSON, the other message types and the summary cut
  // off at the end, and accepts leading spaces. Of the two whole summaries the later one counts,
  // so "first" must not survive. The byte total of 5000000000 does not fit in 32 bits.
  resticSummary s = parseResticSummary(
      "{\"message_type\":\"status\",\"percent_done\":0.5}\n"
      "not json\n"
      "  {\"message_type\":\"summary\",\"snapshot_id\":\"first\"}\n"
      "{\"message_type\":\"error\",\"error\":{}}\n"
      "{\"message_type\":\"summary\",\"files_new\":2,\"data_added\":708,\"total_files_processed\":3,"
      "\"total_bytes_processed\":5000000000,\"total_duration\":0.25,\"snapshot_id\":\"2ba32ed0b414\",\"dry_run\":true}\n"
      "{\"message_type\":\"summary\",\n");
  EXPECT_EQ(s.MessageType, "summary");
  EXPECT_EQ(s.SnapshotID, "2ba32ed0b414");
  EXPECT_EQ(s.TotalFiles, 3);
  EXPECT_EQ(s.TotalBytes, 5000000000);
  EXPECT_EQ(s.DataAdded, 708);
  EXPECT_EQ(s.FilesNew, 2);
  EXPECT_DOUBLE_EQ(s.TotalDuration, 0.25);
  EXPECT_TRUE(s.DryRunSkipped);
  EXPECT_EQ(parseResticSummary("{\"message_type\":\"status\"}").MessageType, "");

  EXPECT_EQ(unixTimestampToRFC3339(" @1700000000 "), "2023-11-14T22:13:20Z");
  // The "@" is required and digits must fill the rest, so "@12a" is not read as 12. The last value
  // is too large for a 64-bit integer and must give an empty string, not a wrapped date.
  for (const char* none : {"", "1700000000", "@", "@0", "@-5", "@12a", "n/a", "@99999999999999999999"})
    EXPECT_EQ(unixTimestampToRFC3339(none), "") << none;
}

// A backup's bounds at its progress reports: its whole time from its
// start, and its progress (files and bytes done) standing still from the
// report that last moved it.
TEST(ResticPace, TheWholeTimeAndProgressStandingStill) {
  using std::chrono::seconds;
  // A made-up instant instead of a clock reading lets each report fall on an exact second, so the
  // limits can be tested without waiting.
  const auto start = std::chrono::steady_clock::time_point() + seconds(100);
  struct Report {
    int at;  // seconds after the start
    int64_t files, bytes;
    const char* why;
  };
  // A bound is passed only when more than its time has gone by. In the second case the first
  // report, at 5, counts as movement because the stored counts begin at -1; at 15 exactly 10
  // seconds have passed and the run goes on, at 16 it is 11 and it ends. In the third case bytes
  // alone restart the count at 23, so 34 is 11 seconds later. In the fourth, 61 is past the whole
  // time although both counts moved.
  struct {
    const char* what;
    resticBounds bounds;
    std::vector<Report> reports;
  } cases[] = {
      {"moving all along", {.time = seconds(60), .idle = seconds(10)},
       {{1, 0, 0, ""}, {9, 1, 10, ""}, {18, 1, 20, ""}, {27, 2, 20, ""}}},
      {"still since its first report", {.time = seconds(60), .idle = seconds(10)},
       {{5, 0, 0, ""}, {15, 0, 0, ""}, {16, 0, 0, "it made no progress for 10s"}}},
      {"bytes moving in one file", {.time = seconds(60), .idle = seconds(10)},
       {{5, 3, 100, ""}, {14, 3, 200, ""}, {23, 3, 300, ""}, {34, 3, 300, "it made no progress for 10s"}}},
      {"past its whole time however it moves", {.time = seconds(60), .idle = seconds(10)},
       {{55, 1, 1, ""}, {61, 2, 2, "it ran past 1m0s"}}},
      {"no bounds", {}, {{1, 0, 0, ""}, {100000, 0, 0, ""}}},
  };
  for (const auto& c : cases) {
    // A pace remembers the last counts and when they changed, so each case needs its own, and its
    // reports must be fed in order of time.
    resticPace pace(c.bounds, start);
    for (const Report& r : c.reports)
      EXPECT_EQ(pace.Past(r.files, r.bytes, start + seconds(r.at)), r.why) << c.what << " at " << r.at;
  }
}

TEST(BackupStatusFile, MissingIsEmptyAndSavedPrivately) {
  kelvra::testing::ScopedRoot root;
  LoadedBackupStatus loaded = LoadBackupStatus();
  EXPECT_FALSE(loaded.err);
  EXPECT_FALSE(loaded.status.Node || loaded.status.Prune);
  loaded.status.Prune = BackupRunStatus{.StartedAt = "2026-01-02T03:04:05+01:00", .Trigger = "cli", .Error = "x"};
  ASSERT_FALSE(loaded.status.Save());
  EXPECT_EQ(ReadFile(paths::At(kBackupStatusFile)),
            "prune:\n    started_at: \"2026-01-02T03:04:05+01:00\"\n    trigger: cli\n    error: x\n");
  struct stat st{};
  ASSERT_EQ(::stat(paths::At(kBackupStatusFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A file that is there but does not parse is an error, unlike a missing one, so a damaged status
  // is not mistaken for an empty one.
  WriteFile(paths::At(kBackupStatusFile), "node: [unclosed\n");
  EXPECT_TRUE(LoadBackupStatus().err);
  const std::string now = localRFC3339Now();
  // RFC 3339 to the second takes 20 characters with "Z" and 25 with an offset such as "+01:00", so
  // the test holds in any time zone of the machine.
  EXPECT_EQ(now.size(), now.ends_with('Z') ? 20u : 25u) << now;
}

// One REST server for the runs below, one repository per test.
class ResticRest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new testing::RestServer(); }
  static void TearDownTestSuite() { delete server; }
  void SetUp() override {
    // The test's own name is the repository path, which keeps tests on the shared server from
    // seeing each other's snapshots.
    b = {.Target = "rest", .Endpoint = server->endpoint(),
         .Repo = ::testing::UnitTest::GetInstance()->current_test_info()->name()};
    testing::backupNode(b);
    ctx.Log = [this](const std::string& l) { logs += l + "\n"; };
  }
  static testing::RestServer* server;
  // The test framework builds a new fixture object for each test, so the secrets file and restic's
  // cache under this root start afresh, while the static server lives on. The root exists before
  // SetUp, which writes the node's files into it.
  kelvra::testing::ScopedRoot root;
  state::BackupConfig b;
  opreg::Ctx ctx;
  std::string logs;
};
testing::RestServer* ResticRest::server = nullptr;

TEST_F(ResticRest, CreatesOnceTakesTaggedSnapshotsAndListsThemOldestFirst) {
  // The fallback given to value_or is the wrong answer on purpose: a failed call then fails the
  // check instead of passing for the expected result. The checks below use the same device.
  EXPECT_EQ(repoExists(b).value_or(true), false);
  EXPECT_EQ(ensureRepo(ctx, b).value_or(false), true);
  EXPECT_EQ(logs, "initialising restic repository rest:" + server->endpoint() + "/" + b.Repo + "/\n");
  EXPECT_EQ(ensureRepo(ctx, b).value_or(true), false);

  WriteFile(root.path() + "/data/keep.txt", "kept");
  WriteFile(root.path() + "/data/skip.log", "skipped");
  resticSummary dry;
  // A dry run succeeds without a snapshot id. With no excludes it counts both files, where the
  // real backups below count one because "*.log" leaves out skip.log.
  ASSERT_FALSE(resticBackup(ctx, b, {root.path() + "/data"}, {"x"}, {}, true, dry));
  EXPECT_EQ(dry.SnapshotID, "");
  EXPECT_EQ(dry.TotalFiles, 2);
  Strings ids;
  for (const Strings& tags : {Strings{"kelvra", "node"}, Strings{"kelvra", "account", "account:alice"}}) {
    resticSummary s;
    ASSERT_FALSE(resticBackup(ctx, b, {root.path() + "/data"}, tags, {"*.log"}, false, s));
    EXPECT_EQ(s.SnapshotID.size(), 8u);
    EXPECT_EQ(s.TotalFiles, 1);
    ids.push_back(s.SnapshotID);
  }
  auto all = snapshots(b, {});
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Short(), ids[0]);
  EXPECT_EQ((*all)[1].ShortID, ids[1]);
  EXPECT_TRUE((*all)[0].ID.starts_with(ids[0]));
  // "Not before" also accepts two equal times, so the check is on the order and does not depend on
  // how fast the backups follow each other.
  EXPECT_FALSE((*all)[1].Time.Before((*all)[0].Time));
  EXPECT_EQ((*all)[1].Tags, (Strings{"kelvra", "account", "account:alice"}));
  EXPECT_EQ((*all)[1].Paths, Strings{root.path() + "/data"});
  auto nodes = snapshots(b, {"node"});
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].Short(), ids[0]);
  // The fallback is a list of one element, so an error would show as size 1; only a successful,
  // empty list passes for a tag that no snapshot carries.
  EXPECT_EQ(snapshots(b, {"nothing"}).value_or(std::vector<resticSnapshot>(1)).size(), 0u);

  // The archive of a snapshot streams into a file.
  const std::string out = root.path() + "/keep.out";
  // The test opens and closes the descriptor itself; resticStream only writes to it. Dumping a
  // single file gives its bare content, which is why the result can be compared with "kept".
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_FALSE(resticStream(b, fd, {"dump", (*all)[0].ID, root.path() + "/data/keep.txt"}));
  ::close(fd);
  EXPECT_EQ(ReadFile(out), "kept");

  // A failing run names its command and carries restic's own words.
  ResticRun bad = restic(b, {"cat", "snapshot", "nosuch"});
  ASSERT_TRUE(bad.err);
  EXPECT_TRUE(bad.err.Message().starts_with("restic cat: exit status 1\n")) << bad.err.Message();
  resticSummary failed;
  base::Error err = resticBackup(ctx, b, {root.path() + "/no/such/dir"}, {}, {}, false, failed);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("restic backup: exit status")) << err.Message();
}

// A file whose open keeps restic waiting (here under a lease the test
// holds, which the kernel takes back only after 45 seconds): the run is
// ended once its progress stands still past its idle bound, naming the
// file restic was opening, and shows the hold to its watch meanwhile.
TEST_F(ResticRest, ABackupStandingStillIsEndedNamingTheFileItWasOpening) {
  ASSERT_TRUE(ensureRepo(ctx, b));
  const std::string leased = root.path() + "/data/leased.db";
  WriteFile(leased, "held");
  // The lease is taken after the file is written, since the kernel grants a write lease only while
  // nobody else has the file open. It lasts to the end of the test and so spans the whole backup.
  testing::HeldLease lease(leased);
  Strings held;
  resticSummary s;
  resticStall stall;
  base::Error err = resticBackup(
      ctx, b, {root.path() + "/data"}, {"x"}, {}, false, s, {},
      [&](const resticProgress& p) {
        // The first report that names a held file is kept, as later ones might differ. Returning
        // false leaves the ending to the idle bound; true would stop the run with ErrResticStopped
        // instead.
        if (held.empty()) held = p.Held;
        return false;
      },
      {.idle = std::chrono::seconds(3)}, &stall);
  ASSERT_TRUE(base::Is(err, ErrResticStalled)) << (err ? err.Message() : "no error");
  EXPECT_EQ(err.Message(), "restic backup was ended (it made no progress for 3s): ended by its bounds");
  EXPECT_EQ(stall.why, "it made no progress for 3s");
  EXPECT_EQ(stall.files, Strings{leased});
  EXPECT_EQ(held, Strings{leased});
}

TEST_F(ResticRest, AWrongPasswordOrARefusedConnectionIsAnErrorNotAMissingRepository) {
  ASSERT_EQ(ensureRepo(ctx, b).value_or(false), true);
  // The repository was made with the right password and only the secrets file changes, so the next
  // run reaches an existing repository that it cannot open. That must not look like "no
  // repository", or ensureRepo would go on to create one.
  ASSERT_FALSE(writeBackupEnv({{"RESTIC_PASSWORD", "wrong"}}, true));
  auto exists = repoExists(b);
  ASSERT_FALSE(exists);
  EXPECT_NE(exists.error().Message().find("wrong password"), std::string::npos) << exists.error().Message();

  logs.clear();
  state::BackupConfig closed = b;
  // A free port on loopback has no listener, so the connection is refused at once and the test
  // does not wait for a timeout.
  closed.Endpoint = "http://127.0.0.1:" + std::to_string(testing::freePort());
  auto made = ensureRepo(ctx, closed);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().Message().find("connection refused"), std::string::npos) << made.error().Message();
  EXPECT_EQ(logs.find("initialising"), std::string::npos) << "no restic init against an unreachable target";

  // Restic names the repository, login and all, in its error: the text
  // that leaves the runner holds neither part of the login.
  ASSERT_FALSE(writeBackupEnv({{"RESTIC_PASSWORD", "correct horse"}, {"KELVRA_REST_USER", "node-login"},
                               {"KELVRA_REST_PASSWORD", "rest-s3cret"}},
                              true));
  ResticRun refused = restic(closed, {"cat", "config"});
  ASSERT_TRUE(refused.err);
  const std::string said = refused.err.Message();
  // The address must still be in the message: it shows that restic did name the repository,
  // without which the absence of the login would prove nothing.
  EXPECT_NE(said.find("127.0.0.1"), std::string::npos) << said;
  EXPECT_EQ(said.find("rest-s3cret"), std::string::npos) << said;
  EXPECT_EQ(said.find("node-login"), std::string::npos) << said;

  ::setenv("PATH", "/nonexistent", 1);
  ResticRun none = restic(b, {"version"});
  ::setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
  // The message ends in a line feed because the run error is followed by restic's standard error,
  // which is empty when the program was never started.
  EXPECT_EQ(none.err.Message(), "restic version: exec: \"restic\": executable file not found in $PATH\n");
}

// A REST server with a bcrypt login over TLS from a test CA, append-only.
TEST(ResticRestServers, TheLoginTheCABundleAndAppendOnly) {
  kelvra::testing::ScopedRoot root;
  testing::TestTLS tls;
  const std::string& ca = tls.ca;
  // The ":" and "/" in the password would break the repository URL if they were not escaped, so
  // the successful login further down also tests the escaping.
  testing::writeHtpasswd(tls.dir.path() + "/htpasswd", "web1", "s3cret:pass/x");
  testing::RestServer server(
      {"--append-only", "--htpasswd", tls.dir.path() + "/htpasswd", "--cert", tls.cert, "--key", tls.key});
  opreg::Ctx ctx;
  state::BackupConfig b{.Target = "rest-append-only", .Endpoint = server.endpoint("https"), .Repo = "web1"};
  testing::backupNode(b);

  // The three attempts move the failure along one step at a time: without the CA bundle the TLS
  // handshake fails, with it the server answers 401 for want of a login, and with the login the
  // repository is created. An append-only server accepts that, as nothing is deleted.
  auto anonymous = ensureRepo(ctx, b);
  ASSERT_FALSE(anonymous);
  EXPECT_NE(anonymous.error().Message().find("certificate signed by unknown authority"), std::string::npos)
      << anonymous.error().Message();
  b.CACert = ca;
  anonymous = ensureRepo(ctx, b);
  ASSERT_FALSE(anonymous);
  EXPECT_NE(anonymous.error().Message().find("401"), std::string::npos) << anonymous.error().Message();

  ASSERT_FALSE(writeBackupEnv({{"KELVRA_REST_USER", "web1"}, {"KELVRA_REST_PASSWORD", "s3cret:pass/x"}}, true));
  auto made = ensureRepo(ctx, b);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(*made);
  WriteFile(root.path() + "/data/f", "x");
  resticSummary s;
  ASSERT_FALSE(resticBackup(ctx, b, {root.path() + "/data"}, {"node"}, {}, false, s));
  // The target's environment and options, as restic() gives them.
  auto env = resticEnv(b);
  ASSERT_TRUE(env) << env.error().Message();
  // In "sh -c" the word after the script becomes $0, so the "sh" at the end of this list keeps the
  // first restic argument from being lost; the arguments added below arrive as "$@" with their
  // boundaries intact.
  std::vector<std::string> args = {"-c", "restic \"$@\"" + testing::untilRefused(root.path() + "/forget.err"), "sh"};
  for (const std::string& a : resticArgs(b, {"forget", s.SnapshotID})) args.push_back(a);
  sys::Completed forget = sys::Execute(sys::Command{
      .program = "sh", .args = args, .env = *env, .out = sys::Stream::Capture, .err = sys::Stream::Capture});
  ASSERT_TRUE(forget.err) << "an append-only server refuses deletes";
  testing::expectRefusedRemoval(forget.errout, s.SnapshotID);
  // Listing again shows that the refused forget left the snapshot in place, beyond what restic
  // reported about it.
  auto left = snapshots(b, {});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u);
}

}  // namespace
}  // namespace kelvra::backup
