// The step runner and its log, redaction, destinations, counts and the text
// of a result, in a temporary node root.
#include "livemig/step.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "base/files.hpp"
#include "livemig/vault.hpp"
#include "livemig/record_testing.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::livemig {
namespace {

namespace fs = std::filesystem;

TEST(RedactSecrets, Table) {
  liveCredentials c;
  c.SSH = liveSSHCredential{.Host = "h", .User = "u", .Password = "ab"};
  c.FTP = liveFTPCredential{.Host = "h", .User = "u", .Password = "ftp"};
  c.MySQL = liveMySQLCredential{.Host = "h", .User = "u", .Password = "hunter2x"};
  c.IMAP = {{.Pass = "imap-one"}, {.Pass = "hunter2"}};
  EXPECT_EQ(redactSecrets("ab ftp hunter2x hunter2 imap-one", &c), "ab *** *** *** ***");
  // Where two secrets begin at one place the earlier one in the order wins,
  // so the longer MySQL password leaves no tail of itself behind.
  EXPECT_EQ(redactSecrets("[hunter2x]", &c), "[***]");
  EXPECT_EQ(redactSecrets("nothing here", &c), "nothing here");
  EXPECT_EQ(redactSecrets("ftp", nullptr), "ftp");
  // Case-sensitive and exact.
  EXPECT_EQ(redactSecrets("FTP Hunter2x", &c), "FTP Hunter2x");

  c.mint("minted-token-123");
  c.mint("short");  // under 8 bytes: not kept
  EXPECT_EQ(redactSecrets("t=minted-token-123 short", &c), "t=*** short");

  // A private key only whole.
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n"
                          "-----END OPENSSH PRIVATE KEY-----\n";
  liveCredentials k;
  k.SSH = liveSSHCredential{.Host = "h", .User = "u", .PrivateKey = key};
  EXPECT_EQ(redactSecrets("key:\n" + key + "done", &k), "key:\n***done");
  const std::string half = key.substr(0, key.size() / 2);
  EXPECT_EQ(redactSecrets(half, &k), half);
  // Bytes that are no UTF-8 are matched as bytes.
  EXPECT_EQ(redactSecretList(std::string("x\xff\xfe\x01y", 5), {std::string("\xff\xfe\x01", 3)}), "x***y");

  // Secrets past what a compiled pattern could hold (6 MB of them) are
  // still every one found: redaction has no way to give the text back as it
  // came.
  std::vector<std::string> many;
  for (int i = 0; i < 3000; i++) many.push_back(std::string(2048, static_cast<char>('a' + i % 26)) + std::to_string(i));
  EXPECT_EQ(redactSecretList("x " + many[2999] + " y " + many[0], many), "x *** y ***");
  liveCredentials big;
  for (int i = 0; i < 3000; i += 2) big.IMAP.push_back({.Pass = many[i]});
  EXPECT_EQ(redactSecrets(many[2998] + many[1] + many[4], &big), "***" + many[1] + "***");
}

TEST(LiveDest, Table) {
  state::Account a{.Username = "web1"};
  struct Case {
    std::string in, want, code, message;  // message: the one of a destination outside the home unless set
  } cases[] = {
      {"public_html", "/home/web1/public_html", ""},
      {"/home/web1", "/home/web1", ""},
      {"/home/web1/", "/home/web1", ""},
      {"a/../../web1/x", "/home/web1/x", ""},
      {"domains//x/./y", "/home/web1/domains/x/y", ""},
      {"/home/web1x/site", "", "invalid_parameter"},
      {"../web2", "", "invalid_parameter"},
      {"/etc", "", "invalid_parameter"},
      {"", "", "invalid_parameter"},
      // Ending in ".." names the directory above the one written: a site
      // meant for migrated/<name> would land in the home itself.
      {"migrated/..", "", "invalid_parameter",
       "the destination \"migrated/..\" ends by climbing out of the directory it names"},
      {"/home/web1/site/../", "", "invalid_parameter",
       "the destination \"/home/web1/site/../\" ends by climbing out of the directory it names"},
      {"a/../b/.", "/home/web1/b", ""},
  };
  for (const Case& c : cases) {
    auto got = liveDest(a, c.in);
    if (c.code.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(failureCode(got.error()), c.code);
      auto* f = base::As<opreg::Failure>(got.error());
      EXPECT_EQ(f->Field, "dest");
      if (!c.message.empty())
        EXPECT_EQ(f->Message, c.message);
      else if (!c.in.empty())
        EXPECT_EQ(f->Message, "the destination must be inside /home/web1; \"" + c.in + "\" is not");
      else
        EXPECT_TRUE(f->Message.starts_with("name the destination, relative to /home/web1 (")) << f->Message;
    }
  }
  for (const char* ok : {"initial", "delta", "final"}) EXPECT_FALSE(validLivePass(ok)) << ok;
  base::Error bad = validLivePass("Initial");
  EXPECT_EQ(failureCode(bad), "invalid_parameter");
  EXPECT_EQ(bad.Message(), "unknown pass \"Initial\" (initial, delta or final)");
}

TEST(StepResult, TextCountsAndTrees) {
  EXPECT_EQ(formatCounts({{"rows", 5}, {"bytes", 10}}), "bytes 10, rows 5");
  EXPECT_EQ(formatCounts({}), "");

  LiveStepResult r{.ID = "lm-1-000000", .Account = "web1", .Service = "db", .Pass = "delta", .Tool = "ssh",
                   .State = "failed"};
  r.Items = {{.Name = std::string(50, 'n'), .Status = "FAIL", .Detail = "rows differ"},
             {.Name = std::string(44, 'm'), .Status = "OK"}};
  r.Counts = {{"rows", 5}, {"bytes", 10}};
  r.Warnings = {"the source has MyISAM tables"};
  r.Log = "logs/0003-db.log";
  EXPECT_EQ(r.Text(),
            "[kelvra] db delta pass on web1 (failed)\n"
            "  tool: ssh\n"
            "  FAIL " + std::string(43, 'n') + "… rows differ\n"
            "  OK   " + std::string(44, 'm') + "\n"
            "  bytes 10, rows 5\n"
            "  WARNING: the source has MyISAM tables\n"
            "  log: logs/0003-db.log\n"
            "  the pass has failures — see the lines above and the log\n");
  LiveStepResult green{.Account = "web1", .Service = "files", .Pass = "initial", .State = "done", .OK = true};
  EXPECT_EQ(green.Text(), "[kelvra] files initial pass on web1 (done)\n  the pass is green\n");
  green.Resumable = true;
  EXPECT_TRUE(green.Text().ends_with("  the transfer stopped part-way and can be resumed — run the same command again\n"));

  kelvra::testing::TempDir t;
  fs::create_directories(t.path() + "/d/empty");
  kelvra::testing::WriteFile(t.path() + "/d/a", "abc");
  kelvra::testing::WriteFile(t.path() + "/d/b", "defg");
  TreeCounts c = treeCounts(t.path() + "/d");
  EXPECT_EQ(c.files, 2);
  EXPECT_EQ(c.bytes, 7);
  fs::create_symlink("/etc", t.path() + "/d/link");  // counted as itself, not followed
  c = treeCounts(t.path() + "/d");
  EXPECT_EQ(c.files, 3);
  EXPECT_EQ(c.bytes, 7 + 4);
  c = treeCounts(t.path() + "/missing");
  EXPECT_EQ(c.files, 0);
  EXPECT_EQ(c.bytes, 0);
}

// A migration of web1 with sealed credentials in a temporary node root.
class RunStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE((state::Account{.Username = "web1", .Type = "user", .State = "active"}.Save()));
    auto m = CreateLiveMigration("web1");
    ASSERT_TRUE(m) << m.error().Message();
    id = m->ID;
    liveCredentials c;
    c.MySQL = liveMySQLCredential{.Host = "db.example.net", .User = "web1", .Password = "my-sql-pw"};
    ASSERT_TRUE(sealCredentials(id, c));
    ctx.Actor = "test";
    ctx.Log = [this](const std::string& l) { logged.push_back(l); };
    ctx.Warn = [this](const std::string& l) { warned.push_back(l); };
  }
  std::string logText(const LiveStepResult& r) { return kelvra::testing::MustRead(LiveMigrationDir(id) + "/" + r.Log); }

  kelvra::testing::ScopedRoot root;
  std::string id;
  opreg::Ctx ctx;
  std::vector<std::string> logged, warned;
};

