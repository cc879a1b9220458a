// The tool runner inside the test bed: Debian's PHP 8.2 stands as the node's
// /opt/kelvra/php/82/bin/php, tools are small PHP scripts in the
// installation directory of the real account user "carol", and the runner
// starts them as that user with its shim, environment, argument file and
// wrapper, limits and masking.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>

#include "apps/runner.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "sys/account.hpp"
#include "testsupport/inbed.hpp"

namespace kelvra::apps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kDir = "/home/carol/site";
// Not the bare "php", so a runner made with this path gets a shim.
constexpr std::string_view kPHP = "/opt/kelvra/php/82/bin/php";

// The account, the PHP build and the tools (owned by carol).
void setUpRunner() {
  // Every step can be repeated (the user is added only when missing, mkdir -p, ln -sfn), because
  // each test calls this again on the same bed.
  sys::Completed c = kelvra::testing::ShellInBed(
      "id carol >/dev/null 2>&1 || useradd -m -s /bin/sh carol; mkdir -p /opt/kelvra/php/82/bin /home/carol/site && "
      "ln -sfn /usr/bin/php8.2 /opt/kelvra/php/82/bin/php");
  ASSERT_FALSE(c.err) << c.errout;
  // Each script shows one thing the tests compare. The long sleeps in slow.php and loud.php make a
  // tool that was not stopped visible in the elapsed time; loud.php prints 1024 blocks of 1 MiB.
  const std::map<std::string, std::string> tools = {
      {"env.php", "<?php echo implode(\"\\n\", array_map(fn($k) => $k . '=' . getenv($k), array_keys(getenv())));"},
      {"who.php",
       "<?php echo posix_getuid(), ' ', posix_getgid(), ' ', implode(',', posix_getgroups()), ' ', getcwd(), ' ', "
       "trim((string) shell_exec('command -v php'));"},
      {"args.php",
       "<?php echo json_encode(['argv' => $argv, 'argc' => $argc, 'file' => $_SERVER['SCRIPT_FILENAME'], "
       "'self' => $_SERVER['PHP_SELF'], 'cmdline' => str_replace(\"\\0\", ' ', "
       "file_get_contents('/proc/self/cmdline'))]);"},
      {"fail.php", "<?php exit(1);"},
      {"stdout.php", "<?php echo \"line one\\nthe secret is s3cr3t-pw\\n\"; exit(3);"},
      {"stderr.php", "<?php fwrite(STDOUT, 'out s3cr3t-pw'); fwrite(STDERR, 'err s3cr3t-pw'); exit(2);"},
      {"ok.php", "<?php echo 'ok s3cr3t-pw';"},
      {"killed.php", "<?php posix_kill(getmypid(), 9); sleep(5);"},
      {"slow.php", "<?php sleep(30);"},
      {"loud.php", "<?php $mb = str_repeat('x', 1 << 20); for ($i = 0; $i < 1024; $i++) echo $mb; sleep(30);"},
  };
  for (const auto& [name, text] : tools) ASSERT_TRUE(base::WriteFileAtomic(std::string(kDir) + "/" + name, text, 0644));
  // The scripts were just written by the test's own user, so they are handed to carol here.
  ASSERT_FALSE(kelvra::testing::ShellInBed("chown -R carol:carol /home/carol/site").err);
}

// Only Username is set in the account, which is all the runner reads from it. EXPECT is used
// because gtest's ASSERT macros need a function returning void; callers check for null themselves.
std::unique_ptr<appPHPRunner> runnerFor(std::string bin = std::string(kPHP)) {
  state::Account acc;
  acc.Username = "carol";
  auto r = newAppPHPRunner(acc, {.bin = bin, .dot = "8.2", .xy = "82"}, std::string(kDir), "/run/mysqld/mysqld.sock");
  EXPECT_TRUE(r) << r.error().Message();
  return r ? std::move(*r) : nullptr;
}

// Flattens a failure to "code: message", so that one comparison covers both; errors of another
// type give only their message.
std::string runnerFailure(const base::Error& err) {
  auto* f = base::As<opreg::Failure>(err);
  return f ? f->Code + ": " + f->Message : err.Message();
}

