// The migration's own key pair, made with the real ssh-keygen.
#include "livemig/conn.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "base/files.hpp"
#include "livemig/vault.hpp"
#include "livemig/record_testing.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::livemig {
namespace {

namespace fs = std::filesystem;

TEST(LiveKeypair, MadeOnceKeptThenRemadeWhenHalfIsGone) {
  kelvra::testing::ScopedRoot root;
  LiveMigration m{.ID = "lm-1772366400-0a1b2c", .Account = "web1"};
  auto keys = liveKeypair(m);
  ASSERT_TRUE(keys) << keys.error().Message();
  EXPECT_EQ(keys->privatePath, liveKeyFile(m.ID));
  EXPECT_TRUE(keys->publicLine.starts_with("ssh-ed25519 ")) << keys->publicLine;
  EXPECT_TRUE(keys->publicLine.ends_with(" kelvra-migration lm-1772366400-0a1b2c")) << keys->publicLine;
  struct stat st;
  ASSERT_EQ(::stat(keys->privatePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  ASSERT_EQ(::stat(LiveMigrationDir(m.ID).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string fp = keyFingerprint(keys->privatePath + ".pub");
  EXPECT_TRUE(fp.starts_with("SHA256:")) << fp;

  auto again = liveKeypair(m);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->publicLine, keys->publicLine);

  fs::remove(keys->privatePath);
  auto remade = liveKeypair(m);
  ASSERT_TRUE(remade) << remade.error().Message();
  EXPECT_NE(remade->publicLine, keys->publicLine);
  EXPECT_NE(keyFingerprint(remade->privatePath + ".pub"), fp);

  EXPECT_EQ(keyFingerprint(root.path() + "/missing.pub"), "");
  EXPECT_FALSE(liveKeypair(LiveMigration{.ID = "../x"}));
}

}  // namespace
}  // namespace kelvra::livemig

namespace kelvra::livemig {
namespace {

TEST(LftpQuote, EscapesEveryByteThatIsNotPlain) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"web user,1", "web\\ user\\,1"},
      {"a\\b", "a\\\\b"},
      {"it's", "it\\'s"},
      {"say \"x\"", "say\\ \\\"x\\\""},
      {"a;!touch /tmp/x", "a\\;\\!touch\\ /tmp/x"},
      {"a&&b||c|d>e<f$g`h`", "a\\&\\&b\\|\\|c\\|d\\>e\\<f\\$g\\`h\\`"},
      {"user.name_1-2/x@y:z+w=v%~^", "user.name_1-2/x@y:z+w=v%~^"},
      {"\xc3\xa9", "\\\xc3\\\xa9"},
  };
  for (const Case& c : cases) {
    auto q = lftpQuote(c.in, "password");
    ASSERT_TRUE(q) << c.in;
    EXPECT_EQ(*q, c.want) << c.in;
  }
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    auto q = lftpQuote(bad, "password");
    ASSERT_FALSE(q);
    EXPECT_EQ(failureCode(q.error()), "invalid_parameter");
    EXPECT_EQ(base::As<opreg::Failure>(q.error())->Field, "password");
    EXPECT_EQ(q.error().Message(), "password holds a line break or NUL; it cannot be handed to lftp");
  }
  EXPECT_EQ(*lftpPath("-rf x", "source"), "./-rf\\ x");
  EXPECT_EQ(*lftpPath("/-x", "source"), "/-x");
}

