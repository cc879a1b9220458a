// The destination check against real restic and REST servers on loopback
// (rclone's "serve restic", plain and append-only, behind a login), with
// the paths module rooted in a temporary directory. The sftp kind runs
// against the bed's sshd (backup_bed).
#include "backup/destcheck.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "backup/restic_testing.hpp"
#include "backup/secrets.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "sys/process.hpp"
#include "testsupport/loopback_server.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::backup {
namespace {

using testing::codeOf;

// Restic runs seen while it lives.
class ResticCount {
 public:
  // The observer captures this object by pointer, so the object must stay where it was built while
  // restic runs. Arguments are stored without the program name, which puts the restic command
  // first when no global option precedes it.
  ResticCount() {
    sys::SetExecuteObserverForTesting([this](const sys::Command& c) {
      if (c.program == "restic") runs.push_back(c.args);
    });
  }
  // Clearing the observer keeps a later restic run from appending to a destroyed vector. It sets
  // null rather than putting back an earlier observer, so two of these cannot be nested.
  ~ResticCount() { sys::SetExecuteObserverForTesting(nullptr); }
  std::vector<std::vector<std::string>> runs;
};

// One line per step, compared as a whole by the tests. Skipped wins over OK, so a step with both
// set prints as "skip", and the space after the state is there even when the detail is empty.
std::string stepsOf(const BackupDestCheckView& v) {
  std::string out;
  for (const BackupDestCheckStep& s : v.Steps)
    out += s.Name + ":" + (s.Skipped ? "skip" : s.OK ? "ok" : "FAIL") + " " + s.Detail + "\n";
  return out;
}

// No "probe-" directory is left below the probe parent.
bool noProbeLeft() {
  const std::string dir = paths::At(kProbeParent);
  // A check that ends before the write may find no parent directory at all; that counts as nothing
  // left, and iterating a missing directory would throw.
  if (!std::filesystem::exists(dir)) return true;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with("probe-")) return false;
  return true;
}

class DestCheck : public ::testing::Test {
 protected:
  // Without a repository password the check is refused with not_configured before restic starts,
  // so each test begins with one. Tests that need another state overwrite or remove the file.
  void SetUp() override { ASSERT_FALSE(writeBackupEnv({{"RESTIC_PASSWORD", "correct horse"}}, true)); }
  // Runs the handler for cases where it must return a view, even when the target is bad: a failed
  // target is a finding in the view, not an error. Refusals have to call the handler directly. An
  // unexpected error yields an empty view, so the caller's expectations fail instead of reading a
  // missing value.
  BackupDestCheckView check(const BackupDestCheckParams& p) {
    opreg::Ctx ctx;
    auto v = backupDestCheck(ctx, p);
    EXPECT_TRUE(v) << codeOf(v.error());
    EXPECT_TRUE(noProbeLeft());
    return v ? *v : BackupDestCheckView{};
  }
  kelvra::testing::ScopedRoot root;
};

// Each case must be turned down while the repository string or the environment is being formed.
// The third shows that a complete REST login does not stand in for the repository password, the
// fourth that an empty password counts as none.
TEST_F(DestCheck, RefusalsBeforeAnyResticRuns) {
  ResticCount count;
  struct Case {
    const char* name;
    BackupDestCheckParams p;
    std::string env;  // the secrets file; "-" for none
    std::string want;
  } cases[] = {
      {"relative sftp path", {.Target = "sftp", .Endpoint = "bk@127.0.0.1", .Repo = "srv/repo"},
       "RESTIC_PASSWORD=x\n", "invalid_parameter/repo: "},
      {"s3 path of slashes", {.Target = "s3", .Endpoint = "s3.example.com", .Repo = "///"}, "RESTIC_PASSWORD=x\n",
       "invalid_parameter/repo: "},
      {"no secrets file, full login given",
       {.Target = "rest", .Endpoint = "http://127.0.0.1:1", .Repo = "r", .RESTUser = "u", .RESTPassword = "p"}, "-",
       "not_configured/: this node has no repository password yet, so it cannot open a restic repository (kelvctl "
       "role add backup, or kelvctl backup credential set --repo-password-stdin). The password is per node on "
       "purpose: restic deduplicates per repository, so each node has its own under the shared prefix"},
      {"empty password", {.Target = "rest", .Endpoint = "http://127.0.0.1:1", .Repo = "r"}, "RESTIC_PASSWORD=\n",
       "not_configured/: this node has no repository password yet"},
  };
  for (const Case& c : cases) {
    const std::string env = paths::At(kBackupEnv);
    // The fixture has already written a secrets file, so the "-" case has to delete it; merely not
    // writing one would leave the password in place.
    if (c.env == "-")
      std::filesystem::remove(env);
    else
      kelvra::testing::WriteFile(env, c.env);
    opreg::Ctx ctx;
    auto v = backupDestCheck(ctx, c.p);
    ASSERT_FALSE(v) << c.name;
    // Only the start is compared, so a case may give the full message or just the code, field and
    // first words.
    EXPECT_TRUE(codeOf(v.error()).starts_with(c.want)) << c.name << ": " << codeOf(v.error());
  }
  EXPECT_TRUE(count.runs.empty());
}

