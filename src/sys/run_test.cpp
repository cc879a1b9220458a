/*
 * Runs real child processes, many of them sh scripts, and compares output, error text and exit
 * state. Tests that must see how apt or systemctl is called put scripts in their place through
 * StandIns, let them append to a log and compare the whole log at the end, so a missing, extra or
 * reordered call shows. Tests of time limits have the script write process ids to a file, to check
 * afterwards that those processes are gone. Cases that change ids or use a mount namespace are
 * skipped unless run as root.
 */
#include "sys/run.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/fmt.hpp"
#include "sys/process.hpp"
#include "sys/standin_testing.hpp"
#include "sys/vendor.hpp"

namespace kelvra::sys {
namespace {

using namespace std::chrono_literals;

// Whether a process is gone (or only a zombie waiting to be reaped).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The command name stands in parentheses and may hold spaces or a ')' itself, so the last one is
  // searched for; the state letter follows one space later. In 12 (sh) Z the bracket is at index 6
  // and the state at 8.
  auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] == 'Z';
}

// Polls up to 50 times, 20 ms apart, about one second in all: a killed process does not vanish at
// the moment of the kill.
bool gone_soon(pid_t pid) {
  for (int i = 0; i < 50 && !gone(pid); ++i) std::this_thread::sleep_for(20ms);
  return gone(pid);
}

TEST(Run, ErrorsReadAsGo) {
  // The texts are compared whole: a program that could not start has no output, yet its message
  // still ends in the newline before it, and the empty argument list leaves a space before the
  // colon.
  struct {
    std::string program;
    Args args;
    std::string want;
  } cases[] = {
      {"sh", {"-c", "echo out; echo err >&2; exit 3"}, "sh -c echo out; echo err >&2; exit 3: exit status 3\nout\nerr\n"},
      {"sh", {"-c", "kill -9 $$"}, "sh -c kill -9 $$: signal: killed\n"},
      {"kelvra-no-such-program", {"x"},
       "kelvra-no-such-program x: exec: \"kelvra-no-such-program\": executable file not found in $PATH\n"},
      {"/nonexistent/prog", {}, "/nonexistent/prog : exec: \"/nonexistent/prog\": stat /nonexistent/prog: no such file or directory\n"},
  };
  for (auto& c : cases) {
    base::Error err = RunQ(c.program, c.args);
    ASSERT_TRUE(err) << c.program;
    EXPECT_EQ(err.Message(), c.want);
  }
  EXPECT_FALSE(RunQ("true"));
  EXPECT_EQ(RunV("false").Message(), "exit status 1");
  auto out = Output("sh", {"-c", "echo '  hi  '; echo noise >&2; exit 2"});
  EXPECT_EQ(out.text, "hi");
  EXPECT_EQ(out.err.Message(), "exit status 2");
  auto* exit = base::As<ExitError>(out.err);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->ExitCode(), 2);
}