TEST_F(RunStepTest, Outcomes) {
  struct Case {
    std::string name;
    StepBody body;
    std::string state, reason;
    bool ok, hasErr;
  } cases[] = {
      {"green", [](auto&, auto&, auto&, auto&, LiveStepResult&) { return base::Error(); }, "done", "", true, false},
      {"fail item",
       [](auto&, auto&, auto&, auto&, LiveStepResult& r) {
         r.Items = {{.Name = "a", .Status = "OK"}, {.Name = "b", .Status = "FAIL"}};
         return base::Error();
       },
       "failed", "one or more items failed", false, false},
      {"lower-case fail",
       [](auto&, auto&, auto&, auto&, LiveStepResult& r) {
         r.Items = {{.Name = "b", .Status = "fail"}};
         return base::Error();
       },
       "done", "", true, false},
      {"partial",
       [](auto&, auto&, auto&, auto&, LiveStepResult& r) {
         r.Resumable = true;
         r.Counts["files"] = 3;
         r.Tool = "rsync";
         return base::Error();
       },
       "partial", "stopped part-way; re-run to resume", false, false},
      {"error wins",
       [](auto&, auto&, auto&, auto&, LiveStepResult& r) {
         r.Resumable = true;
         return base::New("mysql -pmy-sql-pw refused\nsecond line");
       },
       "failed", "mysql -p*** refused", false, true},
  };
  for (const Case& c : cases) {
    auto [r, err] = runStep(&ctx, id, "db", "db web1_shop", "initial", "ssh", c.body);
    EXPECT_EQ(static_cast<bool>(err), c.hasErr) << c.name;
    EXPECT_EQ(r.State, c.state) << c.name;
    EXPECT_EQ(r.OK, c.ok) << c.name;
    EXPECT_EQ(r.ID, id);
    EXPECT_EQ(r.Account, "web1");
    auto m = LoadLiveMigration(id);
    ASSERT_TRUE(m);
    const LiveStep& s = m->Steps.back();
    EXPECT_EQ(s.State, c.state) << c.name;
    EXPECT_EQ(s.Reason, c.reason) << c.name;
    EXPECT_EQ(s.Counts, r.Counts) << c.name;
    EXPECT_EQ(s.Tool, r.Tool) << c.name;
    EXPECT_EQ(s.Log, r.Log);
    EXPECT_FALSE(s.FinishedAt.empty());
  }
  auto m = LoadLiveMigration(id);
  EXPECT_EQ(m->Steps.size(), 5u);
  EXPECT_EQ(m->Steps.back().Seq, 5);
  EXPECT_EQ(m->Steps.back().Tool, "ssh");
}