TEST_F(DestCheck, PlainRestServerNoRepositoryThenInitWriteAndForget) {
  testing::RestServer server;
  // The padding shows that the parameters are trimmed: " rest " is reported as "rest", and the
  // spaces around the endpoint and name do not reach the repository string.
  BackupDestCheckParams p{.Target = " rest ", .Endpoint = " " + server.endpoint() + " ", .Repo = " web1 "};
  BackupDestCheckView none = check(p);
  const std::string repo = "rest:" + server.endpoint() + "/web1/";
  EXPECT_EQ(none.Repository, repo);
  EXPECT_EQ(none.Target, "rest");
  EXPECT_EQ(stepsOf(none), "reachable:ok the target answered\n"
                           "repository:FAIL no repository here yet (kelvctl backup init, or check the prefix)\n");
  // A server that answers without holding a repository is reachable but not initialised, and the
  // check stops after two steps with the verdict not OK.
  EXPECT_TRUE(none.Reachable);
  EXPECT_FALSE(none.Initialised);
  EXPECT_FALSE(none.OK);
  EXPECT_EQ(none.Error, "the target is reachable and holds no repository at " + repo);

  p.Init = true;
  // Installed after the first check, so the list begins with the second check's own "cat".
  ResticCount count;
  BackupDestCheckView made = check(p);
  EXPECT_TRUE(made.OK) << stepsOf(made) << made.Error;
  EXPECT_TRUE(made.Created && made.Initialised && made.Wrote && made.Removed);
  EXPECT_EQ(made.Bytes, 53) << "one line: the probe text, an RFC 3339 time in UTC, a line feed";
  // Restic 0.14 names the snapshot by its short id in the summary.
  EXPECT_GE(made.SnapshotID.size(), 8u);
  EXPECT_EQ(made.AppendOnly, "off");
  EXPECT_EQ(stepsOf(made), "reachable:ok the target answered\nrepository:ok created here by this check\n"
                           "write:ok snapshot " + made.SnapshotID.substr(0, 8) + " accepted (53 B)\n"
                           "cleanup:ok the probe snapshot was forgotten again\n");
  std::vector<std::string> commands;
  for (const auto& args : count.runs) commands.push_back(args.front());
  // The order is the check's whole path with init: look, create, write, forget. Taking the first
  // argument as the command works here because plain http puts no --cacert option in front.
  EXPECT_EQ(commands, (std::vector<std::string>{"cat", "init", "backup", "forget"}));
  // Run 2 is the backup and index 5 the value of its second tag, so an argument added ahead of it
  // would shift this index.
  EXPECT_EQ(count.runs[2][5], "kelvra-probe") << "tagged kelvra, kelvra-probe";
  // The forget left nothing: the repository is there, without snapshots.
  state::BackupConfig b{.Target = "rest", .Endpoint = server.endpoint(), .Repo = "web1"};
  EXPECT_TRUE(snapshots(b, {})->empty());

  // Once more without --init and without writing: four steps, no verdict.
  p.Init = false;
  p.NoWrite = true;
  BackupDestCheckView quiet = check(p);
  EXPECT_TRUE(quiet.OK);
  EXPECT_FALSE(quiet.Wrote || quiet.Created || quiet.Removed);
  EXPECT_EQ(stepsOf(quiet), "reachable:ok the target answered\nrepository:ok a restic repository is there\n"
                            "write:skip not asked (--no-write)\ncleanup:skip nothing was written\n");
  // A false "created" and an empty "append_only" are left out by omitempty, while "removed" has no
  // such option and is printed even when false. Searching for append_only also covers
  // append_only_detail.
  const std::string json = base::ToJSON(quiet, {.indent = 2});
  EXPECT_EQ(json.find("append_only"), std::string::npos) << json;
  EXPECT_EQ(json.find("\"created\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"removed\": false"), std::string::npos) << json;
}