TEST(LftpScript, GoldenForEachModeAndPort) {
  kelvra::testing::TempDir t;
  const std::string tail =
      "set net:max-retries 3\nset net:reconnect-interval-base 5\nset ftp:passive-mode yes\nset xfer:clobber on\n";
  const std::string tls = "set ftp:ssl-allow yes\nset ftp:ssl-force yes\nset ftp:ssl-protect-data yes\n";
  struct Case {
    std::string mode;
    int port;
    bool verify;
    std::string want;
  } cases[] = {
      {"", 0, false, tls + "set ssl:verify-certificate no\n" + tail + "open -u web\\ 1,p\\;w ftp://old.example\n"},
      {"explicit", 21, true, tls + "set ssl:verify-certificate yes\n" + tail + "open -u web\\ 1,p\\;w ftp://old.example:21\n"},
      {"FTPS", 0, false, tls + "set ssl:verify-certificate no\n" + tail + "open -u web\\ 1,p\\;w ftp://old.example\n"},
      {"IMPLICIT", 990, false, tls + "set ssl:verify-certificate no\n" + tail + "open -u web\\ 1,p\\;w ftps://old.example:990\n"},
      {"none", 2121, false, "set ftp:ssl-allow no\nset ssl:verify-certificate no\n" + tail + "open -u web\\ 1,p\\;w ftp://old.example:2121\n"},
      {"Plain", 0, false, "set ftp:ssl-allow no\nset ssl:verify-certificate no\n" + tail + "open -u web\\ 1,p\\;w ftp://old.example\n"},
  };
  for (const Case& c : cases) {
    liveFTPCredential f{.Host = "old.example", .Port = c.port, .User = "web 1", .Password = "p;w", .TLS = c.mode,
                        .Verify = c.verify};
    auto path = lftpScript(t.path(), f, "ls\ncls -1");
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_TRUE(fs::path(*path).filename().string().starts_with("lftp-"));
    EXPECT_TRUE(path->ends_with(".cmd"));
    struct stat st;
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(kelvra::testing::MustRead(*path), c.want + "ls\ncls -1\nbye\n") << c.mode;
    fs::remove(*path);
  }
  liveFTPCredential bad{.Host = "h", .User = "u", .Password = "p", .TLS = "ssl"};
  auto refused = lftpScript(t.path(), bad, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(failureCode(refused.error()), "invalid_parameter");
  EXPECT_EQ(refused.error().Message(), "unknown FTP TLS mode \"ssl\" (none, explicit or implicit)");
  liveFTPCredential broken{.Host = "h", .User = "u", .Password = "a\nquote x"};
  EXPECT_FALSE(lftpScript(t.path(), broken, ""));
  EXPECT_TRUE(fs::is_empty(t.path()));  // nothing left behind
}

TEST(RemoteMySQL, Args) {
  EXPECT_EQ(remoteMySQLArgs({.Host = "db", .User = "u", .Password = "p"}),
            (std::vector<std::string>{"--host", "db", "--protocol", "TCP", "--user", "u"}));
  EXPECT_EQ(remoteMySQLArgs({.Host = "db", .Port = 3307, .User = "u"}).size(), 8u);
  liveCredentials none;
  auto q = sourceMySQLQuery(none, "SELECT 1");
  EXPECT_EQ(failureCode(q.error()), "no_credentials");
}

TEST(BoundedRun, JoiningLimitsAndGrandchildren) {
  auto sh = [](std::string script) { return sys::Command{.program = "/bin/sh", .args = {"-c", script}}; };
  const base::Duration ten(10 * base::Duration::Second);
  EXPECT_EQ(runWithTimeout(sh("printf a; printf b >&2"), ten).out, "a\nb");
  EXPECT_EQ(runWithTimeout(sh("printf 'a\\n'; printf b >&2"), ten).out, "a\nb");
  EXPECT_EQ(runWithTimeout(sh("printf b >&2"), ten).out, "b");
  ToolRun failed = runWithTimeout(sh("echo out; exit 3"), ten);
  EXPECT_EQ(failed.out, "out\n");
  EXPECT_EQ(failed.err.Message(), "exit status 3");

  // A child that leaves a sleeping grandchild holding its output: killed with
  // its group at the limit, back within the limit and the grace.
  auto t0 = std::chrono::steady_clock::now();
  Captured2 c = liveCapture(sh("echo started; sleep 300 & sleep 300"), base::Duration(base::Duration::Second));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(7));
  EXPECT_EQ(c.out, "started\n");
  EXPECT_EQ(c.err.Message(), "timed out after 1s");
  EXPECT_EQ(c.exitCode, -1);
  // A grandchild in a session of its own escapes the group; the pipes are cut
  // off 5 seconds after the kill.
  t0 = std::chrono::steady_clock::now();
  c = liveCapture(sh("setsid sleep 30 & sleep 300"), base::Duration(base::Duration::Second));
  took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(1 + 5 + 2));
  EXPECT_EQ(c.err.Message(), "timed out after 1s");
  EXPECT_EQ(base::Duration(60 * base::Duration::Second).String(), "1m0s");  // how a minute's limit reads
}