TEST(Run, AptGetsTheLockPrefix) {
  StandIns bin;
  // With the prefix in place the subcommand is the third word, so $3 = update lets an update
  // succeed and everything else exit with 100. That is why AptInstall below is expected to fail;
  // its call is logged all the same.
  bin.Add("apt-get", R"(echo "apt-get $*" >> "$LOG"; [ "$3" = update ] || { echo "E: nope"; exit 100; })");
  bin.Add("apt-mark", R"(echo "apt-mark $*" >> "$LOG")");
  EXPECT_FALSE(RunQ("apt-get", {"update", "-qq"}));
  base::Error err = RunQ("apt-get", {"upgrade"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "apt-get -o DPkg::Lock::Timeout=600 upgrade: exit status 100\nE: nope\n");
  EXPECT_FALSE(RunQ("apt-mark", {"hold", "x"}));
  EXPECT_TRUE(AptInstall({"nginx", "curl"}));
  // RunTimeout adds no prefix, so the test passes two words of its own to bring update to the
  // third place.
  EXPECT_FALSE(RunTimeout(base::Duration(5 * base::Duration::Second), "apt-get", {"-o", "x", "update"}));
  EXPECT_EQ(bin.Calls(),
            "apt-get -o DPkg::Lock::Timeout=600 update -qq\n"
            "apt-get -o DPkg::Lock::Timeout=600 upgrade\n"
            "apt-mark hold x\n"
            "apt-get -o DPkg::Lock::Timeout=600 install -y -qq nginx curl\n"
            "apt-get -o x update\n");
}

TEST(Run, ChildStartsClean) {
  setenv("DEBIAN_FRONTEND", "dialog", 1);
  // Block and ignore signals here; the child must see neither.
  sigset_t set, old;
  // A blocked mask and an ignored signal both survive exec, so the child would inherit them unless
  // they are reset on the way.
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto old_handler = signal(SIGUSR2, SIG_IGN);

  auto r = Output("sh", {"-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; readlink /proc/self/fd/0; ls /proc/self/fd"});
  Captured env = Output("env");
  std::string q;
  {
    StandIns bin;
    bin.Add("show-env", R"(env | grep '^DEBIAN_FRONTEND=' >> "$LOG")");
    EXPECT_FALSE(RunQ("show-env"));
    q = bin.Calls();
  }
  // The process state is put back before the assertions, because a failing ASSERT leaves the
  // function and later tests would run with it.
  signal(SIGUSR2, old_handler);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  unsetenv("DEBIAN_FRONTEND");

  ASSERT_FALSE(r.err) << r.err.Message();
  // Sixteen hex zeros mean no signal at all; an inherited SIGUSR1, number 10 on x86, would show as
  // 0000000000000200.
  EXPECT_NE(r.text.find("SigBlk:\t0000000000000000"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("SigIgn:\t0000000000000000"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("/dev/null"), std::string::npos) << r.text;
  EXPECT_NE(env.text.find("DEBIAN_FRONTEND=dialog"), std::string::npos) << "Output passes the environment unchanged";
  EXPECT_EQ(q, "DEBIAN_FRONTEND=noninteractive\n");
}

// An enable or disable that reloads systemd itself names this root to the
// init-script helper it runs, so the helper reloads nothing before it; no
// other verb, and no other program, gets it.
TEST(Run, SystemctlsOwnReloadStandsForTheInitScriptHelpers) {
  // named tells whether DPKG_ROOT=/ is expected. The last row has enable as an argument of show:
  // just the first word without a dash may count.
  struct {
    Args args;
    bool named;
  } cases[] = {
      {{"enable", "nginx"}, true},
      {{"enable", "--now", "nginx", "postfix"}, true},
      {{"--quiet", "disable", "--now", "fail2ban"}, true},
      {{"reenable", "nginx"}, true},
      {{"enable", "--no-reload", "nginx"}, false},
      {{"--root=/srv/img", "enable", "nginx"}, false},
      {{"--root", "/srv/img", "disable", "nginx"}, false},
      {{"start", "nginx"}, false},
      {{"is-enabled", "nginx"}, false},
      {{"daemon-reload"}, false},
      {{"show", "--property=Id", "enable"}, false},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    EXPECT_EQ(systemctlEnv(c.args), c.named ? std::vector<std::string>{"DPKG_ROOT=/"} : std::vector<std::string>{})
        << line;
  }
  StandIns bin;
  // ${DPKG_ROOT-unset} prints unset when the variable does not exist, so the log tells a missing
  // one from an empty one. The expected lines need a test environment without DPKG_ROOT.
  bin.Add("systemctl", R"(echo "systemctl $* ${DPKG_ROOT-unset}" >> "$LOG")");
  bin.Add("update-rc.d", R"(echo "update-rc.d $* ${DPKG_ROOT-unset}" >> "$LOG")");
  EXPECT_FALSE(RunQ("systemctl", {"enable", "--now", "nginx"}));
  EXPECT_FALSE(RunV("systemctl", {"start", "nginx"}));
  EXPECT_FALSE(RunTimeout(base::Duration(5 * base::Duration::Second), "systemctl", {"disable", "nginx"}));
  EXPECT_FALSE(RunQ("update-rc.d", {"nginx", "enable"}));
  EXPECT_EQ(bin.Calls(),
            "systemctl enable --now nginx /\n"
            "systemctl start nginx unset\n"
            "systemctl disable nginx /\n"
            "update-rc.d nginx enable unset\n");
}

// A child started for another user has that user's ids and no
// supplementary group of the caller.
TEST(Run, ChildRunsAsTheGivenUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change ids";
  // id -G lists the supplementary groups too, so a single 65533 shows that the caller's were
  // dropped.
  Completed done = Execute({.program = "sh", .args = {"-c", "id -u; id -g; id -G"}, .out = Stream::Capture,
                            .uid = 65534, .gid = 65533});
  ASSERT_FALSE(done.err) << done.err.Message() << done.errout;
  EXPECT_EQ(done.out, "65534\n65533\n65533\n");
  Completed self = Execute({.program = "id", .args = {"-u"}, .out = Stream::Capture});
  EXPECT_EQ(self.out, "0\n") << "the caller's own children keep its ids";
}

// A child given the names it may resolve finds each at the address given
// and no other name at all, also once it runs as another user, while the
// caller's resolver is untouched; a name or an address that is no such
// thing (it would write more than its one line) stops the start.
TEST(Run, ChildResolvesOnlyTheNamesGiven) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  // The || echo none turns the failed lookup of localhost into a line of output and an exit status
  // of 0.
  Completed done = Execute({.program = "sh",
                            .args = {"-c", "getent hosts backup.example.com; getent hosts localhost || echo none"},
                            .out = Stream::Capture,
                            .uid = 65534,
                            .gid = 65533,
                            .resolve_only = {{"backup.example.com", "192.0.2.7"}}});
  ASSERT_FALSE(done.err) << done.err.Message() << done.errout;
  EXPECT_EQ(done.out, "192.0.2.7       backup.example.com\nnone\n");
  Completed here = Execute({.program = "getent", .args = {"hosts", "localhost"}, .out = Stream::Capture});
  EXPECT_FALSE(here.err) << "the caller still resolves what it did";
  // Three bad names, then two bad addresses. The program is true, which would exit with 0, so an
  // error can come from the start alone.
  const std::pair<std::string, std::string> refused[] = {
      {"a b", "192.0.2.7"}, {"x\n192.0.2.8 y", "192.0.2.7"}, {"", "192.0.2.7"}, {"ok.example", "192.0.2.7 evil"},
      {"ok.example", "backup.example.com"}};
  for (const auto& r : refused) {
    Completed c = Execute({.program = "true", .resolve_only = {r}});
    EXPECT_TRUE(c.err) << r.first << " " << r.second;
  }
}

// One supplementary group and a working directory entered with the
// child's own rights: a directory the user may not enter stops the start.
TEST(Run, ChildKeepsOneGroupAndStartsInItsDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change ids";
  testing::TempDir tmp;
  const std::string open = tmp.path() + "/open", shut = tmp.path() + "/shut";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(shut.c_str(), 0700), 0);
  ::chmod(tmp.path().c_str(), 0755);
  Completed done = Execute({.program = "sh", .args = {"-c", "id -G; pwd"}, .out = Stream::Capture, .uid = 65534,
                            .gid = 65533, .supplementary_gid = 65533, .dir = open});
  ASSERT_FALSE(done.err) << done.err.Message() << done.errout;
  EXPECT_EQ(done.out, "65533\n" + open + "\n");
  Completed refused = Execute({.program = "pwd", .out = Stream::Capture, .uid = 65534, .gid = 65533, .dir = shut});
  ASSERT_TRUE(refused.err);
#ifndef __SANITIZE_THREAD__
  // ThreadSanitizer turns vfork into fork, so there the child's errno stays
  // in the child's copy and only its exit status 127 comes back.
  EXPECT_NE(refused.err.Message().find("permission denied"), std::string::npos) << refused.err.Message();
#endif
}

TEST(Run, TimeoutStopsTheWholeGroup) {
  testing::TempDir tmp;
  std::string pidfile = tmp.path() + "/pids";
  auto start = std::chrono::steady_clock::now();
  // The shell writes the background sleep's id before its own, the order in which they are read
  // back below. Both sleeps would last 60 s, so a run back within 5 s did not wait for them.
  base::Error err = RunTimeout(base::Duration(base::Duration::Second), "sh",
                               {"-c", "echo started; sleep 60 & echo $! $$ > " + pidfile + "; sleep 60"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "sh did not finish within 1s and its process group was stopped\nstarted\n");
  EXPECT_LT(took, 5s);
  std::ifstream in(pidfile);
  pid_t grandchild = 0, child = 0;
  in >> grandchild >> child;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone_soon(grandchild));
  EXPECT_TRUE(gone_soon(child));

  EXPECT_EQ(RunTimeout(base::Duration(5 * base::Duration::Second), "sh", {"-c", "echo x; exit 4"}).Message(),
            "sh -c echo x; exit 4: exit status 4\nx\n");
}

TEST(Run, InputAndOutputOfSeveralMegabytes) {
  std::string big;
  // 6 << 20 is 6291456 bytes, far above the 64 KiB a Linux pipe holds by default, so writing all
  // the input before reading would block. The numbered lines make a lost or swapped piece visible.
  for (int i = 0; big.size() < (6 << 20); ++i) big += base::Sprintf("line %d\n", i);
  // The child writes as much to standard error as to its output before it
  // has read all its input: one loop must serve all three pipes.
  auto out = RunInput(big, "sh", {"-c", "tee /dev/stderr"});
  ASSERT_TRUE(out) << out.error().Message().substr(0, 200);
  EXPECT_EQ(out->size(), big.size());
  EXPECT_TRUE(*out == big);

  auto failed = RunInput("x", "sh", {"-c", "cat >/dev/null; echo oops >&2; exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "sh: exit status 3\noops\n");
  // A child that reads nothing does not take the caller down with SIGPIPE.
  auto ignored = RunInput(big, "true");
  ASSERT_TRUE(ignored);
  EXPECT_EQ(*ignored, "");
}

TEST(Vendor, TailEnvironmentAndLimit) {
  // 2097152 letters and END make 2097155 bytes; the last 1 << 20 = 1048576 are kept, which leaves
  // 1048579 to the dropped count. END reaches standard error after the pipeline has finished, so
  // it comes last.
  auto r = runVendorInput(base::Duration(10 * base::Duration::Second), "", {},
                          "sh", {"-c", "head -c 2097152 /dev/zero | tr '\\0' a; printf END >&2"});
  ASSERT_FALSE(r.err) << r.err.Message();
  std::string head = "[... 1048579 earlier bytes of vendor output dropped]\n";
  ASSERT_EQ(r.text.size(), head.size() + (1 << 20));
  EXPECT_EQ(r.text.substr(0, head.size()), head);
  EXPECT_EQ(r.text.substr(r.text.size() - 4), "aEND");

  setenv("DEBIAN_FRONTEND", "dialog", 1);
  // B is given before A, yet A=1 is expected first, and both after DEBIAN_FRONTEND, whose value
  // dialog must be replaced.
  r = runVendorInput(base::Duration(10 * base::Duration::Second), "", {{"B", "2"}, {"A", "1"}}, "env", {});
  unsetenv("DEBIAN_FRONTEND");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.text.ends_with("\nDEBIAN_FRONTEND=noninteractive\nA=1\nB=2\n")) << r.text;
  EXPECT_EQ(r.text.find("DEBIAN_FRONTEND=dialog"), std::string::npos);
  r = runVendorInput(base::Duration(10 * base::Duration::Second), "secret\n", {}, "sh", {"-c", "read x; echo got $x"});
  EXPECT_EQ(r.text, "got secret\n");

  testing::TempDir tmp;
  std::string pidfile = tmp.path() + "/pid";
  // wait keeps the shell running with its background sleep until the limit. Here the error holds
  // no output; what was printed before comes in text.
  r = runVendorInput(base::Duration(base::Duration::Second), "", {}, "sh",
                     {"-c", "echo begun; sleep 60 & echo $! > " + pidfile + "; wait"});
  EXPECT_EQ(r.err.Message(), "sh did not finish within 1s");
  EXPECT_EQ(r.text, "begun\n");
  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone_soon(grandchild));

  auto v = vendorOutput("sh", {"-c", "echo '  trimmed  '; exit 1"});
  EXPECT_EQ(v.text, "trimmed");
  EXPECT_EQ(v.err.Message(), "exit status 1");
}

TEST(Vendor, ReadTail) {
  testing::TempDir tmp;
  std::string p = tmp.path() + "/f";
  testing::WriteFile(p, "0123456789");
  // With a limit of 4, six of ten bytes are dropped and counted. A file of just the limit comes
  // back without the marker, and a missing one as an empty string.
  EXPECT_EQ(readTail(p, 4), "[... 6 earlier bytes of vendor output dropped]\n6789");
  EXPECT_EQ(readTail(p, 10), "0123456789");
  EXPECT_EQ(readTail(tmp.path() + "/missing", 4), "");
}

}  // namespace
}  // namespace kelvra::sys