// Restic 0.14 retries the refused delete for about 44 s before it gives up.
// The append-only kind speaks only https; the test CA is the one trusted.
TEST_F(DestCheck, AppendOnlyServerKeepsTheProbeAndIsUsable) {
  testing::TestTLS tls;
  testing::RestServer server({"--append-only", "--cert", tls.cert, "--key", tls.key});
  // The CA path is padded on purpose: the check has to trim it before restic can open the file.
  BackupDestCheckView v = check({.Target = "rest-append-only", .Endpoint = server.endpoint("https"), .Repo = "web1",
                                 .CACert = " " + tls.ca + " ", .Init = true});
  // For this target kind a refused delete is the wanted outcome, so the check passes although
  // Removed stays false.
  EXPECT_TRUE(v.OK) << stepsOf(v);
  EXPECT_TRUE(v.Wrote);
  EXPECT_FALSE(v.Removed);
  EXPECT_EQ(v.AppendOnly, "on");
  EXPECT_EQ(v.AppendOnlyDetail, server.endpoint("https") + "/web1 refuses deletes (rest-server --append-only)");
  ASSERT_EQ(v.Steps.size(), 4u);
  EXPECT_TRUE(v.Steps[3].OK);
  EXPECT_EQ(v.Steps[3].Detail,
            "the repository refuses deletes, so the probe snapshot stays — which is append-only working");
  EXPECT_EQ(v.Error, "");
  state::BackupConfig b{.Target = "rest", .Endpoint = server.endpoint("https"), .Repo = "web1", .CACert = tls.ca};
  // Listing by the probe tag finds exactly the one snapshot that the refused forget left in place.
  auto left = snapshots(b, {"kelvra-probe"});
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_EQ(left->size(), 1u);
}