// Checks ownership of the work directory first, then lets two small scripts report the identity
// and environment they really got, and last repeats the identity check without a shim.
TEST(AppRunnerInBed, RunsAsTheAccountWithTheShimAndAFixedEnvironment) {
  // Outside the bed the test returns early and counts as passed, since it needs a real account and
  // the right to act as it.
  if (!kelvra::testing::InBed()) return;
  setUpRunner();
  auto r = runnerFor();
  ASSERT_TRUE(r);
  const opreg::Ctx ctx;
  auto ids = sys::userIDs("carol");
  ASSERT_TRUE(ids);
  struct stat st {};
  ASSERT_EQ(::lstat(r->workDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(static_cast<int>(st.st_uid), ids->uid);
  // lstat reads the link itself; stat would follow it and report the owner of the PHP binary.
  ASSERT_EQ(::lstat((r->workDir() + "/bin/php").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(static_cast<int>(st.st_uid), ids->uid) << "the link itself is the account's";

  auto who = r->run(ctx, 2min, "who.php", {});
  ASSERT_TRUE(who) << runnerFailure(who.error());
  const std::string id = std::to_string(ids->uid), gid = std::to_string(ids->gid);
  // The third field lists the supplementary groups: exactly the account's own group, so none came
  // along from the test process. The last field shows that "php" resolves to the shim.
  EXPECT_EQ(*who, id + " " + gid + " " + gid + " " + std::string(kDir) + " " + r->workDir() + "/bin/php");

  // Given as B before A, yet expected as A then B below, because the map is ordered by key.
  r->extra = {{"B", "2"}, {"A", "1"}};
  auto env = r->run(ctx, 2min, "env.php", {});
  ASSERT_TRUE(env) << runnerFailure(env.error());
  // Compared whole, so a variable inherited from the test process would make it fail.
  EXPECT_EQ(*env, "HOME=/home/carol\nUSER=carol\nPATH=" + r->workDir() +
                      "/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C.UTF-8\nTMPDIR=" +
                      r->workDir() + "\nA=1\nB=2");
  const std::string work = r->workDir();
  r->close();
  EXPECT_FALSE(fs::exists(work));

  // The bare "php" gets no shim and the standard search path.
  auto plain = runnerFor("php");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(fs::exists(plain->workDir() + "/bin"));
  EXPECT_EQ(plain->path(), kAppToolPath);
  auto bare = plain->run(ctx, 2min, "who.php", {});
  ASSERT_TRUE(bare) << runnerFailure(bare.error());
  // Only the end is compared: without the shim, "php" is found in the standard directories.
  EXPECT_TRUE(bare->ends_with(" /usr/bin/php")) << *bare;
}

// Follows arguments from runArgv through argv.json into the script, then compares the labels of
// run and runArgv, and last breaks the argument file to see the wrapper's own failure.
TEST(AppRunnerInBed, ArgumentsReachTheToolThroughTheFileAndLabelsAreMasked) {
  if (!kelvra::testing::InBed()) return;
  setUpRunner();
  auto r = runnerFor();
  ASSERT_TRUE(r);
  const opreg::Ctx ctx;
  // One value for each refusal in scriptPath: empty, absolute, a leading "..", and ".." in the
  // middle of a name.
  for (const std::string bad : {"", "/home/carol/site/ok.php", "../ok.php", "a..b/ok.php"}) {
    auto refused = r->runArgv(ctx, 2min, bad, {"x"});
    EXPECT_EQ(runnerFailure(refused.error()), base::Sprintf("invalid_parameter: %q is not a path inside the installation", bad));
    EXPECT_FALSE(r->run(ctx, 2min, bad, {}));
  }
  EXPECT_FALSE(fs::exists(r->workDir() + "/argv.json")) << "nothing is written for a refused path";

  auto first = r->runArgv(ctx, 2min, "args.php", {"install", "--db-pass=s3cr3t-pw", "--yes"});
  ASSERT_TRUE(first) << runnerFailure(first.error());
  auto second = r->runArgv(ctx, 2min, "args.php", {"status"});
  ASSERT_TRUE(second) << runnerFailure(second.error());
  const std::string script = std::string(kDir) + "/args.php";
  // argc is 4 for three arguments because the script path counts as the first.
  EXPECT_NE(first->find("\"install\",\"--db-pass=s3cr3t-pw\",\"--yes\"],\"argc\":4"), std::string::npos) << *first;
  // The search starts at the cmdline key: the password rightly appears earlier, in the argv the
  // script received.
  EXPECT_EQ(first->find("s3cr3t-pw", first->find("cmdline")), std::string::npos) << "not on the process list: " << *first;
  EXPECT_NE(second->find("\"status\"],\"argc\":2"), std::string::npos) << *second;
  EXPECT_EQ(second->find("install"), std::string::npos) << "the second call sees only its own arguments";
  // PHP's json_encode escapes slashes, hence the backslashes here; the argument file written by
  // the runner has none, as the comparison of argv.json shows.
  EXPECT_NE(second->find("\"file\":\"\\/home\\/carol\\/site\\/args.php\""), std::string::npos) << *second;
  EXPECT_NE(second->find("\"self\":\"\\/home\\/carol\\/site\\/args.php\""), std::string::npos) << *second;
  struct stat st {};
  ASSERT_EQ(::lstat((r->workDir() + "/argv.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(base::ReadFile(r->workDir() + "/argv.json").value_or(""),
            "{\"argv\":[\"" + script + "\",\"status\"],\"script\":\"" + script + "\"}");

  // Labels: run shows the arguments, runArgv their redacted form.
  const std::vector<std::string> args = {"install", "standard", "--title=Example", "--yes"};
  EXPECT_EQ(runnerFailure(r->run(ctx, 2min, "fail.php", args).error()),
            "app_tool_failed: fail.php install standard --title=Example --yes exited 1");
  // The same arguments as above: the verb and the bare option stay, the second plain argument and
  // the title's value are replaced.
  EXPECT_EQ(runnerFailure(r->runArgv(ctx, 2min, "fail.php", args).error()),
            "app_tool_failed: fail.php install \u2026 --title=\u2026 --yes exited 1");
  EXPECT_EQ(runnerFailure(r->run(ctx, 2min, "fail.php", {}).error()), "app_tool_failed: fail.php exited 1");

  // An unusable argument file ends the wrapper with status 70.
  ASSERT_TRUE(r->writeSecretFile("argv.json", "not json"));
  // The wrapper is started through runAbsolute because runArgv would first write a good argv.json
  // over the broken one.
  auto wrapper = r->writeSecretFile("kelvra-run.php", appArgvWrapper());
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(runnerFailure(r->runAbsolute(ctx, 2min, *wrapper, "wrapped", {}).error()),
            "app_tool_failed: wrapped exited 70\nkelvra: the argument file is unusable");
  EXPECT_EQ(runnerFailure(r->writeSecretFile("a/b", "x").error()), "invalid_parameter: \"a/b\" is not a file name");
  // The message quotes the name with %q, which doubles the backslash.
  EXPECT_EQ(runnerFailure(r->writeSecretFile("a\\b", "x").error()), "invalid_parameter: \"a\\\\b\" is not a file name");
}

// The account owns the work directory, so what stands at a secret file's
// name is hers: a hard link to another file is replaced, never written
// through, and a symbolic link makes the call fail.
TEST(AppRunnerInBed, ASecretFileNeverWritesThroughWhatTheAccountPlaced) {
  if (!kelvra::testing::InBed()) return;
  setUpRunner();
  auto r = runnerFor();
  ASSERT_TRUE(r);
  const std::string victim = "/home/carol/victim.txt";
  // Placed in carol's home so that it shares a filesystem with the work directory, which a hard
  // link requires.
  ASSERT_TRUE(base::WriteFileAtomic(victim, "root's own\n", 0644));
  ASSERT_EQ(::link(victim.c_str(), (r->workDir() + "/argv.json").c_str()), 0) << std::strerror(errno);
  auto written = r->writeSecretFile("argv.json", "the secret");
  ASSERT_TRUE(written) << runnerFailure(written.error());
  EXPECT_EQ(base::ReadFile(victim).value_or(""), "root's own\n") << "the linked file is untouched";
  struct stat st {};
  ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "and stays root's";
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The link raised the count to 2; back at 1, it shows that the planted name was removed and not
  // written through.
  EXPECT_EQ(st.st_nlink, 1u);
  ASSERT_EQ(::lstat(written->c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(static_cast<int>(st.st_uid), sys::userIDs("carol")->uid);
  EXPECT_EQ(base::ReadFile(*written).value_or(""), "the secret");

  // Uses the other file name, since argv.json now exists as a regular file and symlink would fail
  // on it.
  ASSERT_EQ(::symlink(victim.c_str(), (r->workDir() + "/kelvra-run.php").c_str()), 0);
  EXPECT_FALSE(r->writeSecretFile("kelvra-run.php", "x"));
  EXPECT_EQ(base::ReadFile(victim).value_or(""), "root's own\n");
  ASSERT_EQ(::unlink(victim.c_str()), 0);
}

// Goes through the ways a run can end (failure with output on one stream or both, success, a
// signal, the time limit) with one secret set.
TEST(AppRunnerInBed, FailuresMaskSecretsAndTheLimitKills) {
  if (!kelvra::testing::InBed()) return;
  setUpRunner();
  auto r = runnerFor();
  ASSERT_TRUE(r);
  r->secrets = {"s3cr3t-pw"};
  const opreg::Ctx ctx;
  std::string out;
  // Calls runAbsolute directly, the one entry point that takes out. The label's trailing space
  // must be gone from the message.
  auto onlyOut = r->runAbsolute(ctx, 2min, std::string(kDir) + "/stdout.php", "stdout.php ", {}, &out);
  EXPECT_EQ(runnerFailure(onlyOut.error()), "app_tool_failed: stdout.php exited 3\nline one\nthe secret is \u2026");
  // The copy in out is masked but keeps its final newline, which the message above has lost.
  EXPECT_EQ(out, "line one\nthe secret is \u2026\n");
  auto both = r->run(ctx, 2min, "stderr.php", {});
  // The script also wrote to standard output, but that is left out once standard error has text.
  EXPECT_EQ(runnerFailure(both.error()), "app_tool_failed: stderr.php exited 2\nerr \u2026");
  auto ok = r->run(ctx, 2min, "ok.php", {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "ok s3cr3t-pw") << "success comes back unmasked";
  // A tool ended by a signal has no exit status and shows as -1; it printed nothing, so no detail
  // follows.
  EXPECT_EQ(runnerFailure(r->run(ctx, 2min, "killed.php", {}).error()), "app_tool_failed: killed.php exited -1");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runnerFailure(r->run(ctx, 1s, "slow.php", {}).error()), "timeout: slow.php did not finish within 1s");
  // The script sleeps 30 seconds, so returning within 10 means the 1 second limit ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A tool of hers printing a gigabyte: the runner keeps a bounded part, ends
// the tool past it and fails saying so, and the node's process (here the
// test's, which runs the runner as the account socket server does) grows by
// no more than that part.
TEST(AppRunnerInBed, AToolPrintingAGigabyteIsStoppedAtTheBound) {
  if (!kelvra::testing::InBed()) return;
  setUpRunner();
  auto r = runnerFor();
  ASSERT_TRUE(r);
  const opreg::Ctx ctx;
  auto peak = [] {
    struct rusage use {};
    ::getrusage(RUSAGE_SELF, &use);
    // Linux gives ru_maxrss in KiB. It is a peak that never falls, so the difference of two
    // readings is how far the peak rose in between.
    return static_cast<int64_t>(use.ru_maxrss) * 1024;
  };
  const int64_t before = peak();
  const auto start = std::chrono::steady_clock::now();
  auto loud = r->run(ctx, 2min, "loud.php", {});
  ASSERT_FALSE(loud);
  EXPECT_EQ(runnerFailure(loud.error()), "app_tool_failed: loud.php printed more than 32 MiB and was stopped");
  // The script sleeps 30 seconds after its last block, so a run under 20 cannot have reached its
  // natural end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the tool ran on past the bound";
  // 80 MiB leaves room for the 32 MiB kept and for working copies, yet lies far below the 1 GiB
  // the tool tries to print.
  EXPECT_LT(peak() - before, int64_t{80} << 20) << "the output was kept past the bound";
}

}  // namespace
}  // namespace kelvra::apps