TEST_F(RunStepTest, RefusalsBeforeTheStepNeverCallTheBody) {
  bool called = false;
  StepBody body = [&](auto&, auto&, auto&, auto&, auto&) {
    called = true;
    return base::Error();
  };
  auto [r1, e1] = runStep(&ctx, id, "db", "x", "Initial", "", body);
  EXPECT_EQ(failureCode(e1), "invalid_parameter");
  auto [r2, e2] = runStep(&ctx, "lm-1-000000", "db", "x", "initial", "", body);
  EXPECT_TRUE(e2);
  ASSERT_TRUE(wipeCredentials(id));
  auto [r3, e3] = runStep(&ctx, id, "db", "x", "initial", "", body);
  EXPECT_EQ(failureCode(e3), "no_credentials");
  fs::remove(root.path() + "/etc/kelvra/accounts/web1.yaml");
  auto [r4, e4] = runStep(&ctx, id, "db", "x", "initial", "", body);
  EXPECT_EQ(failureCode(e4), "not_found");
  EXPECT_EQ(e4.Message(), "live migration " + id + " targets account \"web1\", which does not exist on this node");
  EXPECT_FALSE(called);
  EXPECT_EQ(r4.ID, "");
  EXPECT_TRUE(LoadLiveMigration(id)->Steps.empty());
}