// A forget cut off by the time limit while it holds its exclusive lock: the
// lock must not stay behind, or the repository's next backup (here: the next
// list) finds it locked. The check itself interrupts a forget at the server's
// first refusal, so the server is stopped as soon as the forget's lock is
// there, before restic gets as far as the delete, and goes on when the check
// runs its next restic.
TEST_F(DestCheck, AForgetCutOffAtTheLimitLeavesNoLockBehind) {
  testing::TestTLS tls;
  testing::RestServer server({"--append-only", "--cert", tls.cert, "--key", tls.key});
  // The repository is there already: the check's init on an append-only
  // server is the test above's.
  testing::seedRepository(server, {.Repo = "web1"});
  // These flags are shared between the observer, the freezer thread and the test body, hence
  // atomic. The observer sets forgetting when a forget is run, the freezer sets stopped once the
  // server is halted, and the test sets over to end the freezer if no lock ever shows.
  std::atomic<bool> forgetting{false}, over{false}, stopped{false};
  std::vector<std::string> after;  // the restic commands run once the server was stopped
  sys::SetExecuteObserverForTesting([&](const sys::Command& c) {
    if (c.program != "restic") return;
    // The restic command, after the options that come first (--cacert FILE).
    std::string command;
    // Finds the first argument that is neither an option nor the value of --cacert. With
    // {"--cacert", "ca.pem", "forget"} the loop steps over index 1 and stops at "forget"; without
    // the extra step the file name would be taken for the command.
    for (size_t i = 0; i < c.args.size() && command.empty(); ++i)
      if (c.args[i] == "--cacert")
        ++i;
      else if (!c.args[i].starts_with("-"))
        command = c.args[i];
    // Tested before forgetting is set, so the forget itself is not recorded. The next restic run
    // is, and it also wakes the server, which that run needs in order to get an answer.
    if (stopped) {
      after.push_back(command);
      ::kill(server.pid(), SIGCONT);
    }
    if (command == "forget") forgetting = true;
  });
  std::thread freezer([&] {
    const std::string locks = server.dir() + "/web1/locks";
    while (!over && !stopped) {
      std::error_code ec;
      // Waiting for forgetting keeps the lock of an earlier command, such as the backup, from
      // triggering the stop. With the error code a missing directory compares equal to the end
      // iterator and simply counts as empty; an exception here would leave the thread and
      // terminate the test program.
      if (forgetting && std::filesystem::directory_iterator(locks, ec) != std::filesystem::directory_iterator()) {
        ::kill(server.pid(), SIGSTOP);
        // Set only after the stop signal is sent. The other way round, the observer could send its
        // SIGCONT first and the server would then stay halted.
        stopped = true;
      }
      // The short pause keeps the gap between the lock appearing and the server halting small, so
      // that restic does not reach the delete first.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The frozen server makes the forget last the whole limit, so 10 s replaces the usual 45 s. The
  // limit holds for each restic run, so the cat and the backup must fit in it too.
  SetProbeLimitForTesting(base::Duration(10 * base::Duration::Second));
  BackupDestCheckView v = check({.Target = "rest-append-only", .Endpoint = server.endpoint("https"), .Repo = "web1",
                                 .CACert = tls.ca, .Init = true});
  SetProbeLimitForTesting(base::Duration(0));
  // Must come before the join, or the freezer would loop forever when the lock never showed.
  over = true;
  // Joined before the first ASSERT: a fatal assertion returns from the test, and destroying a
  // joinable thread terminates the program.
  freezer.join();
  // The observer refers to locals of this test, so it has to go before they do.
  sys::SetExecuteObserverForTesting(nullptr);
  ::kill(server.pid(), SIGCONT);
  ASSERT_TRUE(stopped) << "the forget's lock never showed";
  // Exactly one restic run follows the cut-off forget, which also shows that the forget is not
  // tried again.
  EXPECT_EQ(after, std::vector<std::string>{"unlock"}) << "the forget was cut off, then unlocked";
  EXPECT_TRUE(v.OK) << stepsOf(v);
  EXPECT_EQ(v.AppendOnly, "on");
  ASSERT_EQ(v.Steps.size(), 4u);
  EXPECT_TRUE(v.Steps[3].OK) << stepsOf(v);
  state::BackupConfig b{.Target = "rest", .Endpoint = server.endpoint("https"), .Repo = "web1", .CACert = tls.ca};
  auto left = snapshots(b, {"kelvra-probe"});
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_EQ(left->size(), 1u);
}

TEST_F(DestCheck, TheParametersLoginOpensTheServerAndNoPasswordIsShown) {
  kelvra::testing::TempDir logins;
  testing::writeHtpasswd(logins.path() + "/htpasswd", "web1", "s3cr3t-login");
  testing::RestServer server({"--htpasswd", logins.path() + "/htpasswd"});
  BackupDestCheckView ok = check({.Target = "rest", .Endpoint = server.endpoint(), .Repo = "web1",
                                  .RESTUser = "web1", .RESTPassword = "s3cr3t-login", .Init = true});
  EXPECT_TRUE(ok.OK) << stepsOf(ok);
  EXPECT_EQ(ok.Repository, "rest:" + server.endpoint() + "/web1/") << "shown without the login";

  // Same server and user with another password. The repository exists by now, so a failure can
  // only come from the login.
  BackupDestCheckView wrong = check({.Target = "rest", .Endpoint = server.endpoint(), .Repo = "web1",
                                     .RESTUser = "web1", .RESTPassword = "not-the-password"});
  EXPECT_FALSE(wrong.OK);
  EXPECT_FALSE(wrong.Reachable) << "a refused login is not a missing repository: " << stepsOf(wrong);
  // Both renderings are searched, because an error text could carry the login into either one.
  const std::string json = base::ToJSON(wrong) + wrong.Text();
  EXPECT_EQ(json.find("not-the-password"), std::string::npos) << json;
}

// A login with a space and a plus sign opens the server as typed.
TEST_F(DestCheck, ALoginWithASpaceWorks) {
  kelvra::testing::TempDir logins;
  testing::writeHtpasswd(logins.path() + "/htpasswd", "web one", "s3 cr3t+x");
  testing::RestServer server({"--htpasswd", logins.path() + "/htpasswd"});
  // The repository is there already (an init through a login is the test
  // above's): the login opens the reads, the write and the forget.
  testing::seedRepository(server, {.Repo = "web1"});
  // Init is set, but the seeded repository is found first, so nothing has to be created.
  BackupDestCheckView ok = check({.Target = "rest", .Endpoint = server.endpoint(), .Repo = "web1",
                                  .RESTUser = "web one", .RESTPassword = "s3 cr3t+x", .Init = true});
  EXPECT_TRUE(ok.OK) << stepsOf(ok);
  const std::string json = base::ToJSON(ok) + ok.Text();
  // The fragment lies between the space and the plus sign, so it would be found whether the
  // password appeared as typed or with those characters escaped.
  EXPECT_EQ(json.find("cr3t"), std::string::npos) << json;
}

TEST_F(DestCheck, AnUnreachableTargetAndOneThatNeverAnswers) {
  const int closed = testing::freePort();
  BackupDestCheckView refused =
      check({.Target = "rest", .Endpoint = "http://127.0.0.1:" + std::to_string(closed), .Repo = "web1", .Init = true});
  EXPECT_FALSE(refused.OK);
  EXPECT_FALSE(refused.Reachable);
  // An unreachable target ends the list after two steps: the failed one and a skipped
  // "repository". Init changes nothing here, and no write or cleanup step is added. The fatal
  // assertion guards the indexing below.
  ASSERT_EQ(refused.Steps.size(), 2u) << stepsOf(refused);
  EXPECT_EQ(refused.Steps[0].Name, "reachable");
  EXPECT_FALSE(refused.Steps[0].OK);
  EXPECT_EQ(refused.Steps[0].Detail, "restic cat: exit status 1");
  EXPECT_EQ(refused.Error, "restic cat: exit status 1");
  EXPECT_TRUE(refused.Steps[1].Skipped);
  EXPECT_EQ(refused.Steps[1].Detail, "not asked");

  // The server keeps quiet until the check is over: only the 1 s probe limit
  // can end it, well before the 30 s the server would wait.
  std::atomic<bool> over{false};
  // 1200 rounds of 25 ms make the 30 s. The flag is declared before the server, so it outlives the
  // handler that reads it.
  kelvra::testing::LoopbackServer silent([&over](const std::string&) {
    for (int i = 0; i < 1200 && !over; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return std::string();
  });
  SetProbeLimitForTesting(base::Duration(base::Duration::Second));
  const auto start = std::chrono::steady_clock::now();
  BackupDestCheckView hung = check({.Target = "rest", .Endpoint = "http://" + silent.address(), .Repo = "web1"});
  const auto took = std::chrono::steady_clock::now() - start;
  // Lets the waiting handler return at its next 25 ms poll instead of holding on for the full
  // time.
  over = true;
  SetProbeLimitForTesting(base::Duration(0));
  // The bound is loose for slow machines, yet still half of the server's 30 s, so it can only be
  // met if the limit ended the run.
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(stepsOf(hung), "reachable:FAIL restic cat did not answer within 1s\nrepository:skip not asked\n");
}

TEST_F(DestCheck, AnS3TargetGetsItsStringAndTheParametersKeys) {
  BackupDestCheckParams p{.Target = "s3", .Endpoint = "http://127.0.0.1:" + std::to_string(testing::freePort()),
                          .Repo = "bucket/web1", .AccessKey = " AKID ", .SecretKey = "sek"};
  state::BackupConfig cand{.Target = "s3", .Endpoint = p.Endpoint, .Repo = p.Repo};
  // The environment is examined on its own first, since a failed check does not show which keys
  // restic was given. The access key loses its padding: " AKID " becomes "AKID".
  auto env = probeEnv(cand, p);
  ASSERT_TRUE(env) << codeOf(env.error());
  auto values = envValues(*env);
  EXPECT_EQ(values["AWS_ACCESS_KEY_ID"], "AKID");
  EXPECT_EQ(values["AWS_SECRET_ACCESS_KEY"], "sek");
  EXPECT_EQ(values["RESTIC_REPOSITORY"], "s3:" + p.Endpoint + "/bucket/web1");
  EXPECT_EQ(values["RESTIC_CACHE_DIR"], paths::At(kResticCache));
  EXPECT_FALSE(values.contains("KELVRA_REST_USER"));
  // Nothing answers there: the verdict is never reached.
  BackupDestCheckView v = check(p);
  EXPECT_FALSE(v.Reachable);
  // The verdict comes from the delete attempt, so it stays empty when the check ends at the first
  // step.
  EXPECT_EQ(v.AppendOnly, "");
}

// The words "unable to open config file" appear in both kinds of message, so they prove nothing
// alone; the reason after them decides. Treating a refused connection or login as a missing
// repository would report the target as reachable. The capitalised case shows that letter case is
// ignored.
TEST(DestCheckParts, IsNoRepositoryReadsResticsWords) {
  struct Case {
    const char* text;
    bool none;
  } cases[] = {
      {"Fatal: unable to open config file: <config/> does not exist", true},
      {"Fatal: unable to open config file: stat /srv/repo/config: no such file or directory", true},
      {"Fatal: repository does not exist: unable to open repository", true},
      {"The specified key does not exist.", true},
      {"Fatal: Config File Not Found", true},
      {"Fatal: unable to open config file: client.Head: Head \"http://127.0.0.1:1/r/config\": dial tcp "
       "127.0.0.1:1: connect: connection refused",
       false},
      {"Fatal: unable to open config file: unexpected HTTP response (401): 401 Unauthorized", false},
      {"Fatal: wrong password or no key found", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isNoRepository(base::New(c.text), ""), c.none) << c.text;
  // Without an error the answer is false, whatever the output says.
  EXPECT_FALSE(isNoRepository(base::Error(), "repository does not exist"));
  // The error here is only an exit status, so the match has to come from the output.
  EXPECT_TRUE(isNoRepository(base::New("restic cat: exit status 1"), "Is there a repository? config file not found"));
}

TEST(DestCheckParts, TextLineByLine) {
  // The 1.26 seconds are printed with one decimal, as 1.3s.
  BackupDestCheckView v{.Repository = "rest:http://h/r", .OK = false, .AppendOnly = "off",
                        .AppendOnlyDetail = "http://h/r accepts deletes", .Error = "restic cat: exit status 1",
                        .Seconds = 1.26};
  // The third step has both OK and Skipped set and must print as "skip". Names are padded to a
  // common width so that the details line up.
  v.Steps = {{.Name = "reachable", .OK = true, .Detail = "the target answered"},
             {.Name = "repository", .Detail = "no repository here yet"},
             {.Name = "write", .OK = true, .Skipped = true, .Detail = "not asked (--no-write)"}};
  EXPECT_EQ(v.Text(), "repository    rest:http://h/r\n"
                      "  ok   reachable   the target answered\n"
                      "  FAIL repository  no repository here yet\n"
                      "  skip write       not asked (--no-write)\n"
                      "append-only   off — http://h/r accepts deletes\n"
                      "verdict       NOT USABLE (1.3s)\n"
                      "detail        restic cat: exit status 1\n");
  v.OK = true;
  // The detail text is still set, yet the whole append-only line disappears: the empty verdict
  // alone decides that.
  v.AppendOnly.clear();
  v.Error.clear();
  // Matching the step line together with the verdict shows that nothing is printed between them,
  // and ending there shows that an empty error gives no detail line.
  EXPECT_TRUE(v.Text().ends_with("  skip write       not asked (--no-write)\nverdict       usable (1.3s)\n"));
}

}  // namespace
}  // namespace kelvra::backup