TEST(EnsureTool, InstallsThroughAptGetOrSaysWhy) {
  kelvra::testing::TempDir bin;
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", (bin.path() + ":" + saved).c_str(), 1);
  const liveTool tool{"kvr-fake-tool", "kvr-fake-pkg", "the test"};
  // An apt-get that records its arguments and "installs" the command.
  kelvra::testing::WriteFile(bin.path() + "/apt-get",
                     "#!/bin/sh\necho \"$@\" > " + bin.path() + "/apt.args\n"
                     "case \"$*\" in *kvr-fake-pkg*) printf '#!/bin/sh\\n' > " + bin.path() +
                         "/kvr-fake-tool; chmod 755 " + bin.path() + "/kvr-fake-tool;; *) exit 100;; esac\n");
  fs::permissions(bin.path() + "/apt-get", fs::perms(0755));
  std::vector<std::string> lines;
  opreg::Ctx ctx{.Log = [&](const std::string& l) { lines.push_back(l); }};
  EXPECT_FALSE(ensureTool(&ctx, tool));
  EXPECT_EQ(lines, std::vector<std::string>{"installing kvr-fake-pkg (kvr-fake-tool), needed for the test"});
  EXPECT_EQ(kelvra::testing::MustRead(bin.path() + "/apt.args"), "-o DPkg::Lock::Timeout=600 install -y -qq kvr-fake-pkg\n");
  EXPECT_FALSE(ensureTool(&ctx, tool));  // there now: no second install
  EXPECT_EQ(lines.size(), 1u);

  const liveTool missing{"kvr-never", "kvr-broken", "nothing"};
  base::Error e = ensureTool(&ctx, missing);
  EXPECT_EQ(failureCode(e), "tool_missing");
  EXPECT_TRUE(e.Message().starts_with("kvr-never is not installed and could not be installed (kvr-broken is needed "
                                      "for nothing): exit status 100"))
      << e.Message();
  const liveTool stays{"kvr-still-gone", "kvr-fake-pkg", "nothing"};
  e = ensureTool(&ctx, stays);
  EXPECT_EQ(e.Message(), "kvr-fake-pkg installed but kvr-still-gone is still not on PATH");
  ::setenv("PATH", saved.c_str(), 1);
}

TEST(LiveSSH, KeyFromCredentialsAndTargetChecks) {
  kelvra::testing::ScopedRoot root;
  LiveMigration m{.ID = "lm-1772366400-0a1b2c", .Account = "web1"};
  liveCredentials none;
  EXPECT_EQ(failureCode(liveSSH(m, none).error()), "no_credentials");
  liveCredentials c;
  c.SSH = liveSSHCredential{.Host = "old.example", .Port = 2222, .User = "web1", .Password = "pw"};
  auto noKey = liveSSH(m, c);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(failureCode(noKey.error()), "no_credentials");
  c.SSH->PrivateKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----";
  auto t = liveSSH(m, c);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Target, "web1@old.example");
  EXPECT_EQ(t->Port, 2222);
  EXPECT_EQ(t->Identity, liveKeyFile(m.ID));
  EXPECT_EQ(c.sshKeyPath, liveKeyFile(m.ID));
  EXPECT_EQ(kelvra::testing::MustRead(liveKeyFile(m.ID)), c.SSH->PrivateKey + "\n");
  struct stat st;
  ASSERT_EQ(::stat(liveKeyFile(m.ID).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  c.SSH->PrivateKey = "other key\n";
  ASSERT_TRUE(liveSSH(m, c));
  EXPECT_NE(kelvra::testing::MustRead(liveKeyFile(m.ID)), "other key\n");  // an existing key file stays

  for (auto [user, host] : {std::pair{"-oProxyCommand=x", "h"}, std::pair{"web1", "-oProxyCommand=x"},
                            std::pair{"a b", "h"}, std::pair{"u", "h;id"}}) {
    c.SSH->User = user;
    c.SSH->Host = host;
    auto r = liveSSH(m, c);
    ASSERT_FALSE(r) << user << "@" << host;
    EXPECT_EQ(failureCode(r.error()), "invalid_parameter");
    EXPECT_EQ(base::As<opreg::Failure>(r.error())->Field, "ssh");
    EXPECT_EQ(failureCode(installSourceKey(nullptr, m, c, "ssh-ed25519 AAAA k")), "invalid_parameter");
  }
  liveCredentials nopw;
  nopw.SSH = liveSSHCredential{.Host = "h", .User = "u"};
  base::Error e = installSourceKey(nullptr, m, nopw, "ssh-ed25519 AAAA k");
  EXPECT_EQ(failureCode(e), "no_credentials");
  EXPECT_EQ(e.Message(),
            "there is no source password to install this migration's key with. Install it by hand on the "
            "source:\n\n  ssh-ed25519 AAAA k\n");
  EXPECT_EQ(sourceRefusedPasswords("Permission denied (publickey,password).", "K"), "");
  EXPECT_TRUE(sourceRefusedPasswords("Permission denied (publickey).", "K").ends_with(":\n\n  K\n"));
}

TEST(LiveKeypair, TwoFirstUsesAtOnceMakeOnePair) {
  kelvra::testing::ScopedRoot root;
  LiveMigration m{.ID = "lm-1772366400-0b0b0b", .Account = "web1"};
  std::vector<std::string> lines(6);
  std::vector<std::thread> ts;
  std::latch go(6);
  for (int i = 0; i < 6; i++)
    ts.emplace_back([&, i] {
      go.arrive_and_wait();
      auto k = liveKeypair(m);
      if (k) lines[i] = k->publicLine;
    });
  for (auto& t : ts) t.join();
  for (const auto& l : lines) EXPECT_EQ(l, lines[0]);
  EXPECT_EQ(lines[0], liveKeypair(m)->publicLine);
}

}  // namespace
}  // namespace kelvra::livemig