TEST_F(RunStepTest, LogFormatRedactionAndAppending) {
  auto [r, err] = runStep(&ctx, id, "files", "files public_html", "delta", "rsync",
                          [](stepLog& log, auto&, auto&, auto&, auto&) {
                            log.ctx.Logf("connecting with %s", "my-sql-pw");
                            log.ctx.Warnf("warning: %s", "careful");
                            log.write("rsync", "sent my-sql-pw bytes\n\n\n");
                            return base::Error();
                          });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.Log, "logs/0001-files.log");
  const std::string path = LiveMigrationDir(id) + "/" + r.Log;
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(LiveMigrationLogDir(id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string text = logText(r);
  auto lines = std::vector<std::string>();
  for (size_t p = 0; p < text.size();) {
    size_t nl = text.find('\n', p);
    lines.push_back(text.substr(p, nl - p));
    p = nl + 1;
  }
  ASSERT_EQ(lines.size(), 5u) << text;
  EXPECT_TRUE(lines[0].starts_with("=== files delta pass, step 1, 20")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("Z ===")) << lines[0];
  auto timed = [](const std::string& l, const std::string& rest) {
    return l.size() == 9 + rest.size() && l[2] == ':' && l[5] == ':' && l[8] == ' ' && l.substr(9) == rest;
  };
  EXPECT_TRUE(timed(lines[1], "connecting with ***")) << lines[1];
  EXPECT_TRUE(timed(lines[2], "warning: careful")) << lines[2];
  EXPECT_EQ(lines[3], "--- rsync ---");
  EXPECT_EQ(lines[4], "sent *** bytes");
  EXPECT_EQ(logged, std::vector<std::string>{"connecting with ***"});
  EXPECT_EQ(warned, std::vector<std::string>{"warning: careful"});

  // A record restored from an older copy numbers the next step 1 again: the
  // log is appended to under a new header.
  auto m = LoadLiveMigration(id);
  m->Steps.clear();
  ASSERT_TRUE(m->Save());
  auto [again, err2] = runStep(&ctx, id, "files", "files public_html", "final", "rsync",
                               [](stepLog& log, auto&, auto&, auto&, auto&) {
                                 log.ctx.Logf("second");
                                 return base::Error();
                               });
  ASSERT_FALSE(err2);
  EXPECT_EQ(again.Log, r.Log);
  const std::string both = logText(again);
  EXPECT_TRUE(both.starts_with(text)) << both;
  EXPECT_NE(both.find("=== files final pass, step 1, ", text.size()), std::string::npos) << both;
}

}  // namespace
}  // namespace kelvra::livemig

namespace kelvra::livemig {
namespace {

// Steps of one migration started at the same moment in several processes
// (the unlocked data operations) keep each other's entries, numbers and logs.
TEST_F(RunStepTest, OverlappingStepsInSeveralProcessesKeepEachOther) {
  constexpr int kProcs = 4;
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; i++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto [r, err] = runStep(nullptr, id, "files", "tree " + std::to_string(i), "initial", "rsync",
                              [&](stepLog& log, LiveMigration&, const state::Account&, liveCredentials&,
                                  LiveStepResult& res) -> base::Error {
                                opreg::Logf(&log.ctx, "tree %d", i);
                                ::usleep(300 * 1000);
                                res.Counts["files_seen"] = i;
                                return nullptr;
                              });
      ::_exit(err || r.State != "done" ? 1 : 0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto m = LoadLiveMigration(id);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Steps.size(), static_cast<size_t>(kProcs));
  std::set<int64_t> seqs;
  std::set<std::string> logs;
  for (const LiveStep& s : m->Steps) {
    seqs.insert(s.Seq);
    logs.insert(s.Log);
    EXPECT_EQ(s.State, "done") << s.Name;
    const std::string text = kelvra::testing::MustRead(LiveMigrationDir(id) + "/" + s.Log);
    EXPECT_EQ(text.find("=== files initial pass"), text.rfind("=== files initial pass")) << text;
    EXPECT_NE(text.find(" tree " + s.Name.substr(5) + "\n"), std::string::npos) << text;
    EXPECT_EQ(s.Counts.at("files_seen"), std::stoll(s.Name.substr(5)));
  }
  EXPECT_EQ(seqs, (std::set<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(logs.size(), static_cast<size_t>(kProcs));
}

}  // namespace
}  // namespace kelvra::livemig
